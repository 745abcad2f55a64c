"""Tests of the quality scorer's matching and figures, and of the scene renderer's contract."""

import math
import os
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import scenes  # noqa: E402
import score  # noqa: E402


def obj(box, optional=False, colour="red", ident="o"):
    return {"id": ident, "box": box, "colour": colour, "optional": optional}


@pytest.mark.parametrize("a, b, expected", [
    ([0, 0, 10, 10], [0, 0, 10, 10], 1.0),
    ([0, 0, 10, 10], [5, 0, 10, 10], 50 / 150),
    ([0, 0, 10, 10], [10, 0, 10, 10], 0.0),       # sharing an edge is no overlap
    ([0, 0, 10, 10], [2, 2, 4, 4], 16 / 100),     # one inside the other
    ([0, 0, 0, 10], [0, 0, 0, 10], 0.0),          # empty boxes
    ([0.5, 0, 1, 1], [0, 0, 1, 1], 0.5 / 1.5),    # scaled truth has fractional boxes
])
def test_iou(a, b, expected):
    assert score.iou(a, b) == pytest.approx(expected)
    assert score.iou(b, a) == pytest.approx(expected)


@pytest.mark.parametrize("name, predicted, truth, pairs, tp, fp, fn", [
    ("no predictions", [], [obj([0, 0, 10, 10])], {}, 0, 0, 1),
    ("no truth", [[0, 0, 10, 10]], [], {}, 0, 1, 0),
    ("nothing at all", [], [], {}, 0, 0, 0),
    ("below the threshold", [[5, 0, 10, 10]], [obj([0, 0, 10, 10])], {}, 0, 1, 1),
    # The first prediction overlaps both objects; greedy by IoU gives it its best one and the
    # second prediction the other, rather than leaving an object unmatched.
    ("greedy by highest IoU", [[0, 0, 10, 10], [1, 0, 10, 10]],
     [obj([1, 0, 10, 10]), obj([0, 0, 10, 10])], {0: 1, 1: 0}, 2, 0, 0),
    ("a duplicate box is a false positive", [[0, 0, 10, 10], [0, 0, 10, 11]], [obj([0, 0, 10, 10])],
     {0: 0}, 1, 1, 0),
    ("one box over two objects finds one", [[0, 0, 20, 10]], [obj([0, 0, 12, 10]), obj([12, 0, 8, 10])],
     {0: 0}, 1, 0, 1),
    ("optional object found: neither right nor wrong", [[0, 0, 10, 10]], [obj([0, 0, 10, 10], optional=True)],
     {0: 0}, 0, 0, 0),
    ("optional object missed: no miss", [], [obj([0, 0, 10, 10], optional=True)], {}, 0, 0, 0),
    # A counted object wins the box even where an optional one overlaps it more.
    ("counted objects first", [[0, 0, 10, 10]], [obj([0, 0, 10, 10], optional=True), obj([0, 0, 10, 12])],
     {1: 0}, 1, 0, 0),
])
def test_match(name, predicted, truth, pairs, tp, fp, fn):
    m = score.match(predicted, truth)
    assert (m.pairs, m.true_positives, m.false_positives, m.false_negatives) == (pairs, tp, fp, fn), name


def test_figures_are_undefined_without_counts():
    empty = score.Tally()
    assert (empty.precision(), empty.recall(), empty.colour(), empty.referring()) == (None, None, None, None)
    no_boxes = score.Tally(truth=3, fn=3)
    assert no_boxes.precision() is None and no_boxes.recall() == 0.0
    assert score.figure(None) == "n/a" and score.figure(0.5) == "0.500"


def test_tally_adds_images():
    total = score.Tally()
    total.add(score.Tally(images=1, tp=2, fp=1, fn=0, colour_right=1, colour_scored=2, colour_available=True))
    total.add(score.Tally(images=1, tp=1, fp=0, fn=2, refer_right=1, refer_total=1))
    assert (total.images, total.precision(), total.recall(), total.colour(), total.referring()) == (2, 0.75, 0.6, 0.5, 1.0)


def test_colour_scored_on_counted_matched_objects_only():
    truth = [obj([0, 0, 10, 10], colour="red"), obj([20, 0, 10, 10], colour="blue"),
             obj([40, 0, 10, 10], colour="green", optional=True), obj([60, 0, 10, 10], colour=None),
             obj([80, 0, 10, 10], colour="pink")]  # never found: not scored for colour
    found = [{"box": [0, 0, 10, 10], "attributes": {"red": 0.9, "blue": 0.2, "size": 5.0}},
             {"box": [20, 0, 10, 10], "attributes": {"red": 0.6, "blue": 0.4}},
             {"box": [40, 0, 10, 10], "attributes": {"red": 0.9}},
             {"box": [60, 0, 10, 10], "attributes": {"red": 0.9}}]
    tally, _ = score.score_objects(found, truth, ("red", "blue", "green"))
    assert (tally.colour_right, tally.colour_scored, tally.colour()) == (1, 2, 0.5)


def test_colour_unavailable_without_colour_attributes():
    tally, _ = score.score_objects([{"box": [0, 0, 10, 10], "attributes": {}}], [obj([0, 0, 10, 10])], ("red",))
    assert tally.colour() is None and tally.precision() == 1.0


def test_referring_by_answer_or_peak():
    truth = {"objects": [obj([0, 0, 50, 50], ident="big"), obj([10, 10, 10, 10], ident="small"),
                         obj([100, 0, 20, 20], ident="right")]}
    outcome = score.Outcome()
    answer = score.QueryResult(answers=[[101, 0, 20, 20], [0, 0, 50, 50]])
    assert score.referred(answer, truth, "right", outcome)
    assert not score.referred(score.QueryResult(answers=[[60, 60, 20, 20]]), truth, "right", outcome)
    # No answers: the smallest object under the peak.
    assert score.referred(score.QueryResult(peak=(15, 15)), truth, "small", outcome)
    assert not score.referred(score.QueryResult(peak=(70, 70)), truth, "big", outcome)
    assert not score.referred(score.QueryResult(error="unknown word"), truth, "big", outcome)
    assert (outcome.from_answers, outcome.from_peak, len(outcome.errors)) == (2, 2, 1)


@pytest.mark.parametrize("stdout, expected", [
    ('{"images": [{"image": "a.png", "objects": []}, {"image": "b.png", "objects": []}]}', ["a.png", "b.png"]),
    ('{"image": "a.png", "objects": []}\n{"image": "b.png", "error": "bad"}\n', ["a.png", "b.png"]),
    ('{"image": "a.png", "objects": []}\n', ["a.png"]),
    ("", []),
])
def test_describe_formats(stdout, expected):
    assert [r["image"] for r in score.parse_records(stdout)] == expected


def test_query_formats():
    text = "query: left(tr=red(object), lm=blue(object))\nfield: min 0\npeak: pixel 62,252 (value 0.38) on object_2\n"
    assert score.parse_query_text(text).peak == (62, 252)
    assert score.parse_query_text("peak: none (the field is flat)\n").peak is None
    line = ('{"image": "a.png", "query": "q", "parsed": "p", "answers": [{"id": "object_1", "box": [1, 2, 3, 4],'
            ' "class": "object", "score": 0.9, "landmark": null}], "peak": {"x": 5, "y": 6, "value": 1}, "heatmap": null}')
    result = score.parse_query_json(line)
    assert (result.answers, result.peak, result.error) == ([[1, 2, 3, 4]], (5, 6), None)
    assert score.parse_query_json('{"image": "a.png", "query": "q", "answers": [], "peak": null}').answers is None
    assert score.parse_query_json('{"image": "a.png", "query": "q", "error": "unknown"}').error == "unknown"


FAKE_TOOL = """#!/usr/bin/env python3
import json, sys
args = sys.argv[1:]
if "--help" in args:
    print("--jsonl --query")
    sys.exit(0)
texts = [args[k + 1] for k, a in enumerate(args) if a == "--query"]
with open(sys.argv[0] + ".runs", "a") as runs:
    runs.write("run\\n")
if "crash" in texts:
    print(json.dumps({"query": texts[0], "answers": [], "peak": None}))
    sys.exit("velmori: error: killed")
for k, text in enumerate(texts):
    if text == "unknown":
        print(json.dumps({"query": text, "error": "the query names 'unknown'"}))
    else:
        print(json.dumps({"query": text, "answers": [{"box": [k, 0, 1, 1]}], "peak": {"x": k, "y": 0}}))
"""


def test_queries_of_an_image_in_one_run(tmp_path):
    tool = tmp_path / "velmori"
    tool.write_text(FAKE_TOOL)
    tool.chmod(0o755)
    velmori = score.Velmori(str(tool))
    runs = tmp_path / "velmori.runs"
    runs.write_text("")
    results = velmori.queries("a.png", ["first", "unknown", "third"], None, str(tmp_path))
    assert [(r.answers, r.error) for r in results] == [([[0, 0, 1, 1]], None), (None, "the query names 'unknown'"),
                                                       ([[2, 0, 1, 1]], None)]
    assert runs.read_text().count("run") == 1  # one detection of the image for all its queries
    # A run that stops half way answers none of them: no answer is taken for another query's.
    results = velmori.queries("a.png", ["crash", "second"], None, str(tmp_path))
    assert [r.error for r in results] == ["velmori: error: killed"] * 2


def test_cup_one_object():
    truth = [obj([100, 0, 100, 100], ident="cup"), obj([180, 20, 30, 90], ident="spoon")]
    outcome = score.Outcome(truth={"coffee.png": truth})

    def verdict(boxes):
        m = score.match(boxes, truth)
        outcome.per_image["coffee.png"] = (None, m, {"objects": [{"box": b} for b in boxes]})
        return score.cup_is_one_object(outcome)

    assert verdict([[100, 0, 100, 100], [180, 20, 30, 90]])     # the spoon inside the cup's box is its own object
    assert not verdict([[100, 0, 100, 100], [110, 10, 30, 30]])  # a piece of the cup besides
    assert not verdict([[100, 0, 50, 100], [150, 0, 50, 100]])   # cut in two halves
    assert not verdict([])


def test_renderer_is_deterministic_and_boxes_lie_inside():
    for seed in (scenes.TEST_SEED, scenes.TEST_SEED + 7):
        image, truth = scenes.render(seed)
        again, truth_again = scenes.render(seed)
        assert np.array_equal(image, again) and truth == truth_again
        assert image.shape == (scenes.HEIGHT, scenes.WIDTH, 3)
        for o in truth["objects"]:
            x, y, w, h = o["box"]
            assert x >= 0 and y >= 0 and w > 0 and h > 0 and x + w <= scenes.WIDTH and y + h <= scenes.HEIGHT


# ---------------------------------------------------------------- 3D scenes

import json  # noqa: E402

import scenes3d  # noqa: E402
import scenes3d_truth as truth3d  # noqa: E402


def thing(ident, kind="cube", colour="red", x=0, width=40, distance=10.0, extent=1.2, size="large",
          material="rubber", optional=False):
    """A truth object of a 3D scene as the expressions see it; its whole silhouette is its box."""
    return {"id": ident, "kind": kind, "shape": kind, "colour": colour, "size": size, "material": material,
            "box": [x, 100, width, width], "distance": distance, "extent": extent, "optional": optional,
            "centre_alone": x + width / 2, "pixels_alone": width * width}


def small(ident, **kw):
    return thing(ident, size="small", extent=0.65, width=24, **kw)


def names_only(expression, objects, target):
    return truth3d.names_one(expression, objects, [o["id"] for o in objects].index(target))


LEFT_OF_BLUE = {"target": {"noun": "cube"}, "relation": "left", "landmark": {"colour": "blue", "noun": "sphere"}}
BEHIND_BLUE = {"target": {"noun": "cube"}, "relation": "behind", "landmark": {"colour": "blue", "noun": "object"}}


@pytest.mark.parametrize("name, expression, objects, target, expected", [
    ("a colour of its own", {"target": {"colour": "cyan", "noun": "object"}},
     [thing("a", colour="cyan"), thing("b", colour="blue", x=100)], "a", True),
    ("a colour two share", {"target": {"colour": "cyan", "noun": "object"}},
     [thing("a", colour="cyan"), thing("b", colour="cyan", x=100)], "a", False),
    ("an optional object still makes a name ambiguous", {"target": {"colour": "cyan", "noun": "object"}},
     [thing("a", colour="cyan"), thing("b", colour="cyan", x=100, optional=True)], "a", False),
    # "box" and "cube" are the same word to a reader: "the cube" is no name with a box about.
    ("a cube beside a box", {"target": {"noun": "cube"}}, [thing("a"), thing("b", kind="box", x=100)], "a", False),
    ("the ball is the sphere", {"target": {"noun": "ball"}}, [thing("a", kind="sphere"), thing("b", x=100)], "a", True),
    ("size tells", {"target": {"size": "small", "noun": "cube"}}, [small("a"), thing("b", x=100)], "a", True),
    ("left, clearly", LEFT_OF_BLUE,
     [thing("a", x=0), thing("b", x=200), thing("lm", kind="sphere", colour="blue", x=100)], "a", True),
    # Half the mean width is the margin: 15 pixels apart is not clearly left of a 40-pixel sphere.
    ("left, by too little", LEFT_OF_BLUE,
     [thing("a", x=85), thing("b", x=200), thing("lm", kind="sphere", colour="blue", x=100)], "a", False),
    ("another cube almost level with the landmark", LEFT_OF_BLUE,
     [thing("a", x=0), thing("b", x=90), thing("lm", kind="sphere", colour="blue", x=100)], "a", False),
    ("two cubes left of it", LEFT_OF_BLUE,
     [thing("a", x=0), thing("b", x=50), thing("lm", kind="sphere", colour="blue", x=100)], "a", False),
    # The visible box may lie left while the whole object, half hidden, does not.
    ("left only as far as can be seen", LEFT_OF_BLUE,
     [dict(thing("a", x=0), centre_alone=110), thing("b", x=200), thing("lm", kind="sphere", colour="blue", x=100)],
     "a", False),
    ("behind, clearly", BEHIND_BLUE,
     [thing("a", distance=12.0), thing("b", x=100, distance=9.0), thing("lm", colour="blue", x=200)], "a", True),
    ("behind, by too little", BEHIND_BLUE,
     [thing("a", distance=10.3), thing("b", x=100, distance=9.0), thing("lm", colour="blue", x=200)], "a", False),
    ("the largest", {"target": {"noun": "cube"}, "superlative": "largest"},
     [thing("a"), small("b", x=100), small("c", x=200)], "a", True),
    ("two large ones", {"target": {"noun": "cube"}, "superlative": "largest"},
     [thing("a"), thing("b", x=100, extent=1.3), small("c", x=200)], "a", False),
    ("larger in the scene but not in the picture", {"target": {"noun": "cube"}, "superlative": "largest"},
     [thing("a", width=26), small("b", x=100)], "a", False),
    ("the nearest", {"target": {"noun": "object"}, "superlative": "nearest"},
     [thing("a", distance=8.0), thing("b", x=100, distance=9.0)], "a", True),
    ("the leftmost by a hair", {"target": {"noun": "cube"}, "superlative": "leftmost"},
     [thing("a", x=0), thing("b", x=10)], "a", False),
    ("second from the left", {"target": {"noun": "cube"}, "ordinal": [2, "left"]},
     [thing("a", x=0), thing("b", x=100), thing("c", x=200)], "b", True),
    ("second from the right", {"target": {"noun": "cube"}, "ordinal": [2, "right"]},
     [thing("a", x=0), thing("b", x=100), thing("c", x=200)], "b", True),
    ("second of three where two stand level", {"target": {"noun": "cube"}, "ordinal": [2, "left"]},
     [thing("a", x=0), thing("b", x=100), thing("c", x=110)], "b", False),
    ("the combination", {"target": {"size": "small", "material": "metal", "noun": "cube"}, "relation": "left",
                         "landmark": {"size": "large", "colour": "red", "noun": "sphere"}},
     [small("a", material="metal"), small("b", material="metal", x=300), thing("c", x=100),
      thing("lm", kind="sphere", x=200)], "a", True),
])
def test_expression_names_one_object(name, expression, objects, target, expected):
    assert names_only(expression, objects, target) == expected, name


@pytest.mark.parametrize("expression, text", [
    ({"target": {"colour": "cyan", "noun": "object"}}, "the cyan object"),
    ({"target": {"material": "metal", "size": "small", "noun": "cube"}, "relation": "left",
      "landmark": {"colour": "red", "size": "large", "noun": "sphere"}},
     "the small metal cube left of the large red sphere"),
    ({"target": {"noun": "cylinder"}, "relation": "behind", "landmark": {"colour": "cyan", "noun": "ball"}},
     "the cylinder behind the cyan ball"),
    ({"target": {"noun": "cup"}, "relation": "in front of", "landmark": {"noun": "bowl"}},
     "the cup in front of the bowl"),
    ({"target": {"colour": "grey", "noun": "object"}, "superlative": "largest"}, "the largest grey object"),
    ({"target": {"noun": "ball"}, "ordinal": [2, "left"]}, "the second ball from the left"),
])
def test_expression_text(expression, text):
    assert truth3d.text(expression) == text


def test_referring_expressions_of_a_scene():
    objects = [thing("a", colour="cyan", x=0), thing("b", kind="sphere", x=100, distance=12.0),
               small("c", kind="sphere", colour="blue", x=200, material="metal"), thing("d", kind="cylinder", x=300),
               thing("e", kind="cylinder", x=400, colour="blue", distance=12.0, optional=True)]
    queries = truth3d.referring_expressions(objects, scenes3d.random.Random(1))
    assert len({q["kind"] for q in queries}) == len(queries)
    for q in queries:
        assert q["kind"] in truth3d.KINDS and q["target"] != "e"  # never an optional object
    by_kind = {q["kind"]: q for q in queries}
    assert by_kind["colour"] == {"kind": "colour", "text": "the cyan object", "target": "a"}
    # Only the two spheres differ in size and material from another of their kind.
    assert by_kind["size"]["target"] in ("b", "c") and by_kind["material"]["target"] in ("b", "c")


def test_truth_from_index_masks(tmp_path):
    """Three objects: one in full, one a third hidden behind it, one hidden but for a sliver (optional);
    a fourth wholly hidden is left out."""
    height, width = 60, 80
    alone = np.zeros((4, height, width), bool)
    alone[0, 10:40, 10:30] = True   # in front
    alone[1, 10:40, 25:40] = True   # behind it: 5 of its 15 columns hidden
    alone[2, 45:55, 50:70] = True
    alone[3, 12:20, 12:20] = True   # wholly behind the first
    visible = np.zeros((height, width), np.uint8)
    visible[alone[1]] = 2
    visible[alone[0]] = 1
    visible[alone[2]] = 3
    visible[45:55, 52:70] = 5        # a fifth object, not in the plan, hides most of the third
    plan = {"seed": 5, "light": "sun", "floor": {"name": "grey"},
            "objects": [{"id": "o%d" % (k + 1), "index": k + 1, "kind": "cube", "shape": "cube", "colour": "red",
                         "size": "large", "material": "metal", "extent": 1.2, "distance": 10.0 + k} for k in range(4)]}
    import cv2
    picture = np.full((height, width, 3), 90, np.uint8)
    cv2.imwrite(str(tmp_path / "scene_000.png"), picture)
    (tmp_path / "scene_000.plan.json").write_text(json.dumps(plan))
    np.savez_compressed(tmp_path / "scene_000.raw.npz", visible=visible, alone=alone)
    truth3d.write_truth(str(tmp_path), "scene_000")
    document = json.loads((tmp_path / "scene_000.json").read_text())
    got = {o["id"]: (o["box"], o["visible"], o["optional"]) for o in document["objects"]}
    assert got == {"o1": ([10, 10, 20, 30], 1.0, False), "o2": ([30, 10, 10, 30], round(2 / 3, 3), False),
                   "o3": ([50, 45, 2, 10], 0.1, True)}
    assert document["depth_order"] == ["o1", "o2", "o3"] and (document["width"], document["height"]) == (80, 60)
    mask = cv2.imread(str(tmp_path / document["objects"][1]["mask"]), cv2.IMREAD_GRAYSCALE)
    assert np.array_equal(mask == 255, visible == 2)
    assert np.array_equal(cv2.imread(str(tmp_path / "scene_000.png")), picture)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["scene_000.json", "scene_000.o1.png", "scene_000.o2.png",
                                                          "scene_000.o3.png", "scene_000.png"]


def test_scene_plans_follow_the_seed_and_objects_stand_apart():
    for seed in range(scenes3d.TEST_SEED, scenes3d.TEST_SEED + 30):
        plan = scenes3d.plan(seed)
        assert plan == scenes3d.plan(seed)
        objects = plan["objects"]
        assert len({o["id"] for o in objects}) == len(objects) >= 3
        for k, a in enumerate(objects):
            assert a["colour"] in scenes3d.COLOURS and a["size"] in scenes3d.SIZES
            for b in objects[k + 1:]:
                gap = math.dist(a["location"], b["location"])
                assert gap >= scenes3d.footprint(a["kind"], a["extent"]) + scenes3d.footprint(b["kind"], b["extent"]) - 1e-3


def test_families_of_3d_objects():
    truth = [thing("a", kind="sphere", colour="cyan", material="metal"), thing("b", kind="cup", x=100, size="small", extent=0.65),
             thing("c", x=200, optional=True)]
    found = [{"box": [0, 100, 40, 40], "attributes": {"cyan": 0.8, "blue": 0.8, "sphere": 0.9, "cube": 0.2,
                                                      "large": 0.4, "small": 0.6}},
             {"box": [100, 100, 40, 40], "attributes": {"red": 0.9, "cylinder": 0.9, "large": 0.7}},
             {"box": [200, 100, 40, 40], "attributes": {"red": 0.1}}]
    tally, m = score.score_objects(found, truth, ())
    score.score_families(found, truth, m.pairs, tally)
    # The cup's shape is no shape word: not scored. No material word reported: 0, not a crash.
    # Equal scores go to the family's first word (cyan before blue), whatever the record's order.
    assert tally.families == {"colour": [2, 2], "shape": [1, 1], "size": [0, 2], "material": [0, 2]}
    assert (tally.family("material"), tally.family("shape"), score.Tally().family("colour")) == (0.0, 1.0, None)
    total = score.Tally()
    total.add(tally)
    total.add(tally)
    assert total.families["size"] == [0, 4]
    # Where every counted object is large, no object's size is scored: "large" says nothing there.
    one_size = [dict(o, size="large") for o in truth]
    tally, m = score.score_objects(found, one_size, ())
    score.score_families(found, one_size, m.pairs, tally)
    assert "size" not in tally.families and tally.family("size") is None
