#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors and runs every test: the suite, the suite
# and the Python tests again under AddressSanitizer + UndefinedBehaviorSanitizer, an install
# consumed through CMake, pkg-config and Python, the Python tests against the build tree and against
# the install, and the fuzz targets over their seed corpora. Ends with ctest's summary.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
install_missing "${BUILD_PACKAGES[@]}" "${PYTHON_PACKAGES[@]}" clang-14 libclang-rt-14-dev

jobs=$(nproc)
step() { printf '\n==> %s\n' "$*"; }
# Debian's python3 (the one first on PATH may lack NumPy), with pytest writing nothing into the tree.
python=/usr/bin/python3
pytest() { PYTHONDONTWRITEBYTECODE=1 "$python" -m pytest -q -p no:cacheprovider "$@"; }

step "Build (warnings as errors)"
cmake -S . -B build -DVELMORI_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"

step "Build and test under AddressSanitizer + UndefinedBehaviorSanitizer"
sanitize="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
cmake -S . -B build-asan -DVELMORI_WERROR=ON -DCMAKE_BUILD_TYPE=Debug -DVELMORI_BUILD_BENCH=OFF -DVELMORI_BUILD_PYTHON=ON \
  -DCMAKE_CXX_FLAGS="$sanitize" -DCMAKE_EXE_LINKER_FLAGS="$sanitize" -DCMAKE_SHARED_LINKER_FLAGS="$sanitize" >/dev/null
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan -j "$jobs" --output-on-failure
# The Python tests with the module and the library instrumented, the sanitizer runtimes preloaded
# into the interpreter (which keeps memory until exit: no leak check here).
LD_PRELOAD="$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libubsan.so)" \
  ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 PYTHONPATH="$PWD/build-asan/python" \
  VELMORI_REFERENCE_TOOL="$PWD/build-asan/python/velmori-python-reference" pytest python/tests

step "Install and build consumers (find_package and pkg-config)"
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install build --prefix "$prefix" >/dev/null
cmake -S tests/consumer -B "$prefix/consumer-build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$prefix/consumer-build" >/dev/null
"$prefix/consumer-build/consumer"
pc_flags=$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig:$prefix/lib/$(gcc -print-multiarch)/pkgconfig" \
  pkg-config --cflags --libs velmori-core)
# shellcheck disable=SC2086
g++ -std=c++17 tests/consumer/consumer.cpp -o "$prefix/consumer-pc" $pc_flags \
  -Wl,-rpath,"$prefix/lib" -Wl,-rpath,"$prefix/lib/$(gcc -print-multiarch)"
"$prefix/consumer-pc"

export VELMORI_REFERENCE_TOOL="$PWD/build/python/velmori-python-reference"

step "Python tests against the build tree"
PYTHONPATH="$PWD/build/python" pytest python/tests

# The one install command is `cmake --install build` (add --prefix DIR for another prefix): the
# package lands in DIR/lib/python3.X/dist-packages, where Debian's python3 looks for the default
# prefix /usr/local. Here: import it from outside the source tree, then run the tests against it.
step "Python module installed: import from outside the source tree, run the tests"
site="$prefix/lib/python$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')/dist-packages"
(cd "$prefix" && PYTHONPATH="$site" "$python" - "$prefix" <<'PY'
import sys
import numpy as np
import velmori

prefix = sys.argv[1]
assert velmori.__file__.startswith(prefix), velmori.__file__
core = {line.split()[-1] for line in open("/proc/self/maps") if "libvelmori-core" in line}
assert core and all(path.startswith(prefix) for path in core), core
space = velmori.Space()
space.update(np.zeros((8, 8, 3), np.uint8))
assert space.field("lightness").shape == (8, 8)
print("imported", velmori.__file__, "with", *core)
PY
)
cp -r python/tests "$prefix/python-tests"
(cd "$prefix" && PYTHONPATH="$site" pytest python-tests)

if [ -x scripts/fuzz.sh ]; then
  step "Fuzz targets over their seed corpora"
  ./scripts/fuzz.sh --ci
fi

step "Test suite"
ctest --test-dir build -j "$jobs" --output-on-failure
