#!/usr/bin/python3
"""The truth of a scene rendered by quality/scenes3d.py: objects from its index masks, and
referring expressions that each name exactly one of them.

The renderer leaves, per scene, NAME.png, NAME.plan.json (what it built: quality/scenes3d.py's
`plan`) and NAME.raw.npz ("visible": the object index of every pixel of the picture, 0 for the floor;
"alone": per object, its pixels in a render of it alone). `write_truth` turns the last two into
NAME.json, one visible mask per object (NAME.o1.png, 255 inside) and removes them (and writes the
picture again without Blender's metadata):

    {"image": "scene_000.png", "width": 640, "height": 480, "seed": 3000, "light": "sun",
     "floor": "grey",
     "objects": [{"id": "o1", "kind": "cup", "shape": "cup", "colour": "red", "size": "large",
                  "material": "metal", "box": [x, y, w, h], "visible": 0.83, "mask": "scene_000.o1.png",
                  "distance": 11.2, "optional": false}, ...],
     "depth_order": ["o3", "o1", ...],
     "queries": [{"kind": "relation", "text": "the red cube left of the blue sphere", "target": "o1"}, ...]}

"kind" is cube, sphere, cylinder, cup, bowl, box or bottle, and "shape" the same word (the shape
words a tool reports are sphere, cube and cylinder). "visible" is the share of the object's pixels
alone that the picture shows; an object shown by fewer than MIN_PIXELS pixels or under MIN_VISIBLE
of itself is optional (neither found nor missed), one not shown at all is left out. "distance" is
from the camera to the object's centre, in metres of the scene; "depth_order" lists the objects
nearest first. Query kinds: colour, shape, size, material, relation (left of, right of), depth
(behind, in front of), superlative, ordinal and combination; each has exactly one answer among the
scene's objects, told clearly apart (see `answers`), and at most one query of each kind is kept.
"""

import json
import os
import random

import cv2
import numpy as np

MIN_PIXELS, MIN_VISIBLE = 120, 0.2
DEPTH_MARGIN = 0.5  # metres: "behind" holds when the trajector is this much farther from the camera
SIZE_RATIO, AREA_RATIO = 1.4, 1.3  # "largest": this much larger in the scene and in the picture
KINDS = ("colour", "shape", "size", "material", "relation", "depth", "superlative", "ordinal", "combination")
NOUNS = {"sphere": ("sphere",), "ball": ("sphere",), "cube": ("cube", "box"), "box": ("cube", "box"),
         "cylinder": ("cylinder",), "cup": ("cup",), "bowl": ("bowl",), "bottle": ("bottle",)}
RELATIONS = {"left": "left of", "right": "right of", "behind": "behind", "in front of": "in front of"}
SUPERLATIVES = ("largest", "smallest", "leftmost", "rightmost", "nearest", "farthest")
ORDINALS = {2: "second", 3: "third"}
# A description's words in the order they are said: the noun comes last.
SLOTS = ("size", "colour", "material", "noun")
SURE, UNSURE, NO = 2, 1, 0


# ---------------------------------------------------------------- objects from masks

def objects_from_masks(plan, visible, alone):
    """The truth objects of a scene: `plan` objects, `visible` the index map of the picture (uint8
    HxW), `alone` per plan object its mask rendered alone (bool NxHxW). Objects the picture does not
    show are left out. Adds "centre_alone" (x of the centre of the box of the object alone) and
    "pixels_alone" for the expressions."""
    objects = []
    for o, whole in zip(plan["objects"], alone):
        mask = visible == o["index"]
        shown, total = int(mask.sum()), int(whole.sum())
        if shown == 0 or total == 0:
            continue
        x, y, w, h = cv2.boundingRect(mask.astype(np.uint8))
        ax, _, aw, _ = cv2.boundingRect(whole.astype(np.uint8))
        fraction = min(1.0, shown / total)
        objects.append({"id": o["id"], "kind": o["kind"], "shape": o["shape"], "colour": o["colour"], "size": o["size"],
                        "material": o["material"], "box": [x, y, w, h], "visible": round(fraction, 3),
                        "distance": o["distance"], "extent": o["extent"],
                        "optional": shown < MIN_PIXELS or fraction < MIN_VISIBLE,
                        "centre_alone": ax + aw / 2, "pixels_alone": total})
    return objects


# ---------------------------------------------------------------- what an expression names

def matches(desc, obj):
    """Whether `obj` fits a description {"size", "colour", "material", "noun"} (any may be absent;
    the noun "object" fits all)."""
    for slot, word in desc.items():
        if slot == "noun":
            if word != "object" and obj["kind"] not in NOUNS[word]:
                return False
        elif obj[slot] != word:
            return False
    return True


def left_of(a, b):
    """SURE when `a` lies clearly left of `b`: both its visible box's centre and its whole
    silhouette's centre lie left of b's by half their mean width; NO when neither lies left at all."""
    margin = 0.25 * (a["box"][2] + b["box"][2])
    shifts = (b["box"][0] + b["box"][2] / 2 - a["box"][0] - a["box"][2] / 2,
              b["centre_alone"] - a["centre_alone"])
    if min(shifts) >= margin:
        return SURE
    return NO if max(shifts) <= 0 else UNSURE


def behind(a, b):
    """SURE when `a` lies DEPTH_MARGIN farther from the camera than `b`; NO when not farther at all."""
    d = a["distance"] - b["distance"]
    return SURE if d >= DEPTH_MARGIN else NO if d <= 0 else UNSURE


def larger(a, b):
    """SURE when `a` is SIZE_RATIO larger than `b` in the scene and AREA_RATIO in the picture (alone);
    NO when smaller in both."""
    if a["extent"] >= SIZE_RATIO * b["extent"] and a["pixels_alone"] >= AREA_RATIO * b["pixels_alone"]:
        return SURE
    return NO if a["extent"] < b["extent"] and a["pixels_alone"] < b["pixels_alone"] else UNSURE


RELATION_TESTS = {"left": left_of, "right": lambda a, b: left_of(b, a), "behind": behind,
                  "in front of": lambda a, b: behind(b, a)}
# A superlative: how its answer compares with each other candidate.
BEATS = {"largest": larger, "smallest": lambda a, b: larger(b, a), "leftmost": left_of,
         "rightmost": lambda a, b: left_of(b, a), "nearest": lambda a, b: behind(b, a), "farthest": behind}


def answers(expression, objects):
    """(sure, unsure): indices of the objects that `expression` clearly names, and of those it might
    name. An expression: {"target": description, "relation"?: name, "landmark"?: description,
    "superlative"?: word, "ordinal"?: [n, "left" or "right"]}."""
    candidates = [k for k, o in enumerate(objects) if matches(expression["target"], o)]
    states = {k: SURE for k in candidates}
    if expression.get("relation"):
        test = RELATION_TESTS[expression["relation"]]
        landmarks = [k for k, o in enumerate(objects) if matches(expression["landmark"], o)]
        states = {k: max([test(objects[k], objects[m]) for m in landmarks if m != k], default=NO) for k in candidates}
    elif expression.get("superlative"):
        beats = BEATS[expression["superlative"]]
        states = {k: min([beats(objects[k], objects[m]) for m in candidates if m != k], default=SURE)
                  for k in candidates}
    elif expression.get("ordinal"):
        place, side = expression["ordinal"]
        states = {k: ordinal_state(k, candidates, objects, place, side) for k in candidates}
    return ([k for k, s in states.items() if s == SURE], [k for k, s in states.items() if s == UNSURE])


def ordinal_state(k, candidates, objects, place, side):
    """Whether object k is the place-th of the candidates from the side: SURE when every other lies
    clearly on one side of it and place - 1 of them before it."""
    before = lambda a, b: left_of(a, b) if side == "left" else left_of(b, a)
    ahead = sum(1 for m in candidates if m != k and before(objects[m], objects[k]) == SURE)
    after = sum(1 for m in candidates if m != k and before(objects[k], objects[m]) == SURE)
    unclear = len(candidates) - 1 - ahead - after
    if unclear == 0:
        return SURE if ahead == place - 1 else NO
    return UNSURE if ahead <= place - 1 <= ahead + unclear else NO


def names_one(expression, objects, target):
    """Whether `expression` names `target` (an index) and nothing else, clearly."""
    sure, unsure = answers(expression, objects)
    return sure == [target] and not unsure


# ---------------------------------------------------------------- expressions in words

def description_text(desc, superlative=None, ordinal=None):
    words = [desc[slot] for slot in SLOTS if slot in desc and slot != "noun"]
    noun = desc.get("noun", "object")
    if superlative:
        words.insert(0, superlative)
    if ordinal:
        return " ".join(["the", ORDINALS[ordinal[0]]] + words + [noun, "from the", ordinal[1]])
    return " ".join(["the"] + words + [noun])


def text(expression):
    """The expression in words: "the small metal cube left of the large red sphere"."""
    said = description_text(expression["target"], expression.get("superlative"), expression.get("ordinal"))
    if expression.get("relation"):
        said += " %s %s" % (RELATIONS[expression["relation"]], description_text(expression["landmark"]))
    return said


def nouns_of(obj):
    """The nouns that name `obj`'s kind ("the box" also fits a cube, so a box is never just "the cube")."""
    return ["sphere", "ball"] if obj["kind"] == "sphere" else [obj["kind"]]


def descriptions(obj, slot_sets):
    """The descriptions of `obj` that use the slots of each set, with each noun it may be called."""
    found = []
    for slots in slot_sets:
        for noun in (nouns_of(obj) if "noun" in slots else ["object"]):
            desc = {slot: obj[slot] for slot in slots if slot != "noun"}
            found.append(dict(desc, noun=noun))
    return found


def candidates(kind, objects, t):
    """Every expression of `kind` that could name object t (not yet checked)."""
    obj = objects[t]
    if kind == "colour":
        return [{"target": {"colour": obj["colour"], "noun": "object"}}]
    if kind == "shape":
        return [{"target": d} for d in descriptions(obj, [("noun",)])]
    if kind in ("size", "material"):
        return [{"target": d} for d in descriptions(obj, [(kind, "noun")])
                if not names_one({"target": {"noun": d["noun"]}}, objects, t)]
    if kind in ("relation", "depth", "combination"):
        if kind == "combination":
            trajectors = descriptions(obj, [("size", "material", "noun"), ("size", "colour", "noun"),
                                            ("colour", "material", "noun")])
            landmark_slots, relations = [("size", "colour", "noun"), ("colour", "noun")], list(RELATIONS)
        else:
            trajectors = [d for d in descriptions(obj, [("colour", "noun"), ("noun",), ("colour",)])
                          if not names_one({"target": d}, objects, t)]  # only the relation tells
            landmark_slots = [("colour", "noun"), ("colour",), ("noun",)]
            relations = ["left", "right"] if kind == "relation" else ["behind", "in front of"]
        found = []
        for m, landmark in enumerate(objects):
            if m == t or landmark["optional"]:
                continue
            for lm in descriptions(landmark, landmark_slots):
                if not names_one({"target": lm}, objects, m):
                    continue
                found += [{"target": d, "relation": r, "landmark": lm} for d in trajectors for r in relations]
        return found
    if kind == "superlative":
        classes = descriptions(obj, [(), ("colour",), ("noun",), ("material",)])
        return [{"target": d, "superlative": s} for d in classes for s in SUPERLATIVES
                if sum(matches(d, o) for o in objects) >= 2]
    if kind == "ordinal":
        classes = descriptions(obj, [(), ("colour",), ("noun",)])
        return [{"target": d, "ordinal": [n, side]} for d in classes for n in ORDINALS for side in ("left", "right")
                if sum(matches(d, o) for o in objects) >= 3]
    raise ValueError("unknown expression kind '%s'" % kind)


def referring_expressions(objects, rng):
    """At most one expression of each kind, each naming exactly one counted object, chosen by `rng`."""
    queries = []
    for kind in KINDS:
        good = [(t, e) for t, o in enumerate(objects) if not o["optional"] for e in candidates(kind, objects, t)
                if names_one(e, objects, t)]
        if good:
            t, expression = good[rng.randrange(len(good))]
            queries.append({"kind": kind, "text": text(expression), "target": objects[t]["id"]})
    return queries


# ---------------------------------------------------------------- files

def write_atomically(path, write):
    """Calls write(temporary path) and renames the result to `path`: never a half-written file."""
    temporary = path + ".part" + os.path.splitext(path)[1]
    write(temporary)
    os.replace(temporary, path)


def truth(plan, visible, alone, name):
    """The truth document of a scene, and the visible mask of each of its objects."""
    objects = objects_from_masks(plan, visible, alone)
    queries = referring_expressions(objects, random.Random(plan["seed"]))
    masks = {}
    for o in objects:
        o["mask"] = "%s.%s.png" % (name, o["id"])
        index = next(p["index"] for p in plan["objects"] if p["id"] == o["id"])
        masks[o["mask"]] = np.where(visible == index, 255, 0).astype(np.uint8)
    public = [{k: v for k, v in o.items() if k not in ("extent", "centre_alone", "pixels_alone")} for o in objects]
    document = {"image": name + ".png", "width": int(visible.shape[1]), "height": int(visible.shape[0]),
                "seed": plan["seed"], "light": plan["light"], "floor": plan["floor"]["name"], "objects": public,
                "depth_order": [o["id"] for o in sorted(objects, key=lambda o: o["distance"])], "queries": queries}
    return document, masks


def write_truth(folder, name):
    """Turns the renderer's NAME.plan.json and NAME.raw.npz into NAME.json and the masks."""
    with open(os.path.join(folder, name + ".plan.json")) as f:
        plan = json.load(f)
    with np.load(os.path.join(folder, name + ".raw.npz")) as raw:
        visible, alone = raw["visible"], raw["alone"]
    document, masks = truth(plan, visible, alone, name)
    # Written again without the render times Blender stores in it: the same scene, the same bytes.
    picture = os.path.join(folder, name + ".png")
    image = cv2.imread(picture, cv2.IMREAD_COLOR)
    if image is None:
        raise SystemExit("scenes3d: error: cannot read the rendered picture '%s'" % picture)
    write_atomically(picture, lambda path: cv2.imwrite(path, image))
    for file, mask in masks.items():
        write_atomically(os.path.join(folder, file), lambda path, m=mask: cv2.imwrite(path, m))

    def dump(path):
        with open(path, "w") as f:
            json.dump(document, f, indent=1)
            f.write("\n")

    write_atomically(os.path.join(folder, name + ".json"), dump)
    os.remove(os.path.join(folder, name + ".plan.json"))
    os.remove(os.path.join(folder, name + ".raw.npz"))
