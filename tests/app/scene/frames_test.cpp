// Frame lists, numbered sequences and the default names of images.
#include "frames.h"

#include <gtest/gtest.h>

namespace vdbshade::test {
namespace {

TEST(FrameLists, ParseWriteAndFollowASequencesStep)
{
    const struct
    {
        const char* text;
        bool ok;
        const char* written; ///< frameListText of what was read
    } lists[] = {
        {"7", true, "7"},           {"1-3", true, "1-3"},       {"-5--2", true, "-5--2"},
        {"1-3,7,9-10", true, "1-3,7,9-10"}, {"9,1-2,2", true, "1-2,9"}, {"1,,2", false, ""},
        {"1-3,", false, ""},        {"3-1", false, ""},         {"0-999999,2000000-2000001", false, ""},
    };
    for (const auto& c : lists) {
        std::vector<int> frames;
        EXPECT_EQ(app::parseFrames(c.text, frames), c.ok) << c.text;
        if (c.ok) EXPECT_EQ(app::frameListText(frames), c.written) << c.text;
    }

    const struct
    {
        std::vector<int> asked, onDisk, frames, missing;
    } sequences[] = {
        {{1, 2, 3, 4, 5}, {1, 2, 4, 5}, {1, 2, 4, 5}, {3}},
        {{10, 11, 12, 20, 30, 40, 50}, {10, 20, 30, 50}, {10, 20, 30, 50}, {40}}, // every tenth frame
        {{1, 2, 3}, {1, 999999}, {1}, {}},
        {{4, 5, 6}, {5}, {5}, {4, 6}}, // one file alone: every other frame asked is missing
    };
    for (const auto& c : sequences) {
        std::vector<int> missing;
        EXPECT_EQ(app::sequenceFrames(c.asked, c.onDisk, missing), c.frames);
        EXPECT_EQ(missing, c.missing);
    }
}

TEST(DefaultOutputName, IsTheInputsNameWithoutASequencesFrameNumber)
{
    const struct
    {
        const char* input;
        const char* expected;
    } cases[] = {
        {"", "out/demo.$F4.png"}, // the built-in scene
        {"shots/smoke.json", "out/smoke.$F4.png"},
        {"shot.0010.json", "out/shot.0010.$F4.png"}, // a scene's name is its own
        {"cache/smoke.0012.vdb", "out/smoke.$F4.png"},
        {"fire_0003.VDB", "out/fire.$F4.png"},
        {"gas-12.vdb", "out/gas.$F4.png"},
        {"0042.vdb", "out/0042.$F4.png"}, // nothing left but the number: kept
        {"explosion.vdb", "out/explosion.$F4.png"},
    };
    for (const auto& c : cases) EXPECT_EQ(app::defaultOutputName(c.input), c.expected) << c.input;
}

} // namespace
} // namespace vdbshade::test
