"""Space behaviour seen from Python: fields as read-only views that never change, Python
generators and box detectors, learning, the vocabulary, progress lines, and callbacks that
refer back to their Space."""

import dataclasses
import gc
import logging
import weakref

import numpy as np
import pytest

import velmori
from conftest import BLUE_BOX, RED_BOX, make_scene


def test_field_is_a_read_only_view_that_never_changes(space):
    held = space.field("lightness")
    before = held.copy()
    assert held.dtype == np.float32 and held.shape == space.shape
    with pytest.raises(ValueError):
        held[0, 0] = 1.0
    with pytest.raises(ValueError):
        held.flags.writeable = True
    # New images reuse the Space's buffers, but never one that is still held.
    for seed in range(5):
        space.update(make_scene(seed=seed + 100))
        space.field("lightness")
        space.field("greenred")
    np.testing.assert_array_equal(held, before)


def test_field_of_unknown_name_is_zeros(space):
    np.testing.assert_array_equal(space.field("no_such_thing"), np.zeros(space.shape, np.float32))


def test_generator_values_are_converted_by_value_and_may_use_the_space(space):
    calls = []

    def chroma(s):
        calls.append(s)
        a, b = s.field("greenred"), s.field("blueyellow")  # re-entrant: same Space, same thread
        return {"chroma": np.hypot(a, b).astype(np.float64), "mask": (a > 0).astype(np.int64)}

    space.add_dimension(chroma, names=["chroma", "mask"])
    assert calls == []  # with names, nothing runs before a field is needed
    a, b = space.field("greenred"), space.field("blueyellow")
    np.testing.assert_array_equal(space.field("chroma"), np.hypot(a, b).astype(np.float64).astype(np.float32))
    np.testing.assert_array_equal(space.field("mask"), (a > 0).astype(np.float32))
    assert len(calls) == 1 and calls[0] is space  # one run gives both fields, with the Space itself
    assert space.vocabulary()["chroma"] == "dimension"


def test_generator_arrays_are_copied_by_the_library(space):
    # The library copies what a generator returns before the call ends: the generator's array may
    # change or go away afterwards without touching the field.
    kept = np.arange(96 * 128, dtype=np.float32).reshape(96, 128)
    space.add_dimension(lambda s: {"kept": kept, "fresh": kept * 2}, names=["kept", "fresh"])
    got, fresh = space.field("kept"), space.field("fresh")
    kept[:] = -1
    np.testing.assert_array_equal(got, np.arange(96 * 128, dtype=np.float32).reshape(96, 128))
    np.testing.assert_array_equal(space.field("kept"), got)
    np.testing.assert_array_equal(fresh, got * 2)


def test_generator_without_names_runs_once_at_registration(space):
    runs = []
    space.add_dimension(lambda s: runs.append(1) or {"ones": np.ones(s.shape)})
    assert runs == [1]
    assert space.field("ones").sum() == space.shape[0] * space.shape[1]


def test_builtins_on_demand():
    space = velmori.Space(builtins=False)
    assert space.vocabulary() == {}
    space.update(make_scene())
    space.add_dimension("position")
    assert space.vocabulary() == {"x": "dimension", "y": "dimension"}
    assert space.field("x")[0, -1] == np.float32(127 / 128)


def test_object_maps_and_box_detectors_feed_detection_and_describe(space):
    def blocks(s):
        chroma = np.hypot(s.field("greenred"), s.field("blueyellow"))
        return {"block": (chroma > 0.25).astype(np.float32)}

    space.add_objects(blocks, names=["block"])
    space.add_box_detector(lambda s: [{"box": (0, 0, 8, 8), "classes": {"corner": 0.75}}], classes=["corner"])
    space.add_linear("left", {"x_diff": -1.0}, kind="relation")
    space.learn("red", [RED_BOX], dimensions=["greenred"])
    objects = space.detect_objects()
    assert [o.label for o in objects] == ["block", "block", "corner"]
    assert objects[2] == velmori.DetectedObject("corner_3", (0, 0, 8, 8), {"corner": 0.75}, "corner")
    red_block = next(o for o in objects if o.box[0] < 40)
    x, y, w, h = red_block.box
    assert x <= RED_BOX[0] and x + w >= RED_BOX[0] + RED_BOX[2] and red_block.score > 0.5

    described = {d.id: d for d in space.describe()}
    assert set(described) == {o.id for o in objects}
    red, blue = described[red_block.id], described[next(o.id for o in objects if o.box[0] > 60)]
    assert red.attributes["red"] > 0.3 and blue.attributes["red"] < 0.01
    left_of_blue = next(r.value for r in red.relations if r.relation == "left" and r.landmark == blue.id)
    assert left_of_blue > 0
    assert dataclasses.asdict(red)["relations"][0].keys() == {"relation", "landmark", "value"}


def test_relearning_a_computed_concept_serves_the_new_model(space, scene):
    space.learn("patch", [RED_BOX])
    first = space.field("patch").copy()
    space.learn("patch", [BLUE_BOX])
    fresh = velmori.Space()
    fresh.update(scene)
    fresh.learn("patch", [BLUE_BOX])
    assert not np.array_equal(first, fresh.field("patch"))
    assert space.field("patch").tobytes() == fresh.field("patch").tobytes()


def test_attend_by_name_box_and_map(space):
    space.attend(BLUE_BOX)
    by_box = space.field("x_diff").copy()
    mask = np.zeros(space.shape, np.float32)
    x, y, w, h = BLUE_BOX
    mask[y : y + h, x : x + w] = 1
    space.attend(mask)
    np.testing.assert_array_equal(space.field("x_diff"), by_box)
    space.add_dimension(lambda s: {"blue_mask": mask}, names=["blue_mask"])
    space.attend("blue_mask")
    np.testing.assert_array_equal(space.attention(), mask)


def test_progress_lines_go_to_the_logger_never_to_stdout(space, capfd, caplog):
    # The library's Gaussian learning prints progress lines (the joint model prints none).
    space.learn("quiet", [RED_BOX], model="gaussian")  # logger off (the default WARNING level): lines dropped
    assert capfd.readouterr().out == ""
    with caplog.at_level(logging.DEBUG, logger="velmori"):
        space.learn("red", [RED_BOX], model="gaussian")
        space.field("red")
        space.field("nothing_here")
    assert capfd.readouterr().out == ""
    messages = [r.getMessage() for r in caplog.records if r.name == "velmori"]
    assert "Trying to get fields" in messages
    assert any(m.startswith("Genereted mat with range [") for m in messages)
    assert messages[-1] == "DID NOT FIND nothing_here!!"
    assert all(r.levelno == logging.DEBUG for r in caplog.records if r.name == "velmori")


def test_progress_lines_of_parallel_calls_are_logged_by_the_thread_that_made_them(caplog):
    import threading

    spaces = [velmori.Space() for _ in range(2)]
    for s in spaces:
        s.update(make_scene(height=240, width=320))
    with caplog.at_level(logging.DEBUG, logger="velmori"):
        threads = [threading.Thread(target=lambda s=s: [s.learn("red", [RED_BOX], model="gaussian") for _ in range(20)], name=f"t{k}")
                   for k, s in enumerate(spaces)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    per_thread = {}
    for r in caplog.records:
        if r.name == "velmori":
            per_thread.setdefault(r.threadName, []).append(r.getMessage())
    assert set(per_thread) == {"t0", "t1"}
    # Whole lines, none lost or mixed: each thread logs exactly what one thread alone logs.
    alone = velmori.Space()
    alone.update(make_scene(height=240, width=320))
    caplog.clear()
    with caplog.at_level(logging.DEBUG, logger="velmori"):
        for _ in range(20):
            alone.learn("red", [RED_BOX], model="gaussian")
    expected = [r.getMessage() for r in caplog.records if r.name == "velmori"]
    assert per_thread["t0"] == expected and per_thread["t1"] == expected


def test_progress_lines_of_calls_made_by_a_callback_are_logged_by_their_own_space(space, capfd, caplog):
    # A generator calls into its own Space (nested) and into another one: each call logs the
    # lines of its own Space as it ends, so the nested calls log before the call around them,
    # whose own line (the generator did not make what it promised) comes after them.
    other = velmori.Space()
    other.update(make_scene())

    def generator(s):
        other.field("missing_in_other")
        s.field("missing_in_space")
        return {"made": s.field("lightness")}

    space.add_dimension(generator, names=["made", "promised"])
    with caplog.at_level(logging.DEBUG, logger="velmori"):
        space.field("promised")
        space.field("missing_after")
        other.field("missing_in_other_again")
    messages = [r.getMessage() for r in caplog.records if r.name == "velmori"]
    assert messages == ["DID NOT FIND missing_in_other!!", "DID NOT FIND missing_in_space!!",
                        "DID NOT FIND promised!!", "DID NOT FIND missing_after!!",
                        "DID NOT FIND missing_in_other_again!!"]
    assert capfd.readouterr().out == ""


def test_callbacks_referring_to_their_space_are_collected():
    space = velmori.Space()
    space.update(make_scene())

    def generator(s):
        return {"copy": space.field("lightness")}  # a cycle: space -> generator -> space

    space.add_dimension(generator, names=["copy"])
    space.field("copy")
    gone = weakref.ref(generator)
    del space, generator
    gc.collect()
    assert gone() is None
