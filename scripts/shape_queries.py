#!/usr/bin/python3
"""Precision at 1 of a velmori binary's answers on the 3D scenes of quality/scenes3d.py, per query
kind, with the default vocabulary (no concepts file), and the accuracy of each object's best shape
word over the objects it found:

    /usr/bin/python3 scripts/shape_queries.py SCENES_DIR [--velmori build/tools/velmori] [--jobs 4]
        [--scale 1.0]
    PYTHONPATH=build/python /usr/bin/python3 scripts/shape_queries.py SCENES_DIR --true-masks

SCENES_DIR holds scene_NNN.png and scene_NNN.json (quality/scenes3d.py's train/ or test/ folder).
Found objects are matched to the truth as quality/score.py matches them (IoU 0.5); an object counts
for shape when it is counted there (not optional) and its best word among the nine shape words
(sphere, cube, cylinder, long, flat, box, cup, bowl, bottle) is its kind. Prints one line per
query kind, then "shape_words_found: accuracy", "solid_words_found: accuracy" (the spheres,
cubes and cylinders by the best of sphere, cube, cylinder, long and flat, as quality/score.py
reads them) and "<kind>_precision_at_1: value" lines.

With --true-masks, scores each object's true mask instead (through the Python module, as
quality/object_words.py does, counting the objects it counts) and prints the accuracy of the best
of the nine shape words per kind and "shape_words_true: accuracy".
"""

import argparse
import collections
import os
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "quality"))
import score  # noqa: E402  (quality/score.py: its matching and scoring, used as they are)

SHAPES = ("sphere", "cube", "cylinder", "long", "flat", "box", "cup", "bowl", "bottle")


def true_masks(folder):
    import cv2
    import object_words  # quality/object_words.py: its masks and the objects it counts
    import velmori
    right, total = collections.Counter(), collections.Counter()
    for sample in score.load_rendered(folder):
        image = cv2.imread(sample.image)
        objects, masks = object_words.masks_of(folder, sample.truth)
        for o, mask, words in zip(objects, masks, velmori.score_object_words(image, masks)):
            if object_words.counted(mask, o):
                total[o["kind"]] += 1
                right[o["kind"]] += max(SHAPES, key=lambda w: words[w]) == o["kind"]
    print("shape words over true masks: " +
          ", ".join("%s %d/%d" % (k, right[k], total[k]) for k in SHAPES if total[k]))
    print("shape_words_true: %.3f" % (sum(right.values()) / max(1, sum(total.values()))))


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("scenes")
    parser.add_argument("--velmori", default="build/tools/velmori")
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--true-masks", action="store_true")
    args = parser.parse_args(argv)
    if args.true_masks:
        return true_masks(args.scenes)
    tool = score.Velmori(args.velmori)
    with tempfile.TemporaryDirectory() as work:
        samples = score.load_rendered(args.scenes)
        if args.scale != 1.0:
            samples = score.scaled(samples, args.scale, os.path.join(work, "scaled"))
        outcome = score.evaluate(tool, samples, None, score.BASIC_COLOURS, work, args.jobs, families=True)
    right, total, confused = collections.Counter(), collections.Counter(), collections.Counter()
    solids = [0, 0]  # the solids by the five words quality/score.py reads (sphere ... flat)
    for name, (tally, pairs, record) in outcome.per_image.items():
        objects = record.get("objects", []) if "error" not in record else []
        truth = outcome.truth[name]
        for t, p in pairs.pairs.items():
            if truth[t].get("optional"):
                continue
            kind = truth[t]["kind"]
            attributes = objects[p].get("attributes", {})
            best = score.best_word(attributes, SHAPES)
            if kind in score.FAMILIES["shape"]:
                solids[0] += score.best_word(attributes, score.FAMILIES["shape"]) == kind
                solids[1] += 1
            total[kind] += 1
            right[kind] += best == kind
            if best != kind:
                confused[(kind, best)] += 1
    kinds = outcome.tally.kinds
    for kind in sorted(kinds):
        print("%-12s %d / %d" % (kind, kinds[kind][0], kinds[kind][1]))
    print("shape words over found objects: " +
          ", ".join("%s %d/%d" % (k, right[k], total[k]) for k in SHAPES if total[k]))
    print("  confused: " + ", ".join("%s as %s %d" % (k, b, n) for (k, b), n in confused.most_common()))
    print("refused: %d" % len(outcome.refused))
    print("shape_words_found: %.3f" % (sum(right.values()) / max(1, sum(total.values()))))
    print("solid_words_found: %.3f (%d of %d spheres, cubes and cylinders)" %
          (solids[0] / max(1, solids[1]), solids[0], solids[1]))
    for kind in sorted(kinds):
        print("%s_precision_at_1: %.3f" % (kind, kinds[kind][0] / max(1, kinds[kind][1])))


if __name__ == "__main__":
    main(sys.argv[1:])
