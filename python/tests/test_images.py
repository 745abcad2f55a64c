"""Images in every accepted form reach the library as the same BGR image; every other form is
refused with a TypeError or ValueError that says what was given, and leaves the Space as it was."""

import numpy as np
import pytest

import velmori
from conftest import make_scene

BGR = make_scene(height=40, width=56)
RGB = np.ascontiguousarray(BGR[..., ::-1])
GREY = np.ascontiguousarray(BGR[..., 1])
ALPHA = np.full(BGR.shape[:2] + (1,), 255, np.uint8)
FLOAT = (BGR / np.float32(255)).astype(np.float32)


def wide(a):
    """`a` inside a larger array: a strided view whose rows are not contiguous."""
    big = np.zeros((a.shape[0] * 2,) + a.shape[1:], a.dtype)
    big[::2] = a
    return big[::2]


# (name, image given, keyword arguments, the BGR image the library must hold)
ACCEPTED = [
    ("bgr_uint8", BGR, {}, BGR),
    ("rgb_uint8", RGB, {"rgb": True}, BGR),
    ("rgb_view_reversed", BGR[..., ::-1], {"rgb": True}, BGR),
    ("flipped_columns", BGR[:, ::-1], {}, np.ascontiguousarray(BGR[:, ::-1])),
    ("strided_rows", wide(BGR), {}, BGR),
    ("fortran_order", np.asfortranarray(BGR), {}, BGR),
    ("read_only", np.frombuffer(BGR.tobytes(), np.uint8).reshape(BGR.shape), {}, BGR),
    ("grey_2d", GREY, {}, np.repeat(GREY[..., None], 3, axis=2)),
    ("grey_hw1", GREY[..., None], {}, np.repeat(GREY[..., None], 3, axis=2)),
    ("grey_alpha", np.dstack([GREY, ALPHA]), {"alpha": True}, np.repeat(GREY[..., None], 3, axis=2)),
    ("bgra", np.dstack([BGR, ALPHA]), {"alpha": True}, BGR),
    ("rgba", np.dstack([RGB, ALPHA]), {"alpha": True, "rgb": True}, BGR),
    ("float32", FLOAT, {}, FLOAT),
    ("float32_big_endian", FLOAT.astype(">f4"), {}, FLOAT),
    ("float64", FLOAT.astype(np.float64), {}, FLOAT),
    ("float32_rgb", np.ascontiguousarray(FLOAT[..., ::-1]), {"rgb": True}, FLOAT),
]


@pytest.mark.parametrize("given, kwargs, held", [c[1:] for c in ACCEPTED], ids=[c[0] for c in ACCEPTED])
def test_accepted_images_reach_the_library_as_bgr(given, kwargs, held):
    space = velmori.Space()
    space.update(given, **kwargs)
    current = space.field("current")
    assert current.dtype == held.dtype
    np.testing.assert_array_equal(current, held)
    # ... and the colour dimensions are those of the BGR image itself.
    reference = velmori.Space()
    reference.update(held)
    for name in ("lightness", "greenred", "blueyellow"):
        np.testing.assert_array_equal(space.field(name), reference.field(name))


def test_input_array_is_not_kept(scene):
    space = velmori.Space()
    image = scene.copy()
    space.update(image)
    before = space.field("lightness").copy()
    image[:] = 0  # the library holds its own copy
    np.testing.assert_array_equal(space.field("current"), scene)
    np.testing.assert_array_equal(space.field("lightness"), before)


# (name, image given, keyword arguments, error type, words the message must contain)
REJECTED = [
    ("none", None, {}, TypeError, "got NoneType"),
    ("string", "photo.png", {}, TypeError, "got str"),
    ("list", BGR.tolist(), {}, TypeError, "got list"),
    ("uint16", BGR.astype(np.uint16), {}, TypeError, "uint16"),
    ("int64", BGR.astype(np.int64), {}, TypeError, "int64"),
    ("bool", BGR > 100, {}, TypeError, "bool"),
    ("float16", BGR.astype(np.float16), {}, TypeError, "float16"),
    ("complex", BGR.astype(np.complex64), {}, TypeError, "complex64"),
    ("object", BGR.astype(object), {}, TypeError, "object"),
    ("one_dimensional", BGR.ravel(), {}, ValueError, "shape (6720,)"),
    ("four_dimensional", BGR[None], {}, ValueError, "shape (1, 40, 56, 3)"),
    ("four_channels", np.dstack([BGR, ALPHA]), {}, ValueError, "alpha=True"),
    ("two_channels", np.dstack([GREY, ALPHA]), {}, ValueError, "alpha=True"),
    ("five_channels", np.dstack([BGR, ALPHA, ALPHA]), {"alpha": True}, ValueError, "shape (40, 56, 5)"),
    ("alpha_without_alpha", BGR, {"alpha": True}, ValueError, "alpha=True needs"),
    ("empty_0x0", np.zeros((0, 0, 3), np.uint8), {}, ValueError, "empty"),
    ("empty_rows", np.zeros((0, 5), np.uint8), {}, ValueError, "empty"),
    ("empty_columns", np.zeros((5, 0, 3), np.float32), {}, ValueError, "empty"),
]


@pytest.mark.parametrize(
    "given, kwargs, error, words", [c[1:] for c in REJECTED], ids=[c[0] for c in REJECTED]
)
def test_rejected_images_raise_and_leave_the_space_unchanged(scene, given, kwargs, error, words):
    space = velmori.Space()
    space.update(scene)
    with pytest.raises(error, match=None) as caught:
        space.update(given, **kwargs)
    message = str(caught.value)
    assert words in message and "\n" not in message
    assert not isinstance(caught.value, velmori.Error)
    np.testing.assert_array_equal(space.field("current"), scene)
