#!/usr/bin/env bash
# Builds velmori in Release and runs the benchmark suite: Google Benchmark's table (medians of
# repeated runs), then one "name: value" line per headline figure, the tool's own figures last:
#
#   tool_cpu_ms_per_image             CPU time (user + system) of `velmori describe --jsonl --jobs 1
#                                     --no-defaults` over 40 640x480 photos (OpenCV's board.jpg)
#                                     with the sample concepts, start-up included, per photo: the
#                                     work of the library's frame benchmark
#   frame_cpu_ms_beside_tool          the library's 640x480 frame, measured again just before each
#                                     of those tool runs
#   tool_cpu_over_frame_cpu           each tool run over the frame measured beside it, median
#   tool_cpu_ms_per_image_defaults    the same run as users start it, with the default vocabulary
#                                     (eleven colours, objectness, detection with splitting) too
#   tool_wall_ratio_jobs2_over_jobs1  wall time of the same with --jobs 2 over --jobs 1
#   tool_startup_ms                   `velmori --help`, median (hyperfine when installed)
#   tool_images_per_s_N               images per second of `velmori describe --jsonl --jobs N` as
#                                     users start it (default vocabulary) over 400 640x480 photos,
#                                     for N = 1, 2, 4 and 8 up to the machine's cores, median of 3
#   tool_speedup_N                    tool_images_per_s_N over tool_images_per_s_1
#   control_speedup_N                 N independent --jobs 1 processes at once, each over its
#                                     share of the 400 photos, over one such process over all of
#                                     them: what the machine gives N workers that share nothing;
#                                     no speed-up of N jobs can be above it
#   cores                             the cores this run could use (nproc)
#   control_wall_ratio_2_over_1       two such runs with --jobs 1 at once over the two one after the
#                                     other: 0.5 on two free cores, near 1 or above when other work
#                                     takes them (the kernel shares CPU between sessions, not
#                                     threads); no --jobs figure can be below it
#   tool_cpu_ms_per_photo_with_detector  CPU time of `velmori describe --jsonl --detector default`
#                                     (its defaults: a job per photo up to the cores) over 10
#                                     copies of darknet's dog.jpg at 640x480, start-up and loading
#                                     the model included, per photo; median of 3
#   tool_cpu_with_detector_over_frame_cpu  each such run over the library's frame measured just
#                                     before it, median (frame_cpu_ms_beside_detector_tool)
#   detector_ms_per_photo_1_thread    the detector alone (velmori-detector-bench) on that 640x480
#   detector_ms_per_photo_all_cores   photo at the default working size (640), wall time on one
#                                     thread and on every core, median of 3
#
#   scripts/bench.sh                      # everything, 5 repetitions
#   scripts/bench.sh --benchmark_filter=Frame   # extra arguments go to the benchmark binary
#
# BUILD_DIR (default build-bench) and JOBS (default 2) may be set in the environment; TOOL=0
# skips the tool's figures. The photo comes from Debian's opencv-doc package, fetched once with
# apt-get download into ${XDG_CACHE_HOME:-~/.cache}/velmori/photos (never into the repository).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build-bench}"
jobs="${JOBS:-2}"
tool_figures="${TOOL:-1}"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVELMORI_BUILD_BENCH=ON \
  -DVELMORI_BUILD_TESTS=OFF -DVELMORI_BUILD_TOOLS=ON >/dev/null
targets=(velmori-bench)
if [ "$tool_figures" = 1 ]; then targets+=(velmori); fi
cmake --build "$build" -j "$jobs" --target "${targets[@]}" >/dev/null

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

[ "$tool_figures" = 1 ] || exit 0

# ---------------------------------------------------------------- the tool

photos="${XDG_CACHE_HOME:-$HOME/.cache}/velmori/photos"
board="$photos/board.jpg"
if [ ! -f "$board" ]; then
  mkdir -p "$photos"
  unpack=$(mktemp -d)
  if ! (cd "$unpack" && apt-get download opencv-doc >/dev/null 2>&1); then
    echo "bench.sh: cannot fetch opencv-doc with apt-get download (run apt-get update?); no tool figures" >&2
    rm -rf "$unpack"
    exit 1
  fi
  dpkg-deb -x "$unpack"/opencv-doc_*.deb "$unpack/x"
  cp "$unpack/x/usr/share/doc/opencv-doc/examples/data/board.jpg" "$board"
  rm -rf "$unpack"
fi
# 40 photos of 640x480 (board.jpg is that size), in a folder of their own.
set40="$photos/board-40"
mkdir -p "$set40"
for k in $(seq -w 1 40); do [ -f "$set40/board-$k.jpg" ] || cp "$board" "$set40/board-$k.jpg"; done

tool="$build/tools/velmori"
# The sample concepts with the object concept the frame benchmark has (learned from lightness on
# the sample scene), so that --no-defaults detects as the frame does.
concepts="$root/bench/concepts.json"
# "user system real" seconds of one describe run over the 40 photos; extra arguments go to the tool.
measure() {
  local TIMEFORMAT='%3U %3S %3R' jobs=$1
  shift
  { time "$tool" describe "$set40" --concepts "$concepts" --jsonl --jobs "$jobs" "$@" >/dev/null 2>&1; } 2>&1
}
cpu_ms_of() { awk -v u="$1" -v s="$2" 'BEGIN { print (u + s) * 1000 / 40 }'; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# The library's frame, measured again beside each tool run: on a shared machine the speed of the
# cores drifts over minutes, so a ratio is only fair between figures taken together.
frame_cpu_now() {
  "$build/bench/velmori-bench" --benchmark_filter='^BM_Frame/640/480$' --benchmark_min_time=0.5 2>/dev/null |
    sed -n 's/^frame_cpu_ms_640x480: //p'
}
cpu=() cpu_defaults=() wall1=() wall2=() over_frame=() frames=()
for _ in 1 2 3; do
  frame_now=$(frame_cpu_now)
  read -r user sys real < <(measure 1 --no-defaults)
  cpu+=("$(cpu_ms_of "$user" "$sys")")
  frames+=("$frame_now")
  over_frame+=("$(awk -v a="${cpu[-1]}" -v b="$frame_now" 'BEGIN { print a / b }')")
  wall1+=("$real")
  read -r user sys _ < <(measure 1)
  cpu_defaults+=("$(cpu_ms_of "$user" "$sys")")
  read -r _ _ real < <(measure 2 --no-defaults)
  wall2+=("$real")
done
# The control: two runs with --jobs 1 at once, over the same two one after the other.
control=()
for _ in 1 2 3; do
  TIMEFORMAT='%3R'
  one=$({ time { measure 1 --no-defaults >/dev/null; measure 1 --no-defaults >/dev/null; }; } 2>&1)
  two=$({ time { measure 1 --no-defaults >/dev/null & measure 1 --no-defaults >/dev/null; wait; }; } 2>&1)
  control+=("$(awk -v a="$two" -v b="$one" 'BEGIN { print a / b }')")
done
cpu_ms=$(printf '%s\n' "${cpu[@]}" | median)
cpu_defaults_ms=$(printf '%s\n' "${cpu_defaults[@]}" | median)
w1=$(printf '%s\n' "${wall1[@]}" | median)
w2=$(printf '%s\n' "${wall2[@]}" | median)

if command -v hyperfine >/dev/null; then
  startup_json=$(mktemp)
  hyperfine -N --warmup 5 --runs 40 --export-json "$startup_json" "$tool --help" >/dev/null 2>&1
  startup_ms=$(/usr/bin/python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["results"][0]["median"] * 1000)' \
    "$startup_json")
  rm -f "$startup_json"
else
  times=()
  for _ in $(seq 20); do
    TIMEFORMAT='%3R'
    times+=("$({ time "$tool" --help >/dev/null; } 2>&1)")
  done
  startup_ms=$(printf '%s\n' "${times[@]}" | median | awk '{ print $1 * 1000 }')
fi

# --- Scaling: one process with N jobs, and N processes of one job (the control), same photos ---
set400="$photos/board-400"
mkdir -p "$set400"
for k in $(seq -w 1 400); do [ -f "$set400/board-$k.jpg" ] || ln "$board" "$set400/board-$k.jpg"; done
mapfile -t photos400 < <(find "$set400" -name '*.jpg' | sort)
cores=$(nproc)
counts=()
for n in 1 2 4 8; do [ "$n" -le "$cores" ] && counts+=("$n"); done
rate_of() { awk -v t="$1" 'BEGIN { print 400 / t }'; }
# Wall seconds of one describe over the 400 photos with N jobs.
wall_jobs() {
  local TIMEFORMAT='%3R'
  { time "$tool" describe "$set400" --jsonl --jobs "$1" >/dev/null 2>&1; } 2>&1
}
# Wall seconds of N one-job processes started at once, each over every Nth photo.
wall_processes() {
  local TIMEFORMAT='%3R' n=$1
  { time {
    for ((k = 0; k < n; k++)); do
      share=()
      for ((i = k; i < ${#photos400[@]}; i += n)); do share+=("${photos400[i]}"); done
      "$tool" describe "${share[@]}" --jsonl --jobs 1 >/dev/null 2>&1 &
    done
    wait
  }; } 2>&1
}
declare -A rate control_rate
for n in "${counts[@]}"; do
  runs=() controls=()
  for _ in 1 2 3; do
    runs+=("$(rate_of "$(wall_jobs "$n")")")
    controls+=("$(rate_of "$(wall_processes "$n")")")
  done
  rate[$n]=$(printf '%s\n' "${runs[@]}" | median)
  control_rate[$n]=$(printf '%s\n' "${controls[@]}" | median)
done

line() { awk -v n="$1" -v v="$2" 'BEGIN { printf "%s: %.3g\n", n, v }'; }
line tool_cpu_ms_per_image "$cpu_ms"
line frame_cpu_ms_beside_tool "$(printf '%s\n' "${frames[@]}" | median)"
line tool_cpu_over_frame_cpu "$(printf '%s\n' "${over_frame[@]}" | median)"
line tool_cpu_ms_per_image_defaults "$cpu_defaults_ms"
line tool_wall_ratio_jobs2_over_jobs1 "$(awk -v a="$w2" -v b="$w1" 'BEGIN { print a / b }')"
line tool_startup_ms "$startup_ms"
line control_wall_ratio_2_over_1 "$(printf '%s\n' "${control[@]}" | median)"
line cores "$cores"
for n in "${counts[@]}"; do
  line "tool_images_per_s_$n" "${rate[$n]}"
  line "tool_speedup_$n" "$(awk -v a="${rate[$n]}" -v b="${rate[1]}" 'BEGIN { print a / b }')"
  line "control_speedup_$n" "$(awk -v a="${control_rate[$n]}" -v b="${control_rate[1]}" 'BEGIN { print a / b }')"
done

# ------------------------------------------- one photo against a batch of the same photo
# A user who runs the tool once per photo pays the process's start and the first photo's set-up
# every time. Wall times (bash's EPOCHREALTIME), medians over rounds that take turns so that a
# drift in the machine's speed falls on all of them:
#   tool_one_photo_ms                    one `velmori describe PHOTO --jsonl` process (15 runs)
#   tool_batch_ms_per_image              the same photo 40 times in one --jobs 1 batch, over 40 (5 runs)
#   tool_one_photo_over_batch_per_image  the first over the second
# and the parts the one-photo time is made of:
#   one_photo_startup_ms                 `velmori --help`: the process's start, its libraries, its exit
#   one_photo_later_image_ms             each photo after the first: (batch - one photo) / 39
#   one_photo_first_image_extra_ms       what the first photo costs beyond a later one (its memory
#                                        touched for the first time, the image codecs opened, the
#                                        Scene's set-up): the rest
one_photo_wall_us() {
  local start=${EPOCHREALTIME/[.,]/}
  "$@" >/dev/null 2>&1
  echo $((${EPOCHREALTIME/[.,]/} - start))
}
one_photo_figures() {
  local one=() batch=() help=() _ k
  for _ in 1 2 3 4 5; do
    for k in 1 2 3; do
      one+=("$(one_photo_wall_us "$tool" describe "$board" --jsonl)")
      help+=("$(one_photo_wall_us "$tool" --help)")
    done
    batch+=("$(one_photo_wall_us "$tool" describe "$set40" --jsonl --jobs 1)")
  done
  local one_ms batch_ms start_ms
  one_ms=$(printf '%s\n' "${one[@]}" | median | awk '{ print $1 / 1000 }')
  batch_ms=$(printf '%s\n' "${batch[@]}" | median | awk '{ print $1 / 1000 }')
  start_ms=$(printf '%s\n' "${help[@]}" | median | awk '{ print $1 / 1000 }')
  local later_ms extra_ms
  later_ms=$(awk -v b="$batch_ms" -v o="$one_ms" 'BEGIN { print (b - o) / 39 }')
  extra_ms=$(awk -v o="$one_ms" -v s="$start_ms" -v l="$later_ms" 'BEGIN { print o - s - l }')
  line tool_one_photo_ms "$one_ms"
  line tool_batch_ms_per_image "$(awk -v b="$batch_ms" 'BEGIN { print b / 40 }')"
  line tool_one_photo_over_batch_per_image "$(awk -v o="$one_ms" -v b="$batch_ms" 'BEGIN { print o / (b / 40) }')"
  line one_photo_startup_ms "$start_ms"
  line one_photo_later_image_ms "$later_ms"
  line one_photo_first_image_extra_ms "$extra_ms"
}
one_photo_figures

# The same for a query: one `velmori query PHOTO --query TEXT --jsonl` process (15 runs) over the
# per-image time of the 40 photos in one --jobs 1 batch (5 runs), for a colour word alone and for
# two colour words and a relation:
#   tool_one_query_over_batch_per_image           "the red object"
#   tool_one_relation_query_over_batch_per_image  "the black object left of the white object"
one_query_figure() {
  local name=$1 text=$2 one=() batch=() _ k
  for _ in 1 2 3 4 5; do
    for k in 1 2 3; do one+=("$(one_photo_wall_us "$tool" query "$board" --query "$text" --jsonl)"); done
    batch+=("$(one_photo_wall_us "$tool" query "$set40" --query "$text" --jsonl --jobs 1)")
  done
  local one_ms batch_ms
  one_ms=$(printf '%s\n' "${one[@]}" | median | awk '{ print $1 / 1000 }')
  batch_ms=$(printf '%s\n' "${batch[@]}" | median | awk '{ print $1 / 1000 }')
  line "$name" "$(awk -v o="$one_ms" -v b="$batch_ms" 'BEGIN { print o / (b / 40) }')"
}
one_query_figure tool_one_query_over_batch_per_image "the red object"
one_query_figure tool_one_relation_query_over_batch_per_image "the black object left of the white object"

# ------------------------------------------------------- the tool with the object detector
# The model comes from the Hugging Face cache (downloaded into it once); the photo is darknet's
# dog.jpg (scripts/detector_photos.sh) shrunk to 640x480 with python3-opencv.
detector_figures() {
  local dog="$photos/usr/share/darknet/data/dog.jpg" set10="$photos/dog-640x480-10"
  bash "$root/scripts/detector_photos.sh" || { echo "bench.sh: no darknet photos; no detector figures" >&2; return 0; }
  if [ ! -f "$set10/dog-10.jpg" ]; then
    mkdir -p "$set10"
    /usr/bin/python3 -c 'import cv2, sys
image = cv2.resize(cv2.imread(sys.argv[1]), (640, 480), interpolation=cv2.INTER_AREA)
for k in range(1, 11):
    cv2.imwrite("%s/dog-%02d.jpg" % (sys.argv[2], k), image, [cv2.IMWRITE_JPEG_QUALITY, 95])' "$dog" "$set10" ||
      { echo "bench.sh: cannot write the 640x480 photos (python3-opencv?); no detector figures" >&2; return 0; }
  fi
  if ! "$tool" describe "$set10/dog-01.jpg" --detector default --jsonl >/dev/null 2>"$set10.err"; then
    echo "bench.sh: the detector cannot be had: $(tail -1 "$set10.err"); no detector figures" >&2
    return 0
  fi
  local cpu=() frames=() over=() TIMEFORMAT='%3U %3S' user sys frame_now
  for _ in 1 2 3; do
    frame_now=$(frame_cpu_now)
    read -r user sys < <({ time "$tool" describe "$set10" --detector default --jsonl >/dev/null 2>&1; } 2>&1)
    cpu+=("$(awk -v u="$user" -v s="$sys" 'BEGIN { print (u + s) * 1000 / 10 }')")
    frames+=("$frame_now")
    over+=("$(awk -v a="${cpu[-1]}" -v b="$frame_now" 'BEGIN { print a / b }')")
  done
  # Four digits: the photo takes thousands of milliseconds, the frame a few.
  awk -v v="$(printf '%s\n' "${cpu[@]}" | median)" 'BEGIN { printf "tool_cpu_ms_per_photo_with_detector: %.4g\n", v }'
  line frame_cpu_ms_beside_detector_tool "$(printf '%s\n' "${frames[@]}" | median)"
  awk -v v="$(printf '%s\n' "${over[@]}" | median)" 'BEGIN { printf "tool_cpu_with_detector_over_frame_cpu: %.4g\n", v }'
  # The detector alone, at the tool's default working size.
  local table
  table=$("$build/bench/velmori-detector-bench" --benchmark_filter='^BM_Detect/edge:640/' --benchmark_repetitions=3 \
    --benchmark_report_aggregates_only=true 2>/dev/null)
  awk '/edge:640\/threads:1\/real_time_median/ { printf "detector_ms_per_photo_1_thread: %.4g\n", $2 }
       /edge:640\/threads:0\/real_time_median/ { printf "detector_ms_per_photo_all_cores: %.4g\n", $2 }' <<<"$table"
  echo "load average after the detector's figures: $(cut -d' ' -f1-3 /proc/loadavg)"
}
detector_figures
