#!/usr/bin/env bash
# The demo: installs what is missing, builds velmori, runs the example program, then runs the
# velmori tool on the sample tabletop scene (data/tabletop.png, drawn by velmori-make-scene)
# with the shipped concepts (data/concepts.json). Pictures go to demo-out/.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
install_missing "${BUILD_PACKAGES[@]}"

step() { printf '\n==> %s\n' "$*"; }

step "Building velmori in build/"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" --target velmori velmori-example velmori-make-scene velmori-query-example >/dev/null

step "The library API step by step (build/examples/velmori-example)"
build/examples/velmori-example

velmori=build/tools/velmori
scene=data/tabletop.png
concepts=data/concepts.json
out=demo-out
rm -rf "$out"
mkdir -p "$out"

step "velmori describe $scene --concepts $concepts --out $out"
"$velmori" describe "$scene" --concepts "$concepts" --out "$out" 2>/dev/null

query() {
  step "velmori query $scene \"$1\" --concepts $concepts --out $out/$2"
  "$velmori" query "$scene" "$1" --concepts "$concepts" --out "$out/$2"
}
query "the red object left of the blue object" query-red-left-of-blue.png
query "the red object right of the blue object" query-red-right-of-blue.png

step "velmori query $scene --query ... --query ... --jsonl (one JSON line per query)"
"$velmori" query "$scene" --query "the red object" --query "the blue object below the yellow object" \
  --concepts "$concepts" --jsonl

# Shape, size and depth words and superlatives need no concepts file: the default vocabulary has them.
step "velmori query $scene \"the small ball left of the red object\" (shape and size words)"
"$velmori" query "$scene" "the small ball left of the red object"
step "velmori query $scene \"the round object behind the largest object\" (depth and a superlative)"
"$velmori" query "$scene" "the round object behind the largest object"

step "velmori field $scene x_diff --attend 184,179,123,123 --out $out/field-x_diff.png"
"$velmori" field "$scene" x_diff --attend 184,179,123,123 --out "$out/field-x_diff.png"

step "A host program over the toolkit (build/examples/query/velmori-query-example)"
build/examples/query/velmori-query-example "$scene" "$concepts" "the red object left of the blue object"

step "Pictures in $(pwd)/$out/"
ls -1 "$out"
echo "tabletop-objects.png shows the detected objects, each labelled with its best colour; the other PNGs are heat maps over the photo with a title and a colour bar."
