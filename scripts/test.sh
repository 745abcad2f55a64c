#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors and runs every test: the suite, the suite
# again under AddressSanitizer + UndefinedBehaviorSanitizer, two Spaces on two threads under
# ThreadSanitizer, an install consumed through CMake and pkg-config, and the fuzz targets over their
# seed corpora. Ends with ctest's summary.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
install_missing "${BUILD_PACKAGES[@]}" clang-14 libclang-rt-14-dev

jobs=$(nproc)
step() { printf '\n==> %s\n' "$*"; }

step "Build (warnings as errors)"
cmake -S . -B build -DVELMORI_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"

step "Build and test under AddressSanitizer + UndefinedBehaviorSanitizer"
sanitize="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
cmake -S . -B build-asan -DVELMORI_WERROR=ON -DCMAKE_BUILD_TYPE=Debug -DVELMORI_BUILD_BENCH=OFF \
  -DCMAKE_CXX_FLAGS="$sanitize" -DCMAKE_EXE_LINKER_FLAGS="$sanitize" -DCMAKE_SHARED_LINKER_FLAGS="$sanitize" >/dev/null
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan -j "$jobs" --output-on-failure

step "ThreadSanitizer, library built without run-time dispatch: two Spaces on two threads; the fast paths"
tsan="-fsanitize=thread -fno-omit-frame-pointer"
cmake -S . -B build-tsan -DVELMORI_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORI_RUNTIME_DISPATCH=OFF \
  -DVELMORI_BUILD_BENCH=OFF -DVELMORI_BUILD_TOOLS=OFF \
  -DCMAKE_CXX_FLAGS="$tsan" -DCMAKE_EXE_LINKER_FLAGS="$tsan" -DCMAKE_SHARED_LINKER_FLAGS="$tsan" >/dev/null
cmake --build build-tsan -j "$jobs" --target threads_test fastpath_test
TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/threads_test
TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/fastpath_test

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

if [ -x scripts/fuzz.sh ]; then
  step "Fuzz targets over their seed corpora"
  ./scripts/fuzz.sh --ci
fi

step "Test suite"
ctest --test-dir build -j "$jobs" --output-on-failure
