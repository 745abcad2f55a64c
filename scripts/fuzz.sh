#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ (clang-14, AddressSanitizer + UndefinedBehaviorSanitizer)
# and runs each of them in turn, one process at a time.
#
#   ./scripts/fuzz.sh [SECONDS]   fuzz every target for SECONDS (default 60), starting from its seeds
#   ./scripts/fuzz.sh --ci        run every target over its seed corpus, then fuzz it for about 10 s;
#                                 exits non-zero when anything is found
#
# Prints, per target, the executions and whether anything was found. New inputs go to
# build-fuzz/corpus/<target>/ (the committed seeds in fuzz/corpus/<target>/ are only read);
# findings are written to build-fuzz/findings/<target>/. FUZZ_BUILD_DIR overrides build-fuzz.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

ci=0
seconds=60
case "${1:-}" in
  --ci) ci=1; seconds=10 ;;
  "") ;;
  *[!0-9]* | 0) echo "usage: $0 [SECONDS | --ci]" >&2; exit 2 ;;
  *) seconds=$1 ;;
esac

source scripts/deps.sh
install_missing cmake make pkg-config libopencv-dev nlohmann-json3-dev clang-14 libclang-rt-14-dev

build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
cmake -S fuzz -B "$build" -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j 2 >/dev/null

# Leaks count as findings; a report from UBSan stops the run like one from ASan.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

status=0
summary=()
for source in fuzz/*_fuzzer.cpp; do
  target=$(basename "$source" .cpp)
  binary="$build/$target"
  [ -x "$binary" ] || { echo "$target: not built" >&2; status=1; continue; }
  seeds="$root/fuzz/corpus/$target"
  corpus="$build/corpus/$target"
  findings="$build/findings/$target"
  log="$build/logs/$target.log"
  mkdir -p "$seeds" "$corpus" "$findings" "$(dirname "$log")"
  # The concepts reader gets room for long files; the others need little.
  max_len=4096
  [ "$target" = concepts_fuzzer ] && max_len=16384

  echo "==> $target: ${seconds} s"
  set +e
  "$binary" "$corpus" "$seeds" -max_total_time="$seconds" -max_len="$max_len" -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$findings/" >"$log" 2>&1
  rc=$?
  set -e
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n1)
  if [ "$rc" -eq 0 ]; then
    result="nothing found"
  else
    status=1
    artifact=$(grep -o "Test unit written to .*" "$log" | tail -n1 | sed 's/Test unit written to //')
    result="FOUND (exit $rc): ${artifact:-see $log}"
    grep -E "ERROR|SUMMARY|undocumented|runtime error|what\(\)" "$log" | head -n 5 || true
  fi
  summary+=("$(printf '%-16s %12s executions %8s exec/s   %s' "$target" "${execs:-0}" "${rate:-0}" "$result")")
done

echo
echo "Fuzzing summary ($seconds s per target; logs in $build/logs/):"
printf '  %s\n' "${summary[@]}"
if [ "$ci" -eq 1 ] && [ "$status" -ne 0 ]; then
  echo "A fuzz target found a fault: reproduce it with <target> <finding file>." >&2
fi
exit "$status"
