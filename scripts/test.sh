#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors and runs every test: the suite, the suite
# and the Python tests again under AddressSanitizer + UndefinedBehaviorSanitizer, two Spaces on two
# threads and the fast paths under ThreadSanitizer, an install consumed through CMake, pkg-config and
# Python, the Python tests against the build tree and against the install, and the fuzz targets over
# their seed corpora. Ends with ctest's summary.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
install_missing "${BUILD_PACKAGES[@]}" "${PYTHON_PACKAGES[@]}" clang-14 libclang-rt-14-dev

jobs=$(nproc)
step() { printf '\n==> [%ds] %s\n' "$SECONDS" "$*"; }
# Debian's python3 (the one first on PATH may lack NumPy), with pytest writing nothing into the tree.
python=/usr/bin/python3
pytest() { PYTHONDONTWRITEBYTECODE=1 "$python" -m pytest -q -p no:cacheprovider "$@"; }

# Release, as users build it (without debug information it builds in about two thirds of the time;
# the sanitizer build below has it).
step "Build (warnings as errors)"
cmake -S . -B build -DVELMORI_WERROR=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$jobs"

step "Build and test under AddressSanitizer + UndefinedBehaviorSanitizer"
sanitize="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
cmake -S . -B build-asan -DVELMORI_WERROR=ON -DCMAKE_BUILD_TYPE=Debug -DVELMORI_BUILD_BENCH=OFF -DVELMORI_BUILD_PYTHON=ON \
  -DCMAKE_CXX_FLAGS="$sanitize" -DCMAKE_EXE_LINKER_FLAGS="$sanitize" -DCMAKE_SHARED_LINKER_FLAGS="$sanitize" \
  -DCMAKE_MODULE_LINKER_FLAGS="$sanitize" >/dev/null
cmake --build build-asan -j "$jobs"
# Each test binary once with all its cases: a sanitized process per case costs a second.
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 "$python" scripts/run_test_binaries.py build-asan "$jobs"
# The Python tests with the module and the library instrumented, the sanitizer runtimes preloaded
# into the interpreter (which keeps memory until exit: no leak check here).
LD_PRELOAD="$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libubsan.so)" \
  ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 PYTHONPATH="$PWD/build-asan/python" \
  VELMORI_REFERENCE_TOOL="$PWD/build-asan/python/velmori-python-reference" pytest python/tests

step "ThreadSanitizer, library built without run-time dispatch: two Spaces on two threads; the fast paths"
tsan="-fsanitize=thread -fno-omit-frame-pointer"
cmake -S . -B build-tsan -DVELMORI_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORI_RUNTIME_DISPATCH=OFF \
  -DVELMORI_BUILD_BENCH=OFF -DVELMORI_BUILD_TOOLS=OFF \
  -DCMAKE_CXX_FLAGS="$tsan" -DCMAKE_EXE_LINKER_FLAGS="$tsan" -DCMAKE_SHARED_LINKER_FLAGS="$tsan" >/dev/null
cmake --build build-tsan -j "$jobs" --target threads_test fastpath_test race_probe
# OpenCV's thread pool (TBB) is not instrumented, so the sanitizer cannot see its synchronisation
# (a map the library wrote and an OpenCV filter then read on a pool thread was reported as a race).
# So the job's programs run on one CPU, where OpenCV makes no pool and runs its parallel loops on
# the calling thread (every access there is checked); the two threads of a case still run at once,
# preempting each other, which is all the sanitizer needs. tests/tsan.supp ignores what libtbb
# still calls itself.
one_cpu=$(taskset -pc $$ | sed 's/.*: //; s/[,-].*//')
serial() { taskset -c "$one_cpu" "$@"; }
export TSAN_OPTIONS="halt_on_error=1 suppressions=$PWD/tests/tsan.supp"
# Each threads case in a process of its own, so that whatever OpenCV and the library set up on
# first use is first touched by the two threads of that case.
for case in $(build-tsan/tests/threads_test --gtest_list_tests | awk '/^[^ ]/ {suite=$1} /^  / {print suite $1}'); do
  serial build-tsan/tests/threads_test --gtest_filter="$case"
done
serial build-tsan/tests/fastpath_test
# The job still sees races in velmori's own code: a deliberate one must be reported (status 66).
probe_status=0 probe_log=$(mktemp)
serial build-tsan/tests/race_probe >"$probe_log" 2>&1 || probe_status=$?
if [ "$probe_status" -ne 66 ] || ! grep -q "libvelmori-core" "$probe_log"; then
  cat "$probe_log"
  echo "race_probe: the thread job did not report a race in the library's code (status $probe_status)" >&2
  exit 1
fi
rm -f "$probe_log"
echo "race_probe: the deliberate race was reported, as it must be"
unset TSAN_OPTIONS

step "Install and build consumers (find_package and pkg-config) and the toolkit example"
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install build --prefix "$prefix" >/dev/null
cmake -S tests/consumer -B "$prefix/consumer-build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$prefix/consumer-build" >/dev/null
"$prefix/consumer-build/consumer"
"$prefix/consumer-build/consumer-toolkit"
libdirs=("$prefix/lib" "$prefix/lib/$(gcc -print-multiarch)")
pc_path="${libdirs[0]}/pkgconfig:${libdirs[1]}/pkgconfig"
rpaths=(-Wl,-rpath,"${libdirs[0]}" -Wl,-rpath,"${libdirs[1]}")
for pc in velmori-core:consumer velmori-toolkit:consumer_toolkit; do
  # shellcheck disable=SC2046
  g++ -std=c++17 "tests/consumer/${pc#*:}.cpp" -o "$prefix/${pc#*:}-pc" \
    $(PKG_CONFIG_PATH="$pc_path" pkg-config --cflags --libs "${pc%%:*}") "${rpaths[@]}"
  "$prefix/${pc#*:}-pc"
done
# The example a user builds against the installed packages, run on the sample scene.
cmake -S examples/query -B "$prefix/example-build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$prefix/example-build" >/dev/null
"$prefix/example-build/velmori-query-example" data/tabletop.png data/concepts.json \
  "the red object left of the blue object" "$prefix/query.png"
# The installed tool finds its libraries and codec modules beside it.
"$prefix/bin/velmori" describe data/tabletop.png --concepts data/concepts.json --jsonl >/dev/null

export VELMORI_REFERENCE_TOOL="$PWD/build/python/velmori-python-reference"

step "Python tests against the build tree"
# test_hosts.py compares the module's answers with the tool's and examples/query's.
VELMORI_TOOL="$PWD/build/tools/velmori" VELMORI_QUERY_EXAMPLE="$PWD/build/examples/query/velmori-query-example" \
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
# Records compared with the installed tool's, on the sample scene of the source tree.
data="$PWD/data"
(cd "$prefix" && VELMORI_TOOL="$prefix/bin/velmori" VELMORI_DATA="$data" PYTHONPATH="$site" pytest python-tests)

step "pip install --no-build-isolation into a virtual environment, offline: import and query"
"$python" -m venv --system-site-packages "$prefix/venv"
# It packages the build above (VELMORI_PREBUILT); without it pip configures and builds one of its own.
VELMORI_PREBUILT="$PWD/build" "$prefix/venv/bin/pip" install -q --no-build-isolation --no-index . >/dev/null
(cd "$prefix" && "$prefix/venv/bin/python" - "$prefix/venv" "$data" <<'PY'
import sys
import velmori

venv, data = sys.argv[1:]
assert velmori.__file__.startswith(venv), velmori.__file__
libs = {line.split()[-1] for line in open("/proc/self/maps") if "libvelmori" in line}
assert libs and all(path.startswith(venv) for path in libs), libs
space = velmori.Space()
space.update(velmori.load_image(data + "/tabletop.png"))  # the image codecs ship in the package
space.add_concepts(data + "/concepts.json")
print("pip-installed", velmori.__file__, velmori.query(space, "the red object left of the blue object").parsed)
PY
)

if [ -x scripts/fuzz.sh ]; then
  step "Fuzz targets over their seed corpora"
  ./scripts/fuzz.sh --ci
fi

step "Test suite"
ctest --test-dir build -j "$jobs" --output-on-failure
printf "\n==> [%ds] done\n" "$SECONDS"
