#!/usr/bin/python3
"""Accuracy of the shape, size and material words on rendered scenes (quality/objects3d.py's, or
quality/scenes3d.py's test scenes), each object scored over its true mask:

    PYTHONPATH=build/python /usr/bin/python3 quality/object_words.py SCENES_DIR

For each family (shape: sphere, cube, cylinder; size: large, small; material: metal, rubber) an
object counts as right when the family's best-scoring word is its true one; objects of other
kinds (cups, bowls, boxes, bottles) count for size and material only. Objects cut by the
image's edge, less than 90 % visible (the others hide the rest) or under 100 pixels are not
counted; every object's mask is given, since sizes are relative to the others. Prints one line
per family, "family: right / counted = accuracy", the confusions, then one
"object_words_<family>: accuracy" line per family, as scripts/quality.sh prints its figures.
"""

import collections
import glob
import json
import os
import sys

import cv2
import numpy as np

import velmori

FAMILIES = {"shape": ("sphere", "cube", "cylinder", "long", "flat"), "size": ("large", "small"),
            "material": ("metal", "rubber")}


def masks_of(folder, truth):
    """The true mask of each object shown: of objects3d.py, the pixels holding 20 * id in the id
    picture; of quality/scenes3d.py (another renderer), each object's own mask file."""
    if "ids" in truth:
        ids = cv2.imread(os.path.join(folder, truth["ids"]), cv2.IMREAD_GRAYSCALE)
        objects = [o for o in truth["objects"] if o["pixels"] > 0]
        return objects, [(np.abs(ids.astype(int) - 20 * o["id"]) <= 2).astype(np.uint8) for o in objects]
    objects = truth["objects"]
    return objects, [cv2.imread(os.path.join(folder, o["mask"]), cv2.IMREAD_GRAYSCALE) for o in objects]


def counted(mask, truth):
    ys, xs = np.nonzero(mask)
    h, w = mask.shape
    cut = xs.min() == 0 or ys.min() == 0 or xs.max() == w - 1 or ys.max() == h - 1
    return not cut and truth["visible"] >= 0.9 and len(xs) >= 100


def main(folder):
    right = collections.Counter()
    total = collections.Counter()
    confused = collections.Counter()
    scenes = 0
    # scene_N.json only, not scenes3d's scene_N.plan.json, wherever the folder is (".cache").
    for path in sorted(p for p in glob.glob(os.path.join(folder, "scene_*.json")) if os.path.basename(p).count(".") == 1):
        with open(path) as f:
            truth = json.load(f)
        image = cv2.imread(os.path.join(folder, truth["image"]))
        objects, masks = masks_of(folder, truth)
        scores = velmori.score_object_words(image, masks)
        scenes += 1
        for o, mask, words in zip(objects, masks, scores):
            if not counted(mask, o):
                continue
            for family, names in FAMILIES.items():
                if o[family] not in names:
                    continue  # a cup, a bowl, a bottle: no shape word of its own
                best = max(names, key=lambda n: words[n])
                total[family] += 1
                right[family] += best == o[family]
                if best != o[family]:
                    confused[(family, o[family], best)] += 1
    print(f"{scenes} scenes")
    for family in FAMILIES:
        print(f"{family}: {right[family]} / {total[family]} = {right[family] / max(1, total[family]):.3f}")
    for (family, truth, best), n in sorted(confused.items()):
        print(f"  {family}: {truth} taken for {best}: {n}")
    for family in FAMILIES:
        print(f"object_words_{family}: {right[family] / max(1, total[family]):.3f}")


if __name__ == "__main__":
    main(sys.argv[1])
