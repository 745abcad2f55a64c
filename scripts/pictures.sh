#!/usr/bin/env bash
# Redraws the README's pictures in docs/images/ with the velmori tool, on the shipped sample
# scene and concepts, with the very commands the README shows:
#   query-red-left-of-blue.png  velmori query ... "the red object left of the blue object" --out
#   tabletop-objects.png        velmori describe ... --out (the object overlay)
#   field-x_diff.png            velmori field ... x_diff --attend 184,179,123,123 --out
#   photo-objects.png           velmori describe dog.jpg --detector default --out (darknet's photo,
#   photo-query.png             shrunk to 480x360) and its answer to "the dog left of the bicycle";
#                               only when the photo and the model can be had (the model is
#                               downloaded into the Hugging Face cache once)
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

# A real photo: the detector's objects named by their classes, and a query in nouns.
if bash scripts/detector_photos.sh; then
  photo="${XDG_CACHE_HOME:-$HOME/.cache}/velmori/photos/usr/share/darknet/data/dog.jpg"
  /usr/bin/python3 -c 'import cv2, sys
cv2.imwrite(sys.argv[2], cv2.resize(cv2.imread(sys.argv[1]), (480, 360), interpolation=cv2.INTER_AREA))' \
    "$photo" "$scratch/photo.png"
  "$velmori" describe "$scratch/photo.png" --detector default --out "$scratch" > /dev/null 2>&1
  mv "$scratch/photo-objects.png" "$images/photo-objects.png"
  "$velmori" query "$scratch/photo.png" "the dog left of the bicycle" --detector default \
    --out "$images/photo-query.png" > /dev/null
  echo "wrote $images/photo-objects.png and $images/photo-query.png"
fi
