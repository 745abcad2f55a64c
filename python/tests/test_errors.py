"""Errors: library failures arrive as velmori.Error subclasses with the library's message, wrong
arguments as one-line TypeError/ValueError, exceptions from Python callbacks unchanged; after any
of them the Space still works, and no call crashes the interpreter."""

import random

import numpy as np
import pytest

import velmori
from conftest import BLUE_BOX, RED_BOX, make_scene


class Marker(Exception):
    """Raised by the callbacks below; tests check the very same object arrives."""


def raising(space):
    raise raising.error


# (name, how the callback is registered, the call that runs it)
CALLBACK_PATHS = [
    ("dimension_at_registration", lambda s: s.add_dimension(raising), None),
    ("dimension_field", lambda s: s.add_dimension(raising, names=["boom"]), lambda s: s.field("boom")),
    ("dimension_inside_model", lambda s: (s.add_dimension(raising, names=["boom"]),
                                          s.add_linear("uses_boom", {"boom": 1.0})), lambda s: s.field("uses_boom")),
    ("object_map_describe", lambda s: s.add_objects(raising, names=["thing"]), lambda s: s.describe()),
    ("box_detector_detect", lambda s: s.add_box_detector(raising), lambda s: s.detect_objects()),
    ("dimension_learn", lambda s: s.add_dimension(raising, names=["boom"]),
     lambda s: s.learn("bright", [RED_BOX], dimensions=["boom"])),
]


@pytest.mark.parametrize("register, call", [c[1:] for c in CALLBACK_PATHS], ids=[c[0] for c in CALLBACK_PATHS])
def test_exception_from_python_callback_reaches_caller_unchanged(space, scene, register, call):
    raising.error = Marker("from the callback")
    with pytest.raises(Marker) as caught:
        register(space)
        call(space)
    assert caught.value is raising.error
    assert caught.value.__traceback__ is not None
    # The Space stays usable.
    space.update(scene)
    assert space.field("lightness").shape == scene.shape[:2]


# (name, set-up, failing call, exception type, words in the message)
LIBRARY_ERRORS = [
    ("environment_empty", lambda s: s.add_training_data("red", ["greenred"], RED_BOX),
     lambda s: s.learn_gaussian("red"), velmori.Error, "Environment empty"),
    ("colour_before_an_image", None, lambda s: velmori.Space().field("lightness"), velmori.OpenCVError, "OpenCV"),
    ("field_cycle", lambda s: s.add_dimension(lambda sp: {"loop": sp.field("loop")}, names=["loop"]),
     lambda s: s.field("loop"), velmori.CycleError, "loop -> loop"),
    ("model_cycle", lambda s: (s.add_linear("a", {"b": 1.0}), s.add_linear("b", {"a": 1.0})),
     lambda s: s.field("a"), velmori.CycleError, "a -> b -> a"),
]


@pytest.mark.parametrize("setup, call, error, words", [c[1:] for c in LIBRARY_ERRORS],
                         ids=[c[0] for c in LIBRARY_ERRORS])
def test_library_errors_are_velmori_errors_with_the_library_message(space, setup, call, error, words):
    if setup:
        setup(space)
    with pytest.raises(error) as caught:
        call(space)
    assert isinstance(caught.value, velmori.Error)
    assert words in str(caught.value) and "\n" not in str(caught.value)
    assert space.field("bias").sum() == space.shape[0] * space.shape[1]


def test_learn_leaves_the_callers_samples_as_they_were_also_when_it_fails(space, scene):
    dims = ["greenred", "blueyellow"]

    def samples(s):
        s.add_training_data("environment", dims, BLUE_BOX)  # unlike the whole image learn() samples
        s.add_training_data("red", dims, RED_BOX)

    samples(space)
    raising.error = Marker("mid-learn")
    space.add_dimension(raising, names=["boom"])
    with pytest.raises(Marker):
        space.learn("blue", [BLUE_BOX], dimensions=["greenred", "boom"])
    space.learn("blue", [BLUE_BOX], dimensions=dims)
    space.learn_gaussian("red")
    fresh = velmori.Space()
    fresh.update(scene)
    samples(fresh)
    fresh.learn_gaussian("red")
    assert space.field("red").tobytes() == fresh.field("red").tobytes()


# (name, call, error type, words in the message)
BAD_ARGUMENTS = [
    ("field_none", lambda s: s.field(None), TypeError, "name must be a str, got NoneType"),
    ("field_bytes", lambda s: s.field(b"x"), TypeError, "got bytes"),
    ("attend_none", lambda s: s.attend(None), TypeError, "got NoneType"),
    ("attend_three_values", lambda s: s.attend((1, 2, 3)), ValueError, "got 3 values"),
    ("attend_float", lambda s: s.attend((1.5, 2, 3, 4)), TypeError, "x must be an integer, got float 1.5"),
    ("attend_bool", lambda s: s.attend((True, 2, 3, 4)), TypeError, "x must be an integer"),
    ("attend_negative_width", lambda s: s.attend((0, 0, -1, 5)), ValueError, "w must not be negative"),
    ("attend_beyond_32_bits", lambda s: s.attend((2**40, 0, 1, 1)), ValueError, "does not fit in 32 bits"),
    ("attend_2d_box_array", lambda s: s.attend(np.zeros((2, 2), np.int32)), ValueError, "image's shape"),
    ("attend_map_wrong_shape", lambda s: s.attend(np.zeros((3, 3), np.float32)), ValueError, "image's shape"),
    ("learn_box_outside", lambda s: s.learn("red", [(100, 80, 40, 40)]), ValueError, "not inside the 128x96 image"),
    ("learn_empty_box", lambda s: s.learn("red", [(10, 10, 0, 5)]), ValueError, "is empty"),
    ("learn_no_boxes", lambda s: s.learn("red", []), ValueError, "no example regions to learn from"),
    ("learn_box_string", lambda s: s.learn("red", "1,2,3,4"), TypeError, "got str"),
    ("learn_bad_kind", lambda s: s.learn("red", [RED_BOX], kind="colour"), ValueError, "kind must be one of"),
    ("learn_environment", lambda s: s.learn("environment", [RED_BOX]), ValueError, "'environment'"),
    ("learn_no_dimensions", lambda s: s.learn("red", [RED_BOX], dimensions=[]), ValueError, "no dimensions to learn from"),
    ("learn_unknown_model", lambda s: s.learn("red", [RED_BOX], model="mlp"), ValueError,
     "unknown model 'mlp' (expected joint or gaussian)"),
    ("learn_counter_overlaps", lambda s: s.learn("red", [BLUE_BOX, RED_BOX], counter_examples=[(40, 60, 20, 20)]),
     ValueError, "counter-example 40,60,20,20 overlaps example 12,30,36,36"),
    ("learn_counter_outside", lambda s: s.learn("red", [RED_BOX], counter_examples=[(120, 90, 20, 20)]), ValueError,
     "counter-example 1"),
    ("learn_counter_string", lambda s: s.learn("red", [RED_BOX], counter_examples="1,2,3,4"), TypeError,
     "counter_examples must be a list of (x, y, w, h) boxes, got str"),
    ("learn_counter_gaussian", lambda s: s.learn("red", [RED_BOX], model="gaussian", counter_examples=[BLUE_BOX]),
     ValueError, "counter-examples are taken by the joint model only"),
    ("learn_counter_same_colour", lambda s: s.learn("red", [(12, 30, 18, 36)], counter_examples=[(30, 30, 18, 36)]),
     ValueError, "learning 'red': the counter-examples overlap the examples"),
    ("add_dimension_number", lambda s: s.add_dimension(42), TypeError, "got int"),
    ("add_dimension_unknown_builtin", lambda s: s.add_dimension("texture"), ValueError, "no built-in dimension"),
    ("generator_wrong_shape", lambda s: s.add_dimension(lambda sp: {"g": np.zeros((3, 3))}), ValueError,
     "must have the image's shape (96, 128), got (3, 3)"),
    ("generator_list", lambda s: s.add_dimension(lambda sp: [np.zeros((96, 128))]), TypeError, "got list"),
    ("generator_complex", lambda s: s.add_dimension(lambda sp: {"g": np.zeros((96, 128), complex)}), TypeError,
     "real numbers"),
    ("generator_key", lambda s: s.add_dimension(lambda sp: {1: np.zeros((96, 128))}), TypeError, "got int"),
    ("detector_box_outside", lambda s: (s.add_box_detector(lambda sp: [((120, 0, 20, 20), {"cup": 1.0})]),
                                        s.detect_objects()), ValueError, "not inside the 128x96 image"),
    ("detector_garbage", lambda s: (s.add_box_detector(lambda sp: 5), s.detect_objects()), TypeError, "got int"),
    ("detector_record", lambda s: (s.add_box_detector(lambda sp: ["cup"]), s.detect_objects()), TypeError, "got str"),
    ("detector_score", lambda s: (s.add_box_detector(lambda sp: [((0, 0, 5, 5), {"cup": "high"})]),
                                  s.detect_objects()), TypeError, "score of 'cup'"),
    ("gaussian_missing_sigma", lambda s: s.add_gaussian("g", {"x": 0.0}, {}, {"x": 1.0}), ValueError,
     "'x' is in mus"),
    ("linear_weights_list", lambda s: s.add_linear("l", [("x", 1.0)]), TypeError, "got list"),
]


@pytest.mark.parametrize("call, error, words", [c[1:] for c in BAD_ARGUMENTS], ids=[c[0] for c in BAD_ARGUMENTS])
def test_bad_arguments_raise_one_line_errors(space, call, error, words):
    with pytest.raises(error) as caught:
        call(space)
    assert words in str(caught.value)
    assert "\n" not in str(caught.value)


@pytest.mark.parametrize("box", [(-(2**31), -(2**31), 2**31 - 1, 2**31 - 1), (10**6, 10**6, 5, 5), (-50, -50, 10, 10)])
def test_boxes_far_outside_are_clipped_by_attend(space, box):
    space.attend(box)
    focus = space.attention()
    assert focus.shape == space.shape and set(np.unique(focus)) <= {0.0, 1.0}


def test_random_garbage_never_crashes_the_interpreter():
    # A seeded little fuzz over every method: any outcome but a crash is fine.
    rng = random.Random(12)
    values = [None, "", "x_diff", b"\x00", 0, -1, 2**63, 1.5, float("nan"), [], [1, 2, 3, 4], (0, 0, 0, 0),
              (-(2**31), 0, 2**31 - 1, 5), {"box": (1, 1, 1, 1)}, np.zeros((0, 0)), np.zeros((4, 4, 3), np.uint8),
              np.zeros((96, 128)), np.full((96, 128), np.nan, np.float32), make_scene(), lambda s: None,
              lambda s: {"n": np.ones((96, 128))}, object()]
    methods = ["update", "field", "attend", "learn", "add_dimension", "add_objects", "add_box_detector",
               "add_linear", "add_gaussian", "add_training_data", "learn_gaussian", "describe", "detect_objects",
               "vocabulary", "attention"]
    space = velmori.Space()
    for _ in range(2000):
        method = getattr(space, rng.choice(methods))
        args = [rng.choice(values) for _ in range(rng.randint(0, 3))]
        try:
            method(*args)
        except (TypeError, ValueError, velmori.Error):
            pass
    space.update(make_scene())
    assert space.field("bias").shape == (96, 128)
