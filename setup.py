"""Builds the extension of the velmori package with the project's own CMake build.

The libraries go beside the extension (it finds them through its $ORIGIN run path), the image
codec modules into velmori/velmori/ beside the toolkit library, where the toolkit looks for them.
Set VELMORI_CMAKE_ARGS for extra configure arguments and CMAKE_BUILD_PARALLEL_LEVEL for the jobs.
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
        build = Path(self.build_temp).resolve() / "cmake"
        stage = Path(self.build_temp).resolve() / "stage"
        shutil.rmtree(stage, ignore_errors=True)
        configure = [
            "cmake", "-S", str(ROOT), "-B", str(build),
            "-DCMAKE_BUILD_TYPE=Release",
            "-DVELMORI_BUILD_TESTS=OFF", "-DVELMORI_BUILD_TOOLS=OFF", "-DVELMORI_BUILD_BENCH=OFF",
            "-DVELMORI_BUILD_PYTHON=ON",
            f"-DPython_EXECUTABLE={sys.executable}",
            # Everything the package needs lands in <stage>/velmori: the libraries and the module.
            "-DCMAKE_INSTALL_LIBDIR=velmori", "-DVELMORI_PYTHON_INSTALL_DIR=.",
        ] + shlex.split(os.environ.get("VELMORI_CMAKE_ARGS", ""))
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", str(os.cpu_count() or 1))
        subprocess.check_call(configure)
        subprocess.check_call(["cmake", "--build", str(build), "-j", jobs])
        subprocess.check_call(["cmake", "--install", str(build), "--prefix", str(stage)])
        target = Path(self.get_ext_fullpath(ext.name)).parent
        target.mkdir(parents=True, exist_ok=True)
        for item in (stage / "velmori").iterdir():
            if not wanted(item):
                continue
            if item.is_dir():
                shutil.copytree(item, target / item.name, dirs_exist_ok=True)
            else:
                shutil.copy2(item, target / item.name)  # a library under its soname, as a file


def wanted(item):
    """What the package needs: the extension, each library once under its soname, the codecs.

    The pure-Python files come from the source tree; CMake's and pkg-config's files, the
    libraries' development links and their fully versioned names are left out (a wheel holds no
    symbolic links: each would become another copy of the library).
    """
    if item.is_dir():
        return item.name == "velmori"  # the codec modules
    name = item.name
    if name.endswith(".py"):
        return False
    if re.fullmatch(r"lib.+\.so(\.\d+\.\d+\.\d+)?", name):
        return False
    return True


setup(
    ext_modules=[Extension("velmori._velmori", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    # Not build/: that is the CMake build directory of a checkout.
    options={"build": {"build_base": "build-python"}},
)
