"""Shared fixtures: small seeded scenes, the paths of the C++ programs the tests compare with, and
photos from a Debian package."""

import os
import subprocess
import tarfile
import tempfile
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


def built_program(variable, default, what):
    """The program `variable` names, or else `default` (in the build tree); a skip when neither
    is there (an installed prefix has none)."""
    named = os.environ.get(variable)
    path = Path(named) if named else default
    if named and not path.is_file():
        pytest.fail(f"{variable} names a missing file: {path}")
    if not path.is_file():
        pytest.skip(f"{what} is not built here ({path})")
    return path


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
    package = Path(velmori.__file__).resolve().parent
    return built_program("VELMORI_REFERENCE_TOOL", package.parent / "velmori-python-reference",
                         "the C++ reference program")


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


@pytest.fixture(scope="session")
def query_example():
    """examples/query's program (VELMORI_QUERY_EXAMPLE, or the build tree's)."""
    build = Path(velmori.__file__).resolve().parents[2]  # build/python/velmori
    return built_program("VELMORI_QUERY_EXAMPLE", build / "examples/query/velmori-query-example",
                         "velmori-query-example")


# Photos of Debian's opencv-doc, kept where scripts/quality.sh and scripts/bench.sh keep them.
PHOTO_PACKAGE = "opencv-doc"
PHOTO_FOLDER = "usr/share/doc/opencv-doc/examples/data"
PHOTOS = ("smarties.png", "apple.jpg", "orange.jpg")


def fetch_photos(cache):
    """Extracts PHOTOS from the package into `cache` (apt-get download, dpkg-deb); the reason it
    could not, or None."""
    wanted = {f"./{PHOTO_FOLDER}/{name}" for name in PHOTOS}
    cache.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(dir=cache) as work:
        try:
            got = subprocess.run(["apt-get", "download", PHOTO_PACKAGE], cwd=work, capture_output=True, text=True,
                                 timeout=600)
        except (OSError, subprocess.TimeoutExpired) as e:
            return f"apt-get download {PHOTO_PACKAGE}: {e}"
        packages = list(Path(work).glob(f"{PHOTO_PACKAGE}_*.deb"))
        if got.returncode != 0 or not packages:
            return f"apt-get download {PHOTO_PACKAGE}: {(got.stderr.strip().splitlines() or ['no package'])[-1]}"
        with subprocess.Popen(["dpkg-deb", "--fsys-tarfile", str(packages[0])], stdout=subprocess.PIPE) as unpack:
            with tarfile.open(fileobj=unpack.stdout, mode="r|") as archive:
                for member in archive:
                    if member.name in wanted and member.isfile():
                        archive.extract(member, Path(work) / "root")
        for name in PHOTOS:
            found = Path(work) / "root" / PHOTO_FOLDER / name
            if not found.is_file():
                return f"{PHOTO_PACKAGE} holds no {PHOTO_FOLDER}/{name}"
            target = cache / PHOTO_FOLDER / name
            target.parent.mkdir(parents=True, exist_ok=True)
            found.replace(target)
    return None


@pytest.fixture(scope="session")
def debian_photos():
    """{name: path} of PHOTOS, fetched once into ${XDG_CACHE_HOME:-~/.cache}/velmori/photos."""
    cache = Path(os.environ.get("XDG_CACHE_HOME") or Path.home() / ".cache") / "velmori" / "photos"
    paths = {name: cache / PHOTO_FOLDER / name for name in PHOTOS}
    if not all(p.is_file() for p in paths.values()):
        reason = fetch_photos(cache)
        if reason:
            pytest.skip(f"the photos of Debian's {PHOTO_PACKAGE} cannot be fetched: {reason}")
    return paths
