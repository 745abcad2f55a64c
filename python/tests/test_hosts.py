"""Every host asks the toolkit and gets the same answer: velmori.Space (report, detect,
velmori.query, learn, add_concepts), the velmori tool (describe --jsonl, query --jsonl, learn) and
examples/query's program find the same objects, give the same answers, learn the same concepts and
refuse the same concepts files, on the sample scene and on photos of Debian's opencv-doc; boxes of
add_box_detector are masked and gathered as the tool's --boxes are, with a detector or without."""

import json
import os
import re
import subprocess
from pathlib import Path

import numpy as np
import pytest

import velmori

DATA = Path(os.environ.get("VELMORI_DATA") or Path(__file__).resolve().parents[2] / "data")
SAMPLE, CONCEPTS = DATA / "tabletop.png", DATA / "concepts.json"
needs_data = pytest.mark.skipif(not SAMPLE.is_file(), reason="run from the source tree (data/ is not installed)")

IMAGES = ["tabletop", "smarties.png", "apple.jpg", "orange.jpg"]
QUERIES = ["the red object left of the blue object", "the orange object", "the yellow object left of the orange object",
           "the object near the yellow object"]


@pytest.fixture
def image(request):
    """The path of the image a case names: the sample scene, or one of the Debian photos."""
    if request.param == "tabletop":
        return SAMPLE
    return request.getfixturevalue("debian_photos")[request.param]


def run(program, *args, status=0):
    done = subprocess.run([str(program), *map(str, args)], capture_output=True, text=True, timeout=600)
    assert done.returncode == status, done.stderr
    return done


def tool_records(tool, *args):
    return [json.loads(line) for line in run(tool, *args).stdout.splitlines()]


def prepared(path, *concepts):
    """A Space holding the image, with what the tool grounds it with: the default vocabulary and
    the concepts files."""
    space = velmori.Space()
    space.update(velmori.load_image(path))
    space.add_default_vocabulary()
    for file in concepts:
        space.add_concepts(file)
    return space


# --- objects and answers --------------------------------------------------------------------------


@needs_data
@pytest.mark.parametrize("concepts", [(), (CONCEPTS,)], ids=["defaults", "concepts_file"])
@pytest.mark.parametrize("image", IMAGES, indirect=True)
def test_report_detect_and_describe_find_the_same_objects(tool, image, concepts):
    flags = [a for c in concepts for a in ("--concepts", c)]
    [expected] = tool_records(tool, "describe", image, *flags, "--jsonl")
    assert prepared(image, *concepts).report(str(image)) == expected
    detected = prepared(image, *concepts).detect(cache=False)
    assert [(o.id, list(o.box), o.label) for o in detected] == \
        [(o["id"], o["box"], o["class"]) for o in expected["objects"]]
    assert expected["objects"], "nothing to compare: the image gives no object"


def example_answers(example, image, query):
    """The answers examples/query's program prints: [(id, score, landmark id or None)]."""
    lines = run(example, image, CONCEPTS, query).stdout.splitlines()
    answer = re.compile(r"answer (\d+): (\S+) \(score ([^)]+)\)(?:, landmark (\S+))?$")
    found = [answer.match(line) for line in lines if line.startswith("answer ")]
    assert all(found) and [int(m.group(1)) for m in found] == list(range(1, len(found) + 1)), lines
    assert found or "no object answers the query" in lines, lines
    return [(m.group(2), float(m.group(3)), m.group(4)) for m in found]


@needs_data
@pytest.mark.parametrize("query", QUERIES)
@pytest.mark.parametrize("image", IMAGES, indirect=True)
def test_queries_are_answered_alike_by_every_host(tool, query_example, image, query):
    [expected] = tool_records(tool, "query", image, "--concepts", CONCEPTS, "--query", query, "--jsonl")
    found = velmori.query(prepared(image, CONCEPTS), query)
    assert (found.parsed, found.answers, found.peak) == (expected["parsed"], expected["answers"], expected["peak"])
    printed = example_answers(query_example, image, query)
    assert [(a["id"], a["landmark"] and a["landmark"]["id"]) for a in expected["answers"]] == \
        [(name, landmark) for name, _, landmark in printed]
    # The program prints six significant digits, the records six decimals.
    for answer, (_, score, _) in zip(expected["answers"], printed):
        assert score == pytest.approx(answer["score"], rel=1e-5, abs=1e-6)


# --- boxes of an external detector ---------------------------------------------------------------

# Boxes of the sample scene: the red cup, the blue bowl (with a second class) and a patch of floor.
BOXES = [{"box": [62, 214, 88, 76], "classes": {"cup": 0.9}},
         {"box": [190, 184, 110, 112], "classes": {"bowl": 0.8, "cup": 0.1}},
         {"box": [380, 260, 80, 80], "classes": {"plate": 0.7}}]
BOX_CLASSES = ["bowl", "cup", "plate"]


@pytest.fixture
def boxes_file(tmp_path):
    path = tmp_path / "boxes.json"
    path.write_text(json.dumps(BOXES))
    return path


def with_boxes(path, boxes=BOXES, **keywords):
    """A Space as prepared() makes it, with `boxes` from a Python box detector."""
    space = velmori.Space(**keywords)
    space.update(velmori.load_image(path))
    space.add_default_vocabulary()
    space.add_box_detector(lambda s: boxes, classes=BOX_CLASSES)
    return space


def object_keys(detected):
    return [(o.id, list(o.box), o.label) for o in detected]


def record_keys(record):
    return [(o["id"], o["box"], o["class"]) for o in record["objects"]]


# (name, the tool's --masks, Space's keywords, whether every mask is its whole box)
BOX_MASKS = [
    ("default", [], {}, False),
    ("grabcut", ["--masks", "grabcut"], {"masks": "grabcut"}, False),
    ("border", ["--masks", "border"], {"masks": "border"}, False),
    ("box", ["--masks", "box"], {"masks": "box"}, True),
]


@needs_data
@pytest.mark.parametrize("flags, keywords, whole", [c[1:] for c in BOX_MASKS], ids=[c[0] for c in BOX_MASKS])
def test_box_detector_boxes_are_masked_as_the_tool_masks_boxes(tool, boxes_file, flags, keywords, whole):
    [expected] = tool_records(tool, "describe", SAMPLE, "--boxes", boxes_file, *flags, "--jsonl")
    assert with_boxes(SAMPLE, **keywords).report(str(SAMPLE)) == expected
    # detect() gives describe's objects: the boxes, which replace objectness's objects.
    detected = with_boxes(SAMPLE, **keywords).detect(cache=False)
    assert object_keys(detected) == record_keys(expected) == \
        [(f"{c}_0", b["box"], c) for b, c in zip(BOXES, ["cup", "bowl", "plate"])]
    assert all(o.mask.all() for o in detected) == whole


@needs_data
def test_detect_with_boxes_and_detection_becomes_the_report_of_boxes_and_detect(tool, boxes_file):
    [expected] = tool_records(tool, "describe", SAMPLE, "--boxes", boxes_file, "--boxes-and-detect", "--masks",
                              "border", "--jsonl")
    space = with_boxes(SAMPLE, masks="border")
    detected = space.detect(boxes_and_detect=True)
    assert object_keys(detected) == record_keys(expected)
    assert {o.label for o in detected} == set(BOX_CLASSES) | {"object"}
    assert space.report(str(SAMPLE)) == expected  # over the objects detect() kept


@needs_data
def test_detect_without_cache_leaves_the_kept_objects():
    space = with_boxes(SAMPLE)
    kept = space.detect(boxes_and_detect=True)
    boxes_only = space.detect(cache=False)
    assert [o.label for o in boxes_only] == ["cup", "bowl", "plate"] != [o.label for o in kept]
    assert [o.id for o in space.detect_objects()] == [o.id for o in kept]
    assert [o["id"] for o in space.report()["objects"]] == [o.id for o in kept]


# --- a detector -----------------------------------------------------------------------------------

DOG = Path(os.environ.get("XDG_CACHE_HOME") or Path.home() / ".cache") / "velmori/photos/usr/share/darknet/data/dog.jpg"
FETCH_DOG = Path(__file__).resolve().parents[2] / "scripts" / "detector_photos.sh"


@pytest.fixture(scope="module")
def dog():
    """darknet's dog.jpg (scripts/detector_photos.sh fetches it), and the default detector loaded
    once: a skip when the photo cannot be fetched or the model is neither cached nor downloadable."""
    if not DOG.is_file() and FETCH_DOG.is_file():
        subprocess.run(["bash", str(FETCH_DOG)], capture_output=True, timeout=600)
    if not DOG.is_file():
        pytest.skip(f"no {DOG} (scripts/detector_photos.sh fetches it from Debian's darknet package)")
    try:
        velmori.Space(detector="default")
    except velmori.InputError as e:
        pytest.skip(f"the default detector cannot be had: {e}")
    return DOG


# (name, the tool's detector flags, Space's keywords)
DETECTOR_OPTIONS = [
    ("defaults", [], {}),
    ("smaller_stricter_border_masks", ["--detector-size", "480", "--detector-threshold", "0.9", "--masks", "border"],
     {"detector_size": 480, "detector_threshold": 0.9, "masks": "border"}),
]


@pytest.mark.parametrize("flags, keywords", [c[1:] for c in DETECTOR_OPTIONS], ids=[c[0] for c in DETECTOR_OPTIONS])
def test_a_detector_gives_the_tool_s_records(tool, dog, flags, keywords):
    query = "the dog left of the bicycle"
    [described] = tool_records(tool, "describe", dog, "--detector", "default", *flags, "--jsonl")
    [answered] = tool_records(tool, "query", dog, "--query", query, "--detector", "default", *flags, "--jsonl")
    space = velmori.Space(detector="default", **keywords)
    space.update(velmori.load_image(dog))
    space.add_default_vocabulary()
    assert space.report(str(dog)) == described
    assert {o["class"] for o in described["objects"]} >= {"dog", "bicycle"}
    assert object_keys(space.detect(cache=False)) == record_keys(described)
    found = velmori.query(space, query)
    assert (found.parsed, found.answers, found.peak) == (answered["parsed"], answered["answers"], answered["peak"])
    assert found.answers[0]["id"] == "dog_0"


def test_a_detector_and_a_box_detector_give_the_tool_s_records(tool, dog, tmp_path):
    """The detector's objects, objectness's others and the boxes, each box masked alike."""
    boxes = [{"box": [20, 20, 120, 90], "classes": {"kite": 0.9}}]
    path = tmp_path / "boxes.json"
    path.write_text(json.dumps(boxes))
    [described] = tool_records(tool, "describe", dog, "--detector", "default", "--boxes", path, "--masks", "border",
                               "--jsonl")
    space = velmori.Space(detector="default", masks="border")
    space.update(velmori.load_image(dog))
    space.add_default_vocabulary()
    space.add_box_detector(lambda s: boxes, classes=["kite"])
    detected = space.detect()
    assert object_keys(detected) == record_keys(described)
    assert {o.label for o in detected} >= {"dog", "bicycle", "kite"}
    assert space.report(str(dog)) == described


# --- object concepts ------------------------------------------------------------------------------


@pytest.fixture
def red_things(tool, tmp_path):
    """A concepts file of one object concept, red things, cut at 0.2: below detection's 0.5, so its
    threshold decides the objects' boxes."""
    path = tmp_path / "things.json"
    run(tool, "learn", "--concept", "thing", "--type", "object", "--colour", "red", "--threshold", "0.2",
        "--concepts", path)
    return path


def concepts_first(path, concepts):
    space = velmori.Space()
    space.update(velmori.load_image(path))
    space.add_concepts(concepts)
    space.add_default_vocabulary()
    return space


@needs_data
@pytest.mark.parametrize("prepare", [prepared, concepts_first], ids=["defaults_first", "concepts_first"])
def test_object_concepts_replace_the_default_objects_and_set_the_threshold_alike(tool, red_things, prepare):
    [expected] = tool_records(tool, "describe", SAMPLE, "--concepts", red_things, "--jsonl")
    assert {o["class"] for o in expected["objects"]} == {"thing"}
    assert prepare(SAMPLE, red_things).report(str(SAMPLE)) == expected
    detected = prepare(SAMPLE, red_things).detect(cache=False)
    assert [list(o.box) for o in detected] == [o["box"] for o in expected["objects"]]
    # A threshold given is kept, as --threshold keeps it.
    [given] = tool_records(tool, "describe", SAMPLE, "--concepts", red_things, "--threshold", "0.5", "--jsonl")
    assert [list(o.box) for o in prepare(SAMPLE, red_things).detect(threshold=0.5, cache=False)] == \
        [o["box"] for o in given["objects"]] != [o["box"] for o in expected["objects"]]


# --- learning -------------------------------------------------------------------------------------

# (name, the tool's arguments after the concept's name, learn's keywords); boxes of the sample
# scene: the red cup, and two patches of table.
CUP, TABLE, FLOOR = (76, 228, 48, 48), (0, 0, 40, 40), (440, 320, 40, 40)
LEARNING = [
    ("joint_attribute_with_counters", ["--type", "attribute", "--example", CUP, "--counter", TABLE, "--counter", FLOOR],
     {"boxes": [CUP], "counter_examples": [TABLE, FLOOR]}),
    ("gaussian_attribute", ["--type", "attribute", "--model", "gaussian", "--example", CUP, "--example", FLOOR],
     {"boxes": [CUP, FLOOR], "model": "gaussian"}),
    ("gaussian_object", ["--type", "object", "--example", CUP], {"boxes": [CUP], "kind": "object"}),
    ("joint_relation_over_two_dimensions", ["--type", "relation", "--model", "joint", "--dimensions", "greenred",
                                            "--dimensions", "x", "--example", CUP],
     {"boxes": [CUP], "kind": "relation", "model": "joint", "dimensions": ["greenred", "x"]}),
]


def region(box):
    return f"{SAMPLE}:{','.join(map(str, box))}"


@needs_data
@pytest.mark.parametrize("arguments, keywords", [c[1:] for c in LEARNING], ids=[c[0] for c in LEARNING])
def test_learning_from_boxes_gives_the_record_velmori_learn_stores(tool, tmp_path, arguments, keywords):
    path = tmp_path / "learned.json"
    run(tool, "learn", "--concept", "mine", *[region(a) if isinstance(a, tuple) else a for a in arguments],
        "--concepts", path)
    [stored] = velmori.load_concepts(path).values()
    space = prepared(SAMPLE)
    assert space.learn("mine", **keywords) == stored
    # Registered as add_concepts registers the stored record: the same field.
    again = prepared(SAMPLE)
    again.add_concepts({"mine": stored})
    assert space.field("mine").tobytes() == again.field("mine").tobytes()


# --- refusals -------------------------------------------------------------------------------------

# (name, a concepts file the tool refuses when its Scene is made)
REFUSED_CONCEPTS = [
    ("redefines_a_relation_word", {"left": {"type": "relation", "model": "linear", "thetas": {"x_diff": 1.0}}}),
    ("made_of_unknown_names", {"teal": {"type": "attribute", "model": "linear", "thetas": {"hue": 1.0, "greenred": -1.0}}}),
    ("object_built_on_the_replaced_map", {"big": {"type": "object", "model": "linear", "thetas": {"object": 1.0}}}),
]


@needs_data
@pytest.mark.parametrize("concepts", [c[1] for c in REFUSED_CONCEPTS], ids=[c[0] for c in REFUSED_CONCEPTS])
def test_add_concepts_refuses_what_the_tool_refuses_in_its_words(tool, tmp_path, concepts):
    path = tmp_path / "bad.json"
    velmori.save_concepts(path, concepts)
    refusal = run(tool, "describe", SAMPLE, "--concepts", path, status=1).stderr
    space = prepared(SAMPLE)
    before = space.vocabulary()
    with pytest.raises(velmori.InputError) as raised:
        space.add_concepts(str(path))
    assert refusal == f"velmori: error: {raised.value}\n"
    assert isinstance(raised.value, ValueError)  # as the module's own refusals of bad values are
    assert space.vocabulary() == before  # nothing of the file was added


# (name, the concept's name, its kind)
RESERVED = [("built_in_field", "x", "attribute"), ("relation_word", "left", "relation"),
            ("any_object_word", "thing", "attribute"), ("query_word", "under", "attribute")]


@needs_data
@pytest.mark.parametrize("name, kind", [c[1:] for c in RESERVED], ids=[c[0] for c in RESERVED])
def test_learn_refuses_the_names_velmori_learn_refuses(tool, tmp_path, name, kind):
    # The tool refuses it as it reads its command line (status 2), with a pointer to its help.
    refusal = run(tool, "learn", "--concept", name, "--type", kind, "--example", region(CUP),
                  "--concepts", tmp_path / "c.json", status=2).stderr
    with pytest.raises(velmori.InputError) as raised:
        prepared(SAMPLE).learn(name, [CUP], kind=kind)
    assert refusal == f"velmori: error: {raised.value}. Run 'velmori learn --help' for more information.\n"


# --- the focus ------------------------------------------------------------------------------------


@needs_data
def test_a_new_image_is_attended_whole_as_the_tool_attends_it(tool, tmp_path):
    """The focus of one image never carries over to the next: Space.update, like the tool, attends
    to the whole new image, so a relation concept's field ("left": minus x_diff) is the tool's."""
    space = prepared(SAMPLE)
    space.attend((0, 0, 40, 40))
    space.update(velmori.load_image(SAMPLE))
    line = run(tool, "field", SAMPLE, "left", "--out", tmp_path / "left.png").stdout.splitlines()[0]
    low, high = (float(v) for v in re.match(r"left: min (\S+)  max (\S+)", line).groups())
    field = space.field("left")
    assert (float(f"{field.min():g}"), float(f"{field.max():g}")) == (low, high)
    assert space.attention().shape == field.shape and space.attention().min() == 1.0


def test_float_images_are_masked_and_described_as_8_bit_ones():
    """A float image (0 to 1, as OpenCV reads them) with a box detector is described: its boxes
    are masked and its words scored from 8-bit pixels, as the 8-bit copy's are, and its colour
    words score as the copy's do."""
    image = np.full((120, 160, 3), 0.9, np.float32)
    image[30:70, 40:90] = (0.1, 0.1, 0.8)
    records = []
    for pixels in (image, np.round(image * 255).astype(np.uint8)):
        space = velmori.Space()
        space.update(pixels)
        space.add_default_vocabulary()
        space.add_box_detector(lambda s: [{"box": [38, 28, 56, 46], "classes": {"cup": 0.9}}], classes=["cup"])
        records.append(space.report("square")["objects"])
    assert [o["box"] for o in records[0]] == [o["box"] for o in records[1]] == [[38, 28, 56, 46]]
    for word in ("cube", "sphere", "large", "small", "metal", "rubber"):
        assert records[0][0]["attributes"][word] == pytest.approx(records[1][0]["attributes"][word], abs=1e-6), word
    # The colour words too: a float image's colour fields are its 8-bit copy's, to the copy's rounding.
    for word in ("red", "blue", "white", "grey", "purple"):
        assert records[0][0]["attributes"][word] == pytest.approx(records[1][0]["attributes"][word], abs=0.02), word
    assert max(records[0][0]["attributes"], key=lambda w: records[0][0]["attributes"][w] if w in
               ("red", "orange", "yellow", "green", "cyan", "blue", "purple", "pink", "brown", "black", "white",
                "grey") else -1) == "red"  # (0.1, 0.1, 0.8) in BGR
