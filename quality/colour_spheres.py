#!/usr/bin/python3
"""Shaded spheres of every colour name under several lights, named by `velmori describe`: the
calibration set of the default vocabulary's colour names (never a test set: the figures of
scripts/quality.sh come from other scenes and photos).

    /usr/bin/python3 quality/colour_spheres.py [--velmori build/tools/velmori] [--keep DIR]

Each sphere is lit by a lamp (Lambert shading, a specular highlight of the lamp's colour) and an
ambient light, on a grey or beige table, so its pixels run from the lit side through the shaded side
to deep shadow, with a highlight where the lamp reflects. The lights: soft studio light, a dim
lamp, warm and cool lamps, and grey light (a fog of grey over the scene, as behind a window). The
sphere's box is given to the tool (--boxes, masks by grabCut as for a detector's boxes); the name
with the best score is the sphere's colour. Prints one line per colour and light, then the share
of spheres named right per light and overall.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

import cv2
import numpy as np

SIZE = 240
CENTRE, RADIUS = (120, 116), 70
# Albedos as sRGB colours: focal and typical colours of each name (paint, plastic, fruit, cloth).
COLOURS = {
    "red": [(200, 30, 35), (220, 20, 60), (170, 20, 20), (190, 40, 30)],
    "orange": [(240, 120, 20), (255, 140, 0), (230, 100, 30)],
    "yellow": [(240, 210, 40), (255, 220, 0), (240, 200, 80)],
    "green": [(50, 160, 70), (30, 110, 40), (120, 180, 40)],
    "cyan": [(0, 190, 200), (0, 128, 128), (64, 224, 208)],
    "blue": [(40, 80, 200), (100, 150, 230), (20, 40, 130)],
    "purple": [(120, 50, 160), (90, 40, 120), (140, 70, 170)],
    "pink": [(240, 130, 170), (255, 105, 180), (250, 170, 190)],
    "brown": [(110, 65, 30), (140, 90, 50), (90, 55, 35)],
    "black": [(20, 20, 22), (35, 32, 30)],
    "white": [(240, 240, 235), (225, 228, 230)],
    "grey": [(128, 128, 128), (100, 102, 105), (160, 160, 158)],
}
# name: (lamp colour and strength, ambient, grey fog share)
LIGHTS = {
    "studio": ((1.0, 1.0, 1.0), 0.9, 0.25, 0.0),
    "dim": ((1.0, 1.0, 1.0), 0.35, 0.08, 0.0),
    "warm": ((1.0, 0.82, 0.6), 0.9, 0.2, 0.0),
    "cool": ((0.75, 0.85, 1.0), 0.9, 0.2, 0.0),
    "grey": ((1.0, 1.0, 1.0), 0.8, 0.2, 0.3),
}
TABLES = ((0.35, 0.35, 0.34), (0.45, 0.38, 0.28))  # linear grey and beige


def linear(srgb):
    c = np.asarray(srgb, np.float64) / 255.0
    return np.where(c <= 0.04045, c / 12.92, ((c + 0.055) / 1.055) ** 2.4)


def encode(lin):
    lin = np.clip(lin, 0.0, 1.0)
    return np.where(lin <= 0.0031308, 12.92 * lin, 1.055 * lin ** (1 / 2.4) - 0.055) * 255.0


def render(rgb, light, table, rng):
    lamp, strength, ambient, fog = light
    lamp = np.asarray(lamp)
    y, x = np.mgrid[0:SIZE, 0:SIZE].astype(np.float64)
    dx, dy = (x - CENTRE[0]) / RADIUS, (y - CENTRE[1]) / RADIUS
    inside = dx * dx + dy * dy < 1.0
    dz = np.sqrt(np.clip(1.0 - dx * dx - dy * dy, 0.0, 1.0))
    to_lamp = np.array([-0.55, -0.6, 0.58])
    to_lamp /= np.linalg.norm(to_lamp)
    lambert = np.clip(dx * to_lamp[0] + dy * to_lamp[1] + dz * to_lamp[2], 0.0, 1.0)
    # Blinn-Phong highlight of the lamp, seen from straight ahead.
    half = to_lamp + np.array([0.0, 0.0, 1.0])
    half /= np.linalg.norm(half)
    specular = np.clip(dx * half[0] + dy * half[1] + dz * half[2], 0.0, 1.0) ** 60 * 0.8
    albedo = linear(rgb)
    sphere = albedo * (ambient + strength * lambert[..., None]) * lamp + specular[..., None] * strength * lamp
    # The table, darker in the sphere's shadow (down and to the right of it).
    sx, sy = (x - CENTRE[0] - 30) / (RADIUS * 1.1), (y - CENTRE[1] - 40) / (RADIUS * 0.6)
    shadow = np.clip(np.sqrt(sx * sx + sy * sy), 0.0, 1.0)
    ground = np.asarray(table) * (ambient + strength * (0.3 + 0.5 * shadow[..., None])) * lamp
    image = np.where(inside[..., None], sphere, ground)
    image = image * (1.0 - fog) + fog * 0.35
    srgb = encode(image) + rng.normal(0.0, 1.5, image.shape)
    return cv2.cvtColor(np.clip(srgb, 0, 255).astype(np.uint8), cv2.COLOR_RGB2BGR)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--velmori", default=os.path.join(os.path.dirname(__file__), "..", "build", "tools", "velmori"))
    parser.add_argument("--keep", help="write the spheres into this folder and keep them")
    args = parser.parse_args(argv)
    rng = np.random.default_rng(5)
    folder = args.keep or tempfile.mkdtemp(prefix="velmori-spheres-")
    os.makedirs(folder, exist_ok=True)
    truth = {}
    for name, albedos in COLOURS.items():
        for k, rgb in enumerate(albedos):
            for light_name, light in LIGHTS.items():
                for t, table in enumerate(TABLES):
                    file = "%s_%d_%s_%d.png" % (name, k, light_name, t)
                    cv2.imwrite(os.path.join(folder, file), render(rgb, light, table, rng))
                    truth[file] = (name, light_name)
    box = [CENTRE[0] - RADIUS, CENTRE[1] - RADIUS, 2 * RADIUS, 2 * RADIUS]
    boxes = os.path.join(folder, "boxes.json")
    with open(boxes, "w") as f:
        json.dump([{"box": box, "classes": {"ball": 1.0}}], f)
    out = subprocess.run([args.velmori, "describe", *(os.path.join(folder, f) for f in truth), "--boxes", boxes,
                          "--jsonl"], check=True, capture_output=True, text=True).stdout
    right, total = {}, {}
    for line in out.splitlines():
        record = json.loads(line)
        file = os.path.basename(record["image"])
        name, light = truth[file]
        attributes = record["objects"][0]["attributes"] if record["objects"] else {}
        scores = sorted(((v, a) for a, v in attributes.items() if a in COLOURS), reverse=True)
        best = scores[0][1] if scores else "-"
        margin = scores[0][0] - scores[1][0] if len(scores) > 1 else 0.0
        ok = best == name
        right[light] = right.get(light, 0) + ok
        total[light] = total.get(light, 0) + 1
        print("%-26s %-7s %-7s %.2f margin %.2f%s" % (file, name, best, scores[0][0] if scores else 0, margin,
                                                       "" if ok else "  <-- wrong"))
    for light in LIGHTS:
        print("%s: %d/%d" % (light, right.get(light, 0), total.get(light, 0)))
    print("all: %d/%d" % (sum(right.values()), sum(total.values())))
    if not args.keep:
        for file in truth:
            os.remove(os.path.join(folder, file))
        os.remove(boxes)
        os.rmdir(folder)


if __name__ == "__main__":
    main(sys.argv[1:])
