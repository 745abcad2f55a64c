"""Builds the extension of the velmori package with the project's own CMake build.

The package directory gets the extension, the two velmori libraries under their sonames (the
extension finds them through its $ORIGIN run path) and the toolkit's plug-in modules (the image
codecs, the object detector) in velmori/velmori/, beside the toolkit library, where the toolkit
looks for them.

VELMORI_CMAKE_ARGS adds configure arguments, CMAKE_BUILD_PARALLEL_LEVEL sets the jobs, and
VELMORI_PREBUILT=DIR packages an existing CMake build directory instead of building one.
"""

import os
import re
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        temp = Path(self.build_temp).resolve()
        prebuilt = os.environ.get("VELMORI_PREBUILT")
        build = Path(prebuilt).resolve() if prebuilt else temp / "cmake"
        if not prebuilt:
            configure = [
                "cmake", "-S", str(ROOT), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                "-DVELMORI_BUILD_TESTS=OFF", "-DVELMORI_BUILD_TOOLS=OFF", "-DVELMORI_BUILD_BENCH=OFF",
                "-DVELMORI_BUILD_PYTHON=ON", f"-DPython_EXECUTABLE={sys.executable}",
            ] + shlex.split(os.environ.get("VELMORI_CMAKE_ARGS", ""))
            jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", str(os.cpu_count() or 1))
            subprocess.check_call(configure)
            subprocess.check_call(["cmake", "--build", str(build), "-j", jobs])
        stage = temp / "stage"
        shutil.rmtree(stage, ignore_errors=True)
        subprocess.check_call(["cmake", "--install", str(build), "--prefix", str(stage)])
        collect(stage, Path(self.get_ext_fullpath(ext.name)).parent)


def collect(stage, package):
    """Copies what the package needs out of an installed prefix into the package directory.

    A wheel holds no symbolic links (each would become another copy of a library), so each
    library is copied once, as a file under its soname.
    """
    extensions = list(stage.glob("lib*/python3*/*-packages/velmori/_velmori*.so"))
    if len(extensions) != 1:
        sys.exit(f"velmori: the CMake build installed no Python module under {stage} (is pybind11-dev installed?)")
    libraries = [p for p in stage.glob("lib*/**/libvelmori-*.so.*") if re.fullmatch(r"libvelmori-\w+\.so\.\d+", p.name)]
    modules = sorted({p for lib in libraries for p in (lib.parent / "velmori").glob("*.so")})
    package.mkdir(parents=True, exist_ok=True)
    (package / "velmori").mkdir(exist_ok=True)
    for path in extensions + libraries:
        shutil.copyfile(path, package / path.name)
    for path in modules:
        shutil.copyfile(path, package / "velmori" / path.name)


setup(
    ext_modules=[Extension("velmori._velmori", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    # Not build/: that is the CMake build directory of a checkout.
    options={"build": {"build_base": "build-python"}},
)
