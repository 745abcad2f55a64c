#!/usr/bin/env bash
# Rebuilds the shipped sample data from the project's own programs:
#   tabletop.png   the sample scene, drawn by velmori-make-scene
#   concepts.json  the relations left, right, above, below and near (hand-made linear models
#                  over the position dimensions), then colour attributes
#                  learned with `velmori learn` from example regions of tabletop.png
# Usage: data/regenerate.sh [BUILD_DIR]   (default: build)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../build}"
tool="$build/tools/velmori"
scene="$here/tabletop.png"
concepts="$here/concepts.json"

"$build/examples/velmori-make-scene" "$scene"

# Relations: x and y are pixel positions over the larger image side; "_diff" makes them
# relative to the landmark's mean position, "_diff_sq" squares that.
cat > "$concepts" <<'JSON'
{
  "version": 1,
  "concepts": {
    "left":  {"type": "relation", "model": "linear", "thetas": {"x_diff": -1.0}},
    "right": {"type": "relation", "model": "linear", "thetas": {"x_diff": 1.0}},
    "above": {"type": "relation", "model": "linear", "thetas": {"y_diff": -1.0}},
    "below": {"type": "relation", "model": "linear", "thetas": {"y_diff": 1.0}},
    "near":  {"type": "relation", "model": "linear", "thetas": {"bias": 1.0, "x_diff_sq": -8.0, "y_diff_sq": -8.0}}
  }
}
JSON

book="$scene:48,46,112,70"; ball="$scene:374,54,36,36"; cup="$scene:76,228,48,48"
bowl="$scene:210,205,70,70"; apple="$scene:384,244,36,36"

# The sample concepts are the library's Gaussians (--model gaussian; learn's default is the joint
# model). Each colour is learned over the one opponent dimension that tells it apart: a Gaussian
# sums the signed scores of its dimensions, so over both, yellow (less red, more yellow than the
# red examples) would partly cancel out and score as red.
learn() { "$tool" learn --model gaussian --concepts "$concepts" "$@" > /dev/null; }
learn --concept red --type attribute --dimensions greenred --example "$cup" --example "$apple"
learn --concept green --type attribute --dimensions greenred --example "$ball"
learn --concept blue --type attribute --dimensions blueyellow --example "$bowl"
learn --concept yellow --type attribute --dimensions blueyellow --example "$book"
# No object concept: the default vocabulary's objectness finds the objects here and on any photo,
# while one learned from this table (its objects are lighter than the wood) would replace it and
# find the sky of a photo. bench/concepts.json keeps such a concept for the tool's benchmark.
echo "wrote $scene and $concepts"
