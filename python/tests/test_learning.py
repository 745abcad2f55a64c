"""Learning from boxes of the current image: the joint model by default and the library's Gaussian
on request, records that round-trip through concepts files to the same field, and counter-examples
that exclude a nearby colour."""

import numpy as np
import pytest

import velmori
from conftest import BLUE_BOX, RED_BOX


@pytest.mark.parametrize("model, parameters", [("joint", {"dimensions", "mean", "covariance"}),
                                               ("gaussian", {"mus", "sigmas", "thetas", "n"})])
def test_learned_records_round_trip_through_a_concepts_file_to_the_same_field(space, scene, tmp_path, model,
                                                                              parameters):
    keywords = {} if model == "joint" else {"model": model}  # the joint model is the default
    record = space.learn("red", [RED_BOX], **keywords)
    assert record["model"] == model and record["type"] == "attribute"
    assert parameters <= set(record)
    path = tmp_path / "concepts.json"
    velmori.save_concepts(path, {"red": record})
    text = path.read_text()
    loaded = velmori.load_concepts(path)
    assert loaded == {"red": record}
    velmori.save_concepts(path, loaded)
    assert path.read_text() == text
    fresh = velmori.Space()
    fresh.update(scene)
    fresh.add_concepts(loaded)
    assert fresh.field("red").tobytes() == space.field("red").tobytes()
    assert space.field("red")[RED_BOX[1] + 5, RED_BOX[0] + 5] > 0.5
    assert space.field("red")[BLUE_BOX[1] + 5, BLUE_BOX[0] + 5] < 0.01


def cloth_scene():
    """A red cloth at (5, 10) and (5, 45) whose colour runs from dark to light red across and from
    crimson to orange-red down; a flat orange-red just beyond its range at (45, 10); blue at (85, 10)."""
    image = np.full((80, 120, 3), 128, np.float32)
    rows, columns = np.mgrid[0:30, 0:30].astype(np.float32)
    for y in (10, 45):
        image[y : y + 30, 5:35] = np.dstack([np.full_like(rows, 40), 20 + 50 * rows / 29, 170 + 60 * columns / 29])
    image[10:40, 45:75] = (40, 72, 200)
    image[10:40, 85:115] = (200, 80, 40)
    image += np.random.default_rng(1).normal(0, 2, image.shape).astype(np.float32)
    return np.clip(image, 0, 255).astype(np.uint8)


def test_counter_examples_exclude_a_nearby_colour():
    space = velmori.Space()
    space.update(cloth_scene())
    cloth, other_cloth, orange, blue = (5, 10, 30, 30), (5, 45, 30, 30), (45, 10, 30, 30), (85, 10, 30, 30)
    mean = lambda box: float(space.field("red")[box[1] : box[1] + box[3], box[0] : box[0] + box[2]].mean())  # noqa: E731
    space.learn("red", [cloth])
    assert mean(orange) > 0.5  # inside the cloth's model
    record = space.learn("red", [cloth], counter_examples=[orange, blue])
    assert mean(orange) < 0.45
    assert mean(other_cloth) > 0.6
    assert mean(blue) < 0.01
    assert record["model"] == "joint"


@pytest.mark.parametrize("kind, counters, model", [("attribute", [], "joint"), ("object", [], "gaussian"),
                                                   ("object", [BLUE_BOX], "joint")])
def test_the_default_model_is_joint_for_colours_and_counter_examples(space, kind, counters, model):
    assert space.learn("lump", [RED_BOX], kind=kind, counter_examples=counters)["model"] == model
