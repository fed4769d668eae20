/*
 * Prepares input for the command tests: small float grids saved as .vdb files, and scenes parsed
 * from JSON and built into the fixture's universe.
 */
#include "app_test_support.h"

#include <fstream>

namespace vdbshade::test {

void writeBoxGrid(const std::filesystem::path& file, const std::string& name, float value,
                  const openvdb::CoordBBox& box, double voxelSize)
{
    openvdb::initialize();
    openvdb::FloatGrid::Ptr grid = openvdb::FloatGrid::create(0.0f);
    grid->fill(box, value, /*active=*/true);
    // fill() can store whole blocks as single tiles; this turns the active ones into individual
    // voxels.
    grid->tree().voxelizeActiveTiles();
    grid->setTransform(openvdb::math::Transform::createLinearTransform(voxelSize));
    grid->setName(name);
    openvdb::io::File(file.string()).write({grid});
}

app::SceneDesc SceneTest::build(const std::string& json, const std::vector<app::ParamOverride>& overrides)
{
    app::SceneDesc scene = app::parseScene(json, dir / "scene.json");
    app::buildScene(scene, *universe, overrides);
    universe->update();
    return scene;
}

} // namespace vdbshade::test
