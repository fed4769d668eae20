"""probe(), info() and scene() against the command, and the errors of every
call: Python exceptions with the command's messages."""

import json
import re

import numpy as np
import pytest

import vdbshade

POINTS = np.array([[0.0, 1.0, 0.0], [0.3, 2.5, -0.2], [0.0, 0.05, 0.0], [9.0, 9.0, 9.0]])


@pytest.mark.parametrize("node, columns, shadow", [
    ("smoke", 10, False),       # a volume shader's closures
    ("smoke", 10, True),        # as for a shadow ray
    ("density", 1, False),      # a float reader
    ("fire_colour", 3, False),  # an rgb
])
def test_probe_equals_the_command(command, default_scene, node, columns, shadow):
    args = ["probe", default_scene, node, "--no-header", "--frame", "2", *(["--shadow"] if shadow else [])]
    done = command(*args, *[",".join(map(repr, p)) for p in POINTS])
    assert done.returncode == 0, done.stderr
    expected = np.array([[float(v) for v in line.split()] for line in done.stdout.splitlines()], dtype=np.float32)

    values = vdbshade.probe(default_scene, node, POINTS, frame=2, shadow=shadow)
    assert values.shape == (len(POINTS), columns) and values.dtype == np.float32
    np.testing.assert_array_equal(values, expected)
    assert np.any(values[:3] != 0), "the points inside the volume answer something"


def command_grids(text):
    """(name, type, class, active voxels) of each grid that `vdbshade info` prints."""
    return re.findall(r"grid '(.*)'  (\S+), (.*)\n(?:.*\n)*?    active voxels  (\d+)", text)


def test_info_of_the_real_files_matches_the_command(command, real_files):
    for path in real_files:
        done = command("info", path)
        if done.returncode != 0:  # a file the command refuses is refused here too
            with pytest.raises(vdbshade.VdbFileError) as refused:
                vdbshade.info(path)
            assert str(refused.value) in done.stderr, path
            continue
        found = vdbshade.info(path)
        assert [(g.name, g.type, g.grid_class, str(g.active_voxels)) for g in found.grids] == \
            command_grids(done.stdout), path
        for g in found.grids:
            if g.world_box:
                assert all(lo <= hi for lo, hi in zip(*g.world_box)), (path, g.name)
            if g.value_range:
                assert g.value_range[0] <= g.value_range[1]
        if "  sequence " in done.stdout:
            assert len(found.frames) > 1


def test_info_of_the_demo_sequence(default_scene):
    found = vdbshade.info(default_scene.replace("default.json", "fire/fire.0001.vdb"))
    assert found.frames == (1, 2, 3)
    density = next(g for g in found.grids if g.name == "density")
    assert density.type == "float" and density.active_voxels > 0 and density.value_range[1] > 0


def test_scene_is_the_commands_starter_scene(command, default_scene, tmp_path):
    vdb = default_scene.replace("default.json", "fire/fire.0001.vdb")
    done = command("scene", vdb, "--res", "100x80", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    scene = vdbshade.scene(vdb, relative_to=tmp_path, res=(100, 80))
    assert scene == json.loads(done.stdout)
    # With absolute paths it renders from anywhere, as its .vdb does.
    from_scene, _ = vdbshade.render(vdbshade.scene(vdb, res=(32, 24), samples=1), frame=1)
    from_vdb, _ = vdbshade.render(vdb, frame=1, res=(32, 24), samples=1)
    np.testing.assert_array_equal(from_scene, from_vdb)


def damaged_copy(default_scene, folder):
    data = open(default_scene.replace("default.json", "fire/fire.0001.vdb"), "rb").read()
    path = folder / "cut.vdb"
    path.write_bytes(data[: len(data) // 2])
    return path


# Each error as the module raises it, and the command line that meets the
# same error, whose message the exception carries.
ERRORS = [
    ("info of a missing file", vdbshade.VdbFileError,
     lambda s, d: vdbshade.info(d / "none.vdb"), lambda s, d: ["info", d / "none.vdb"]),
    ("info of a damaged file", vdbshade.VdbFileError,
     lambda s, d: vdbshade.info(damaged_copy(s, d)), lambda s, d: ["info", d / "cut.vdb"]),
    ("render of a missing scene", vdbshade.SceneError,
     lambda s, d: vdbshade.render(d / "none.json"), lambda s, d: ["render", d / "none.json"]),
    ("a setting of no parameter", vdbshade.SceneError,
     lambda s, d: vdbshade.render(s, settings={"smoke.Nope": 1}), lambda s, d: ["render", s, "--set", "smoke.Nope=1"]),
    ("a setting of the wrong type", vdbshade.SceneError,
     lambda s, d: vdbshade.render(s, settings={"smoke.DiffuseMult": "a lot"}),
     lambda s, d: ["render", s, "--set", "smoke.DiffuseMult=a lot"]),
    ("a frame the sequence has not", vdbshade.RequestError,
     lambda s, d: vdbshade.render(s.replace("default.json", "fire/fire.0001.vdb"), frame=9),
     lambda s, d: ["render", s.replace("default.json", "fire/fire.0001.vdb"), "--frame", "9"]),
    ("a probe of no node", vdbshade.RequestError,
     lambda s, d: vdbshade.probe(s, "nosuch", [0, 0, 0]), lambda s, d: ["probe", s, "nosuch", "0,0,0"]),
    ("a starter scene of a grid not there", vdbshade.SceneError,
     lambda s, d: vdbshade.scene(s.replace("default.json", "fire/fire.0001.vdb"), density="smoke"),
     lambda s, d: ["scene", s.replace("default.json", "fire/fire.0001.vdb"), "--density", "smoke"]),
]


@pytest.mark.parametrize("name, error, call, args", ERRORS, ids=[e[0] for e in ERRORS])
def test_errors_carry_the_commands_messages(command, default_scene, tmp_path, name, error, call, args):
    with pytest.raises(error) as raised:
        call(default_scene, tmp_path)
    done = command(*args(default_scene, tmp_path), cwd=tmp_path)
    assert done.returncode == 2
    assert str(raised.value) and str(raised.value) in done.stderr


@pytest.mark.parametrize("call", [
    lambda: vdbshade.render(res=(0, 10)),
    lambda: vdbshade.render(samples=0),
    lambda: vdbshade.render(threads=-1),
    lambda: vdbshade.scene(vdbshade.default_scene_path(), up="x"),
    lambda: vdbshade.probe(vdbshade.default_scene_path(), "smoke", np.zeros((2, 2))),
    lambda: vdbshade.write_image(np.zeros((4, 4, 3)), "x.exr"),
])
def test_bad_arguments_are_value_errors(call):
    with pytest.raises(ValueError):
        call()


def test_an_image_that_cannot_be_written_leaves_no_file(tmp_path):
    (tmp_path / "file").write_text("not a folder")
    with pytest.raises(vdbshade.ImageWriteError):
        vdbshade.write_image(np.zeros((2, 2, 4)), tmp_path / "file" / "x.png")
    with pytest.raises(vdbshade.ImageWriteError, match="unknown image format"):
        vdbshade.write_image(np.zeros((2, 2, 4)), tmp_path / "x.tif")
    assert [p.name for p in tmp_path.iterdir()] == ["file"]
