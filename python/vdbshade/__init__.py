"""Render and inspect OpenVDB volumes through the vdbshade node plug-in.

The calls of the ``vdbshade`` command, for pipeline scripts::

    import vdbshade
    vdbshade.info("smoke.0001.vdb").grids          # what a cache holds
    scene = vdbshade.scene("smoke.0001.vdb")       # its starter scene, a dict
    rgba, report = vdbshade.render(scene, frame=1, res=(640, 360))
    vdbshade.write_image(rgba, "smoke.0001.png")

Everything goes through the same libraries as the command: the same scenes,
the same pixels, the same messages. A refused scene or setting raises
:class:`SceneError` or :class:`RequestError` (both ``ValueError``), a missing
or damaged grid file :class:`VdbFileError` (an ``OSError``); node warnings
arrive as :class:`VdbshadeWarning` through :mod:`warnings` and are counted in
the render's report as the command counts them.
"""

from __future__ import annotations

import json
import os
import warnings
from dataclasses import dataclass, field
from typing import Any, Callable, Mapping, Optional, Sequence, Tuple, Union

import numpy as np

from . import _vdbshade
from ._vdbshade import (
    HostError,
    ImageWriteError,
    RenderError,
    RequestError,
    SceneError,
    VdbFileError,
)

__all__ = [
    "info", "scene", "load_scene", "default_scene_path", "render", "probe", "write_image", "read_image",
    "Grid", "FileInfo", "Scene", "RenderReport", "VdbshadeWarning",
    "SceneError", "VdbFileError", "HostError", "RequestError", "RenderError", "ImageWriteError",
]

PathLike = Union[str, "os.PathLike[str]"]
Vec3 = Tuple[float, float, float]


class VdbshadeWarning(UserWarning):
    """A warning or error that a node logged (a grid that could not be read,
    ...), or a note of vdbshade's own: the line the command prints."""


# --------------------------------------------------------------------------
# info


@dataclass(frozen=True)
class Grid:
    """One grid of a .vdb file, as ``vdbshade info`` lists it."""

    name: str
    type: str                 #: OpenVDB's value type: "float", "vec3s", "int32", ...
    grid_class: str           #: "fog volume", "level set", "staggered" or "unknown"
    voxel_size: Vec3
    world_box: Optional[Tuple[Vec3, Vec3]]  #: the active voxels' cells; None when it has none
    active_voxels: int
    value_range: Optional[Tuple[float, float]]  #: of a scalar grid's finite active values
    non_finite: int           #: active voxels holding an infinity or a NaN
    background: Optional[float]
    memory: int               #: bytes once loaded, as the writer recorded it (0: not recorded)


@dataclass(frozen=True)
class FileInfo:
    """What a .vdb file holds, and the frames of its sequence on disk."""

    path: str
    grids: Tuple[Grid, ...]
    frames: Tuple[int, ...]   #: the sequence's frames that a render takes; empty for a single file
    creator: str              #: the file's "creator" metadata, or ""


def info(path: PathLike) -> FileInfo:
    """The grids of the .vdb file *path* (or of the first file that a
    pattern such as ``smoke.$F4.vdb`` names), with their value ranges, and
    the frames of its sequence on disk. Raises :class:`VdbFileError` for a
    missing or damaged file."""
    d = _vdbshade.info(os.fspath(path))
    grids = tuple(Grid(**g) for g in d["grids"])
    return FileInfo(path=d["path"], grids=grids, frames=tuple(d["frames"]), creator=d["creator"])


# --------------------------------------------------------------------------
# scenes


class Scene(dict):
    """A scene as a dict, in the scene file format, that remembers the file
    it is read as (:attr:`path`): relative paths in it are taken from that
    file's folder, as the command takes them from a scene file's."""

    def __init__(self, content: Mapping[str, Any], path: PathLike):
        super().__init__(content)
        self.path = os.path.abspath(os.fspath(path))

    def save(self, path: PathLike) -> None:
        """Writes the scene as a scene file (paths in it stay as they are)."""
        with open(path, "w", encoding="utf-8") as f:
            json.dump(self, f, indent=2)
            f.write("\n")


def _warn(lines: Sequence[str], stacklevel: int = 3) -> None:
    for line in lines:
        warnings.warn(line, VdbshadeWarning, stacklevel=stacklevel)


def scene(
    path: PathLike,
    *,
    relative_to: Optional[PathLike] = None,
    up: Optional[str] = None,
    res: Optional[Tuple[int, int]] = None,
    samples: Optional[int] = None,
    density: str = "",
    temperature: str = "",
    density_scale: float = 1.0,
    fire_scale: float = 1.0,
    fire_range: Optional[Tuple[float, float]] = None,
    no_color: bool = False,
) -> Scene:
    """The starter scene of the .vdb file *path*, as ``vdbshade scene``
    writes it: the density grid as smoke, a fire grid glowing, a camera
    framing the volume, two lights, the sequence's frames on disk.

    The choices are the command's options: *up* ``"y"`` or ``"z"``
    (``--up``), *res* ``(width, height)``, *samples* per pixel, the grids
    *density* and *temperature* by name, *density_scale*, *fire_scale*,
    *fire_range* ``(lo, hi)`` in kelvin, *no_color*. Paths in the scene are
    absolute, or relative to the folder *relative_to* (as with
    ``vdbshade scene -o FOLDER/x.json``)."""
    text, notes = _vdbshade.scene(
        os.fspath(path), None if relative_to is None else os.fspath(relative_to), up, res, samples,
        density, temperature, float(density_scale), float(fire_scale), fire_range, bool(no_color))
    _warn(["note: " + n for n in notes])
    folder = os.fspath(relative_to) if relative_to is not None else os.path.dirname(os.path.abspath(os.fspath(path)))
    name = os.path.basename(os.fspath(path)).split(".")[0] or "scene"
    return Scene(json.loads(text), os.path.join(folder, name + ".json"))


def load_scene(path: PathLike) -> Scene:
    """The scene file *path*, checked as the command reads it (raises
    :class:`SceneError` with its message, file, line and column), as a
    :class:`Scene` to change and render."""
    absolute = _vdbshade.check_scene_file(os.fspath(path))
    with open(absolute, encoding="utf-8") as f:
        return Scene(json.load(f), absolute)


def default_scene_path() -> str:
    """The built-in default scene that ``render()`` renders without a scene:
    the one the command renders, found beside the module as the command
    finds it beside itself."""
    return _vdbshade.default_scene_path()


SceneLike = Union[None, PathLike, Mapping[str, Any]]


def _scene_input(scene_or_path: SceneLike) -> Tuple[str, str]:
    """(path, text): a file to read, or a scene's text read as if it were
    that file."""
    if scene_or_path is None:
        return "", ""
    if isinstance(scene_or_path, Mapping):
        path = getattr(scene_or_path, "path", None) or os.path.join(os.getcwd(), "scene.json")
        return os.fspath(path), json.dumps(scene_or_path)
    return os.fspath(scene_or_path), ""


def _setting_texts(settings: Optional[Mapping[str, Any]]) -> list:
    """``{"smoke.DensityBeautyMult": 10}`` as ``--set`` texts: a string as it
    stands ("@node" links), anything else as JSON (a tuple is an rgb)."""
    texts = []
    for key, value in (settings or {}).items():
        texts.append(f"{key}={value if isinstance(value, str) else json.dumps(value)}")
    return texts


# --------------------------------------------------------------------------
# render


@dataclass(frozen=True)
class RenderReport:
    """What a render did, as the command's closing lines tell it."""

    frame: int
    width: int
    height: int
    samples: int              #: per pixel
    seconds: float            #: tracing the frame
    shader_samples: int       #: node evaluations
    march: str                #: its steps and shadows
    empty_space: str          #: whether empty space was skipped, or why not
    warnings: int             #: node warnings and errors, counted as the command counts them
    warning_summary: str      #: "node 'density' at frame 1", as the command's last line
    messages: Tuple[str, ...] = field(default_factory=tuple)  #: every line the command would print


def render(
    scene_or_path: SceneLike = None,
    *,
    frame: Optional[int] = None,
    res: Optional[Tuple[int, int]] = None,
    samples: Optional[int] = None,
    preview: bool = False,
    exact_shadows: bool = False,
    settings: Optional[Mapping[str, Any]] = None,
    no_limits: bool = False,
    threads: int = 0,
    progress: Optional[Callable[[int, int], Any]] = None,
) -> Tuple[np.ndarray, RenderReport]:
    """Renders one frame, as ``vdbshade render SCENE --frame N -o x.exr``
    does, and answers its pixels and its report.

    *scene_or_path* is a scene file, a .vdb file (rendered with its starter
    scene), a :class:`Scene` or dict, or None for the built-in default scene.
    *frame* defaults to the scene's first; *res* ``(width, height)``,
    *samples*, *preview* and *exact_shadows* are the command's ``--res``,
    ``--samples``, ``--preview`` and ``--exact-shadows``; *settings* are its
    ``--set``: ``{"NODE.PARAM": value}``. A frame beyond the command's work
    limits raises :class:`RequestError` unless *no_limits*.

    The pixels are an (H, W, 4) float32 array of linear RGBA, alpha
    premultiplied: the volume alone, as the command's EXR holds it. The GIL
    is released while the frame renders; Ctrl-C (KeyboardInterrupt) stops it
    between tiles. *progress*, when given, is called as ``progress(done,
    total)`` with the tiles traced, on the calling thread; an exception it
    raises stops the render too."""
    path, text = _scene_input(scene_or_path)
    pixels, d = _vdbshade.render(path, text, frame, res, samples, bool(preview), bool(exact_shadows),
                                 _setting_texts(settings), bool(no_limits), int(threads), progress)
    _warn([line for line in d["messages"] if not line.startswith("info: ")])
    report = RenderReport(
        frame=d["frame"], width=d["width"], height=d["height"], samples=d["samples"], seconds=d["seconds"],
        shader_samples=d["shader_samples"], march=d["march"], empty_space=d["empty_space"],
        warnings=d["warnings"], warning_summary=d["warning_summary"], messages=tuple(d["messages"]))
    return pixels, report


def probe(
    scene_or_path: SceneLike,
    node: str,
    points: Any,
    *,
    frame: Optional[int] = None,
    shadow: bool = False,
    settings: Optional[Mapping[str, Any]] = None,
    no_limits: bool = False,
) -> np.ndarray:
    """Evaluates the node *node* of a scene at world *points* (an (N, 3)
    array) for one *frame* (the scene's first by default), as
    ``vdbshade probe`` does, and answers one row per point: a volume
    shader's attenuation, emission and scattering (rgb each) and phase (10
    columns), an rgb or vector (3), or one float (float32) or int (int32).
    *shadow* evaluates as for a shadow ray."""
    array = np.asarray(points, dtype=np.float64)
    if array.ndim == 1 and array.shape == (3,):
        array = array.reshape(1, 3)
    path, text = _scene_input(scene_or_path)
    values, d = _vdbshade.probe(path, text, node, array, frame, bool(shadow), _setting_texts(settings),
                                bool(no_limits))
    _warn([line for line in d["messages"] if not line.startswith("info: ")])
    return values


# --------------------------------------------------------------------------
# images


def write_image(array: Any, path: PathLike, *, float_exr: bool = False, exposure: float = 0.0) -> None:
    """Writes an (H, W, 4) array of linear, premultiplied RGBA as the
    command writes its images: an EXR linear (half, or float with
    *float_exr*), a PNG through the command's tone curve and sRGB, with
    straight alpha; brightened by *exposure* stops. The file is written
    whole or not at all (a failed write leaves what was there)."""
    _vdbshade.write_image(np.asarray(array, dtype=np.float32), os.fspath(path), bool(float_exr), float(exposure))


def read_image(path: PathLike) -> np.ndarray:
    """The RGBA of an EXR file as an (H, W, 4) float32 array."""
    return _vdbshade.read_image(os.fspath(path))
