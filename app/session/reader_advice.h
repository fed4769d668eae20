// What vdbshade tells a user about the grid readers of a scene beyond the
// plug-in's own messages: mistakes in FileName that are certain from the
// scene alone, and, after a reader's load warning, what is actually on disk.
#pragma once

#include "scene.h"

#include <string>
#include <vector>

namespace vdbshade::app {

/// Mistakes in the readers' FileName that the scene shows by itself, each
/// with its place ("scene.json:12:20" or "--set ..."): a FileName ending in
/// ".vdb" (the reader appends the extension, so "fire.vdb" looks for
/// "fire.vdb.vdb"), and an absolute FileName beside a FilePath (the reader
/// puts the name after the folder). Warnings, not errors: a scene whose files
/// really are named that way renders as before.
std::vector<std::string> fileNameWarnings(const SceneDesc& scene, const std::vector<ParamOverride>& overrides);

struct GridNameAndType
{
    std::string name;
    std::string type; ///< the value type as OpenVDB names it: "float", "vec3s", "int32" ...
};

/// The grids of a .vdb file, read from its grid descriptors and metadata
/// only. Answers an empty list, with @a error set, when the file can't be read.
std::vector<GridNameAndType> gridsOfFile(const std::string& file, std::string& error);

/// Up to @a count entries of the folder of @a path nearest to its file name
/// by edit distance, nearest first.
std::vector<std::string> nearestNames(const std::string& path, std::size_t count);

/// What is there, when reader @a readerType failed to load grid @a grid of
/// @a file: the grids that the file holds, with their types, when the grid is
/// missing or of another type; the nearest names in the folder when the file
/// is missing, with the likely slip for "name.vdb.vdb" or a path that holds
/// an absolute path a second time. One line of text, without the node.
std::string explainLoadFailure(const std::string& readerType, const std::string& file, const std::string& grid);

} // namespace vdbshade::app
