// What the benchmark program shares between its parts: its settings, the
// registration of benchmarks that count items, the times they measured, and
// the one table of ratios that it prints at the end.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vdbshade::bench {

/// The program's own settings (its other arguments go to Google Benchmark).
struct BenchEnv
{
    std::string volumePath; ///< the generated .vdb file
    bool smoke = false;     ///< tiny volume, short runs: for the test suite
    std::string selfPath;   ///< this program, re-run for memory measurements
};

/// Checks that must hold before anything is timed; stops the program with
/// exit status 2 and @a what on stderr if @a ok is false.
void Require(bool ok, const std::string& what);

/// @brief Registers a benchmark whose every iteration handles @a items items
/// (samples, loads, fills); the table shows its real time per item and per
/// thread, the fastest repetition's when there are several. Time is
/// wall-clock time, so that threads that wait count.
benchmark::internal::Benchmark* RegisterItems(const std::string& name, int64_t items,
                                             std::function<void(benchmark::State&)> body);

/// Nanoseconds per item and per thread of the benchmarks that ran.
class Results
{
public:
    void add(const std::string& name, int threads, double nsPerItem);
    std::optional<double> ns(const std::string& name, int threads = 1) const;

private:
    std::map<std::pair<std::string, int>, double> mNs;
};

/// Every run's time into @a results (the fastest of the repetitions when
/// there are several), and Google Benchmark's console output when @a echo is
/// set.
class CollectingReporter : public benchmark::ConsoleReporter
{
public:
    CollectingReporter(Results& results, bool echo) : mResults(results), mEcho(echo) {}
    bool ReportContext(const Context& context) override;
    void ReportRuns(const std::vector<Run>& runs) override;

private:
    Results& mResults;
    bool mEcho;
};

/// The table printed at the end: sections of rows, each a measurement and
/// its ratio to the measurement it is compared with, then the targets.
class Report
{
public:
    void section(const std::string& title, const std::vector<std::string>& columns);
    /// One row; empty cells print as "-".
    void row(const std::string& label, const std::vector<std::string>& cells);
    /// A target: @a ratio must not exceed @a limit. A missing ratio (the
    /// benchmark was filtered out) prints as not measured.
    void target(const std::string& what, std::optional<double> ratio, double limit);
    void note(const std::string& text);
    void print(std::ostream& out) const;

private:
    struct Section
    {
        std::string title;
        std::vector<std::string> columns;
        std::vector<std::vector<std::string>> rows;
    };
    struct Target
    {
        std::string what;
        std::optional<double> ratio;
        double limit;
    };
    std::vector<Section> mSections;
    std::vector<Target> mTargets;
    std::vector<std::string> mNotes;
};

/// "12.3 ns (0.45x)": a time and its ratio to @a reference, when both exist.
std::string TimeAndRatio(std::optional<double> ns, std::optional<double> reference);
/// a / b when both exist.
std::optional<double> Ratio(std::optional<double> a, std::optional<double> b);
/// A time in ns with a unit that suits it (ns, us, ms).
std::string FormatTime(double ns);

// The parts of the program. SetUp* checks what it will time and registers its
// benchmarks; Report* adds its rows once they have run.
void SetUpSampling(const BenchEnv& env);
void TearDownSampling();
void ReportSampling(const Results& results, Report& report);
void SetUpLoading(const BenchEnv& env);
void ReportLoading(const Results& results, Report& report);
void SetUpBlackbody(const BenchEnv& env);
void TearDownBlackbody();
void ReportBlackbody(const Results& results, Report& report);

/// Run as a child by the loading part: loads one grid in the way @a variant
/// names, prints the peak memory it took, returns the exit status.
int PeakMemoryChild(const std::string& variant, const std::string& type, const std::string& path,
                    const std::string& grid);

} // namespace vdbshade::bench
