#!/usr/bin/python3
"""Name objects of any class with an open-vocabulary detector: a Hugging Face zero-shot object
detection pipeline (OWL-ViT, google/owlvit-base-patch32, by default) registered as a box detector
of a velmori.Space, so that the classes you list become nouns of queries.

    pip install transformers torch pillow       # into a virtual environment; velmori needs none of them
    PYTHONPATH=build/python python examples/python/open_vocabulary.py photo.jpg \\
        "the teapot left of the red cup" --labels teapot cup

The pipeline finds boxes of the labels given (``candidate_labels``) with a score each; those above
``--threshold`` become objects named by their label (``teapot_0``), scored for colour and relations
as any object is, and the query is answered over them and objectness's objects, as
``velmori query`` answers over a boxes file. The model comes from the Hugging Face hub through its
cache (about 600 MB for OWL-ViT), downloaded once.
"""

import argparse
import json
import math

import velmori

DEFAULT_MODEL = "google/owlvit-base-patch32"


def make_pipeline(model=DEFAULT_MODEL):
    """transformers' zero-shot object detection pipeline of `model` (imported here, so that the
    rest of this file works without transformers)."""
    from transformers import pipeline

    return pipeline("zero-shot-object-detection", model=model)


def image_for_pipeline(bgr):
    """The Space's image (H x W x 3 uint8 BGR) as the pipeline reads images: a PIL image in RGB."""
    from PIL import Image

    return Image.fromarray(bgr[:, :, ::-1].copy())


def boxes_of(found, labels, threshold, width, height):
    """The pipeline's detections as velmori box records, clipped to the image; those under
    `threshold` or of labels not asked for are left out. ValueError for a detection that is not
    one ({"score", "label", "box": {"xmin", "ymin", "xmax", "ymax"}})."""
    records = []
    for k, detection in enumerate(found, 1):
        box = detection.get("box") if isinstance(detection, dict) else None
        if not isinstance(box, dict) or not {"xmin", "ymin", "xmax", "ymax"} <= box.keys():
            raise ValueError(f"the pipeline's detection {k} has no box (xmin, ymin, xmax, ymax): {detection!r}")
        score, label = detection.get("score"), detection.get("label")
        if not isinstance(score, (int, float)) or not math.isfinite(score) or label not in labels:
            raise ValueError(f"the pipeline's detection {k} has no finite score or a label not asked for: "
                             f"{detection!r}")
        if score < threshold:
            continue
        x0, y0 = max(0, int(round(box["xmin"]))), max(0, int(round(box["ymin"])))
        x1, y1 = min(width, int(round(box["xmax"]))), min(height, int(round(box["ymax"])))
        if x1 > x0 and y1 > y0:
            records.append({"box": (x0, y0, x1 - x0, y1 - y0), "classes": {label: float(score)}})
    return records


def add_open_vocabulary_detector(space, labels, threshold=0.1, pipeline=None, model=DEFAULT_MODEL):
    """Registers on `space` a box detector that runs `pipeline` (default: make_pipeline(model))
    on each image with `labels` as its candidate labels, which become the classes of its objects
    and nouns of queries. OWL-ViT's scores are low (0.1 to 0.4 for a good box), hence the
    threshold's default."""
    labels = [str(label) for label in labels]
    if not labels or not all(labels):
        raise ValueError("give one label or more, none empty")
    detect = pipeline if pipeline is not None else make_pipeline(model)

    def detector(s):
        image = s.field("current")  # the image as the Space holds it: H x W x 3 uint8 BGR
        found = detect(image_for_pipeline(image), candidate_labels=labels)
        return boxes_of(found, labels, threshold, image.shape[1], image.shape[0])

    space.add_box_detector(detector, classes=labels)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("image")
    parser.add_argument("query")
    parser.add_argument("--labels", nargs="+", required=True, help="the classes to look for (they become nouns)")
    parser.add_argument("--threshold", type=float, default=0.1, help="the score a box needs (default 0.1)")
    parser.add_argument("--model", default=DEFAULT_MODEL, help=f"a zero-shot detection model (default {DEFAULT_MODEL})")
    args = parser.parse_args()

    space = velmori.Space()
    space.update(velmori.load_image(args.image))
    space.add_default_vocabulary()
    add_open_vocabulary_detector(space, args.labels, threshold=args.threshold, model=args.model)
    found = velmori.query(space, args.query)
    print(json.dumps({"parsed": found.parsed, "answers": found.answers}, indent=1))


if __name__ == "__main__":
    main()
