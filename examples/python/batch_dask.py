#!/usr/bin/python3
"""Describe a folder of images with Dask: one JSON line per image, in input order, each written
as soon as it and the ones before it are done.

    PYTHONPATH=build/python /usr/bin/python3 examples/python/batch_dask.py data/ > scenes.jsonl
    /usr/bin/python3 examples/python/batch_dask.py photos/ --workers 2            # a LocalCluster
    /usr/bin/python3 examples/python/batch_dask.py photos/ --scheduler tcp://host:8786  # a real one
    /usr/bin/python3 examples/python/batch_dask.py photos/ --detector default          # objects by class

Each line is the record `velmori describe --jsonl [--concepts FILE]` prints for the image (made by
the same library code): {"image", "width", "height", "objects": [{"id", "box": [x, y, w, h],
"class", "score", "classes", "attributes", "relations": [{"relation", "landmark", "value"}]}]},
or {"image", "error"} for an image that fails. Workers read the images themselves: on a real
cluster the paths must be readable there too, and the velmori package importable (this file is
sent to the workers). Each worker process keeps one Space per thread and reuses it from image to
image, with its concepts and map buffers. With --detector (as `velmori describe --detector`), each
worker process loads the model once, and the cores are shared out between the workers and the
detector's threads (velmori.detector_threads): never workers x threads beyond the cores.
"""

import argparse
import json
import sys
import threading
from pathlib import Path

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


# In a worker: per thread, the Space of the concepts last used, kept for the next image (a Space
# holds one image at a time, so threads of one worker must not share it).
_local = threading.local()


def worker_space(concepts, image, detector=None, at_once=1):
    """This thread's Space for `concepts` and `detector`, holding `image` (its concepts registered
    with its first image), prepared as the command line prepares one: focus on the whole image.
    `at_once`: how many threads detect at once on this machine, who share its cores."""
    import velmori

    key = json.dumps([concepts, detector], sort_keys=True)
    if getattr(_local, "key", None) != key:
        # Without a detector one core per worker: the workers are the parallelism. With one, its
        # network takes the cores the workers leave (velmori describe shares them so with --jobs).
        velmori.set_num_threads(velmori.detector_threads(at_once) if detector else 1)
        _local.key, _local.space = None, velmori.Space(detector=detector)
    space = _local.space
    space.update(image)
    if _local.key != key:
        space.add_default_vocabulary()  # the command line's defaults, which the concepts override
        space.add_concepts(concepts)
        _local.key = key
    space.attend((0, 0, image.shape[1], image.shape[0]))
    return space


def describe_image(path, concepts, detector=None, at_once=1):
    """One image's record, or {"image", "error"}: runs on a worker."""
    import velmori

    try:
        space = worker_space(concepts, velmori.load_image(path), detector, at_once)
        return space.report(path)
    except velmori.Error as e:
        return {"image": path, "error": str(e)}


def describe_many(paths, concepts, detector=None, at_once=1):
    """The records of a few images, in order: one task (a task per image would cost the scheduler
    about as much as describing the image)."""
    return [describe_image(path, concepts, detector, at_once) for path in paths]


def describe_all(paths, client, concepts, out=sys.stdout, chunk=4, detector=None):
    """Describes `paths` on the Dask `client`, `chunk` images per task, writing one JSON line per
    image to `out` in input order. The workers must be able to import this module (see main)."""
    chunks = [paths[k : k + chunk] for k in range(0, len(paths), chunk)]
    # The most worker threads of one machine, which detect at once there and share its cores.
    per_host = {}
    for worker in client.scheduler_info()["workers"].values():
        per_host[worker.get("host")] = per_host.get(worker.get("host"), 0) + worker.get("nthreads", 1)
    at_once = max(per_host.values(), default=1)
    futures = client.map(describe_many, chunks, concepts=concepts, detector=detector, at_once=at_once, pure=False)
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
    parser.add_argument("--concepts", help="a velmori concepts file (default: none, the default vocabulary alone; "
                        f"the sample concepts are {CONCEPTS})")
    parser.add_argument("--detector", help="an object detector naming the objects, as velmori describe --detector: "
                        "'default', a Hugging Face model ORG/NAME or a folder (default: none)")
    args = parser.parse_args()

    from dask.distributed import Client, LocalCluster

    import velmori

    concepts = velmori.load_concepts(args.concepts) if args.concepts else {}  # checked here, once, before any task
    if args.detector:
        velmori.Space(detector=args.detector)  # the model checked here, once, and cached for the workers
    paths = list_images(args.paths)

    def run(client):
        # The tasks refer to this file as the module batch_dask (not by value, as functions of a
        # script would be), so that each worker keeps its Space between tasks.
        client.upload_file(__file__)
        import batch_dask

        batch_dask.describe_all(paths, client, concepts, chunk=max(1, args.chunk), detector=args.detector)

    if args.scheduler:
        with Client(args.scheduler) as client:
            run(client)
    else:
        with LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                          dashboard_address=None) as cluster, Client(cluster) as client:
            run(client)


if __name__ == "__main__":
    main()
