"""The Python examples run: the quickstart on the sample scene, and the Dask batch on a
LocalCluster, with records in input order and an error record for an unreadable image."""

import io
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import velmori

EXAMPLES = Path(__file__).resolve().parents[2] / "examples" / "python"
SAMPLE = Path(__file__).resolve().parents[2] / "data" / "tabletop.png"
pytestmark = pytest.mark.skipif(not (EXAMPLES / "batch_dask.py").is_file() or not SAMPLE.is_file(),
                                reason="run from the source tree (the examples are not installed)")


def module_path():
    import velmori

    return str(Path(velmori.__file__).resolve().parents[1])


def test_quickstart_writes_the_heat_map(tmp_path):
    out = tmp_path / "red.png"
    env = dict(os.environ, PYTHONPATH=module_path())
    run = subprocess.run([sys.executable, str(EXAMPLES / "quickstart.py"), str(SAMPLE), "--out", str(out)],
                         capture_output=True, text=True, env=env, check=True)
    assert "'red' peaks at pixel" in run.stdout and "read as left(tr=red(object), lm=blue(object))" in run.stdout
    assert "object_2" in run.stdout
    assert out.stat().st_size > 0
    assert run.stderr == ""


@pytest.mark.parametrize("chunk", [1, 2])  # a task per image, and tasks of several images
def test_batch_dask_gives_the_records_of_the_command_line_in_input_order(tmp_path, tool, chunk):
    distributed = pytest.importorskip("dask.distributed")
    sys.path.insert(0, str(EXAMPLES))
    try:
        import batch_dask
    finally:
        sys.path.remove(str(EXAMPLES))
    shutil.copy(SAMPLE, tmp_path / "b.png")
    (tmp_path / "a.png").write_bytes(b"not an image")
    cv2 = pytest.importorskip("cv2")
    cv2.imwrite(str(tmp_path / "c.png"), cv2.imread(str(SAMPLE))[:, ::-1])  # another scene, same size
    paths = batch_dask.list_images([tmp_path])
    assert [Path(p).name for p in paths] == ["a.png", "b.png", "c.png"]
    concepts = velmori.load_concepts(batch_dask.CONCEPTS)
    out = io.StringIO()
    # Two threads in one worker: each must describe its own image.
    with distributed.LocalCluster(n_workers=1, threads_per_worker=2, processes=False,
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        batch_dask.describe_all(paths, client, concepts, out=out, chunk=chunk)
    records = [json.loads(line) for line in out.getvalue().splitlines()]
    # The very records of the command line, the unreadable image's error included.
    cli = subprocess.run([str(tool), "describe", *paths, "--concepts", str(batch_dask.CONCEPTS), "--jsonl"],
                         capture_output=True, text=True)
    assert records == [json.loads(line) for line in cli.stdout.splitlines()]
    assert [r["image"] for r in records] == paths
    assert records[0]["error"].startswith(f"cannot read image '{paths[0]}'")
    scene, mirrored = records[1], records[2]
    assert (scene["width"], scene["height"]) == (480, 360) and len(scene["objects"]) == 5
    assert sorted(480 - x - w for x, _, w, _ in (o["box"] for o in mirrored["objects"])) == \
        sorted(o["box"][0] for o in scene["objects"])


DOG = Path(os.environ.get("XDG_CACHE_HOME") or Path.home() / ".cache") / "velmori/photos/usr/share/darknet/data/dog.jpg"


def test_batch_dask_with_a_detector_gives_the_records_of_the_command_line(tmp_path, tool):
    distributed = pytest.importorskip("dask.distributed")
    if not DOG.is_file():
        pytest.skip(f"no {DOG} (scripts/detector_photos.sh fetches it)")
    try:
        velmori.Space(detector="default")
    except velmori.InputError as e:
        pytest.skip(f"the default detector cannot be had: {e}")
    sys.path.insert(0, str(EXAMPLES))
    try:
        import batch_dask
    finally:
        sys.path.remove(str(EXAMPLES))
    shutil.copy(DOG, tmp_path / "a.jpg")
    shutil.copy(SAMPLE, tmp_path / "b.png")
    paths = batch_dask.list_images([tmp_path])
    out = io.StringIO()
    threads = velmori.get_num_threads()
    try:
        with distributed.LocalCluster(n_workers=1, threads_per_worker=2, processes=False,
                                      dashboard_address=None) as cluster, distributed.Client(cluster) as client:
            batch_dask.describe_all(paths, client, {}, out=out, chunk=1, detector="default")
            # The two threads of the worker share the cores out.
            assert velmori.get_num_threads() == velmori.detector_threads(2)
    finally:
        velmori.set_num_threads(threads)
    records = [json.loads(line) for line in out.getvalue().splitlines()]
    cli = subprocess.run([str(tool), "describe", *paths, "--detector", "default", "--jsonl"], capture_output=True,
                         text=True, check=True)
    assert records == [json.loads(line) for line in cli.stdout.splitlines()]
    assert "dog" in {o["class"] for o in records[0]["objects"]}
