// Files that are either whole or absent: written under a temporary name in
// their destination folder, flushed to disk, and renamed over the final name
// only once complete. A reader of the final name (a person, a compositor, a
// re-run that skips finished frames) never sees a partial file.
#pragma once

#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace vdbshade::app {

/// A file that could not be written; what() names it and gives the reason.
class FileWriteError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

/// Writes @a size bytes to @a path atomically: a temporary file beside it,
/// flushed with fsync, then renamed over @a path. The folder is created when
/// missing. On any failure the temporary file is removed, the previous file
/// at @a path (if any) is left as it was, and FileWriteError is thrown.
/// A SIGTERM, SIGINT or SIGHUP during the write removes the temporary file
/// before the process ends as the signal would end it.
void writeFileAtomically(const std::filesystem::path& path, const void* data, std::size_t size);

/// Claims a name of files in @a folder that no other file has: @a stem, or
/// "@a stem-2", "@a stem-3", ..., the first for which every one of
/// @a suffixes (".sh", ".json") can be created anew. Each is created empty
/// with O_EXCL, so that two processes at the same moment never get the same
/// name; write the files with writeFileAtomically. Answers the name (without
/// a suffix); throws FileWriteError.
std::string claimUniqueName(const std::filesystem::path& folder, const std::string& stem,
                            const std::vector<std::string>& suffixes);

/// Why a file named @a path can't be written atomically, or nothing: its
/// temporary file's name, longer than its own, would pass the file system's
/// limit of a name's length (NAME_MAX).
std::string atomicNameProblem(const std::filesystem::path& path);

/// Creates @a folder (and its parents) when missing and checks that a file
/// can be created in it, by creating and removing one. Answers an empty
/// string when it can, otherwise why not.
std::string prepareFolderForWriting(const std::filesystem::path& folder);

/// Why @a folder could not be created and written in, judged without
/// creating anything (for a dry run): the nearest part of its path that
/// exists must be a folder this user may write in. Empty when it could.
std::string folderWritingProblem(const std::filesystem::path& folder);

} // namespace vdbshade::app
