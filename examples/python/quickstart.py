#!/usr/bin/python3
"""velmori quickstart: load a photo and the concepts it is grounded with, query it, describe its
objects, learn a colour from one example region, and save the query's heat map.

    PYTHONPATH=build/python /usr/bin/python3 examples/python/quickstart.py            # the sample scene
    /usr/bin/python3 examples/python/quickstart.py photo.jpg --query "the blue object" --out blue.png

Add -v to see the library's progress lines (they go to the "velmori" logger).
"""

import argparse
import logging
import sys
from pathlib import Path

import cv2
import numpy as np

import velmori

DATA = Path(__file__).resolve().parents[2] / "data"


def heatmap_picture(field):
    """A colour picture of a field: its value range stretched over OpenCV's JET map."""
    finite = np.nan_to_num(field, nan=0.0, posinf=0.0, neginf=0.0)
    lo, hi = float(finite.min()), float(finite.max())
    scaled = np.zeros(field.shape, np.uint8) if hi <= lo else ((finite - lo) * (255.0 / (hi - lo))).astype(np.uint8)
    return cv2.applyColorMap(scaled, cv2.COLORMAP_JET)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("image", nargs="?", default=str(DATA / "tabletop.png"), help="a photo (default: the sample scene)")
    parser.add_argument("--concepts", help="a velmori concepts file (default: the sample concepts for the sample "
                        "scene, none for a photo of your own: the default vocabulary alone)")
    parser.add_argument("--query", default="the red object left of the blue object", help="what to look for")
    parser.add_argument("--example", default="76,228,48,48", help="x,y,w,h of a region of a colour to learn")
    parser.add_argument("--out", default="query-heatmap.png", help="where to write the query's heat map")
    parser.add_argument("-v", "--verbose", action="store_true", help="show the library's progress lines")
    args = parser.parse_args()
    if args.verbose:
        logging.basicConfig(level=logging.DEBUG, format="%(name)s: %(message)s")

    image = cv2.imread(args.image)  # H x W x 3 uint8, BGR: what velmori takes as it is
    if image is None:
        sys.exit(f"quickstart: cannot read image '{args.image}'")

    space = velmori.Space()  # bias, color (lightness, greenred, blueyellow) and position (x, y) built in
    space.update(image)
    space.add_default_vocabulary()  # colour names, relations, objectness: what the command line starts from
    if args.concepts is None and Path(args.image).resolve() == (DATA / "tabletop.png").resolve():
        args.concepts = str(DATA / "concepts.json")  # colours learned on the sample scene
    if args.concepts:
        space.add_concepts(args.concepts)  # its concepts override the defaults of the same names
    heat = space.field("red")  # float32, H x W, read-only
    y, x = np.unravel_index(np.nanargmax(heat), heat.shape)
    print(f"{args.image}: {image.shape[1]}x{image.shape[0]}, 'red' peaks at pixel {x},{y} ({heat[y, x]:.3f})")

    found = velmori.query(space, args.query, top=3)  # the objects that answer it, best first
    peak = found.peak
    where = f"pixel {peak['x']},{peak['y']} ({peak['value']:.3f}) on {peak['object'] or 'no object'}" if peak else "nowhere"
    print(f"query {args.query!r} read as {found.parsed}: peaks at {where}")
    for rank, answer in enumerate(found.answers, 1):
        landmark = f", landmark {answer['landmark']['id']}" if answer["landmark"] else ""
        print(f"  {rank}. {answer['id']} box {answer['box']} score {answer['score']:.3f}{landmark}")

    # The learned colour scores every object next to the file's concepts.
    space.learn("mine", [tuple(int(v) for v in args.example.split(","))], dimensions=["greenred", "blueyellow"])
    for o in space.report(args.image)["objects"]:
        left_of = ", ".join(r["landmark"] for r in o["relations"] if r["relation"] == "left" and r["value"] > 0.5)
        print(f"  {o['id']:10} box {o['box']}  mine {o['attributes']['mine']:.2f}  left of: {left_of or '-'}")

    if not cv2.imwrite(args.out, heatmap_picture(found.heatmap)):
        sys.exit(f"quickstart: cannot write '{args.out}'")
    print(f"wrote {args.out}")


if __name__ == "__main__":
    main()
