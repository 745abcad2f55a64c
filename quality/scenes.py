#!/usr/bin/python3
"""Rendered tabletop scenes with known truth, for measuring detection, colours and referring queries.

    /usr/bin/python3 quality/scenes.py OUT_DIR [--test 160] [--train 24]

writes OUT_DIR/test/scene_NNN.png and OUT_DIR/train/scene_NNN.png, each with a truth file of the
same name ending in .json:

    {"image": "scene_000.png", "width": 640, "height": 480, "seed": 1000, "table": "wood",
     "objects": [{"id": "o1", "kind": "cup", "colour": "red", "box": [x, y, w, h]}, ...],
     "touching": [["o2", "o3"], ...],
     "queries": [{"text": "the red object left of the blue object",
                  "with_kinds": "the red cup left of the blue ball", "target": "o1"}, ...]}

A scene is drawn from its seed alone, so the same seed gives the same picture and truth on every
machine. Objects: cups (side view: body, rim, handle), boxes (front face with a darker top face),
balls (shaded discs) and books (cover with a spine stripe), 2 to 12 of them in eight colours, some in
touching pairs, on wood or cloth, with shadows, light falling off across the table and sensor noise.
Every query names an object whose colour and kind another object shares, so only its relation to
the landmark tells which one is meant.
"""

import argparse
import json
import multiprocessing
import os
import sys

import cv2
import numpy as np

WIDTH, HEIGHT = 640, 480
KINDS = ("cup", "box", "ball", "book")
# Base colours (R, G, B); each object varies a little around its own.
PALETTE = {
    "red": (200, 38, 42),
    "orange": (236, 122, 28),
    "yellow": (238, 206, 48),
    "green": (58, 160, 72),
    "blue": (46, 90, 204),
    "purple": (122, 58, 164),
    "pink": (238, 132, 176),
    "white": (236, 236, 230),
}
WOODS = ((176, 128, 84), (118, 80, 50), (146, 100, 62))
CLOTHS = ((128, 128, 126), (196, 184, 160), (92, 102, 118), (66, 66, 70))
RELATIONS = ("left", "right", "above", "below")
TEST_SEED, TRAIN_SEED = 1000, 9000  # test and training scenes never share a seed
GAP = 10  # pixels between objects that do not touch
# Pixel coordinates, made once: every table and the light fall-off use them.
GRID_Y, GRID_X = np.mgrid[0:HEIGHT, 0:WIDTH].astype(np.float32)


# ---------------------------------------------------------------- tables

def smooth_noise(rng, scale):
    """Noise with features about `scale` pixels wide, roughly in [-1, 1]."""
    small = rng.standard_normal((HEIGHT // scale + 2, WIDTH // scale + 2)).astype(np.float32)
    big = cv2.resize(small, (WIDTH + 2 * scale, HEIGHT + 2 * scale), interpolation=cv2.INTER_CUBIC)
    return big[scale:scale + HEIGHT, scale:scale + WIDTH] / 1.5


def wood(rng):
    base = np.array(WOODS[rng.integers(len(WOODS))], np.float32) * rng.uniform(0.92, 1.08)
    y, x = GRID_Y, GRID_X
    warp = 6.0 * smooth_noise(rng, 64)
    grain = np.sin(y * rng.uniform(0.15, 0.3) + warp + 3.0 * np.sin(x * 0.01)) * 0.5 + 0.5
    shade = 0.86 + 0.12 * grain + 0.05 * smooth_noise(rng, 8)
    plank = rng.integers(110, 170)  # seams between planks, across the grain
    seams = (np.arange(HEIGHT) + rng.integers(plank)) % plank < 2
    shade[seams] *= 0.55
    return shade[..., None] * base


def cloth(rng):
    base = np.array(CLOTHS[rng.integers(len(CLOTHS))], np.float32) * rng.uniform(0.92, 1.08)
    y, x = GRID_Y, GRID_X
    period = rng.uniform(3.0, 5.0)
    weave = np.sin(x * 2 * np.pi / period) * np.sin(y * 2 * np.pi / period)
    folds = smooth_noise(rng, 90)
    shade = 0.95 + 0.05 * weave + 0.08 * folds
    return shade[..., None] * base


# ---------------------------------------------------------------- objects

def size_of(kind, rng):
    """Width and height of the object's box."""
    if kind == "ball":
        d = int(rng.integers(44, 82))
        return d, d
    if kind == "cup":
        body = int(rng.integers(48, 78))
        return body + body // 3, int(rng.integers(56, 88))
    if kind == "box":
        return int(rng.integers(60, 112)), int(rng.integers(56, 96))
    return int(rng.integers(70, 116)), int(rng.integers(92, 140))  # book


def blank():
    return np.zeros((HEIGHT, WIDTH), np.uint8)


def draw_masks(kind, box, handle_left):
    """The object's masks (uint8, 255 inside, anti-aliased) and a shade per part: [(mask, gain)]."""
    x, y, w, h = box
    aa = cv2.LINE_AA
    if kind == "ball":
        m = blank()
        cv2.circle(m, (x + w // 2, y + h // 2), w // 2, 255, -1, aa)
        return [(m, 1.0)]
    if kind == "box":
        depth = max(10, h // 5)
        front, top = blank(), blank()
        cv2.rectangle(front, (x, y + depth), (x + w - 1, y + h - 1), 255, -1)
        skew = depth
        cv2.fillPoly(top, [np.array([(x, y + depth), (x + skew, y), (x + w - 1, y), (x + w - 1 - skew, y + depth)])],
                     255, aa)
        side = blank()  # the triangle right of the top face, so the box reads as a box
        cv2.fillPoly(side, [np.array([(x + w - 1 - skew, y + depth), (x + w - 1, y), (x + w - 1, y + depth)])], 255, aa)
        return [(front, 1.0), (cv2.max(top, side), 0.68)]
    if kind == "book":
        cover, spine = blank(), blank()
        cv2.rectangle(cover, (x, y), (x + w - 1, y + h - 1), 255, -1)
        stripe = max(8, w // 8)
        cv2.rectangle(spine, (x, y), (x + stripe, y + h - 1), 255, -1)
        return [(cover, 1.0), (spine, 0.62)]
    # cup: body with a round bottom, the opening as an ellipse, a handle ring on one side
    handle = w - (w * 3) // 4
    body_x = x + handle if handle_left else x
    body_w = w - handle
    rim = max(8, body_w // 5)
    body, inside, ring = blank(), blank(), blank()
    cv2.rectangle(body, (body_x, y + rim // 2), (body_x + body_w - 1, y + h - rim), 255, -1)
    cv2.ellipse(body, (body_x + body_w // 2, y + h - rim), (body_w // 2, rim - 1), 0, 0, 180, 255, -1, aa)
    cv2.ellipse(body, (body_x + body_w // 2, y + rim // 2), (body_w // 2, rim // 2), 0, 0, 360, 255, -1, aa)
    cv2.ellipse(inside, (body_x + body_w // 2, y + rim // 2), (body_w // 2 - 4, max(2, rim // 2 - 3)), 0, 0, 360, 255, -1,
                aa)
    thick = max(5, handle // 3)
    cx = x + handle if handle_left else x + w - handle
    cv2.ellipse(ring, (cx, y + h // 2), (handle - thick // 2 - 1, h // 5), 0, 0, 360, 255, thick, aa)
    return [(cv2.max(body, ring), 1.0), (inside, 0.6)]


def object_colour(name, rng):
    base = np.array(PALETTE[name], np.float32)
    # Mostly brighter or darker, a little off in hue: a white cup stays white.
    return np.clip(base * rng.uniform(0.88, 1.05) * rng.uniform(0.97, 1.03, 3), 0, 255)


def lighting(kind, box):
    """Per-pixel light over the object's box: round things lit from the top left, flat ones evenly."""
    x, y, w, h = box
    yy, xx = np.mgrid[y:y + h, x:x + w].astype(np.float32)
    u, v = (xx - x) / max(w, 1), (yy - y) / max(h, 1)
    if kind == "ball":
        d = np.hypot(u - 0.35, v - 0.35)
        return 1.12 - 0.55 * np.clip(d, 0, 1) ** 1.4
    if kind == "cup":
        return 0.82 + 0.28 * np.cos((u - 0.35) * np.pi)
    return 1.02 - 0.12 * (u + v) / 2


def paint(image, masks, colour, light, box):
    x, y, w, h = box
    region = image[y:y + h, x:x + w]
    for mask, gain in masks:
        a = mask[y:y + h, x:x + w].astype(np.float32)[..., None] / 255.0
        lit = np.clip(colour[None, None, :] * gain * light[..., None], 0, 255)
        region[:] = (1 - a) * region + a * lit


def cast_shadows(image, masks, offset, strength):
    union = blank()
    for m in masks:
        union = cv2.max(union, m)
    shape = union.astype(np.float32) / 255.0
    moved = cv2.warpAffine(shape, np.float32([[1, 0, offset[0]], [0, 1, offset[1]]]), (WIDTH, HEIGHT))
    moved = cv2.GaussianBlur(moved, (0, 0), 5)
    image *= (1.0 - strength * moved)[..., None]


# ---------------------------------------------------------------- layout

def overlaps(box, others, gap):
    x, y, w, h = box
    for ox, oy, ow, oh in others:
        if x < ox + ow + gap and ox < x + w + gap and y < oy + oh + gap and oy < y + h + gap:
            return True
    return False


def inside(box):
    x, y, w, h = box
    return x >= 4 and y >= 4 and x + w <= WIDTH - 4 and y + h <= HEIGHT - 4


def beside(anchor, size, side):
    """A box of `size` touching `anchor` on `side`, centred on it."""
    ax, ay, aw, ah = anchor
    w, h = size
    if side == "right":
        return (ax + aw, ay + (ah - h) // 2, w, h)
    if side == "left":
        return (ax - w, ay + (ah - h) // 2, w, h)
    return (ax + (aw - w) // 2, ay + ah, w, h)  # below


def layout(rng, kinds):
    """Boxes for the objects: free places GAP apart, and some objects touching the one before."""
    boxes, touching = [], []
    for k, kind in enumerate(kinds):
        size = size_of(kind, rng)
        placed = None
        if boxes and rng.random() < 0.3:
            anchor = int(rng.integers(len(boxes)))
            side = ("left", "right", "below")[rng.integers(3)]
            box = beside(boxes[anchor], size, side)
            others = [b for i, b in enumerate(boxes) if i != anchor]
            if inside(box) and not overlaps(box, others, GAP):
                placed = box
                touching.append((anchor, k))
        for _ in range(200 if placed is None else 0):
            box = (int(rng.integers(4, WIDTH - 4 - size[0])), int(rng.integers(4, HEIGHT - 4 - size[1])), *size)
            if not overlaps(box, boxes, GAP):
                placed = box
                break
        if placed is None:
            return boxes, touching  # the table is full: fewer objects
        boxes.append(placed)
    return boxes, touching


def choose_objects(rng):
    """Kinds and colours; every scene of three or more objects holds two of the same kind and colour."""
    count = int(rng.integers(2, 13))
    names = list(PALETTE)
    kinds = [KINDS[rng.integers(len(KINDS))] for _ in range(count)]
    colours = [names[rng.integers(len(names))] for _ in range(count)]
    if count >= 3:
        kinds[1], colours[1] = kinds[0], colours[0]
    return kinds, colours


# ---------------------------------------------------------------- queries

def centre(box):
    return box[0] + box[2] / 2.0, box[1] + box[3] / 2.0


def holds(t, lm, relation):
    """The trajector's centre lies beyond the landmark's box on the relation's side."""
    (tx, ty), (lx, ly, lw, lh) = centre(t), lm
    return {"left": tx <= lx, "right": tx >= lx + lw, "above": ty <= ly, "below": ty >= ly + lh}[relation]


def fails(t, lm, relation):
    """The trajector's centre lies on the other side of the landmark's centre."""
    (tx, ty), (cx, cy) = centre(t), centre(lm)
    return {"left": tx >= cx, "right": tx <= cx, "above": ty >= cy, "below": ty <= cy}[relation]


def referring_queries(objects):
    """Every (target, relation, landmark colour) that only the relation answers: the target holds it
    towards some object of the landmark's colour, and no other object of the target's colour holds it
    towards any of them. Returns dicts with target index, relation and a landmark index."""
    found = []
    for t, target in enumerate(objects):
        twins = [o for o in objects if o is not target and o["colour"] == target["colour"]]
        if not any(o["kind"] == target["kind"] for o in twins):
            continue
        for colour in sorted({o["colour"] for o in objects} - {target["colour"]}):
            landmarks = [i for i, o in enumerate(objects) if o["colour"] == colour]
            for relation in RELATIONS:
                held = [i for i in landmarks if holds(target["box"], objects[i]["box"], relation)]
                if held and all(fails(d["box"], objects[i]["box"], relation) for d in twins for i in landmarks):
                    found.append({"target": t, "relation": relation, "landmark": held[0]})
    return found


def query_text(trajector, relation, landmark, noun=None):
    joint = " of " if relation in ("left", "right") else " "
    return "the {} {} {}{}the {} {}".format(trajector["colour"], noun or trajector["kind"], relation, joint,
                                           landmark["colour"], noun or landmark["kind"])


# ---------------------------------------------------------------- scene

def render(seed):
    """The image (BGR uint8, 640x480) and truth of the scene drawn from `seed`."""
    rng = np.random.default_rng(seed)
    table = "wood" if rng.random() < 0.5 else "cloth"
    image = wood(rng) if table == "wood" else cloth(rng)
    kinds, colours = choose_objects(rng)
    boxes, touching = layout(rng, kinds)
    offset = (float(rng.uniform(4, 10)), float(rng.uniform(4, 10)))
    parts = [draw_masks(kind, box, rng.random() < 0.5) for kind, box in zip(kinds, boxes)]
    cast_shadows(image, [m for p in parts for m, _ in p], offset, rng.uniform(0.35, 0.55))
    objects = []
    for k, (kind, box, masks) in enumerate(zip(kinds, boxes, parts)):
        paint(image, masks, object_colour(colours[k], rng), lighting(kind, box), box)
        union = masks[0][0] if len(masks) == 1 else cv2.max(*[m for m, _ in masks])
        x, y, w, h = cv2.boundingRect((union > 127).astype(np.uint8))
        objects.append({"id": "o%d" % (k + 1), "kind": kind, "colour": colours[k], "box": [x, y, w, h]})
    # Light falls off away from a lamp somewhere above the table.
    lamp = rng.uniform((0, 0), (WIDTH, HEIGHT))
    distance = np.hypot(GRID_X - lamp[0], GRID_Y - lamp[1]) / np.hypot(WIDTH, HEIGHT)
    image *= (1.08 - rng.uniform(0.25, 0.45) * distance)[..., None]
    noise = np.empty(image.shape, np.float32)
    cv2.setRNGSeed(int(seed))  # OpenCV's generator: as repeatable as NumPy's, and much faster here
    cv2.randn(noise, 0.0, float(rng.uniform(1.5, 4.0)))
    image += noise
    bgr = np.clip(image, 0, 255).astype(np.uint8)[..., ::-1].copy()
    queries = []
    candidates = referring_queries(objects)
    for pick in rng.permutation(len(candidates))[:1]:  # one per scene: each query costs a run of the tool
        c = candidates[pick]
        t, lm = objects[c["target"]], objects[c["landmark"]]
        queries.append({"text": query_text(t, c["relation"], lm, "object"),
                        "with_kinds": query_text(t, c["relation"], lm), "target": t["id"]})
    truth = {"width": WIDTH, "height": HEIGHT, "seed": int(seed), "table": table, "objects": objects,
             "touching": [[objects[a]["id"], objects[b]["id"]] for a, b in touching], "queries": queries}
    return bgr, truth


def write_scene(job):
    folder, k, seed = job
    image, truth = render(seed)
    name = "scene_%03d" % k
    truth = {"image": name + ".png", **truth}
    cv2.imwrite(os.path.join(folder, name + ".png"), image)
    with open(os.path.join(folder, name + ".json"), "w") as f:
        json.dump(truth, f, indent=1)
        f.write("\n")


def write_set(folder, first_seed, count, pool):
    os.makedirs(folder, exist_ok=True)
    pool.map(write_scene, [(folder, k, first_seed + k) for k in range(count)])


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("out", help="folder to write test/ and train/ into")
    parser.add_argument("--test", type=int, default=160, help="number of test scenes (default 160)")
    parser.add_argument("--train", type=int, default=24, help="number of training scenes (default 24)")
    args = parser.parse_args(argv)
    with multiprocessing.Pool(min(2, os.cpu_count() or 1)) as pool:  # the machine is shared
        write_set(os.path.join(args.out, "test"), TEST_SEED, args.test, pool)
        write_set(os.path.join(args.out, "train"), TRAIN_SEED, args.train, pool)


if __name__ == "__main__":
    main(sys.argv[1:])
