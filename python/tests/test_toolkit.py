"""What the module shares with the command line: concepts files, scene records, queries, detection
with options, and the toolkit's errors. Records are compared with the `velmori` tool's own output
on the sample scene."""

import json
import os
import subprocess
import threading
from pathlib import Path

import cv2
import numpy as np
import pytest

import velmori

# The sample scene: data/ of the source tree, or VELMORI_DATA (tests run from an installed prefix).
DATA = Path(os.environ.get("VELMORI_DATA") or Path(__file__).resolve().parents[2] / "data")
SAMPLE, CONCEPTS = DATA / "tabletop.png", DATA / "concepts.json"
QUERY = "the red object left of the blue object"
needs_data = pytest.mark.skipif(not SAMPLE.is_file(), reason="run from the source tree (data/ is not installed)")


def sample_space():
    """The sample scene prepared as the command line prepares it."""
    space = velmori.Space()
    image = cv2.imread(str(SAMPLE))
    space.update(image)
    space.add_default_vocabulary()
    space.add_concepts(CONCEPTS)
    space.attend((0, 0, image.shape[1], image.shape[0]))
    return space


def run_tool(tool, *args):
    return [json.loads(line) for line in subprocess.run([str(tool), *map(str, args)], capture_output=True,
                                                        text=True, check=True).stdout.splitlines()]


# --- concepts files -------------------------------------------------------------------------------


@needs_data
def test_concepts_round_trip_through_the_locked_writer(tmp_path):
    concepts = velmori.load_concepts(CONCEPTS)
    assert concepts["left"] == {"type": "relation", "model": "linear", "thetas": {"x_diff": -1.0}}
    assert concepts["blue"]["model"] == "gaussian" and concepts["red"]["type"] == "attribute"
    target = tmp_path / "concepts.json"
    velmori.save_concepts(target, concepts)
    assert velmori.load_concepts(str(target)) == concepts
    # A whole file's object is taken too, and a link is written through, not replaced.
    link = tmp_path / "link.json"
    link.symlink_to(target)
    velmori.save_concepts(link, {"version": 1, "concepts": {"left": concepts["left"]}})
    assert link.is_symlink() and list(velmori.load_concepts(target)) == ["left"]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["concepts.json", "link.json"]  # the lock is on the file


@pytest.mark.parametrize("concepts, error, message", [
    ({"red": {"type": "colour", "model": "linear", "thetas": {}}}, velmori.InputError, "red"),
    ({"red": {"type": "attribute", "model": "gaussian", "thetas": {"x": 1.0}, "mus": {"x": 0.0},
              "sigmas": {"x": -1.0}}}, velmori.InputError, "sigmas"),
    ({"red": {"type": "attribute", "model": "linear", "thetas": {"x": float("nan")}}}, velmori.InputError,
     "concept 'red', field 'thetas': not a finite number"),
    ({"version": 1, "concepts": {"teal": {"type": "attribute", "model": "joint", "dimensions": ["greenred"],
                                          "mean": [float("inf")], "covariance": [[1.0]]}}}, velmori.InputError,
     "concept 'teal', field 'mean': not a finite number"),
    ({"teal": {"type": "attribute", "model": "joint", "dimensions": ["greenred", "blueyellow"], "mean": [0.0, 0.0],
               "covariance": [[1.0, 2.0], [2.0, 1.0]]}}, velmori.InputError,
     "concept 'teal', field 'covariance': not positive definite"),
    (["red"], TypeError, "dict"),
    ("red", TypeError, "dict"),
])
def test_bad_concepts_are_refused_and_nothing_is_written(tmp_path, concepts, error, message):
    target = tmp_path / "concepts.json"
    target.write_text("{}")
    with pytest.raises(error, match=message):
        velmori.save_concepts(target, concepts)
    assert target.read_text() == "{}"


@pytest.mark.parametrize("content, error, message", [
    (None, velmori.InputError, "missing.json"),
    ("{\"concepts\": ", velmori.InputError, "line"),
    ("{\"concepts\": {" + ",".join(f'"c{k}": {{"type": "attribute", "model": "linear", "thetas": {{"x": 1}}}}'
                                    for k in range(1001)) + "}}", velmori.LimitError, "1000"),
])
def test_unreadable_concepts_files_raise_input_errors(tmp_path, content, error, message):
    path = tmp_path / ("missing.json" if content is None else "concepts.json")
    if content is not None:
        path.write_text(content)
    with pytest.raises(error, match=message) as raised:
        velmori.load_concepts(path)
    assert isinstance(raised.value, velmori.Error)
    if error is velmori.LimitError:
        assert raised.value.limit == "max-concepts"
    with pytest.raises(TypeError, match="path"):
        velmori.load_concepts(3)


def test_add_concepts_needs_an_image_and_replaces_by_name(space):
    with pytest.raises(ValueError, match="update"):
        velmori.Space().add_concepts({})
    before = space.field("greenred").copy()
    space.add_concepts({"warm": {"type": "attribute", "model": "linear", "thetas": {"greenred": 1.0}}})
    np.testing.assert_array_equal(space.field("warm"), before)
    assert space.vocabulary()["warm"] == "attribute"
    space.add_concepts({"warm": {"type": "attribute", "model": "linear", "thetas": {"greenred": 2.0}}})
    np.testing.assert_array_equal(space.field("warm"), 2 * before)


# --- records equal to the command line's ----------------------------------------------------------


@needs_data
def test_report_is_the_record_of_describe_jsonl(tool):
    [expected] = run_tool(tool, "describe", SAMPLE, "--concepts", CONCEPTS, "--jsonl")
    record = sample_space().report(str(SAMPLE))
    assert record == expected
    assert len(record["objects"]) == 5
    assert set(record["objects"][0]["attributes"]) == \
        {n for n, k in velmori.default_vocabulary().items() if k in ("attribute", "shape", "size", "material")}


@needs_data
def test_query_agrees_with_the_command_line(tool):
    [expected] = run_tool(tool, "query", SAMPLE, "--concepts", CONCEPTS, "--query", QUERY, "--jsonl")
    found = velmori.query(sample_space(), QUERY)
    assert (found.query, found.parsed, found.peak, found.answers) == \
        (expected["query"], expected["parsed"], expected["peak"], expected["answers"])
    assert found.parsed == velmori.parse_query(QUERY) == "left(tr=red(object), lm=blue(object))"
    heat = found.heatmap
    assert heat.dtype == np.float32 and heat.shape == (360, 480) and not heat.flags.writeable
    y, x = np.unravel_index(np.argmax(heat), heat.shape)
    assert (x, y) == (found.peak["x"], found.peak["y"])
    assert found.peak["value"] == pytest.approx(float(heat[y, x]), abs=1e-6)


def inside(box, x, y):
    return box[0] <= x < box[0] + box[2] and box[1] <= y < box[1] + box[3]


@needs_data
def test_default_vocabulary_lists_the_words_of_the_command_line(tool):
    listed = subprocess.run([str(tool), "vocabulary"], capture_output=True, text=True, check=True).stdout
    rows = [line.split("  ")[0] for line in listed.splitlines()[1:]]
    vocabulary = velmori.default_vocabulary()
    assert sorted(vocabulary) == sorted(rows)
    assert vocabulary["behind"] == "depth relation" and vocabulary["largest"] == "superlative"


def test_default_vocabulary_answers_per_object_as_the_command_line(tool):
    [expected] = run_tool(tool, "query", SAMPLE, "--query", QUERY, "--jsonl", "--top", "1")
    space = velmori.Space()
    space.add_default_vocabulary()
    space.update(cv2.imread(str(SAMPLE)))
    concepts = {n: k for n, k in velmori.default_vocabulary().items() if k in ("attribute", "relation", "object")}
    assert concepts.items() <= space.vocabulary().items()
    found = velmori.query(space, QUERY, top=1)
    assert (found.answers, found.peak) == (expected["answers"], expected["peak"])
    [answer] = found.answers
    assert inside(answer["box"], 100, 252) and inside(answer["landmark"]["box"], 245, 240)  # the cup, the bowl
    assert 0.0 < answer["score"] <= 1.0 and answer["class"] == "object"
    heat = found.heatmap
    y, x = np.unravel_index(np.argmax(heat), heat.shape)
    assert (x, y) == (found.peak["x"], found.peak["y"]) and inside(answer["box"], x, y)
    # Object concepts replace the default object map; the colours stay.
    space.add_concepts({"lump": {"type": "object", "model": "linear", "thetas": {"lightness": 1.0}}})
    assert "object" not in space.vocabulary() and space.vocabulary()["red"] == "attribute"


@needs_data
@pytest.mark.parametrize("query", ["the second object from the left", "the largest object behind the red object",
                                   "the object smaller than the blue object"])
def test_superlatives_depth_and_sizes_answer_as_the_command_line(tool, query):
    [expected] = run_tool(tool, "query", SAMPLE, "--query", query, "--jsonl")
    space = velmori.Space()
    space.add_default_vocabulary()
    space.update(cv2.imread(str(SAMPLE)))
    found = velmori.query(space, query)
    assert (found.parsed, found.answers) == (expected["parsed"], expected["answers"])
    assert found.answers and found.parsed == velmori.parse_query(query)


def test_query_answers_over_the_detected_objects(space):
    space.add_objects(blobs, names=["blocks"])
    detected = space.detect(smoothing=0.0)
    found = velmori.query(space, "the blocks")
    assert sorted(a["id"] for a in found.answers) == sorted(o.id for o in detected)
    assert all(a["landmark"] is None and a["score"] == 1.0 for a in found.answers)
    assert velmori.query(space, "the blocks", top=1).answers == found.answers[:1]


@pytest.mark.parametrize("top", [-1, 1.5, True, "2"])
def test_query_top_must_be_a_count(space, top):
    with pytest.raises(ValueError, match="top"):
        velmori.query(space, "object", top=top)


@pytest.mark.parametrize("query, error, check", [
    ("cup left of", velmori.QueryError, lambda e: e.column == 12),
    ("red ) cup", velmori.QueryError, lambda e: e.column == 5),
    ("the (red object", velmori.QueryError, lambda e: e.column == 16),
    ("purple object", velmori.InputError, lambda e: "purple" in str(e)),
    ("the second object", velmori.QueryError, lambda e: e.column == 5 and "needs an order" in str(e)),
])
def test_query_errors_say_where(space, query, error, check):
    with pytest.raises(error) as raised:
        velmori.query(space, query)
    assert check(raised.value) and isinstance(raised.value, velmori.Error), str(raised.value)


def test_too_many_objects_is_a_limit_error(space):
    space.add_objects(blobs, names=["blocks"])
    with pytest.raises(velmori.LimitError, match="objects") as raised:
        space.report("scene", max_objects=1)
    assert raised.value.limit == "max-objects"
    assert len(space.report("scene")["objects"]) == 2


# --- detection with options -----------------------------------------------------------------------


def blobs(s):
    return {"blocks": (np.hypot(s.field("greenred"), s.field("blueyellow")) > 0.2).astype(np.float32)}


def test_detect_returns_masks_and_becomes_the_images_objects(space):
    from conftest import BLUE_BOX, RED_BOX

    space.add_objects(blobs, names=["blocks"])
    objects = space.detect(smoothing=0.0)
    assert [o.box for o in objects] == [BLUE_BOX, RED_BOX]  # top to bottom
    for o in objects:
        assert o.mask.dtype == np.bool_ and o.mask.shape == (o.box[3], o.box[2]) and o.mask.all()
        assert o.label == "blocks" and 0.0 < o.score <= 1.0
    assert [o.id for o in space.detect_objects()] == [o.id for o in objects]
    assert space.detect(min_area=0.5, cache=False) == []


@pytest.mark.parametrize("options, message", [
    ({"min_area": -0.1}, "min_area"),
    ({"min_area": 0.9, "max_area": 0.5}, "min_area must not exceed max_area"),
    ({"merge_overlap": 0.0}, "merge_overlap"),
    ({"threshold": float("inf")}, "threshold"),
    ({"maps": ["nothing"]}, "nothing"),
])
def test_detect_options_out_of_range(space, options, message):
    space.add_objects(blobs, names=["blocks"])
    with pytest.raises(velmori.DetectionError, match=message):
        space.detect(**options)


# --- threads --------------------------------------------------------------------------------------


@needs_data
def test_reports_and_queries_on_two_threads_equal_one_after_the_other():
    def work():
        space = sample_space()
        return space.report("x"), velmori.query(space, QUERY).heatmap.copy()

    alone = work()
    results = [None, None]
    threads = [threading.Thread(target=lambda k=k: results.__setitem__(k, work())) for k in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for record, heat in results:
        assert record == alone[0]
        np.testing.assert_array_equal(heat, alone[1])


# --- words scored per object ------------------------------------------------------------------------


def test_object_words_of_masks():
    image = np.full((120, 200, 3), 200, np.uint8)
    disc = np.zeros((120, 200), np.uint8)
    cv2.circle(disc, (50, 60), 30, 255, -1)
    square = np.zeros((120, 200), bool)
    square[50:70, 140:160] = True
    big, small = velmori.score_object_words(image, [disc, square])
    assert set(big) == {n for n, k in velmori.default_vocabulary().items() if k in ("shape", "size", "material")}
    assert max(("sphere", "cube", "cylinder", "long", "flat"), key=big.get) == "sphere"
    assert max(("sphere", "cube", "cylinder", "long", "flat"), key=small.get) == "cube"
    assert big["large"] > 0.9 and small["small"] > 0.9
    assert all(0.0 <= v <= 1.0 for v in {**big, **small}.values())
    assert velmori.score_object_words(image, []) == []
    with pytest.raises(TypeError):
        velmori.score_object_words(image.astype(np.float32), [disc])


@pytest.mark.parametrize("masks, error", [
    ([np.zeros((120, 200), np.uint8)], ValueError),        # empty
    ([np.ones((60, 200), np.uint8)], ValueError),          # another shape
    ([np.ones((120, 200), np.uint8)] * 201, velmori.LimitError),
    (["not a mask"], TypeError),
])
def test_object_words_refuse_bad_masks(masks, error):
    with pytest.raises(error):
        velmori.score_object_words(np.zeros((120, 200, 3), np.uint8), masks)
