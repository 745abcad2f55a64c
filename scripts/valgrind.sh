#!/usr/bin/env bash
# Memcheck over the demo programs and the test suite: no invalid access, no use of
# uninitialised values, and no memory definitely lost.
#
#   ./scripts/valgrind.sh          the example program, the tool's describe and query on the demo
#                                  scene, and every test binary but the 8K scale test
#   ./scripts/valgrind.sh --all    also the 8K scale test (minutes under memcheck)
#
# Builds without sanitizers in build-valgrind/ (VALGRIND_BUILD_DIR overrides it); one log per
# program in <build>/valgrind/. Exits non-zero when memcheck reports anything.
set -euo pipefail
cd "$(dirname "$0")/.."

all=0
case "${1:-}" in
  --all) all=1 ;;
  "") ;;
  *) echo "usage: $0 [--all]" >&2; exit 2 ;;
esac

source scripts/deps.sh
install_missing "${BUILD_PACKAGES[@]}" valgrind

build=${VALGRIND_BUILD_DIR:-build-valgrind}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORI_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j 2 >/dev/null
logs="$build/valgrind"
rm -rf "$logs"
mkdir -p "$logs"

# OpenCV keeps its thread pool and tables for the life of the process (still reachable, not
# lost). The programs run on one CPU, where OpenCV makes no pool (its TBB pool ignores
# OPENCV_FOR_THREADS_NUM): deterministic runs, and quicker under memcheck.
one_cpu=$(taskset -pc $$ | sed 's/.*: //; s/[,-].*//')

# GoogleTest prints a test parameter that has no printer as its raw bytes, padding included:
# memcheck rightly calls those bytes uninitialised, but they are the test's, not the library's.
suppressions="$logs/gtest.supp"
cat >"$suppressions" <<'EOF'
{
   gtest-prints-parameter-padding-value
   Memcheck:Value8
   ...
   fun:*PrintBytesInObjectTo*
}
{
   gtest-prints-parameter-padding-cond
   Memcheck:Cond
   ...
   fun:*PrintBytesInObjectTo*
}
EOF

status=0
summary=()
# check NAME PROGRAM [ARGS...]: one program under memcheck.
check() {
  local name=$1
  shift
  local log="$logs/$name.log" rc
  echo "==> $name"
  set +e
  taskset -c "$one_cpu" valgrind --tool=memcheck --error-exitcode=99 --leak-check=full --show-leak-kinds=definite \
    --errors-for-leak-kinds=definite --num-callers=40 --suppressions="$suppressions" --log-file="$log" \
    "$@" >"$logs/$name.out" 2>&1
  rc=$?
  set -e
  local errors lost result
  errors=$(sed -n 's/.*ERROR SUMMARY: \([0-9]*\) errors.*/\1/p' "$log" | tail -n1)
  lost=$(sed -n 's/.*definitely lost: \([0-9,]*\) bytes.*/\1/p' "$log" | tail -n1)
  if [ "$rc" -ne 0 ]; then
    status=1
    result="FAILED (exit $rc; see $log and $logs/$name.out)"
  else
    result="clean"
  fi
  summary+=("$(printf '%-24s %4s errors, %8s bytes definitely lost   %s' "$name" "${errors:-?}" "${lost:-0}" "$result")")
}

# The example program, and the tool on the demo's sample scene.
[ -x "$build/examples/velmori-example" ] && check velmori-example "$build/examples/velmori-example"
if [ -x "$build/tools/velmori" ] && [ -f data/tabletop.png ] && [ -f data/concepts.json ]; then
  mkdir -p "$logs/demo-out"
  check velmori-describe "$build/tools/velmori" describe data/tabletop.png --concepts data/concepts.json \
    --out "$logs/demo-out"
  check velmori-query "$build/tools/velmori" query data/tabletop.png "the red object left of the blue object" \
    --concepts data/concepts.json --out "$logs/demo-out/query.png"
fi

# Every test binary, each running all of its tests in one process.
while IFS= read -r test; do
  if [ "$all" -eq 0 ] && [ "$(basename "$test")" = scale_test ]; then continue; fi
  check "$(basename "$test")" "$test"
done < <(find "$build/tests" -type f -name '*_test' -perm -u+x | sort)

echo
echo "Memcheck summary (logs in $logs/):"
printf '  %s\n' "${summary[@]}"
exit "$status"
