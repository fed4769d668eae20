// Frame numbers on the command line and in numbered sequences on disk, and
// the names of output images: their default, their frame token and what
// makes one unusable.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vdbshade::app {

/// The most frames one render takes: a longer sequence, on the command line
/// or in a scene, is surely a typing error.
inline constexpr long kMaxFrames = 1000000;

/// What is wrong with rendering the frames @a first to @a last at once:
/// more of them than kMaxFrames ("2000000 frames, more than the 1000000 one
/// render takes"). Empty when nothing is.
std::string frameCountProblem(long first, long last);

/// Parses "N", "A-B" (A <= B; either may be negative, "-5--2") or a list of
/// them separated by commas ("1-3,7,10-12") into the frames they name, in
/// ascending order, each once (at most kMaxFrames). Answers false on
/// anything else.
bool parseFrames(const std::string& text, std::vector<int>& frames);

/// With frameListText: every run of frames written out.
inline constexpr std::size_t kEveryRun = std::size_t(-1);
/// With frameListText: the runs that a message shows.
inline constexpr std::size_t kRunsShown = 4;

/// @a frames (ascending) as parseFrames reads them back: runs as "A-B",
/// separated by commas ("1-2,4-5"). Past @a maxRuns runs, the rest is
/// written as ",..." (for a message; the whole list with kEveryRun).
std::string frameListText(const std::vector<int>& frames, std::size_t maxRuns = kEveryRun);

/// The frames of a numbered sequence to render: @a asked (ascending) that
/// are in @a onDisk (ascending), the frames on disk. The others of @a asked
/// that the sequence's step says should be there go to @a missing: the step
/// is the greatest common divisor of the gaps between the frames on disk,
/// so that a cache written every tenth frame misses nothing between its
/// files, while one with frames 1, 2, 4 and 5 misses frame 3.
std::vector<int> sequenceFrames(const std::vector<int>& asked, const std::vector<int>& onDisk,
                                std::vector<int>& missing);

/// Reads --frames @a text into @a selection: nothing when @a text is empty
/// (the scene's frames). Answers what is wrong with @a text, or an empty
/// text.
std::string readFramesOption(const std::string& text, std::optional<std::vector<int>>& selection);

/// The frames a command works on, and what is in the way of them.
struct FramePlan
{
    std::vector<int> asked;   ///< the selection, or else the scene's range; ascending
    std::vector<int> frames;  ///< of @c asked, those that render: all, or a sequence's on disk
    std::vector<int> missing; ///< of @c asked, frames of the sequence whose file is not on disk
    /// Why no frame renders (none of @c asked has a file on disk), naming
    /// the frames on disk; empty when some frame does.
    std::string problem;
};

/// The one rule for which frames a command renders: the scene's range
/// @a first to @a last, unless @a selection (ascending; --frames) names
/// others; of a numbered sequence (@a onDisk, ascending, not empty), those
/// on disk, the others that the sequence's step says should be there
/// missing (see sequenceFrames).
FramePlan planFrames(int first, int last, const std::optional<std::vector<int>>& selection,
                     const std::vector<int>& onDisk);

/// Where the frame number of a file name is: its last run of digits
/// ("fire.0012.vdb" gives 0012, at 5 to 9). Every command finds the frame
/// number of a file with it.
struct FrameNumber
{
    std::size_t begin = 0, end = 0; ///< the digits' place in the name; begin == end: none
    /// Their value, when there are at most 18 of them (always in 64 bits).
    std::optional<uint64_t> value;

    bool found() const { return end > begin; }
    std::size_t digits() const { return end - begin; }
};

/// The frame number of the file name @a name (no folders).
FrameNumber frameNumberIn(const std::string& name);

/// Whether the file name of @a pattern (what follows its last '/') holds a
/// frame token: "$F" (with an optional width digit, as the grid readers take
/// it) or a run of '#'. Folders keep their names as they are.
bool hasFrameToken(const std::string& pattern);

/// @a pattern with the last frame token of its file name replaced by
/// @a frame: "$F4" and "####" give four digits, zero-padded ("out.$F4.png" at
/// frame 12 gives "out.0012.png"); "$F" gives the number as it is. A '#' or
/// "$F" before it is text ("a#b.$F4.png" gives "a#b.0012.png"), and so are
/// the folders of the pattern ("take#2/img.$F4.png").
std::string expandOutputName(const std::string& pattern, int frame);

/// The image files of a render of @a input (a scene file or a .vdb file, as
/// given on the command line; empty: the built-in default scene) without -o:
/// "out/<name>.$F4.png", <name> being the file's name without its extension
/// ("demo" for the built-in scene). A .vdb file's own frame number goes, as
/// the images number their frames themselves: "smoke.0012.vdb" gives
/// "out/smoke.$F4.png".
std::string defaultOutputName(const std::string& input);

/// The name of what @a input renders, as defaultOutputName takes it: the
/// file's name without its extension, and without its frame number for a
/// .vdb file of a sequence ("smoke" for "smoke.0012.vdb"; "demo" for the
/// built-in scene, @a input empty).
std::string sequenceStem(const std::string& input);

/// What is wrong with -o @a pattern as the name of the images of
/// @a frames: an extension other than .png or .exr, or several frames and
/// no frame token to tell their images apart. Empty when nothing is; with
/// no frames (not known yet) only the extension is checked.
std::string outputProblem(const std::string& pattern, const std::vector<int>& frames);

/// A file name as a member of a numbered sequence: "smoke.-003.vdb" is
/// "smoke." then frame -3 written "-003", then ".vdb".
struct SequenceMember
{
    std::string prefix;
    std::string text;      ///< the frame as written: "-003", "12", "000000001"
    std::string extension; ///< ".vdb", in the name's own case
    int frame = 0;
};

/// @a name (no folders) as a member of a sequence: a .vdb name (in any
/// case) whose last run of digits ends just before its extension and is
/// a frame a reader can be set to (an int). A '-' just before the digits
/// is their sign when it follows a '.', a '_' or nothing, as printf's
/// "%04d" writes -3 ("smoke.-003"); after anything else it separates.
std::optional<SequenceMember> sequenceMemberOf(const std::string& name);

/// The frame token of the grid readers with width @a width: "$F" for 0
/// or 1, else "$F4" and so on.
std::string frameTokenOfWidth(int width);

/// Whether a reader's frame token of width @a width writes @a member's
/// frame as @a member's name does ("$F4" writes -3 as "-003", 12345 whole).
bool composes(int width, const SequenceMember& member);

/// Whether the frames @a before and @a after (one after the other on disk)
/// of a sequence of @a filesOnDisk files with step @a step are of one
/// stretch, the frames on the step between them missing (a hole, told of),
/// or part two stretches, each a sequence of its own: a gap lacking more
/// frames than the sequence has files (frames 1, 2 and 999999), or wider
/// than one render takes (kMaxFrames), is no hole.
bool oneStretch(int before, int after, long step, std::size_t filesOnDisk);

/// A file's place in a numbered sequence on disk: "smoke.0007.vdb" with
/// smoke.0001.vdb ... smoke.0024.vdb beside it.
struct FileSequence
{
    std::filesystem::path directory;
    std::string fileName;   ///< without ".vdb": with a frame token ("smoke.$F4") in a sequence
    std::vector<int> frames; ///< the frames on disk, ascending; empty when not a sequence
    /// Frames of the same name on disk, beyond a gap too wide to be a hole:
    /// a sequence of their own (see isHole).
    std::vector<int> framesApart;
    int frame = 1;           ///< the given file's frame (1 when not a sequence)
    /// The frames whose file fileName's token does not write, by their
    /// file's name without ".vdb": a frame of a padding other than the
    /// rest's ("smoke.10" among "smoke.0001" ... "smoke.0009"), or every
    /// other frame where fileName is a name no token writes (ten digits).
    std::map<int, std::string> namedApart;

    bool isSequence() const { return !frames.empty(); }
    /// The file of frame @a at, as a reader composes it from fileName.
    std::filesystem::path fileOf(int at) const;
};

/// Looks for the files of @a file's sequence: the same name with another
/// frame in place of its own (sequenceMemberOf), written by the one frame
/// token that writes the given file's frame as its name does and the most
/// of the others' ("smoke.1" ... "smoke.12" by "$F", "smoke.-003" ...
/// "smoke.0012" by "$F4"), in the given file's stretch (oneStretch). Names
/// that token does not write are of the sequence too, named apart, when no
/// two names of the same prefix give one frame ("smoke.0009" then
/// "smoke.10"; ten-digit numbers, which no token writes); otherwise they
/// are other sequences. A numbered file is a sequence, of one frame when it
/// is alone; one of ten digits alone is none.
FileSequence findSequence(const std::filesystem::path& file);

/// A sequence in a folder: its first file by name, and the sequence.
struct FolderSequence
{
    std::filesystem::path first;
    FileSequence sequence;
};

/// The sequences of the .vdb files in @a folder (each as findSequence finds
/// it; a file of no sequence alone), in the order of their first files'
/// names.
std::vector<FolderSequence> sequencesIn(const std::filesystem::path& folder);

/// A .vdb input as every command takes it, into @a file: a folder of one
/// sequence gives that sequence's first file; a name whose frame number is
/// a pattern ("pyro.$F4.vdb", "pyro.####.vdb", "pyro.%04d.vdb", "$F"/"%d"
/// unpadded) and is no file itself gives the first of the files it names
/// on disk; anything else (a folder without a .vdb file too) stays. Answers what is wrong (a folder of several
/// sequences, named; a pattern naming no file), or nothing.
std::string sequenceInput(const std::string& input, std::string& file);

} // namespace vdbshade::app
