"""No reference or memory leaks over repeated calls: Python allocations (tracemalloc) stay flat and
the reference counts of the objects handed to the module return to where they were."""

import sys
import tracemalloc

import numpy as np
import pytest

import velmori
from conftest import BLUE_BOX, RED_BOX, make_scene


def cycle(space, image, generator, name, box):
    """One round of every kind of call, errors included."""
    space.update(image)
    space.field(name)
    space.field("chroma")
    space.attend(box)
    space.field("x_diff")
    space.learn("red", [box], dimensions=["greenred"])
    space.detect_objects()
    space.describe()
    space.report("scene")
    velmori.query(space, "red thing_0 left of thing_1")
    space.detect(cache=False)
    space.vocabulary()
    space.attention()
    for bad in (lambda: space.update(image[..., :2]), lambda: space.field(None), lambda: space.attend((1, 2))):
        try:
            bad()
        except (TypeError, ValueError):
            pass
    for bad in (lambda: velmori.query(space, "red left of"), lambda: space.add_concepts({"x": {"type": "no"}})):
        try:
            bad()
        except velmori.InputError:
            pass
    try:
        space.learn_gaussian("never_sampled")
    except velmori.Error:
        pass


@pytest.fixture
def setup():
    space = velmori.Space()
    image = make_scene()
    generator = lambda s: {"chroma": np.hypot(s.field("greenred"), s.field("blueyellow"))}  # noqa: E731
    space.update(image)
    space.add_dimension(generator, names=["chroma"])
    space.add_box_detector(lambda s: [(RED_BOX, {"thing": 1.0}), (BLUE_BOX, {"thing": 1.0})])
    space.add_linear("left", {"x_diff": -1.0}, kind="relation")
    return space, image, generator, "lightness", BLUE_BOX


def test_reference_counts_return_after_1000_calls(setup):
    space, image, generator, name, box = setup
    cycle(*setup)
    before = [sys.getrefcount(o) for o in (space, image, generator, name, box)]
    for _ in range(1000):
        cycle(*setup)
    assert [sys.getrefcount(o) for o in (space, image, generator, name, box)] == before


def test_python_memory_stops_growing_over_repeated_calls(setup):
    # Python's free lists and caches keep some blocks after a first use, so memory climbs a little
    # for a few thousand calls and then stays put. A leak grows in every window; pass on the first
    # flat one.
    for _ in range(20):
        cycle(*setup)  # warm-up: caches, interned names, the records module
    window, flat, growth = 500, 4 * 1024, []  # 4 KB per 500 calls: 8 bytes a call
    tracemalloc.start()
    try:
        for _ in range(10):
            before, _ = tracemalloc.get_traced_memory()
            for _ in range(window):
                cycle(*setup)
            after, _ = tracemalloc.get_traced_memory()
            growth.append(after - before)
            if growth[-1] < flat:
                break
    finally:
        tracemalloc.stop()
    # One leaked 96 x 128 float map per call would be 24 MB a window; a leaked record ~50 MB.
    assert growth[-1] < flat, f"traced memory grew in every window of {window} calls: {growth}"
