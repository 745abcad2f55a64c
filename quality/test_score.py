"""Tests of the quality scorer's matching and figures, and of the scene renderer's contract."""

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
