// Helpers of the vdbshade command's tests.
#pragma once

#include "scene.h"
#include "test_support.h"

#include <openvdb/openvdb.h>

#include <filesystem>
#include <string>

namespace vdbshade::test {

/// Writes a file holding one float grid of @a name whose voxels in @a box
/// (index space) hold @a value, with voxels of @a voxelSize world units.
void writeBoxGrid(const std::filesystem::path& file, const std::string& name, float value,
                  const openvdb::CoordBBox& box, double voxelSize);

/// A plug-in test that builds scenes from JSON text into its universe.
class SceneTest : public PluginTest
{
protected:
    /// Parses @a json as the file scene.json of a temporary folder, builds
    /// it, and updates the universe.
    app::SceneDesc build(const std::string& json, const std::vector<app::ParamOverride>& overrides = {});

    TempDir dir;
};

} // namespace vdbshade::test
