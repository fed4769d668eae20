// Frame lists, numbered sequences and the default names of images.
#include "frames.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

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
        if (c.ok) {
            EXPECT_EQ(app::frameListText(frames), c.written) << c.text;
        }
    }
    // A message shows the first runs; the list of a task holds them all.
    const std::vector<int> gappy{1, 2, 4, 6, 8, 10, 11};
    EXPECT_EQ(app::frameListText(gappy, app::kRunsShown), "1-2,4,6,8,...");
    EXPECT_EQ(app::frameListText(gappy), "1-2,4,6,8,10-11");
    EXPECT_EQ(app::frameListText({1, 2, 3, 5}, app::kRunsShown), "1-3,5");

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

TEST(FramePlan, TheScenesRangeThenTheSelectionThenTheFilesOnDisk)
{
    using Frames = std::vector<int>;
    const struct
    {
        int first, last;
        std::optional<Frames> selection;
        Frames onDisk, asked, frames, missing;
        bool problem;
    } cases[] = {
        {1, 3, std::nullopt, {}, {1, 2, 3}, {1, 2, 3}, {}, false},  // a scene file: its range
        {1, 3, Frames{7, 9}, {}, {7, 9}, {7, 9}, {}, false},        // --frames replaces it
        {1, 5, std::nullopt, {1, 2, 4, 5}, {1, 2, 3, 4, 5}, {1, 2, 4, 5}, {3}, false}, // a gap in the sequence
        {1, 5, Frames{2, 3}, {1, 2, 4, 5}, {2, 3}, {2}, {3}, false},
        {1, 5, Frames{3}, {1, 2, 4, 5}, {3}, {}, {3}, true},        // nothing on disk to render
        {10, 30, Frames{15}, {10, 20, 30}, {15}, {}, {}, true},     // between a stepped sequence's files
    };
    for (const auto& c : cases) {
        const app::FramePlan plan = app::planFrames(c.first, c.last, c.selection, c.onDisk);
        EXPECT_EQ(plan.asked, c.asked);
        EXPECT_EQ(plan.frames, c.frames);
        EXPECT_EQ(plan.missing, c.missing);
        EXPECT_EQ(!plan.problem.empty(), c.problem) << plan.problem;
    }
    EXPECT_EQ(app::planFrames(1, 5, std::vector<int>{3}, {1, 2, 4, 5}).problem,
              "no file of frames 3 on disk (frames on disk: 1-2,4-5)");

    std::optional<std::vector<int>> selection;
    EXPECT_EQ(app::readFramesOption("", selection), "");
    EXPECT_FALSE(selection);
    EXPECT_EQ(app::readFramesOption("4,1-2", selection), "");
    EXPECT_EQ(selection, (std::vector<int>{1, 2, 4}));
    EXPECT_NE(app::readFramesOption("3-1", selection), "");
}

TEST(FrameNumber, TheLastRunOfDigitsInAFileName)
{
    const struct
    {
        const char* name;
        std::size_t begin, end;
        std::optional<uint64_t> value;
    } cases[] = {
        {"fire.0012.vdb", 5, 9, 12},
        {"smoke.vdb", 0, 0, std::nullopt},
        {"a1.b.vdb", 1, 2, 1},
        {"clip.mp4", 7, 8, 4},
        {"x.123456789012345678.vdb", 2, 20, 123456789012345678u},
        {"x.1234567890123456789.vdb", 2, 21, std::nullopt}, // found, too long for a value
    };
    for (const auto& c : cases) {
        const app::FrameNumber n = app::frameNumberIn(c.name);
        EXPECT_EQ(n.begin, c.begin) << c.name;
        EXPECT_EQ(n.end, c.end) << c.name;
        EXPECT_EQ(n.value, c.value) << c.name;
    }
}

TEST(FileSequence, FoundByTheFrameNumberBeforeAVdbExtensionInAnyCase)
{
    TempDir dir;
    for (const char* name : {"s.0001.vdb", "s.0002.vdb", "s.0004.vdb", "s.003.vdb", "s.0005.vdb.bak", "t.0001.vdb",
                             "U_07.VDB", "U_08.VDB", "U_09.vdb", "w.0000000012.vdb", "w.0000000013.vdb",
                             "x.0000000001.vdb", "p.0003.vdb", "p.0004.vdb", "p.3.vdb"})
        std::ofstream(dir / name) << "x";
    const struct
    {
        const char* file;
        std::vector<int> frames;
        int frame;
        const char* fileName;
        std::map<int, std::string> apart;
    } cases[] = {
        // Each frame named once: one sequence whatever the padding.
        {"s.0002.vdb", {1, 2, 3, 4}, 2, "s.$F4", {{3, "s.003"}}},
        {"s.003.vdb", {1, 2, 3, 4}, 3, "s.$F3", {{1, "s.0001"}, {2, "s.0002"}, {4, "s.0004"}}},
        {"U_07.VDB", {7, 8}, 7, "U_$F2", {}},           // the extension spelled as the file spells it
        // No frame token writes ten digits: the name as it is, the others apart.
        {"w.0000000012.vdb", {12, 13}, 12, "w.0000000012", {{13, "w.0000000013"}}},
        {"x.0000000001.vdb", {}, 1, "x.0000000001", {}}, // ... and alone, no sequence
        {"t.0001.vdb", {1}, 1, "t.$F4", {}},             // alone: a sequence of one frame
        // Frame 3 named twice: each numbering is a sequence of its own.
        {"p.0004.vdb", {3, 4}, 4, "p.$F4", {}},
        {"p.3.vdb", {3}, 3, "p.$F", {}},
    };
    for (const auto& c : cases) {
        const app::FileSequence seq = app::findSequence(dir / c.file);
        EXPECT_EQ(seq.frames, c.frames) << c.file;
        EXPECT_EQ(seq.frame, c.frame) << c.file;
        EXPECT_EQ(seq.fileName, c.fileName) << c.file;
        EXPECT_EQ(seq.namedApart, c.apart) << c.file;
        if (std::filesystem::path(c.file).extension() == ".vdb") // what a reader opens
            for (const int frame : seq.frames)
                EXPECT_TRUE(std::filesystem::exists(seq.fileOf(frame))) << c.file << " at " << frame;
    }
}

} // namespace
} // namespace vdbshade::test
