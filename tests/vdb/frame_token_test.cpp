// ExpandFrameToken and ComposeGridFilePath: results, and how each rewrites
// the caller's texts.

#include "frame_token.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>

using vdbshade::ComposeGridFilePath;
using vdbshade::ExpandFrameToken;

namespace {

// With its sign it is eleven characters long, so width 9 neither pads nor cuts it: "f$F9" gives
// "f-2147483648". Its magnitude does not fit int32_t, so code that negated the frame in 32 bits
// would overflow on it.
constexpr int32_t kMinFrame = std::numeric_limits<int32_t>::min();
// Ten digits, one more than the largest width a single digit can ask for, so "f$F9" must give them
// all.
constexpr int32_t kMaxFrame = std::numeric_limits<int32_t>::max();

struct ExpandCase
{
    const char* label;
    std::string name;
    int32_t frame;
    std::string expanded;  // result
    // The token goes out with at most one width digit and the text around it closes up: "f$F23"
    // leaves "f3". Without a token this equals name.
    std::string nameAfter; // what the caller's name holds afterwards
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ExpandCase; without it a failing row would be shown as raw bytes.
void PrintTo(const ExpandCase& c, std::ostream* os)
{
    *os << c.label << ": \"" << c.name << "\" at frame " << c.frame;
}

// clang-format off
const ExpandCase kExpandCases[] = {
    {"no token",                      "density",      3,  "density",      "density"},
    {"lower-case f is text",          "smoke.$f4",    12, "smoke.$f4",    "smoke.$f4"},
    {"empty name",                    "",             5,  "",             ""},
    {"dollar at the end",             "cost$",        5,  "cost$",        "cost$"},
    {"token alone",                   "$F",           5,  "5",            ""},
    {"token at the end",              "fire_$F",      7,  "fire_7",       "fire_"},
    {"width at the end",              "smoke.$F4",    12, "smoke.0012",   "smoke."},
    {"width in the middle",           "fire_$F3_hi",  5,  "fire_005_hi",  "fire__hi"},
    {"number in the token's place",   "a$F2b",        7,  "a07b",         "ab"},
    {"letter after the token",        "x$Fy",         7,  "x7y",          "xy"},
    {"punctuation after the token",   "x$F.y",        42, "x42.y",        "x.y"},
    {"token at the start",            "$F3_density",  9,  "009_density",  "_density"},
    {"width 0 adds no zeros",         "fire.$F0",     42, "fire.42",      "fire."},
    {"width 1 adds no zeros",         "fire.$F1",     4,  "fire.4",       "fire."},
    {"width 9",                       "f$F9",         123, "f000000123",  "f"},
    {"frame 0 padded",                "f$F3",         0,  "f000",         "f"},
    {"longer number not cut",         "f$F4",         12345, "f12345",    "f"},
    {"second digit is text",          "f$F23",        7,  "f073",         "f3"},
    {"only the first token",          "fire.$F2.$F",  3,  "fire.03.$F",   "fire..$F"},
    {"token right after a token",     "$F$F3",        1,  "1$F3",         "$F3"},
    {"dollar before the token",       "a$$F",         1,  "a$1",          "a$"},
    {"bytes kept as they are",        "d\xC3\xA9$F2", 4,  "d\xC3\xA9" "04", "d\xC3\xA9"},
    {"negative, zeros after sign",    "fire.$F4",     -3, "fire.-003",    "fire."},
    {"negative, width counts sign",   "f$F3",         -3, "f-03",         "f"},
    {"negative, as wide as width",    "f$F2",         -3, "f-3",          "f"},
    {"negative, no width",            "f$F",          -3, "f-3",          "f"},
    {"lowest frame, no width",        "f$F",          kMinFrame, "f-2147483648", "f"},
    {"lowest frame, not cut",         "f$F9",         kMinFrame, "f-2147483648", "f"},
    {"highest frame",                 "f$F9",         kMaxFrame, "f2147483647",  "f"},
};
// clang-format on

class ExpandFrameTokenTest : public ::testing::TestWithParam<ExpandCase>
{
};

// Runs once for each row. For "fire_$F3_hi" at frame 5 the call must return "fire_005_hi" and
// leave "fire__hi": the number takes the token's place in the result, while the argument just
// loses the token.
TEST_P(ExpandFrameTokenTest, ExpandsAndStripsTheName)
{
    const ExpandCase& c = GetParam();
    // The parameter is const and the call rewrites its argument, so it gets a copy.
    std::string name = c.name;
    EXPECT_EQ(ExpandFrameToken(name, c.frame), c.expanded);
    EXPECT_EQ(name, c.nameAfter);
}

// A row's place in the table ends the name of its test, so a row put in the middle renumbers those
// after it in test filters.
INSTANTIATE_TEST_SUITE_P(Cases, ExpandFrameTokenTest, ::testing::ValuesIn(kExpandCases));

struct ComposeCase
{
    const char* label;
    std::string directory;
    // Separators in here are kept as they are, unlike those of the directory.
    std::string fileName;
    // Applies to the file name alone: a directory "/sims/$F4" keeps its token as text.
    int32_t frame;
    // In each row this is directoryAfter, the expanded file name and ".vdb" joined: "/cache/",
    // "fire.42" and ".vdb" for "fire.$F0" at frame 42. The extension is added even when the name
    // already has one.
    std::string path;
    // The directory with its separators turned into the platform's own, and one added at the end
    // if it had none. An empty directory becomes a lone separator.
    std::string directoryAfter;
    std::string fileNameAfter;
};

void PrintTo(const ComposeCase& c, std::ostream* os)
{
    *os << c.label << ": \"" << c.directory << "\", \"" << c.fileName << "\" at frame " << c.frame;
}

// clang-format off
const ComposeCase kComposeCases[] = {
#ifdef _WIN32
    {"slashes become backslashes", "C:/sims/smoke", "smoke.$F4", 12,
     "C:\\sims\\smoke\\smoke.0012.vdb", "C:\\sims\\smoke\\", "smoke."},
    {"final backslash kept single", "D:\\cache\\", "fire_$F", 7,
     "D:\\cache\\fire_7.vdb", "D:\\cache\\", "fire_"},
    {"empty directory", "", "fire", 5, "\\fire.vdb", "\\", "fire"},
    {"slashes in the file name stay", "D:\\cache", "sub/f$F", 1,
     "D:\\cache\\sub/f1.vdb", "D:\\cache\\", "sub/f"},
#else
    {"separator added", "/sims/smoke", "smoke.$F4", 12,
     "/sims/smoke/smoke.0012.vdb", "/sims/smoke/", "smoke."},
    {"backslashes become slashes", "C:\\sims\\smoke", "smoke.$F4", 12,
     "C:/sims/smoke/smoke.0012.vdb", "C:/sims/smoke/", "smoke."},
    {"final backslash kept single", "D:\\cache\\", "fire_$F", 7,
     "D:/cache/fire_7.vdb", "D:/cache/", "fire_"},
    {"final slash kept single", "/cache/", "fire_$F", 7,
     "/cache/fire_7.vdb", "/cache/", "fire_"},
    {"token in the middle", "/cache", "fire_$F3_hi", 5,
     "/cache/fire_005_hi.vdb", "/cache/", "fire__hi"},
    {"no token", "/cache", "fire", 5, "/cache/fire.vdb", "/cache/", "fire"},
    {"width 0", "/cache", "fire.$F0", 42, "/cache/fire.42.vdb", "/cache/", "fire."},
    {"negative frame", "/cache", "fire.$F4", -3, "/cache/fire.-003.vdb", "/cache/", "fire."},
    {"two tokens", "/cache", "fire.$F2.$F", 3, "/cache/fire.03.$F.vdb", "/cache/", "fire..$F"},
    {"empty directory", "", "fire", 5, "/fire.vdb", "/", "fire"},
    {"empty file name", "/cache", "", 5, "/cache/.vdb", "/cache/", ""},
    {"extension appended twice", "/cache", "fire.vdb", 5,
     "/cache/fire.vdb.vdb", "/cache/", "fire.vdb"},
    {"doubled separators stay", "a//b\\\\c", "f", 1, "a//b//c/f.vdb", "a//b//c/", "f"},
    {"spaces stay", " /my dir ", " f ", 1, " /my dir / f .vdb", " /my dir /", " f "},
    {"separators in the file name stay", "/cache", "sub\\f$F", 1,
     "/cache/sub\\f1.vdb", "/cache/", "sub\\f"},
    {"directory gets no frame", "/sims/$F4", "a", 3, "/sims/$F4/a.vdb", "/sims/$F4/", "a"},
#endif
};
// clang-format on

class ComposeGridFilePathTest : public ::testing::TestWithParam<ComposeCase>
{
};

// Both texts are input and output. Outside Windows, "/sims/smoke" and "smoke.$F4" at frame 12 give
// "/sims/smoke/smoke.0012.vdb" and are left as "/sims/smoke/" and "smoke.".
TEST_P(ComposeGridFilePathTest, ComposesAndRewritesTheCallersTexts)
{
    const ComposeCase& c = GetParam();
    std::string directory = c.directory;
    std::string fileName = c.fileName;
    EXPECT_EQ(ComposeGridFilePath(directory, fileName, c.frame), c.path);
    EXPECT_EQ(directory, c.directoryAfter);
    EXPECT_EQ(fileName, c.fileNameAfter);
}

// The table differs by platform, so a row number names another case on Windows: row 0 is "slashes
// become backslashes" there and "separator added" elsewhere.
INSTANTIATE_TEST_SUITE_P(Cases, ComposeGridFilePathTest, ::testing::ValuesIn(kComposeCases));

} // namespace
