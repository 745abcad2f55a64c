#!/usr/bin/env bash
# Builds velmori in Release and runs the benchmark suite: Google Benchmark's table (medians of
# repeated runs), then one "name: value" line per headline figure.
#
#   scripts/bench.sh                      # everything, 5 repetitions
#   scripts/bench.sh --benchmark_filter=Frame   # extra arguments go to the benchmark binary
#
# BUILD_DIR (default build-bench) and JOBS (default 2) may be set in the environment.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build-bench}"
jobs="${JOBS:-2}"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVELMORI_BUILD_BENCH=ON \
  -DVELMORI_BUILD_TESTS=OFF -DVELMORI_BUILD_TOOLS=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target velmori-bench >/dev/null

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
"$build/bench/velmori-bench" --benchmark_repetitions=5 --benchmark_min_time=0.2 \
  --benchmark_display_aggregates_only=true --benchmark_color=false "$@" | {
  # Keep the headline block last: print the load average before it.
  table=1
  while IFS= read -r line; do
    if [[ $table == 1 && -z $line ]]; then
      table=0
      echo
      echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
    fi
    echo "$line"
  done
}

# --- Python figures: python_overhead_ratio and dask_speedup_2_workers (bench/python_bench.py) ---
# Skipped when the Python module is not configured (no pybind11 or python3-dev).
if grep -q '^VELMORI_BUILD_PYTHON:BOOL=ON' "$build/CMakeCache.txt"; then
  cmake --build "$build" -j "$jobs" --target velmori-python velmori-python-bench-reference >/dev/null
  echo
  PYTHONPATH="$build/python" /usr/bin/python3 "$root/bench/python_bench.py" "$build"
fi
