#!/usr/bin/env python3
"""Makes the reference numbers the toolkit's DETR detector is checked against.

Runs facebook/detr-resnet-50 in PyTorch + transformers, the framework the checkpoint was made for,
on a few photos and writes, per photo and working size, the logits and boxes of the queries that
find something (the toolkit's test compares its own forward pass with them), plus the detections
of the framework's whole pipeline (its own resizing) for a looser comparison.

The pixels fed to the network are made as the toolkit makes them (Debian's OpenCV: BGR to RGB,
bilinear when enlarging, by area when shrinking, then rescaled and normalised), so the comparison
measures the network alone. Needs PyPI packages, which the toolkit never does; run it once, in a
throwaway virtual environment outside the repository that sees Debian's python3-opencv:

    /usr/bin/python3 -m venv --system-site-packages /tmp/detr-venv
    /tmp/detr-venv/bin/pip install torch transformers timm
    scripts/detector_photos.sh                   # the photos, into ~/.cache/velmori/photos
    /tmp/detr-venv/bin/python quality/detr_reference.py \
        --photos ~/.cache/velmori/photos --out tests/toolkit/detr_reference.json

The model comes from the Hugging Face hub (HF_ENDPOINT and the other HF_* settings apply).
"""

import argparse
import hashlib
import json
import os

import cv2
import numpy as np
import torch
from transformers import DetrForObjectDetection, DetrImageProcessor

MODEL = "facebook/detr-resnet-50"
REVISION = "1d5f47bd3bdd2c4bbfa585418ffe6da5028b4c0b"
PHOTOS = ["usr/share/darknet/data/dog.jpg", "usr/share/darknet/data/horses.jpg", "usr/share/darknet/data/kite.jpg"]
# (shortest edge, longest edge): the model's own and the two smaller sizes the detector offers.
SIZES = [(800, 1333), (640, 1066), (480, 800)]
TOP_QUERIES = 10


def working_size(height, width, shortest, longest):
    """The processor's resizing rule, as the toolkit's workingSize() implements it."""
    short_side, long_side = min(height, width), max(height, width)
    side, capped = float(shortest), False
    if long_side / short_side * side > longest:
        side, capped = longest * short_side / long_side, True
    rounded = int(round(side))
    if short_side == rounded:
        return height, width
    other = int((side if capped else rounded) * long_side / short_side)
    return (other, rounded) if width < height else (rounded, other)


def pixels(bgr, shortest, longest, processor):
    height, width = working_size(*bgr.shape[:2], shortest, longest)
    if (height, width) != bgr.shape[:2]:
        shrinking = height * width < bgr.shape[0] * bgr.shape[1]
        bgr = cv2.resize(bgr, (width, height), interpolation=cv2.INTER_AREA if shrinking else cv2.INTER_LINEAR)
    rgb = cv2.cvtColor(bgr, cv2.COLOR_BGR2RGB).astype(np.float32) * np.float32(processor.rescale_factor)
    rgb = (rgb - np.array(processor.image_mean, np.float32)) / np.array(processor.image_std, np.float32)
    return torch.from_numpy(np.ascontiguousarray(rgb.transpose(2, 0, 1)[None]))


def top_queries(logits, boxes):
    probabilities = logits.softmax(-1)[:, :-1].max(-1).values
    order = probabilities.argsort(descending=True)[:TOP_QUERIES]
    return [{"query": int(q), "logits": [round(float(v), 5) for v in logits[q]],
             "box": [round(float(v), 6) for v in boxes[q]]} for q in order]


def pipeline(model, processor, path):
    """The framework's own pre-processing and post-processing, threshold 0.7."""
    from PIL import Image
    image = Image.open(path).convert("RGB")
    inputs = processor(images=image, return_tensors="pt")
    with torch.no_grad():
        out = model(**inputs)
    found = processor.post_process_object_detection(out, threshold=0.7, target_sizes=[image.size[::-1]])[0]
    return [{"label": model.config.id2label[int(label)], "score": round(float(score), 5),
             "box": [round(float(v), 2) for v in box]}
            for score, label, box in zip(found["scores"], found["labels"], found["boxes"])]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--photos", required=True, help="the folder the photo paths are under")
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    torch.set_grad_enabled(False)
    model = DetrForObjectDetection.from_pretrained(MODEL, revision=REVISION).eval()
    processor = DetrImageProcessor.from_pretrained(MODEL, revision=REVISION)
    records = []
    for photo in PHOTOS:
        path = os.path.join(args.photos, photo)
        with open(path, "rb") as file:
            digest = hashlib.sha256(file.read()).hexdigest()
        bgr = cv2.imread(path)
        for shortest, longest in SIZES:
            blob = pixels(bgr, shortest, longest, processor)
            out = model(pixel_values=blob, pixel_mask=torch.ones(blob.shape[0], *blob.shape[2:], dtype=torch.long))
            records.append({"photo": photo, "sha256": digest, "shortest_edge": shortest, "longest_edge": longest,
                            "input": [blob.shape[3], blob.shape[2]],
                            "queries": top_queries(out.logits[0], out.pred_boxes[0])})
        records.append({"photo": photo, "sha256": digest, "pipeline": pipeline(model, processor, path)})
    about = (f"{MODEL} at revision {REVISION}, run by quality/detr_reference.py with torch {torch.__version__}: "
             f"per photo and working size, the {TOP_QUERIES} queries with the most probable objects (logits over "
             "the classes and 'no object', boxes as centre x, centre y, width, height fractions); per photo, the "
             "framework's own pipeline at threshold 0.7 (boxes x0, y0, x1, y1 in pixels)")
    # One record a line, so that a change shows as a change of the records it touches.
    lines = [json.dumps(record, separators=(",", ":")) for record in records]
    with open(args.out, "w") as file:
        file.write('{"about": ' + json.dumps(about) + ',\n "records": [\n' + ",\n".join(lines) + "\n]}\n")


if __name__ == "__main__":
    main()
