#!/usr/bin/env bash
# Measures how well velmori finds, names and picks out objects: on rendered tabletop scenes with
# known truth, on 3D scenes rendered by Blender with known truth and on labelled photos from Debian
# packages, each at 0.5x, 1x and 2x, with concepts learned from training scenes and with the tool's
# default vocabulary, and on the photos and 3D scenes with its default vocabulary and object
# detector. Prints a per-photo table, a summary table, then one "name: value" line per figure (see
# quality/score.py and the README).
# With Blender installed, also the shape, size and material words on rendered 3D scenes
# (quality/objects3d.py, quality/object_words.py).
#
#   scripts/quality.sh                       # builds build/tools/velmori and measures it
#   VELMORI=/path/to/velmori scripts/quality.sh   # measures that binary instead
#   scripts/quality.sh --jobs 1              # extra arguments go to quality/score.py
#
# BUILD_DIR (default build), JOBS (default 2: queries and Blender processes at once) and THREADS
# (default 4: Blender's render threads in all) may be set in the environment. Photos and rendered
# scenes are kept in ${XDG_CACHE_HOME:-$HOME/.cache}/velmori; the photos are never committed.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/deps.sh"
python=/usr/bin/python3
cache="${XDG_CACHE_HOME:-$HOME/.cache}/velmori"
jobs="${JOBS:-2}"
threads="${THREADS:-4}"

install_missing python3-opencv python3-numpy blender

velmori="${VELMORI:-}"
if [ -z "$velmori" ]; then
  install_missing "${BUILD_PACKAGES[@]}"
  build="${BUILD_DIR:-$root/build}"
  echo "building $build/tools/velmori" >&2
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j "$jobs" --target velmori >/dev/null
  velmori="$build/tools/velmori"
fi

# The photos: only the labelled files, extracted from the packages named in quality/photos.json.
photos="$cache/photos"
mkdir -p "$cache"
tmp=$(mktemp -d "$cache/tmp.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
"$python" -c '
import json, sys
for p in json.load(open(sys.argv[1]))["photos"]:
    print(p["package"], p["path"])' "$root/quality/photos.json" > "$tmp/wanted"
missing=$(while read -r package path; do [ -f "$photos/$path" ] || echo "$package"; done < "$tmp/wanted" | sort -u)
if [ -n "$missing" ]; then
  echo "fetching $(echo $missing) into $photos" >&2
  # apt-get download needs the package lists: fetch them once if it finds nothing.
  if ! (cd "$tmp" && apt-get download $missing >"$tmp/log" 2>&1); then
    sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo apt-get update -qq
    (cd "$tmp" && apt-get download $missing >"$tmp/log" 2>&1) || { cat "$tmp/log" >&2; exit 1; }
  fi
  mkdir -p "$tmp/root"
  for package in $missing; do
    paths=$(awk -v p="$package" '$1 == p {print "./" $2}' "$tmp/wanted")
    dpkg-deb --fsys-tarfile "$tmp/${package}"_*.deb | tar -x -C "$tmp/root" $paths
  done
  mkdir -p "$photos"
  cp -r "$tmp/root/." "$photos/"
fi

# The rendered scenes, redrawn only when the renderer changes.
scenes="$cache/scenes-$(sha256sum "$root/quality/scenes.py" | cut -c1-16)"
if [ ! -d "$scenes" ]; then
  echo "rendering scenes into $scenes" >&2
  "$python" "$root/quality/scenes.py" "$tmp/scenes"
  mv -T "$tmp/scenes" "$scenes" 2>/dev/null || true  # another run may have finished first
fi

# The 3D scenes, rendered by Blender only when their generator changes (about 7 minutes on 4 threads of a busy machine; see README).
scenes3d="$cache/scenes3d-$(cat "$root/quality/scenes3d.py" "$root/quality/scenes3d_truth.py" | sha256sum | cut -c1-16)"
if [ ! -d "$scenes3d" ]; then
  echo "rendering 3D scenes into $scenes3d" >&2
  "$python" "$root/quality/scenes3d.py" "$tmp/scenes3d" --jobs "$jobs" --threads "$threads"
  mv -T "$tmp/scenes3d" "$scenes3d" 2>/dev/null || true  # another run may have finished first
fi

"$python" "$root/quality/score.py" --velmori "$velmori" --scenes "$scenes" --scenes3d "$scenes3d" \
  --photos-root "$photos" --jobs "$jobs" "$@"

# The shape, size and material words on 3D scenes (quality/objects3d.py, seeds 5001 to 5100),
# scored over their true masks through the Python module: only with Blender installed and the
# build tree at hand, and the scenes rendered once per version of the renderer.
if [ -x /usr/bin/blender ] && [ -z "${VELMORI:-}" ]; then
  solids="$cache/objects3d-$(sha256sum "$root/quality/objects3d.py" | cut -c1-16)"
  if [ ! -d "$solids" ]; then
    echo "rendering 3D scenes into $solids" >&2
    /usr/bin/blender -b --factory-startup -t "$jobs" -P "$root/quality/objects3d.py" -- "$tmp/solids" 5001 100 \
      >"$tmp/blender.log" 2>&1 || { tail -20 "$tmp/blender.log" >&2; exit 1; }
    mv -T "$tmp/solids" "$solids" 2>/dev/null || true
  fi
  cmake --build "$build" -j "$jobs" --target velmori-python >/dev/null
  PYTHONPATH="$build/python" "$python" "$root/quality/object_words.py" "$solids"
fi
