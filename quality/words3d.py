#!/usr/bin/python3
"""The material and size words of a velmori binary on rendered 3D scenes, objects as found:

    /usr/bin/python3 quality/words3d.py SCENES_DIR [--velmori build/tools/velmori] [--jobs 3]

SCENES_DIR holds scene_NNN.json and scene_NNN.png of quality/scenes3d.py (its train/ folder while
building: its test/ folder is the quality set's). Runs `velmori describe --jsonl` and every query
through quality/score.py's own functions, prints the share of matched objects whose best material,
size and shape word is theirs and the precision at 1 of each query kind (as scripts/quality.sh
does), then each material and size miss and each missed material, size or superlative query with
what it picked.
"""

import argparse
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import score  # noqa: E402

SHOWN_KINDS = ("material", "size", "superlative")


class Recording(score.Velmori):
    """The binary, keeping each query's result to show the misses."""

    def __init__(self, path):
        super().__init__(path)
        self.results = {}

    def query(self, image, text, concepts, heatmap):
        result = super().query(image, text, concepts, heatmap)
        self.results[image, text] = result
        return result


def object_misses(outcome):
    """One line per matched object whose best material or size word is not its own."""
    lines = []
    for name, (_, m, record) in outcome.per_image.items():
        truth = outcome.truth[name]
        sizes = {o.get("size") for o in truth if not o.get("optional")}
        for t, p in m.pairs.items():
            obj, attributes = truth[t], record.get("objects", [])[p].get("attributes", {})
            if obj.get("optional"):
                continue
            for family in ("material", "size"):
                words = score.FAMILIES[family]
                if family == "size" and not sizes >= set(words):
                    continue
                best = score.best_word(attributes, words)
                if best != obj[family]:
                    shown = " ".join("%s %.2f" % (w, attributes.get(w, 0)) for w in words)
                    lines.append("%s %s (%s %s %s, distance %.1f): %s" % (name, obj["id"], obj["size"], obj["material"],
                                                                        obj["kind"], obj["distance"], shown))
    return lines


def query_misses(samples, velmori):
    lines = []
    for s in samples:
        objects = s.truth["objects"]
        for q in s.truth.get("queries", []):
            if q["kind"] not in SHOWN_KINDS:
                continue
            result = velmori.results.get((s.image, q["text"]))
            if result is None or result.error:
                lines.append("%s '%s': %s" % (s.name, q["text"], result.error if result else "not run"))
                continue
            picked = score.object_matching(result.answers[0], objects) if result.answers else None
            if picked is not None and objects[picked]["id"] == q["target"]:
                continue
            target = next(o for o in objects if o["id"] == q["target"])
            got = "nothing" if picked is None else "%s (%s %s %s)" % (
                objects[picked]["id"], objects[picked]["size"], objects[picked]["material"], objects[picked]["kind"])
            lines.append("%s '%s': picked %s, not %s (%s %s %s)" % (s.name, q["text"], got, target["id"], target["size"],
                                                                 target["material"], target["kind"]))
    return lines


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("scenes", help="a folder of quality/scenes3d.py's scenes")
    parser.add_argument("--velmori", default=os.path.join(score.ROOT, "build", "tools", "velmori"))
    parser.add_argument("--jobs", type=int, default=3)
    parser.add_argument("--quiet", action="store_true", help="the figures only, not the misses")
    args = parser.parse_args(argv)
    samples = score.load_rendered(args.scenes)
    velmori = Recording(args.velmori)
    with tempfile.TemporaryDirectory() as work:
        outcome = score.evaluate(velmori, samples, None, score.BASIC_COLOURS, work, args.jobs, families=True)
    t = outcome.tally
    if not args.quiet:
        for line in object_misses(outcome) + query_misses(samples, velmori):
            print(line)
    print("scenes: %d, objects matched: %d of %d" % (t.images, t.tp, t.truth))
    for family in ("material", "size", "shape"):
        right, total = t.families.get(family, (0, 0))
        print("%s: %d / %d = %s" % (family, right, total, score.figure(t.family(family))))
    for kind in score.QUERY_KINDS:
        right, total = t.kinds.get(kind, (0, 0))
        print("referring_%s: %d / %d = %s" % (kind, right, total, score.figure(t.kind(kind))))


if __name__ == "__main__":
    main(sys.argv[1:])
