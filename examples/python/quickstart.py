#!/usr/bin/python3
"""velmori quickstart: learn a colour from one example region of a photo, see where it applies,
find the objects and describe them, and save the heat map.

    PYTHONPATH=build/python /usr/bin/python3 examples/python/quickstart.py            # the sample scene
    /usr/bin/python3 examples/python/quickstart.py photo.jpg --example 10,20,40,30 --out red.png

Add -v to see the library's progress lines (they go to the "velmori" logger).
"""

import argparse
import logging
import sys
from pathlib import Path

import cv2
import numpy as np

import velmori

SAMPLE = Path(__file__).resolve().parents[2] / "data" / "tabletop.png"


def colourful(space):
    """An object map: wherever the colour is clearly stronger than on a grey table."""
    chroma = np.hypot(space.field("greenred"), space.field("blueyellow"))
    return {"object": (chroma > 0.25).astype(np.float32)}


def heatmap_picture(field):
    """A colour picture of a field: its value range stretched over OpenCV's JET map."""
    finite = np.nan_to_num(field, nan=0.0, posinf=0.0, neginf=0.0)
    lo, hi = float(finite.min()), float(finite.max())
    scaled = np.zeros(field.shape, np.uint8) if hi <= lo else ((finite - lo) * (255.0 / (hi - lo))).astype(np.uint8)
    return cv2.applyColorMap(scaled, cv2.COLORMAP_JET)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("image", nargs="?", default=str(SAMPLE), help="a photo (default: the sample scene)")
    parser.add_argument("--example", default="76,228,48,48", help="x,y,w,h of a region of the colour to learn")
    parser.add_argument("--out", default="red-heatmap.png", help="where to write the heat map")
    parser.add_argument("-v", "--verbose", action="store_true", help="show the library's progress lines")
    args = parser.parse_args()
    if args.verbose:
        logging.basicConfig(level=logging.DEBUG, format="%(name)s: %(message)s")

    image = cv2.imread(args.image)  # H x W x 3 uint8, BGR: what velmori takes as it is
    if image is None:
        sys.exit(f"quickstart: cannot read image '{args.image}'")
    example = tuple(int(v) for v in args.example.split(","))

    space = velmori.Space()  # bias, color (lightness, greenred, blueyellow) and position (x, y) built in
    space.update(image)
    space.learn("red", [example], dimensions=["greenred", "blueyellow"])
    heat = space.field("red")  # float32, H x W, read-only
    y, x = np.unravel_index(np.nanargmax(heat), heat.shape)
    print(f"{args.image}: {image.shape[1]}x{image.shape[0]}, 'red' peaks at pixel {x},{y} ({heat[y, x]:.3f})")

    space.add_objects(colourful, names=["object"])
    space.add_linear("left", {"x_diff": -1.0}, kind="relation")
    for d in space.describe():
        box = next(o.box for o in space.detect_objects() if o.id == d.id)
        left_of = ", ".join(r.landmark for r in d.relations if r.relation == "left" and r.value > 0)
        print(f"  {d.id:10} box {box}  red {d.attributes['red']:.2f}  left of: {left_of or '-'}")

    if not cv2.imwrite(args.out, heatmap_picture(heat)):
        sys.exit(f"quickstart: cannot write '{args.out}'")
    print(f"wrote {args.out}")


if __name__ == "__main__":
    main()
