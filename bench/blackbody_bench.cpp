// Filling the blackbody table: the node's Update through the host and
// BuildBlackbodyLut itself, against the fill as first written. The tables
// must be the same bit for bit before anything is timed.

#include "bench_report.h"
#include "blackbody_lut.h"
#include "host.h"
#include "straightforward_blackbody.h"

#include <cstring>
#include <iostream>
#include <memory>
#include <utility>
#include <vector>

namespace vdbshade::bench {
namespace {

// One set of inputs, given alike to both fills and to the node; the name ends up in the failure
// message.
struct Settings
{
    const char* name;
    float eyeAdoptation;
    float physicalIntensity;
    bool clampOut;
    RGB clampOutValue;
};

// The node's defaults first, then settings that reach the other branches:
// no clamp, exponents 1 and 2, an infinite exponent.
const Settings kSettings[] = {
    {"defaults", 3.0f, 0.1f, true, {1.0f, 1.0f, 1.0f}},
    {"open, full intensity", 3.0f, 1.0f, false, {1.0f, 1.0f, 1.0f}},
    {"eyeAdoptation 1", 1.0f, 0.1f, true, {1.0f, 1.0f, 1.0f}},
    {"eyeAdoptation 0.5", 0.5f, 0.1f, true, {1.0f, 1.0f, 1.0f}},
    {"eyeAdoptation 0, open", 0.0f, 0.1f, false, {1.0f, 1.0f, 1.0f}},
};

// Global because the timed lambdas reach them after SetUpBlackbody has returned, so the universe
// has to live until the last benchmark has run.
std::unique_ptr<host::Universe> gUniverse;
Node* gBlackbody = nullptr;

// Starts the entries at -1, so that one which a single fill leaves unwritten shows up in the
// comparison, unless the other fill writes -1 there.
std::vector<float> Table()
{
    return std::vector<float>(kBlackbodyLutFloats, -1.0f);
}

} // namespace

// Compares the three ways of filling under each setting, puts the node back to its defaults, then
// registers one benchmark per way. The checks come first, so the timings are of fills already
// found equal.
void SetUpBlackbody(const BenchEnv&)
{
    gUniverse = std::make_unique<host::Universe>();
    gUniverse->loadPlugin(VDBSHADE_PLUGIN_PATH);
    gBlackbody = gUniverse->createNode("VDBBlackbody_ai", "blackbody");

    for (const Settings& s : kSettings) {
        // Fresh tables for each setting: values left from the one before could hide an entry that
        // a fill skips.
        std::vector<float> expected = Table(), fill = Table();
        StraightforwardBlackbodyFill(expected.data(), s.eyeAdoptation, s.physicalIntensity, s.clampOut,
                                     s.clampOutValue);
        BuildBlackbodyLut(fill.data(), s.eyeAdoptation, s.physicalIntensity, s.clampOut, s.clampOutValue);
        // Compares bytes, not numbers, so 0.0 against -0.0 counts as a difference.
        Require(std::memcmp(fill.data(), expected.data(), kBlackbodyLutBytes) == 0,
                std::string("BuildBlackbodyLut differs from the straightforward fill, settings: ") + s.name);

        // The node keeps its parameters between rounds, so all four are set each time, even those
        // that don't change.
        gUniverse->setFloat(gBlackbody, "eyeAdoptation", s.eyeAdoptation);
        gUniverse->setFloat(gBlackbody, "physicalIntensity", s.physicalIntensity);
        gUniverse->setBool(gBlackbody, "clampOut", s.clampOut);
        gUniverse->setRGB(gBlackbody, "clampOutValue", s.clampOutValue);
        gUniverse->update();
        // Reads the table from the first byte of the node's local data, so the table has to stay
        // at its start. The update above has to run first, or this would compare the previous
        // setting's table.
        Require(std::memcmp(AiNodeGetLocalData(gBlackbody), expected.data(), kBlackbodyLutBytes) == 0,
                std::string("the node's Update differs from the straightforward fill, settings: ") + s.name);
    }
    std::cout << "blackbody: Update and BuildBlackbodyLut equal the straightforward fill bit for bit, "
              << std::size(kSettings) << " settings" << std::endl;
    // The node keeps the last settings; time it with the defaults.
    gUniverse->resetParam(gBlackbody, "eyeAdoptation");
    gUniverse->resetParam(gBlackbody, "physicalIntensity");
    gUniverse->resetParam(gBlackbody, "clampOut");
    gUniverse->resetParam(gBlackbody, "clampOutValue");
    gUniverse->update();

    RegisterItems("blackbody/Update", 1, [](benchmark::State& state) {
        for (auto _ : state) {
            gUniverse->callUpdate(gBlackbody);
            // Makes the compiler treat the written table as used, so that it can't drop the
            // stores.
            benchmark::ClobberMemory();
        }
    });
    using Fill = void (*)(float*, float, float, bool, RGB);
    for (const auto& [name, fill] : {std::pair<const char*, Fill>{"blackbody/BuildBlackbodyLut", BuildBlackbodyLut},
                                     std::pair<const char*, Fill>{"blackbody/straightforward",
                                                                  StraightforwardBlackbodyFill}}) {
        // The init-capture copies the function pointer into the lambda, which runs long after this
        // loop's list is gone; it also avoids capturing a structured binding directly, which C++17
        // doesn't allow.
        RegisterItems(name, 1, [fill = fill](benchmark::State& state) {
            std::vector<float> lut = Table();
            for (auto _ : state) {
                // The same values as the first entry of kSettings, written out again; change both
                // together, or Update and these fills are timed on different inputs.
                fill(lut.data(), 3.0f, 0.1f, true, RGB{1.0f, 1.0f, 1.0f});
                benchmark::DoNotOptimize(lut.data());
                benchmark::ClobberMemory();
            }
        });
    }
}

void TearDownBlackbody()
{
    gUniverse.reset();
}

// Finds the timings by the names given at registration, so a benchmark renamed there has to be
// renamed here too. The straightforward fill is the divisor throughout, and its own row is divided
// by itself.
void ReportBlackbody(const Results& results, Report& report)
{
    report.section("blackbody table fill, per fill, all on one thread (ratio to the straightforward fill: pow per "
                   "entry, one entry after another)",
                   {"time"});
    const auto plain = results.ns("blackbody/straightforward");
    report.row("Update through the host", {TimeAndRatio(results.ns("blackbody/Update"), plain)});
    report.row("BuildBlackbodyLut", {TimeAndRatio(results.ns("blackbody/BuildBlackbodyLut"), plain)});
    report.row("straightforward fill", {TimeAndRatio(plain, plain)});
    report.target("blackbody Update / straightforward fill", Ratio(results.ns("blackbody/Update"), plain), 0.45);
}

} // namespace vdbshade::bench
