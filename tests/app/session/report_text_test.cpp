// What vdbshade prints about a render: text from files with its control
// characters escaped, and the frames and nodes of the warnings summary.
#include "terminal_text.h"
#include "warning_tally.h"

#include <gtest/gtest.h>

namespace vdbshade::test {
namespace {

TEST(EscapeControls, EscapesWhatATerminalActsOnAndNothingElse)
{
    const struct
    {
        std::string text;
        std::string printed;
    } cases[] = {
        {"density", "density"},
        {"C:\\sims\\smoke 100% [VDB][IO]: x", "C:\\sims\\smoke 100% [VDB][IO]: x"},
        {"\x1b[2Jgone", "\\x1b[2Jgone"},
        {"a\rb\nc\td\x07\x7f", "a\\x0db\\x0ac\\x09d\\x07\\x7f"},
        {std::string("nul\0end", 7), "nul\\x00end"},
        {"d\xc3\xa9j\xc3\xa0 \xe2\x82\xac \xf0\x9f\x94\xa5", "d\xc3\xa9j\xc3\xa0 \xe2\x82\xac \xf0\x9f\x94\xa5"},
        {"\xc2\x9b" "2J", "\\xc2\\x9b2J"},           // C1 control introducer, as UTF-8
        {"\x9b" "2J", "\\x9b2J"},                    // and as a lone byte
        {"\xff\xfe", "\\xff\\xfe"},
        {"\xe2\x82", "\\xe2\\x82"},                  // cut short
        {"\xc0\xaf", "\\xc0\\xaf"},                  // overlong
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},          // a surrogate
    };
    for (const auto& c : cases) EXPECT_EQ(app::escapeControls(c.text), c.printed) << c.printed;
}

TEST(WarningTally, SummaryNamesEachNodeWithItsFrameRanges)
{
    app::WarningTally tally;
    EXPECT_TRUE(tally.empty());
    for (int frame : {1, 2, 3, 7, 9, 10}) tally.add(frame, "density");
    tally.add(2, "temperature");
    tally.add(2, "temperature");
    tally.add(5, "");
    EXPECT_EQ(tally.total(), 9u);
    EXPECT_EQ(tally.count(2), 3u);
    EXPECT_EQ(tally.count(4), 0u);
    EXPECT_EQ(tally.summary(), "a node while rendering at frame 5; node 'density' at frames 1-3, 7, 9-10; "
                               "node 'temperature' at frame 2");
    EXPECT_EQ(app::frameList({-3, -2, -1, 4}), "frames -3 to -1, 4");
}

} // namespace
} // namespace vdbshade::test
