"""render() and write_image() against the command: the same pixels, the same
files, the same warnings; and a render that leaves Python running and stops
when asked."""

import _thread
import threading
import time
import warnings

import numpy as np
import pytest

import vdbshade

# A small frame of the default scene: fast, and still the fire and its smoke.
SMALL = dict(frame=2, res=(64, 48), samples=2)
SMALL_ARGS = ["--frame", "2", "--res", "64x48", "--samples", "2"]


def idat(path):
    """The concatenated image data of a PNG: equal for equal pixels written
    by the same encoder, whatever the text chunks around them hold."""
    data, pos = path.read_bytes(), 8
    chunks = b""
    while pos < len(data):
        length = int.from_bytes(data[pos:pos + 4], "big")
        if data[pos + 4:pos + 8] == b"IDAT":
            chunks += data[pos + 8:pos + 8 + length]
        pos += 12 + length
    return chunks


def test_render_gives_the_pixels_of_the_commands_float_exr(command, tmp_path):
    done = command("render", *SMALL_ARGS, "--float", "-o", "x.exr", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    calls = []
    pixels, report = vdbshade.render(**SMALL, progress=lambda d, t: calls.append((d, t)))

    expected = vdbshade.read_image(tmp_path / "x.exr")
    assert pixels.dtype == np.float32 and pixels.shape == (48, 64, 4)
    assert pixels[..., 3].max() > 0.5, "the frame shows the volume"
    np.testing.assert_array_equal(pixels, expected)
    assert (report.frame, report.width, report.height, report.samples) == (2, 64, 48, 2)
    assert report.warnings == 0 and report.shader_samples > 0
    assert report.march.startswith("camera step")
    # Progress on the calling thread, growing to the whole frame.
    assert calls and calls[-1][0] == calls[-1][1]
    assert [d for d, _ in calls] == sorted(d for d, _ in calls)


def test_write_image_writes_what_the_command_writes(command, tmp_path):
    done = command("render", *SMALL_ARGS, "--background", "transparent", "-o", "cmd.png", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    pixels, _ = vdbshade.render(**SMALL)
    # A PNG: the tone curve and straight alpha of the command's.
    vdbshade.write_image(pixels, tmp_path / "module.png")
    assert idat(tmp_path / "module.png") == idat(tmp_path / "cmd.png")
    # An EXR keeps the floats; a half EXR rounds them as the command's does.
    vdbshade.write_image(pixels, tmp_path / "module.exr", float_exr=True)
    np.testing.assert_array_equal(vdbshade.read_image(tmp_path / "module.exr"), pixels)
    vdbshade.write_image(pixels, tmp_path / "half.exr")
    np.testing.assert_array_equal(vdbshade.read_image(tmp_path / "half.exr"),
                                  pixels.astype(np.float16).astype(np.float32))


def test_a_scene_dict_renders_as_its_file(default_scene):
    scene = vdbshade.load_scene(default_scene)
    scene["nodes"][3]["params"]["DensityBeautyMult"] = 12.0
    from_dict, _ = vdbshade.render(scene, **SMALL)
    from_setting, _ = vdbshade.render(default_scene, **SMALL, settings={"smoke.DensityBeautyMult": 12})
    plain, _ = vdbshade.render(default_scene, **SMALL)
    np.testing.assert_array_equal(from_dict, from_setting)
    assert not np.array_equal(from_dict, plain)


def test_node_warnings_are_counted_as_the_command_counts_them(command, default_scene, tmp_path):
    done = command("render", default_scene, *SMALL_ARGS, "--set", "temperature.GridName=heat", "-o", "x.exr",
                   cwd=tmp_path)
    assert done.returncode == 3, done.stderr
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        _, report = vdbshade.render(default_scene, **SMALL, settings={"temperature.GridName": "heat"})
    lines = [str(w.message) for w in caught if w.category is vdbshade.VdbshadeWarning]
    assert lines and all(line in done.stderr for line in lines)
    assert report.warnings == sum(line.startswith(("warning:", "error:")) for line in lines)
    assert f"images written with warnings: {report.warning_summary}\n" in done.stderr


# A frame slow enough to be caught rendering: one thread, many samples.
SLOW = dict(frame=1, res=(160, 120), samples=256, threads=1)


def test_keyboard_interrupt_from_another_thread_stops_the_render():
    timer = threading.Timer(0.5, _thread.interrupt_main)
    start = time.monotonic()
    timer.start()
    with pytest.raises(KeyboardInterrupt):
        vdbshade.render(**SLOW)
    stopped = time.monotonic() - start
    timer.join()
    # Stopped between tiles, not at the frame's end (some twenty seconds here).
    assert stopped < 4.0
    # The module is usable again afterwards.
    pixels, _ = vdbshade.render(frame=1, res=(8, 6), samples=1)
    assert pixels.shape == (6, 8, 4)


def test_an_error_in_the_progress_callback_stops_the_render():
    def progress(done, total):
        raise RuntimeError("stop here")

    start = time.monotonic()
    with pytest.raises(RuntimeError, match="stop here"):
        vdbshade.render(**SLOW, progress=progress)
    assert time.monotonic() - start < 4.0


def test_the_gil_is_released_while_a_frame_renders():
    counted = [0]
    stop = threading.Event()

    def count():
        while not stop.is_set():
            counted[0] += 1

    counter = threading.Thread(target=count)
    counter.start()
    try:
        before = counted[0]
        vdbshade.render(frame=1, res=(96, 72), samples=4, threads=1)
        during = counted[0] - before
    finally:
        stop.set()
        counter.join()
    assert during > 10000, f"a Python thread counted only {during} while the frame rendered"
