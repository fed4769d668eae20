/*
 * Turns Google Benchmark's raw run times into nanoseconds per item and prints them as aligned
 * tables with ratios and targets. Registration records how many items an iteration handles in a
 * process-wide map; while the benchmarks run, the reporter finds that count by the same name,
 * divides by it and stores the quotient in Results. The report parts then read Results, format
 * times and ratios as cell text and queue them in a Report, which writes nothing until print.
 * Benchmarks must therefore be registered before they run, and a section opened before its rows.
 */
#include "bench_report.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>

namespace vdbshade::bench {
namespace {

// Items per iteration of every benchmark registered, by name.
std::map<std::string, int64_t>& ItemCounts()
{
    // Built on first use and shared by RegisterItems and ReportRuns, which have no object in
    // common.
    static std::map<std::string, int64_t> counts;
    return counts;
}

std::string Fixed(double value, int decimals)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    return buf;
}

} // namespace

void Require(bool ok, const std::string& what)
{
    if (ok) return;
    std::cerr << "vdbshade_bench: FAILED: " << what << std::endl;
    std::exit(2);
}

benchmark::internal::Benchmark* RegisterItems(const std::string& name, int64_t items,
                                             std::function<void(benchmark::State&)> body)
{
    // The key must equal the run's function_name, or ReportRuns drops the time. Registering a name
    // twice keeps only the later count.
    ItemCounts()[name] = items;
    return benchmark::RegisterBenchmark(name.c_str(),
                                        [body = std::move(body)](benchmark::State& state) { body(state); })
        ->UseRealTime()
        // Other work on the machine only ever adds time: the fastest
        // repetition is the one least disturbed.
        ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
}

void Results::add(const std::string& name, int threads, double nsPerItem)
{
    // A later time for the same name and thread count overwrites the earlier one; this is how the
    // fastest repetition replaces the single runs.
    mNs[{name, threads}] = nsPerItem;
}

std::optional<double> Results::ns(const std::string& name, int threads) const
{
    const auto found = mNs.find({name, threads});
    if (found == mNs.end()) return std::nullopt;
    return found->second;
}

bool CollectingReporter::ReportContext(const Context& context)
{
    // Returning false would make the library run no benchmarks, so a silent reporter still answers
    // true.
    return mEcho ? ConsoleReporter::ReportContext(context) : true;
}

void CollectingReporter::ReportRuns(const std::vector<Run>& runs)
{
    for (const Run& run : runs) {
        // With repetitions, the fastest of them replaces the single runs
        // (it is reported after them).
        const bool fastest = run.run_type == Run::RT_Aggregate && run.aggregate_name == "min";
        // Failed runs and the other aggregates, such as mean and median, are left out.
        if (run.error_occurred || !(run.run_type == Run::RT_Iteration || fastest)) continue;
        const auto items = ItemCounts().find(run.run_name.function_name);
        if (items == ItemCounts().end() || items->second <= 0) continue;
        // Real time per iteration and per thread (Google Benchmark sums the
        // threads' times), in the run's unit; ns is the default.
        const double perIteration = run.GetAdjustedRealTime() /
                                    benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
        // For example, 2.5 us per iteration is 2.5 / 1e6 * 1e9 = 2500 ns, and with 1000 items 2.5
        // ns is stored.
        mResults.add(run.run_name.function_name, int(run.threads), perIteration / double(items->second));
    }
    if (mEcho) ConsoleReporter::ReportRuns(runs);
}

void Report::section(const std::string& title, const std::vector<std::string>& columns)
{
    mSections.push_back({title, columns, {}});
}

void Report::row(const std::string& label, const std::vector<std::string>& cells)
{
    std::vector<std::string> r{label};
    r.insert(r.end(), cells.begin(), cells.end());
    // Goes to the latest section; calling this before any section() is undefined behaviour.
    mSections.back().rows.push_back(std::move(r));
}

void Report::target(const std::string& what, std::optional<double> ratio, double limit)
{
    mTargets.push_back({what, ratio, limit});
}

void Report::note(const std::string& text)
{
    mNotes.push_back(text);
}

void Report::print(std::ostream& out) const
{
    for (const Section& s : mSections) {
        // Column 0 holds the labels, so the heading columns[c] belongs to width[c + 1]. Cells
        // beyond the headings are neither measured nor printed.
        std::vector<std::size_t> width(s.columns.size() + 1, 0);
        width[0] = 0;
        for (std::size_t c = 0; c < s.columns.size(); ++c) width[c + 1] = s.columns[c].size();
        for (const auto& r : s.rows)
            for (std::size_t c = 0; c < r.size() && c < width.size(); ++c)
                width[c] = std::max(width[c], r[c].size());
        out << "\n== " << s.title << "\n";
        out << std::string(width[0], ' ');
        for (std::size_t c = 0; c < s.columns.size(); ++c)
            out << "  " << std::string(width[c + 1] - s.columns[c].size(), ' ') << s.columns[c];
        out << "\n";
        for (const auto& r : s.rows) {
            for (std::size_t c = 0; c < width.size(); ++c) {
                // The dash isn't counted in the widths: in a column whose heading and cells are
                // all empty it is wider than the column, and the min below keeps the unsigned
                // subtraction from wrapping.
                const std::string cell = c < r.size() && !r[c].empty() ? r[c] : "-";
                if (c == 0)
                    out << cell << std::string(width[0] - cell.size(), ' ');
                else
                    out << "  " << std::string(width[c] - std::min(width[c], cell.size()), ' ') << cell;
            }
            out << "\n";
        }
    }
    if (!mTargets.empty()) {
        out << "\n== targets (ratios from this run)\n";
        for (const Target& t : mTargets) {
            // The unrounded ratio is compared, and equality meets the target: 1.0004 against a
            // limit of 1 prints as 1.000 yet is missed.
            out << (t.ratio ? (*t.ratio <= t.limit ? "  met     " : "  MISSED  ") : "  n/a     ") << t.what
                << ": " << (t.ratio ? Fixed(*t.ratio, 3) : std::string("not measured")) << " (limit "
                << Fixed(t.limit, 2) << ")\n";
        }
    }
    for (const std::string& n : mNotes) out << n << "\n";
    out.flush();
}

std::optional<double> Ratio(std::optional<double> a, std::optional<double> b)
{
    // A zero or negative reference counts as missing, which avoids dividing by zero.
    if (!a || !b || *b <= 0.0) return std::nullopt;
    return *a / *b;
}

std::string FormatTime(double ns)
{
    // Microseconds start at 1e4 ns, not 1e3: 9999 gives "9999.0 ns", 12340 gives "12.3 us" and
    // 2500000 gives "2.50 ms".
    if (ns >= 1e6) return Fixed(ns / 1e6, 2) + " ms";
    if (ns >= 1e4) return Fixed(ns / 1e3, 1) + " us";
    return Fixed(ns, 1) + " ns";
}

std::string TimeAndRatio(std::optional<double> ns, std::optional<double> reference)
{
    // Report::print shows this empty text as a dash.
    if (!ns) return "";
    std::string text = FormatTime(*ns);
    if (const auto r = Ratio(ns, reference)) text += " (" + Fixed(*r, 2) + "x)";
    return text;
}

} // namespace vdbshade::bench
