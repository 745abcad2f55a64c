#!/usr/bin/env bash
# Redraws the README's pictures in docs/images/ with the velmori tool, on the shipped sample
# scene and concepts, with the very commands the README shows:
#   query-red-left-of-blue.png  velmori query ... "the red object left of the blue object" --out
#   tabletop-objects.png        velmori describe ... --out (the object overlay)
#   field-x_diff.png            velmori field ... x_diff --attend 184,179,123,123 --out
# Usage: scripts/pictures.sh [BUILD_DIR]   (default: build; it needs build/tools/velmori)
set -euo pipefail
cd "$(dirname "$0")/.."
velmori="${1:-build}/tools/velmori"
scene=data/tabletop.png
concepts=data/concepts.json
images=docs/images
scratch=$(mktemp -d "$images/.pictures.XXXXXX")  # beside the pictures: a rename moves one there whole
trap 'rm -rf "$scratch"' EXIT

"$velmori" query "$scene" "the red object left of the blue object" --concepts "$concepts" \
  --out "$images/query-red-left-of-blue.png" > /dev/null
# describe writes the overlay and a heat map per attribute: the overlay is the one shown.
"$velmori" describe "$scene" --concepts "$concepts" --out "$scratch" > /dev/null 2>&1
mv "$scratch/tabletop-objects.png" "$images/tabletop-objects.png"
"$velmori" field "$scene" x_diff --attend 184,179,123,123 --out "$images/field-x_diff.png" > /dev/null
echo "wrote $images/query-red-left-of-blue.png, $images/tabletop-objects.png and $images/field-x_diff.png"
