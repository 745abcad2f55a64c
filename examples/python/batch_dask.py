#!/usr/bin/python3
"""Describe a folder of images with Dask: one JSON line per image, in input order, each written
as soon as it and the ones before it are done.

    PYTHONPATH=build/python /usr/bin/python3 examples/python/batch_dask.py data/ > scenes.jsonl
    /usr/bin/python3 examples/python/batch_dask.py photos/ --workers 2            # a LocalCluster
    /usr/bin/python3 examples/python/batch_dask.py photos/ --scheduler tcp://host:8786  # a real one

Each line is {"image", "width", "height", "objects": [{"id", "box": [x, y, w, h], "class",
"score", "classes", "attributes", "relations": [{"relation", "landmark", "value"}]}]}, or
{"image", "error"} for an image that fails; scores have six decimals, non-finite ones are null.
Images go to the workers in tasks of --chunk images (default 4), which keeps Dask's own cost per
image small next to the work.
Workers read the images themselves: on a real cluster the paths must be readable there too, and
the velmori package importable (this file is sent to the workers). Each worker process keeps one
Space per thread and reuses it from image to image, with its map buffers.
"""

import argparse
import json
import math
import sys
import threading
from pathlib import Path

import numpy as np

EXTENSIONS = {".png", ".jpg", ".jpeg", ".bmp", ".tif", ".tiff", ".webp", ".ppm", ".pgm", ".pbm"}
CONCEPTS = Path(__file__).resolve().parents[2] / "data" / "concepts.json"


def list_images(paths):
    """The image files among `paths`, folders expanded (sorted by name), in the order given."""
    found = []
    for path in map(Path, paths):
        if path.is_dir():
            found += sorted(str(p) for p in path.iterdir() if p.suffix.lower() in EXTENSIONS and p.is_file())
        else:
            found.append(str(path))
    return found


def colourful(space):
    """An object map: wherever the colour is clearly stronger than on a grey table."""
    chroma = np.hypot(space.field("greenred"), space.field("blueyellow"))
    return {"object": (chroma > 0.25).astype(np.float32)}


def register_models(space, concepts):
    """The attribute and relation models of a velmori concepts file (already parsed)."""
    for name, c in concepts.get("concepts", {}).items():
        if c.get("type") not in ("attribute", "relation"):
            continue
        if c.get("model") == "linear":
            space.add_linear(name, c["thetas"], kind=c["type"])
        elif c.get("model") == "gaussian":
            space.add_gaussian(name, c["mus"], c["sigmas"], c["thetas"], kind=c["type"])


def score(value):
    """Six decimals, as `velmori describe --jsonl` prints them; null when not finite."""
    return round(value, 6) if math.isfinite(value) else None


def scene_record(path, space):
    """The JSON record of the Space's current image."""
    described = {d.id: d for d in space.describe()}
    objects = []
    for o in space.detect_objects():
        d = described.get(o.id)
        objects.append({
            "id": o.id,
            "box": list(o.box),
            "class": o.label,
            "score": None if o.score is None else score(o.score),
            "classes": {k: score(v) for k, v in o.classes.items()},
            "attributes": {k: score(v) for k, v in d.attributes.items()} if d else {},
            "relations": [{"relation": r.relation, "landmark": r.landmark, "value": score(r.value)}
                          for r in d.relations] if d else [],
        })
    height, width = space.shape
    return {"image": path, "width": width, "height": height, "objects": objects}


# In a worker: per thread, the Space of the concepts last used, kept for the next image (a Space
# holds one image at a time, so threads of one worker must not share it).
_local = threading.local()


def worker_space(concepts):
    """This thread's Space for `concepts`, made on first use."""
    import velmori

    key = json.dumps(concepts, sort_keys=True)
    if getattr(_local, "key", None) != key:
        velmori.set_num_threads(1)  # one core per worker: the workers are the parallelism
        space = velmori.Space()
        space.add_objects(colourful, names=["object"])
        register_models(space, concepts)
        _local.key, _local.space = key, space
    return _local.space


def describe_image(path, concepts):
    """One image's record, or {"image", "error"}: runs on a worker."""
    import cv2
    import velmori

    try:
        image = cv2.imread(path)
        if image is None:
            return {"image": path, "error": f"cannot read image '{path}'"}
        space = worker_space(concepts)
        space.update(image)
        return scene_record(path, space)
    except (velmori.Error, ValueError, TypeError, OSError) as e:
        return {"image": path, "error": str(e).splitlines()[0] if str(e) else type(e).__name__}


def describe_images(paths, concepts):
    """The records of several images: one task, so that Dask's per-task cost is shared."""
    return [describe_image(path, concepts) for path in paths]


def describe_all(paths, client, concepts, out=sys.stdout, chunk=4):
    """Describes `paths` on the Dask `client`, `chunk` images per task, writing one JSON line per
    image to `out` in input order as soon as its task is done. The workers must be able to import
    this module (see main)."""
    chunks = [paths[k : k + chunk] for k in range(0, len(paths), max(1, chunk))]
    futures = client.map(describe_images, chunks, concepts=concepts, pure=False)
    for future in futures:
        for record in future.result():
            out.write(json.dumps(record) + "\n")
        out.flush()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("paths", nargs="+", help="image files or folders")
    parser.add_argument("--scheduler", metavar="ADDRESS", help="a Dask scheduler (default: a LocalCluster)")
    parser.add_argument("--workers", type=int, default=2, help="LocalCluster worker processes (default 2)")
    parser.add_argument("--chunk", type=int, default=4, help="images per task (default 4)")
    parser.add_argument("--concepts", default=str(CONCEPTS), help="a velmori concepts file (attributes, relations)")
    args = parser.parse_args()

    from dask.distributed import Client, LocalCluster

    with open(args.concepts, encoding="utf-8") as f:
        concepts = json.load(f)
    paths = list_images(args.paths)

    def run(client):
        # The tasks refer to this file as the module batch_dask (not by value, as functions of a
        # script would be), so that each worker keeps its Space between tasks.
        client.upload_file(__file__)
        import batch_dask

        batch_dask.describe_all(paths, client, concepts, chunk=args.chunk)

    if args.scheduler:
        with Client(args.scheduler) as client:
            run(client)
    else:
        with LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                          dashboard_address=None) as cluster, Client(cluster) as client:
            run(client)


if __name__ == "__main__":
    main()
