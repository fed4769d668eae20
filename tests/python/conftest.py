"""What the Python module's tests share: the command of the same build, run
in a folder, and the real .vdb files beside the project."""

import os
import subprocess
from pathlib import Path

import pytest

import vdbshade


@pytest.fixture(scope="session")
def command():
    """Runs the built vdbshade with arguments in a folder; answers the
    finished process (its text decoded)."""
    exe = os.environ.get("VDBSHADE_EXE")
    if not exe:
        pytest.skip("VDBSHADE_EXE is not set: run these tests through ctest")

    def run(*args, cwd=None):
        return subprocess.run([exe, *map(str, args)], cwd=cwd, capture_output=True, text=True, timeout=120)

    return run


@pytest.fixture(scope="session")
def default_scene():
    return vdbshade.default_scene_path()


@pytest.fixture(scope="session")
def real_files():
    folder = Path(os.environ.get("VDBSHADE_REAL_DATA_DIR", ""))
    files = sorted(folder.glob("*.vdb")) if str(folder) else []
    if not files:
        pytest.skip(f"no real .vdb files in '{folder}' (the project's shared data is absent)")
    return files
