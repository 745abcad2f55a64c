"""Fields and descriptions through Python equal, bit for bit, those of the same steps in C++
(reference_fields.cpp), and the colour dimensions equal OpenCV's own Lab conversion scaled."""

import subprocess

import cv2
import numpy as np
import pytest

import velmori
from conftest import BLUE_BOX, RED_BOX, make_scene

FIELDS = ["lightness", "greenred", "blueyellow", "bias", "x", "y", "patch"]
FOCUSED = ["x_diff", "lightness_diff_sq", "left"]


def python_run(image, **update_kwargs):
    """The steps of reference_fields.cpp through the module: the fields, then the description lines."""
    space = velmori.Space()
    space.update(image, **update_kwargs)
    space.learn("patch", [RED_BOX], dimensions=["lightness", "greenred", "blueyellow"], model="gaussian")
    space.add_linear("left", {"x_diff": -1.0}, kind="relation")
    space.add_gaussian("similar", {"lightness_diff": 0.0}, {"lightness_diff": 0.3}, {"lightness_diff": 1.0},
                       kind="relation")
    space.add_box_detector(lambda s: [(RED_BOX, {"thing": 1.0}), (BLUE_BOX, {"thing": 1.0})], classes=["thing"])
    fields = [space.field(name) for name in FIELDS]
    space.attend(BLUE_BOX)
    fields += [space.field(name) for name in FOCUSED]
    lines = []
    for d in space.describe():
        lines += [f"{d.id} attribute {name} {value:.9g}" for name, value in d.attributes.items()]
        lines += [f"{d.id} relation {r.relation} {r.landmark} {r.value:.9g}" for r in d.relations]
    return fields, lines


def cpp_run(tool, tmp_path, bgr):
    raw = tmp_path / "image.raw"
    raw.write_bytes(np.ascontiguousarray(bgr).tobytes())
    depth = "u8" if bgr.dtype == np.uint8 else "f32"
    box = lambda b: ",".join(map(str, b))
    out = tmp_path / "out"
    subprocess.run([str(tool), str(raw), str(bgr.shape[0]), str(bgr.shape[1]), depth, box(RED_BOX), box(BLUE_BOX),
                    str(out)], check=True)
    h, w = bgr.shape[:2]
    data = np.fromfile(f"{out}.fields", np.float32)
    names = FIELDS + FOCUSED
    assert data.size == len(names) * h * w
    return list(data.reshape(len(names), h, w)), (tmp_path / "out.describe").read_text().splitlines()


BGR = make_scene()
FLOAT = (BGR / np.float32(255)).astype(np.float32)
CASES = [
    ("bgr_uint8", BGR, BGR, {}),
    ("rgb_uint8", np.ascontiguousarray(BGR[..., ::-1]), BGR, {"rgb": True}),
    ("bgr_float32", FLOAT, FLOAT, {}),
    ("strided_float64", FLOAT.astype(np.float64)[:, ::-1][:, ::-1], FLOAT, {}),
]


@pytest.mark.parametrize("given, bgr, kwargs", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_fields_and_description_equal_the_cpp_ones_bit_for_bit(reference_tool, tmp_path, given, bgr, kwargs):
    want_fields, want_lines = cpp_run(reference_tool, tmp_path, bgr)
    got_fields, got_lines = python_run(given, **kwargs)
    for name, got, want in zip(FIELDS + FOCUSED, got_fields, want_fields):
        assert got.dtype == np.float32 and got.shape == want.shape, name
        assert got.tobytes() == want.tobytes(), f"field {name} differs"
    assert len(want_lines) == 2 * 3  # 2 objects x (patch, left and similar towards the other)
    assert got_lines == want_lines


def test_colour_is_opencv_lab_scaled(space, scene):
    # The colour dimensions are (c / 255 - 0.5) * 3 of each plane of OpenCV's 8-bit BGR -> Lab,
    # in single precision, with the scale as a product by the float nearest 1/255.
    lab = cv2.cvtColor(scene, cv2.COLOR_BGR2Lab).astype(np.float32)
    expected = (lab * np.float32(1.0 / 255) - np.float32(0.5)) * np.float32(3.0)
    for k, name in enumerate(["lightness", "greenred", "blueyellow"]):
        assert space.field(name).tobytes() == expected[..., k].tobytes(), name
