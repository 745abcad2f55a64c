#!/usr/bin/python3
"""The Python figures of scripts/bench.sh, printed as "name: value" lines:

  python_overhead_ratio    one 640x480 frame (update + describe: 5 object maps, 5 attribute and 3
                           relation Gaussians) through the Python module over the same frame in
                           C++ (velmori-python-bench-reference), process CPU time, one OpenCV
                           thread each, median of 5 rounds that time the two back to back;
                           target at most 1.1
  dask_speedup_2_workers   images per second describing a folder of 640x480 images with
                           examples/python/batch_dask.py (the records of `velmori describe
                           --jsonl` with data/concepts.json) on a LocalCluster of 2 worker
                           processes over 1; target at least 1.7 on two cores
  dask_speedup_N           the same with N = 1, 2, 4 and 8 workers up to the machine's cores
                           (dask_images_per_s_N beside it), each worker given the same share
                           of images (--images per worker); target at least 3.2 for 4 workers

    PYTHONPATH=BUILD/python /usr/bin/python3 bench/python_bench.py BUILD [--images N]
"""

import argparse
import io
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

import velmori

ROOT = Path(__file__).resolve().parents[1]
EXAMPLES = ROOT / "examples" / "python"


def describe_lines(descriptions):
    lines = []
    for d in descriptions:
        lines += [f"{d.id} attribute {name} {value:.9g}" for name, value in d.attributes.items()]
        lines += [f"{d.id} relation {r.relation} {r.landmark} {r.value:.9g}" for r in d.relations]
    return lines


def python_frame_space(folder):
    """The frame of velmori-python-bench-reference, built through the module from what it wrote."""
    scene = json.loads((folder / "scene.json").read_text())
    h, w = scene["height"], scene["width"]
    image = np.fromfile(folder / "scene.raw", np.uint8).reshape(h, w, 3)
    space = velmori.Space(builtins=False)
    space.update(image)
    space.add_dimension("color")
    for k in range(scene["objects"]):
        name = f"obj{k}"
        object_map = np.fromfile(folder / f"{name}.raw", np.float32).reshape(h, w)
        space.add_objects(lambda s, n=name, m=object_map: {n: m}, names=[name])
    for model in scene["models"]:
        mus = {d: mu for d, mu, _, _ in model["dims"]}
        sigmas = {d: sigma for d, _, sigma, _ in model["dims"]}
        thetas = {d: theta for d, _, _, theta in model["dims"]}
        space.add_gaussian(model["name"], mus, sigmas, thetas, kind=model["kind"])
    return space, image


def overhead_ratio(build, rounds=5):
    """Median over `rounds` of (Python CPU time per frame / C++ CPU time per frame), the two
    measured one right after the other so that both see the same load on a shared machine."""
    tool = build / "bench" / "velmori-python-bench-reference"
    velmori.set_num_threads(1)
    ratios, python_ms, cpp_ms = [], [], []
    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        for _ in range(rounds):
            printed = subprocess.run([str(tool), tmp], check=True, capture_output=True, text=True).stdout
            cpp = dict(line.split(": ") for line in printed.splitlines())
            space, image = python_frame_space(folder)

            def frame():
                space.update(image)
                return space.describe()

            if describe_lines(frame()) != (folder / "describe.txt").read_text().splitlines():
                sys.exit("python_bench: the Python frame's description differs from the C++ one")
            for _ in range(20):
                frame()
            cpu = []
            for _ in range(7):  # as the C++ side: median of 7 runs of 50 frames
                start = time.process_time()
                for _ in range(50):
                    frame()
                cpu.append((time.process_time() - start) / 50 * 1e3)
            python_ms.append(statistics.median(cpu))
            cpp_ms.append(float(cpp["cpu_ms_per_frame"]))
            ratios.append(python_ms[-1] / cpp_ms[-1])
    print(f"python_describe_cpu_ms: {statistics.median(python_ms):.3f}")
    print(f"cpp_describe_cpu_ms: {statistics.median(cpp_ms):.3f}")
    print(f"python_overhead_ratio_range: {min(ratios):.3f}-{max(ratios):.3f}")
    return statistics.median(ratios)


def write_images(folder, count):
    """`count` seeded 640x480 scenes: coloured boxes on a noisy gradient, as PNG files."""
    import cv2

    rng = np.random.default_rng(5)
    paths = []
    ys, xs = np.mgrid[0:480, 0:640]
    for k in range(count):
        image = np.dstack([80 + 90 * ys // 480, 60 + 100 * xs // 640, np.full_like(xs, 110)]).astype(np.int16)
        image += rng.integers(-6, 7, image.shape, dtype=np.int16)
        for _ in range(5):
            w, h = rng.integers(50, 150, 2)
            x, y = rng.integers(0, 640 - w), rng.integers(0, 480 - h)
            image[y : y + h, x : x + w] = rng.integers(0, 256, 3)
        path = folder / f"scene{k:03}.png"
        cv2.imwrite(str(path), np.clip(image, 0, 255).astype(np.uint8))
        paths.append(str(path))
    return paths


def worker_counts():
    """1, 2, 4 and 8, up to the cores this process may use."""
    cores = len(os.sched_getaffinity(0))
    return [n for n in (1, 2, 4, 8) if n <= cores] or [1]


def dask_rates(per_worker):
    """Images per second for each worker count (median of 3 timed passes over per_worker images
    per worker, so every count gives each worker the same work)."""
    from dask.distributed import Client, LocalCluster

    sys.path.insert(0, str(EXAMPLES))
    os.environ["PYTHONPATH"] = os.pathsep.join(filter(None, [str(EXAMPLES), os.environ.get("PYTHONPATH")]))
    import batch_dask  # noqa: E402  (workers import it by name too)

    concepts = velmori.load_concepts(batch_dask.CONCEPTS)
    counts = worker_counts()
    rates = {}
    with tempfile.TemporaryDirectory() as tmp:
        every = write_images(Path(tmp), per_worker * max(counts))
        for workers in counts:
            paths = every[: per_worker * workers]
            with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                              dashboard_address=None) as cluster, Client(cluster) as client:
                client.run(lambda: __import__("batch_dask") and __import__("velmori") and __import__("cv2"))
                batch_dask.describe_all(paths[: 4 * workers], client, concepts, out=io.StringIO())  # warm-up
                passes = []
                for _ in range(3):
                    start = time.perf_counter()
                    batch_dask.describe_all(paths, client, concepts, out=io.StringIO())
                    passes.append(len(paths) / (time.perf_counter() - start))
                rates[workers] = statistics.median(passes)
    return rates


def main():
    parser = argparse.ArgumentParser(description="Python figures of scripts/bench.sh")
    parser.add_argument("build", type=Path, help="the build directory (Release)")
    parser.add_argument("--images", type=int, default=60,
                        help="images per worker in each Dask pass (default 60)")
    args = parser.parse_args()
    ratio = overhead_ratio(args.build.resolve())
    rates = dask_rates(args.images)
    print(f"dask_images_per_s_1_worker: {rates[1]:.1f}")
    if 2 in rates:
        print(f"dask_images_per_s_2_workers: {rates[2]:.1f}")
    print(f"python_overhead_ratio: {ratio:.3f}")
    if 2 in rates:
        print(f"dask_speedup_2_workers: {rates[2] / rates[1]:.2f}")
    for workers, rate in rates.items():
        print(f"dask_images_per_s_{workers}: {rate:.1f}")
        print(f"dask_speedup_{workers}: {rate / rates[1]:.2f}")


if __name__ == "__main__":
    main()
