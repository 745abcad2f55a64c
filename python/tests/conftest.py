"""Shared fixtures: small seeded scenes and the path of the C++ reference program."""

import os
from pathlib import Path

import numpy as np
import pytest

import velmori

# Two coloured blocks on a noisy grey table, in BGR: red at RED_BOX, blue at BLUE_BOX.
RED_BOX = (12, 30, 36, 36)
BLUE_BOX = (72, 20, 40, 44)


def make_scene(height=96, width=128, seed=7):
    """A seeded BGR uint8 scene with a red and a blue block (noise gives the blocks some spread)."""
    rng = np.random.default_rng(seed)
    image = np.full((height, width, 3), (90, 95, 100), np.uint8)
    for (x, y, w, h), colour in ((RED_BOX, (50, 50, 220)), (BLUE_BOX, (220, 120, 40))):
        image[y : y + h, x : x + w] = colour
    noise = rng.integers(0, 12, size=image.shape, dtype=np.uint8)
    return image + noise


@pytest.fixture
def scene():
    return make_scene()


@pytest.fixture
def space(scene):
    s = velmori.Space()
    s.update(scene)
    return s


@pytest.fixture(scope="session")
def reference_tool():
    """The C++ program of reference_fields.cpp, built next to the package in the build tree
    (or named by VELMORI_REFERENCE_TOOL); absent from an installed prefix."""
    named = os.environ.get("VELMORI_REFERENCE_TOOL")
    path = Path(named) if named else Path(velmori.__file__).resolve().parent.parent / "velmori-python-reference"
    if named and not path.is_file():
        pytest.fail(f"VELMORI_REFERENCE_TOOL names a missing file: {path}")
    if not path.is_file():
        pytest.skip(f"the C++ reference program is not built here ({path})")
    return path


@pytest.fixture(scope="session")
def tool():
    """The velmori command line: VELMORI_TOOL, or the one of the build tree or prefix the package is in."""
    named = os.environ.get("VELMORI_TOOL")
    up = Path(velmori.__file__).resolve().parents  # build/python/velmori or PREFIX/lib/python3.X/dist-packages/velmori
    candidates = [Path(named)] if named else [up[k] / where / "velmori" for k, where in ((2, "tools"), (4, "bin")) if k < len(up)]
    for path in candidates:
        if path.is_file():
            return path
    if named:
        pytest.fail(f"VELMORI_TOOL names a missing file: {named}")
    pytest.skip("the velmori tool is not built here")
