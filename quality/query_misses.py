#!/usr/bin/python3
"""Prints the 3D scenes' queries velmori answers wrongly, each with the truth and the tool's answers,
and the precision at 1 by query kind, as score.py scores it.

    quality/query_misses.py build/tools/velmori SCENE_FOLDER... [--detector default] [--kind depth]
"""
import argparse
import concurrent.futures
import glob
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import score  # noqa: E402


def run_scene(velmori, path, extra):
    with open(path) as f:
        truth = json.load(f)
    image = os.path.join(os.path.dirname(path), truth["image"])
    queries = truth.get("queries", [])
    args = [velmori, "query", image, "--jsonl", "--top", "0"] + extra
    for q in queries:
        args += ["--query", q["text"]]
    done = subprocess.run(args, capture_output=True, text=True, timeout=600)
    records = score.parse_records(done.stdout) if done.stdout.strip() else []
    if len(records) != len(queries):
        records = [{"error": done.stderr.strip() or "no output"}] * len(queries)
    described = subprocess.run([velmori, "describe", image, "--json"] + extra, capture_output=True, text=True,
                               timeout=600)
    found = score.parse_records(described.stdout) if described.stdout.strip() else []
    detected = found[0].get("objects", []) if found else []
    return path, truth, queries, records, detected


def truth_line(obj):
    return "%s %s %s %s %s box=%s d=%.2f" % (obj["id"], obj["size"], obj["colour"], obj["material"], obj["kind"],
                                           obj["box"], obj["distance"])


def words_of(detected):
    """The detected object's best word of each family, with its score."""
    attributes = detected.get("attributes", {})
    best = []
    for family in (score.BASIC_COLOURS, SHAPES, ("large", "small"), ("metal", "rubber")):
        scored = [(attributes.get(w, 0.0), w) for w in family]
        value, word = max(scored)
        best.append("%s %.2f" % (word, value))
    return ", ".join(best)


SHAPES = ("sphere", "cube", "cylinder", "box", "cup", "bowl", "bottle")


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("velmori")
    parser.add_argument("folders", nargs="+")
    parser.add_argument("--detector", default=None)
    parser.add_argument("--kind", default=None)
    parser.add_argument("--jobs", type=int, default=3)
    parser.add_argument("--quiet", action="store_true")
    args = parser.parse_args(argv)
    extra = ["--detector", args.detector] if args.detector else []
    paths = sorted(p for folder in args.folders for p in glob.glob(os.path.join(folder, "scene_*.json")))
    kinds = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        for path, truth, queries, records, detected in pool.map(lambda p: run_scene(args.velmori, p, extra), paths):
            objects = truth["objects"]
            # Each truth object's id -> the detected object matched to it.
            seen = {}
            for o in detected:
                k = score.object_matching(o["box"], objects)
                if k is not None:
                    seen[objects[k]["id"]] = o
            for q, record in zip(queries, records):
                result = score.query_result(record)
                outcome = score.Outcome()
                right = score.referred(result, truth, q["target"], outcome, tell=False)
                counts = kinds.setdefault(q["kind"], [0, 0, 0, 0])
                counts[0] += right
                counts[1] += 1
                counts[2] += q["target"] in seen
                counts[3] += right and q["target"] in seen
                if right or args.quiet or (args.kind and q["kind"] != args.kind) or q["target"] not in seen:
                    continue
                found = [score.object_matching(a["box"], objects) for a in record.get("answers") or []]
                target_found = any(objects[k]["id"] == q["target"] for k in found if k is not None)
                print("MISS %s [%s] %r -> %s%s" % (os.path.basename(path), q["kind"], q["text"], q["target"],
                                                    "" if target_found else " (target not among the answers)"))
                if "error" in record:
                    print("  error:", record["error"])
                for a, k in list(zip(record.get("answers") or [], found))[:4]:
                    print("  answer %s %.3f lm=%s box=%s -> %s" % (a.get("id"), a.get("score", 0), a.get("landmark"),
                                                                  a["box"], objects[k]["id"] if k is not None else "-"))
                for obj in objects:
                    o = seen.get(obj["id"])
                    print("   ", truth_line(obj), "| found as %s: %s" % (o["id"], words_of(o)) if o else "| not found")
    # Precision at 1 over all queries, and over those whose target was found (the misses printed).
    total = [sum(c[k] for c in kinds.values()) for k in range(4)]
    for kind, (right, n, seen_n, seen_right) in sorted(kinds.items()) + [("all", total)]:
        print("%-12s %.3f (%d/%d)   target found: %.3f (%d/%d)" % (kind, right / max(1, n), right, n,
                                                               seen_right / max(1, seen_n), seen_right, seen_n))


if __name__ == "__main__":
    main(sys.argv[1:])
