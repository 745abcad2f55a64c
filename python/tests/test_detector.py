"""velmori.Space(detector=...): its arguments refused as the command line refuses them, each in
one line; how the cores are shared between jobs and a detector's threads; how an unknown noun is
taught; the open-vocabulary example's box detector registered through add_box_detector (with a
stub in place of the Hugging Face pipeline, whose packages the tests do not need)."""

import importlib
import json
import sys
from pathlib import Path

import pytest

import velmori

EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "python" / "open_vocabulary.py"

# (name, Space's keywords, the error, words of its message)
REFUSED = [
    ("detector_not_a_name", {"detector": 3}, TypeError, "detector must be None, 'default'"),
    ("detector_empty", {"detector": ""}, ValueError, "detector must not be empty"),
    ("size_without_detector", {"detector_size": 480}, ValueError, "detector_size needs a detector"),
    ("threshold_without_detector", {"detector_threshold": 0.5}, ValueError, "detector_threshold needs a detector"),
    ("unknown_masks_without_detector", {"masks": "lasso"}, ValueError, "masks must be 'grabcut', 'border' or 'box'"),
    ("unknown_masks", {"detector": "default", "masks": "lasso"}, ValueError,
     "masks must be 'grabcut', 'border' or 'box'"),
    ("size_too_small", {"detector": "default", "detector_size": 16}, ValueError, "detector_size"),
    ("size_not_an_int", {"detector": "default", "detector_size": 480.5}, TypeError, "detector_size"),
    ("threshold_of_one", {"detector": "default", "detector_threshold": 1.0}, ValueError, "0..0.99"),
    ("threshold_not_a_number", {"detector": "default", "detector_threshold": "high"}, TypeError, "detector_threshold"),
]


@pytest.mark.parametrize("keywords, error, words", [c[1:] for c in REFUSED], ids=[c[0] for c in REFUSED])
def test_bad_detector_arguments_are_refused_before_any_model_is_read(keywords, error, words):
    with pytest.raises(error) as raised:
        velmori.Space(**keywords)
    assert words in str(raised.value) and "\n" not in str(raised.value)


def test_a_folder_that_holds_no_model_is_an_input_error_naming_it(tmp_path):
    (tmp_path / "config.json").write_text(json.dumps({"model_type": "bert"}))
    for given in (tmp_path, str(tmp_path)):
        with pytest.raises(velmori.InputError) as raised:
            velmori.Space(detector=given)
        assert str(tmp_path) in str(raised.value) and "\n" not in str(raised.value)
    with pytest.raises(velmori.InputError, match="no model folder"):
        velmori.Space(detector=tmp_path / "missing")


# (jobs, cores, threads per job): never jobs x threads beyond the cores, at least one each
SHARES = [(1, 15, 15), (2, 15, 7), (4, 15, 3), (15, 15, 1), (20, 15, 1), (3, 1, 1)]


@pytest.mark.parametrize("jobs, cores, threads", SHARES)
def test_detector_threads_share_the_cores_out(jobs, cores, threads):
    assert velmori.detector_threads(jobs, cores) == threads


def test_detector_threads_default_to_this_process_s_cores_and_refuse_nonsense():
    assert velmori.detector_threads(1) >= 1
    with pytest.raises(ValueError, match="jobs"):
        velmori.detector_threads(0)
    with pytest.raises(TypeError, match="cores"):
        velmori.detector_threads(2, "many")


def test_an_unknown_noun_says_how_to_teach_it_in_the_module_s_terms(space):
    space.add_default_vocabulary()
    with pytest.raises(velmori.InputError) as raised:
        velmori.query(space, "the dog left of the red object")
    message = str(raised.value)
    assert message.startswith("the query names 'dog', which is unknown")
    assert message.endswith("; to add one, learn it (space.learn('dog', [(x, y, w, h)], kind='object')), register a "
                            "box detector whose boxes have class 'dog' (space.add_box_detector), or make the Space "
                            "with detector='default' (facebook/detr-resnet-50, which finds objects of class 'dog')")
    with pytest.raises(velmori.InputError, match=r"learn it \(space.learn\('mauve', \[\(x, y, w, h\)\], "
                                                 r"kind='attribute'\)\)$"):
        velmori.query(space, "the mauve object")


# --- the open-vocabulary example ------------------------------------------------------------------


@pytest.fixture(scope="module")
def example():
    if not EXAMPLE.is_file():
        pytest.skip("run from the source tree (the examples are not installed)")
    sys.path.insert(0, str(EXAMPLE.parent))
    try:
        return importlib.import_module(EXAMPLE.stem)  # imports no transformers until a pipeline is made
    finally:
        sys.path.remove(str(EXAMPLE.parent))


def stub_pipeline(found):
    """In place of transformers' zero-shot-object-detection pipeline: what it returns for an
    image and its candidate labels (boxes as xmin, ymin, xmax, ymax), recording the calls."""
    calls = []

    def pipeline(image, candidate_labels):
        calls.append((image.shape, list(candidate_labels)))
        return found

    pipeline.calls = calls
    return pipeline


@pytest.fixture
def without_pil(example, monkeypatch):
    """The stub takes the Space's image as it is: no PIL needed."""
    monkeypatch.setattr(example, "image_for_pipeline", lambda bgr: bgr)


def test_the_example_s_boxes_become_objects_and_nouns_of_queries(example, without_pil, space, scene):
    from conftest import BLUE_BOX, RED_BOX

    box = lambda x, y, w, h: {"xmin": x, "ymin": y, "xmax": x + w, "ymax": y + h}
    pipeline = stub_pipeline([{"score": 0.91, "label": "teapot", "box": box(*RED_BOX)},
                              {"score": 0.05, "label": "kettle", "box": box(*BLUE_BOX)},  # under the threshold
                              {"score": 0.62, "label": "kettle", "box": box(*BLUE_BOX)}])
    example.add_open_vocabulary_detector(space, ["teapot", "kettle"], threshold=0.1, pipeline=pipeline)
    space.add_default_vocabulary()
    found = velmori.query(space, "the teapot left of the kettle")
    assert [(a["id"], a["box"]) for a in found.answers] == [("teapot_0", list(RED_BOX))]
    assert found.answers[0]["landmark"]["id"] == "kettle_0"
    # The pipeline ran once for the image, with the labels.
    assert pipeline.calls == [(scene.shape, ["teapot", "kettle"])]


def test_the_example_refuses_what_the_pipeline_gives_that_is_no_box(example, without_pil, space):
    pipeline = stub_pipeline([{"score": 0.9, "label": "teapot", "box": {"xmin": 0, "ymin": 0}}])
    example.add_open_vocabulary_detector(space, ["teapot"], pipeline=pipeline)
    with pytest.raises(ValueError, match="the pipeline's detection 1 has no box"):
        space.detect_objects()


def test_the_example_runs_owl_vit_where_its_packages_are_installed(example):
    for package in ("transformers", "torch", "PIL"):
        pytest.importorskip(package)
    sample = Path(__file__).resolve().parents[2] / "data" / "tabletop.png"
    if not sample.is_file():
        pytest.skip("run from the source tree (data/ is not installed)")
    space = velmori.Space()
    space.update(velmori.load_image(sample))
    space.add_default_vocabulary()
    example.add_open_vocabulary_detector(space, ["cup", "apple"])
    found = velmori.query(space, "the red cup")
    assert {o.label for o in space.detect_objects()} <= {"cup", "apple", "object"}
    assert found.parsed == "red(cup)"
