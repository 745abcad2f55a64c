#!/usr/bin/python3
"""Measures how well a velmori binary finds, names and picks out objects.

    /usr/bin/python3 quality/score.py --scenes DIR --photos-root DIR [--scenes3d DIR] [--velmori PATH]
        [--work DIR]

Runs the binary on the rendered scenes (DIR/test, truth beside each image; concepts learned from
DIR/train) and on the labelled photos (quality/photos.json, files under --photos-root), each at
0.5x, 1x and 2x, once with the learned concepts and once with the binary's default vocabulary; the
photos once more with its default vocabulary and its object detector (--detector default).
Prints a per-photo table, a summary table, then one "name: value" line per figure:

    detection precision and recall at IoU 0.5 (greedy matching by IoU, class-agnostic),
    colour accuracy (matched objects whose best-scoring colour attribute is the true colour),
    referring accuracy (the top-ranked answer of a query is the target object), for the queries in
    words (colours and relations) and apart for the queries in nouns ("the dog left of the
    bicycle"), which a tool without a detector refuses.

With --scenes3d, also on the 3D scenes of quality/scenes3d.py (their own learned colours, from
their training scenes): detection, the share of matched objects whose best-scoring word of each
family (colour, shape, size, material) is theirs, and the referring accuracy per expression kind,
in two tables of their own and "scenes3d_..." lines.

It reads both the current and the older output formats of the tool (describe --jsonl or --json,
query --jsonl, --json or text), chosen from what the subcommands' --help offers.
"""

import argparse
import concurrent.futures
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
from dataclasses import dataclass, field

import cv2

import scenes3d_truth

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
IOU_THRESHOLD = 0.5
SCALES = (0.5, 1.0, 2.0)
BASIC_COLOURS = ("red", "orange", "yellow", "green", "cyan", "blue", "purple", "pink", "brown", "black", "white", "grey")
PROBE_QUERY = "the red object left of the blue object"
# The data sets each vocabulary is measured on: the detector's classes are those of photos, and
# of the 3D scenes' cups, bowls and bottles (COCO classes), nouns the default vocabulary refuses.
MODE_DATASETS = {"learned": ("rendered", "photos", "scenes3d"), "default": ("rendered", "photos", "scenes3d"),
                 "detector": ("photos", "scenes3d")}
DATASETS = ("rendered", "photos", "scenes3d")
# The words of each family a describe record may score an object with (its "attributes"): the 3D
# scenes' objects are scored on the best-scoring word of each.
FAMILIES = {"colour": ("red", "orange", "yellow", "green", "cyan", "blue", "purple", "pink", "brown", "black", "white",
                       "grey"),
            "shape": ("sphere", "cube", "cylinder", "long", "flat"),
            "size": ("large", "small"),
            "material": ("metal", "rubber")}
QUERY_KINDS = scenes3d_truth.KINDS
UNAVAILABLE = "unavailable"


# ---------------------------------------------------------------- matching and figures

def iou(a, b):
    """Intersection over union of two [x, y, w, h] boxes; 0 when either is empty."""
    ax, ay, aw, ah = a
    bx, by, bw, bh = b
    iw = min(ax + aw, bx + bw) - max(ax, bx)
    ih = min(ay + ah, by + bh) - max(ay, by)
    if iw <= 0 or ih <= 0:
        return 0.0
    inter = iw * ih
    union = aw * ah + bw * bh - inter
    return inter / union if union > 0 else 0.0


@dataclass
class Match:
    pairs: dict          # truth index -> predicted index
    true_positives: int  # predictions matched to a counted truth object
    false_positives: int  # predictions matched to nothing
    false_negatives: int  # counted truth objects matched by no prediction


def match(predicted, truth, threshold=IOU_THRESHOLD):
    """Greedy one-to-one matching of predicted boxes to truth objects ({"box", "optional"?}) by IoU,
    highest first. Counted objects are matched before optional ones, so a box on an object that
    matters never goes to an optional one; a box matched to an optional object is neither right
    nor wrong, and a missed optional object is not a miss."""
    candidates = []
    for t, obj in enumerate(truth):
        for p, box in enumerate(predicted):
            overlap = iou(box, obj["box"])
            if overlap >= threshold:
                candidates.append((bool(obj.get("optional")), -overlap, t, p))
    candidates.sort()
    pairs, used = {}, set()
    for _, _, t, p in candidates:
        if t not in pairs and p not in used:
            pairs[t] = p
            used.add(p)
    counted = [t for t, obj in enumerate(truth) if not obj.get("optional")]
    tp = sum(1 for t in counted if t in pairs)
    optional_hits = len(pairs) - tp
    return Match(pairs, tp, len(predicted) - tp - optional_hits, len(counted) - tp)


def ratio(numerator, denominator):
    """numerator / denominator, or None when nothing was counted."""
    return numerator / denominator if denominator else None


def best_colour(attributes, colours):
    """The colour name among `colours` with the highest score in `attributes`, or None."""
    scored = [(score, name) for name, score in attributes.items() if name in colours and score is not None]
    return max(scored)[1] if scored else None


def best_word(attributes, words):
    """The word among `words` with the highest score in `attributes` (the first of equals, so ties
    never depend on the record's order), or None when the record scores none of them."""
    scored = [(attributes[w], -k, w) for k, w in enumerate(words) if isinstance(attributes.get(w), (int, float))]
    return max(scored)[2] if scored else None


def object_under(point, truth):
    """Index of the smallest truth box holding `point` (x, y), or None."""
    x, y = point
    best = None
    for k, obj in enumerate(truth):
        bx, by, bw, bh = obj["box"]
        if bx <= x < bx + bw and by <= y < by + bh and (best is None or bw * bh < area(truth[best]["box"])):
            best = k
    return best


def object_matching(box, truth, threshold=IOU_THRESHOLD):
    """Index of the truth object with the highest IoU with `box`, if at least `threshold`."""
    scored = [(iou(box, obj["box"]), k) for k, obj in enumerate(truth)]
    best = max(scored, default=(0.0, None))
    return best[1] if best[0] >= threshold else None


def area(box):
    return box[2] * box[3]


@dataclass
class Tally:
    """Counts over many images, from which the figures follow."""
    images: int = 0
    truth: int = 0
    boxes: int = 0
    tp: int = 0
    fp: int = 0
    fn: int = 0
    colour_right: int = 0
    colour_scored: int = 0
    colour_available: bool = False
    refer_right: int = 0
    refer_total: int = 0
    nouns_right: int = 0   # queries in nouns
    nouns_total: int = 0
    errors: int = 0
    families: dict = field(default_factory=dict)  # family -> [right, scored]
    kinds: dict = field(default_factory=dict)     # query kind -> [right, total]

    def add(self, other):
        for name in ("images", "truth", "boxes", "tp", "fp", "fn", "colour_right", "colour_scored", "refer_right",
                     "refer_total", "nouns_right", "nouns_total", "errors"):
            setattr(self, name, getattr(self, name) + getattr(other, name))
        self.colour_available |= other.colour_available
        for mine, theirs in ((self.families, other.families), (self.kinds, other.kinds)):
            for key, (right, total) in theirs.items():
                counts = mine.setdefault(key, [0, 0])
                counts[0] += right
                counts[1] += total

    def family(self, name):
        """The share of matched objects whose best word of the family is theirs; 0 from a tool that
        scores none of its words, None when no object was scored."""
        return ratio(*self.families.get(name, (0, 0)))

    def kind(self, name):
        return ratio(*self.kinds.get(name, (0, 0)))

    def precision(self):
        return ratio(self.tp, self.tp + self.fp)

    def recall(self):
        return ratio(self.tp, self.tp + self.fn)

    def colour(self):
        return ratio(self.colour_right, self.colour_scored) if self.colour_available else None

    def referring(self):
        return ratio(self.refer_right, self.refer_total)

    def referring_nouns(self):
        return ratio(self.nouns_right, self.nouns_total)


def score_objects(objects, truth, colours):
    """Detection and colour counts of one image: `objects` as the tool reports them."""
    boxes = [o["box"] for o in objects]
    m = match(boxes, truth)
    tally = Tally(images=1, truth=sum(1 for o in truth if not o.get("optional")), boxes=len(boxes), tp=m.true_positives,
                  fp=m.false_positives, fn=m.false_negatives)
    for t, p in m.pairs.items():
        obj = truth[t]
        if obj.get("optional") or not obj.get("colour"):
            continue
        named = best_colour(objects[p].get("attributes", {}), colours)
        tally.colour_available |= named is not None
        tally.colour_scored += 1
        tally.colour_right += named == obj["colour"]
    return tally, m


def score_families(objects, truth, pairs, tally):
    """Adds to `tally` the family counts of the matched objects: colour and material of every
    counted object, shape of those whose shape is a shape word (a cup's is not), size where the
    scene holds both sizes (size words are relative to the scene's other objects)."""
    sizes = {o.get("size") for o in truth if not o.get("optional")}
    for t, p in pairs.items():
        obj = truth[t]
        if obj.get("optional"):
            continue
        attributes = objects[p].get("attributes", {})
        for family, words in FAMILIES.items():
            if obj.get(family) not in words or family == "size" and not sizes >= set(words):
                continue
            counts = tally.families.setdefault(family, [0, 0])
            counts[0] += best_word(attributes, words) == obj[family]
            counts[1] += 1


# ---------------------------------------------------------------- the binary

@dataclass
class QueryResult:
    answers: list = None  # boxes of the ranked answers, or None when the tool gives none
    peak: tuple = None    # (x, y) of the peak pixel, or None
    error: str = None


class Velmori:
    """The velmori binary, in whichever output formats it offers."""

    def __init__(self, path, timeout=600, extra=()):
        self.path = path
        self.timeout = timeout
        self.extra = list(extra)  # arguments for describe and query: a detector's
        describe_help = self.help("describe")
        self.describe_flag = "--jsonl" if re.search(r"--jsonl\b", describe_help) else "--json"
        query_help = self.help("query")
        # JSON lines: every tool that offers query --jsonl prints them so; an older one only has --json.
        self.query_flag = next((flag for flag in ("--jsonl", "--json") if re.search(flag + r"\b", query_help)), None)
        counter = re.search(r"(--counter[\w-]*)", self.help("learn"))
        self.counter_flag = counter.group(1) if counter else None

    def help(self, command):
        return self.run([command, "--help"], check=False).stdout

    def run(self, args, check=True):
        done = subprocess.run([self.path] + args, capture_output=True, text=True, timeout=self.timeout)
        if check and done.returncode != 0:
            raise RuntimeError(one_line(done.stderr) or "velmori exited with %d" % done.returncode)
        return done

    def formats(self):
        return "describe %s, query %s" % (self.describe_flag, self.query_flag or "text")

    def with_arguments(self, extra):
        """The same binary, given `extra` in every describe and query."""
        other = Velmori.__new__(Velmori)
        other.__dict__.update(self.__dict__, extra=self.extra + list(extra))
        return other

    def describe(self, images, concepts):
        """{image path: record or {"error": ...}}, one record per image, in the tool's JSON form."""
        args = ["describe"] + list(images) + [self.describe_flag] + concept_args(concepts) + self.extra
        done = self.run(args, check=False)
        records = parse_records(done.stdout)
        if done.returncode == 0 or len(images) == 1:
            found = {r.get("image"): r for r in records}
            in_order = len(records) == len(images)  # records come in input order, whatever path they print
            missing = {"error": one_line(done.stderr) or "no record"}
            return {image: found.get(image, records[k] if in_order else missing) for k, image in enumerate(images)}
        # An older tool stops at the first bad image: describe them one by one.
        result = {}
        for image in images:
            result.update(self.describe([image], concepts))
        return result

    def query(self, image, text, concepts, heatmap):
        args = ["query", image, text, "--out", heatmap] + concept_args(concepts) + self.extra
        if self.query_flag:
            args.append(self.query_flag)
        done = self.run(args, check=False)
        if done.returncode != 0:
            return QueryResult(error=one_line(done.stderr) or "exit %d" % done.returncode)
        return parse_query_json(done.stdout) if self.query_flag else parse_query_text(done.stdout)

    def queries(self, image, texts, concepts, folder):
        """One QueryResult per text, in order: all of them in one run of the tool (one Space, one
        detection of the image) when it prints JSON lines, one run each otherwise."""
        if self.query_flag != "--jsonl" or len(texts) < 2:
            return [self.query(image, text, concepts, os.path.join(folder, "query%d.png" % (k + 1)))
                    for k, text in enumerate(texts)]
        args = ["query", image, "--out", folder, self.query_flag] + concept_args(concepts) + self.extra
        for text in texts:
            args += ["--query", text]
        done = self.run(args, check=False)
        records = parse_records(done.stdout)
        if len(records) != len(texts):
            failed = QueryResult(error=one_line(done.stderr) or "exit %d" % done.returncode)
            return [failed] * len(texts)
        return [query_result(record) for record in records]

    def learn(self, concept, kind, examples, concepts, counter_examples=()):
        args = ["learn", "--concept", concept, "--type", kind, "--concepts", concepts]
        for image, box in examples:
            args += ["--example", region(image, box)]
        if self.counter_flag:
            for image, box in counter_examples:
                args += [self.counter_flag, region(image, box)]
        self.run(args)

    def has_default_vocabulary(self, image, work):
        """Whether the tool answers a colour-and-relation query with no concepts file."""
        return self.query(image, PROBE_QUERY, None, os.path.join(work, "probe.png")).error is None

    def detector_error(self, image, work):
        """Why the tool cannot find objects with a detector (it has no --detector, or the model is
        neither cached nor to be downloaded), or None when it can."""
        if not re.search(r"--detector\b", self.help("describe")):
            return "no --detector"
        return self.query(image, "the object", None, os.path.join(work, "probe-detector.png")).error


def concept_args(concepts):
    return ["--concepts", concepts] if concepts else []


def region(image, box):
    return "%s:%d,%d,%d,%d" % (image, *box)


def one_line(text):
    lines = [line.strip() for line in text.strip().splitlines() if line.strip()]
    return lines[-1] if lines else ""


def parse_records(stdout):
    """Image records from describe: one JSON document {"images": [...]} or one JSON object per line."""
    text = stdout.strip()
    if not text:
        return []
    try:
        document = json.loads(text)
        if isinstance(document, dict) and "images" in document:
            return document["images"]
        return [document]
    except json.JSONDecodeError:
        return [json.loads(line) for line in text.splitlines() if line.strip()]


def parse_query_json(stdout):
    records = parse_records(stdout)
    if not records:
        return QueryResult(error="no output")
    return query_result(records[0])


def query_result(record):
    """The QueryResult of one query record of the tool."""
    if "error" in record:
        return QueryResult(error=record["error"])
    answers = [a["box"] for a in record.get("answers") or []] or None
    peak = record.get("peak")
    return QueryResult(answers=answers, peak=(peak["x"], peak["y"]) if peak else None)


def parse_query_text(stdout):
    found = re.search(r"^peak: pixel (-?\d+),(-?\d+)", stdout, re.M)
    return QueryResult(peak=(int(found.group(1)), int(found.group(2))) if found else None)


# ---------------------------------------------------------------- data sets

@dataclass
class Sample:
    name: str
    image: str
    truth: dict  # {"width", "height", "objects": [...], "queries": [...]}


def load_rendered(folder):
    """The scenes of `folder`: scene_NNN.json only, not the scene_NNN.plan.json a render leaves
    beside them while it runs."""
    if not os.path.isdir(folder):
        raise SystemExit("score.py: error: no folder of scenes at '%s'" % folder)
    samples = []
    for entry in sorted(os.listdir(folder)):
        if entry.endswith(".json") and entry.count(".") == 1:
            with open(os.path.join(folder, entry)) as f:
                truth = json.load(f)
            samples.append(Sample(truth["image"], os.path.join(folder, truth["image"]), truth))
    if not samples:
        raise SystemExit("score.py: error: no scenes in '%s'" % folder)
    return samples


def load_photos(labels, root):
    with open(labels) as f:
        photos = json.load(f)["photos"]
    samples = []
    for photo in photos:
        path = os.path.join(root, photo["path"])
        image = cv2.imread(path, cv2.IMREAD_COLOR)
        if image is None:
            raise SystemExit("score.py: error: cannot read photo '%s'" % path)
        truth = {"width": image.shape[1], "height": image.shape[0], "objects": photo["objects"],
                 "queries": photo["queries"]}
        samples.append(Sample(photo["name"], path, truth))
    return samples


def scaled(samples, scale, folder):
    """The samples resized by `scale` into `folder`, truth boxes scaled with them."""
    if scale == 1.0:
        return samples
    os.makedirs(folder, exist_ok=True)
    result = []
    for s in samples:
        image = cv2.imread(s.image, cv2.IMREAD_COLOR)
        w, h = round(image.shape[1] * scale), round(image.shape[0] * scale)
        fx, fy = w / image.shape[1], h / image.shape[0]
        method = cv2.INTER_AREA if scale < 1 else cv2.INTER_CUBIC
        path = os.path.join(folder, os.path.splitext(s.name)[0] + ".png")
        cv2.imwrite(path, cv2.resize(image, (w, h), interpolation=method))
        objects = [dict(o, box=[o["box"][0] * fx, o["box"][1] * fy, o["box"][2] * fx, o["box"][3] * fy])
                   for o in s.truth["objects"]]
        result.append(Sample(s.name, path, dict(s.truth, width=w, height=h, objects=objects)))
    return result


# ---------------------------------------------------------------- learning

def inner(box, keep=0.6):
    """The central part of a box: the object's own colour, little of the table."""
    x, y, w, h = box
    iw, ih = max(2, round(w * keep)), max(2, round(h * keep))
    return [x + (w - iw) // 2, y + (h - ih) // 2, iw, ih]


def clearly_seen(samples, visible=0.9):
    """The samples with only their objects that are counted and at least `visible` in sight: the
    middle of a partly hidden object's box may show the one in front of it."""
    return [Sample(s.name, s.image, dict(s.truth, objects=[o for o in s.truth["objects"] if not o.get("optional")
                                                           and o.get("visible", 1.0) >= visible]))
            for s in samples]


def learn_or_error(velmori, training, path, with_relations):
    """(colours learned, None), or ([], why learning failed)."""
    try:
        return learn_concepts(velmori, training, path, with_relations), None
    except RuntimeError as error:
        return [], str(error)


def learn_concepts(velmori, training, path, with_relations):
    """Writes `path`: one attribute per colour (other colours as counter-examples when the tool
    takes them) and, for a tool with no default vocabulary, one "object" concept learned from
    every training object and the relations of the shipped sample concepts. A tool with a default
    vocabulary finds objects with its objectness map: one colour model learned from objects of
    every colour covers the table between them too, and would replace that map."""
    if os.path.exists(path):
        os.remove(path)  # learn adds to a file: start from nothing
    if with_relations:
        with open(os.path.join(ROOT, "data", "concepts.json")) as f:
            shipped = json.load(f)["concepts"]
        relations = {name: c for name, c in shipped.items() if c.get("type") == "relation"}
        with open(path, "w") as f:
            json.dump({"version": 1, "concepts": relations}, f)
    regions = [(s.image, o["colour"], inner(o["box"])) for s in training for o in s.truth["objects"]]
    if with_relations:
        velmori.learn("object", "object", [(image, box) for image, _, box in regions], path)
    colours = sorted({colour for _, colour, _ in regions})
    for colour in colours:
        examples = [(image, box) for image, c, box in regions if c == colour]
        others = [(image, box) for image, c, box in regions if c != colour
                  and not any(i == image and iou(box, b) > 0 for i, b in examples)]  # learn refuses those
        try:
            velmori.learn(colour, "attribute", examples, path, others)
        except RuntimeError:
            if not others:
                raise
            # Counter-examples whose colours cannot be told from the examples' are refused: without them.
            velmori.learn(colour, "attribute", examples, path)
    return colours


# ---------------------------------------------------------------- evaluation

@dataclass
class Outcome:
    tally: Tally = field(default_factory=Tally)
    per_image: dict = field(default_factory=dict)  # sample name -> (Tally, Match, record)
    truth: dict = field(default_factory=dict)      # sample name -> truth objects, at the scale measured
    from_answers: int = 0
    from_peak: int = 0
    errors: list = field(default_factory=list)
    refused: list = field(default_factory=list)  # 3D scenes' queries the tool refused (words it does not know yet)


def evaluate(velmori, samples, concepts, colours, work, jobs, nouns_known=False, families=False):
    """Runs describe and every query of `samples`; with `families`, also scores each matched object's
    colour, shape, size and material words and each query kind apart."""
    outcome = Outcome()
    records = velmori.describe([s.image for s in samples], concepts)
    for s in samples:
        record = records[s.image]
        if "error" in record:
            outcome.errors.append("%s: %s" % (s.name, record["error"]))
            tally, m = score_objects([], s.truth["objects"], colours)
            tally.errors = 1
        else:
            tally, m = score_objects(record.get("objects", []), s.truth["objects"], colours)
        if families:
            score_families(record.get("objects", []), s.truth["objects"], m.pairs, tally)
        outcome.per_image[s.name] = (tally, m, record)
        outcome.truth[s.name] = s.truth["objects"]

    def run(s):
        folder = os.path.join(work, os.path.splitext(s.name)[0])
        os.makedirs(folder, exist_ok=True)
        return velmori.queries(s.image, [q["text"] for q in s.truth.get("queries", [])], concepts, folder)

    asked = [s for s in samples if s.truth.get("queries")]
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        answered = list(pool.map(run, asked))
    jobs_list = [(s, q) for s in asked for q in s.truth["queries"]]
    results = [result for results in answered for result in results]
    for (s, q), result in zip(jobs_list, results):
        tally = outcome.per_image[s.name][0]
        # Without a detector, nouns are unknown words: misses, not errors worth telling.
        expected_refusal = q.get("nouns") and not nouns_known
        if families and result.error:  # the 3D scenes' words, which a tool learns one by one
            outcome.refused.append(result.error)
            expected_refusal = True
        right = referred(result, s.truth, q["target"], outcome, tell=not expected_refusal)
        if q.get("nouns"):
            tally.nouns_total += 1
            tally.nouns_right += right
        else:
            tally.refer_total += 1
            tally.refer_right += right
        if q.get("kind"):
            counts = tally.kinds.setdefault(q["kind"], [0, 0])
            counts[0] += right
            counts[1] += 1
    for tally, _, _ in outcome.per_image.values():
        outcome.tally.add(tally)
    return outcome


def referred(result, truth, target, outcome, tell=True):
    """Whether the query picked the target: its top-ranked answer, or, from a tool that gives no
    answers, the object under its peak pixel."""
    if result.error:
        if tell:
            outcome.errors.append("query: " + result.error)
        return False
    objects = truth["objects"]
    if result.answers:
        outcome.from_answers += 1
        picked = object_matching(result.answers[0], objects)
    else:
        outcome.from_peak += 1
        picked = object_under(result.peak, objects) if result.peak else None
    return picked is not None and objects[picked]["id"] == target


# ---------------------------------------------------------------- photo figures

def smarties_figures(outcome):
    """Boxes returned, candies found (one box each at IoU 0.5) and candies with the right colour."""
    tally, m, record = outcome.per_image["smarties.png"]
    truth = outcome.truth["smarties.png"]
    objects = record.get("objects", [])
    right = 0
    for t, p in m.pairs.items():
        right += best_colour(objects[p].get("attributes", {}), BASIC_COLOURS) == truth[t]["colour"]
    return {"boxes": len(objects), "found": tally.tp, "colour_correct": right}


def cup_is_one_object(outcome):
    """One box matches the cup, and no other box lies mostly inside the cup without matching another
    labelled object: the cup is neither missed nor cut into pieces."""
    _, m, record = outcome.per_image["coffee.png"]
    truth = outcome.truth["coffee.png"]
    boxes = [o["box"] for o in record.get("objects", [])]
    cup = next(k for k, o in enumerate(truth) if o["id"] == "cup")
    if cup not in m.pairs:
        return False
    others = {p for t, p in m.pairs.items() if t != cup}
    for p, box in enumerate(boxes):
        if p == m.pairs[cup] or p in others:
            continue
        if iou_part(box, truth[cup]["box"]) >= 0.5:
            return False
    return True


def iou_part(box, container):
    """The share of `box`'s area inside `container`."""
    x0, y0 = max(box[0], container[0]), max(box[1], container[1])
    x1 = min(box[0] + box[2], container[0] + container[2])
    y1 = min(box[1] + box[3], container[1] + container[3])
    inside = max(0, x1 - x0) * max(0, y1 - y0)
    return inside / area(box) if area(box) > 0 else 0.0


# ---------------------------------------------------------------- report

def label(scale):
    return "%gx" % scale


def figure(value):
    if value is None:
        return "n/a"
    return value if isinstance(value, str) else "%.3f" % value


def table(rows):
    widths = [max(len(str(r[k])) for r in rows) for k in range(len(rows[0]))]
    return "\n".join("  ".join(str(c).ljust(w) for c, w in zip(r, widths)).rstrip() for r in rows)


def fraction(right, total):
    return "%d/%d" % (right, total) if total else "-"


def photo_rows(results):
    rows = [("photo", "vocabulary", "scale", "objects", "boxes", "found", "false", "colour", "referring", "nouns")]
    for (mode, scale), outcome in results:
        if outcome is None or outcome.tally.images == 0:
            continue
        for name, (t, _, record) in outcome.per_image.items():
            colour = fraction(t.colour_right, t.colour_scored) if t.colour_available else "-"
            found = "error" if "error" in record else t.tp
            rows.append((name, mode, label(scale), t.truth, t.boxes, found, t.fp, colour,
                         fraction(t.refer_right, t.refer_total), fraction(t.nouns_right, t.nouns_total)))
    return rows


def summary_rows(results):
    rows = [("set", "vocabulary", "scale", "images", "objects", "boxes", "found", "precision", "recall", "colour",
             "referring", "nouns")]
    for (dataset, mode, scale), outcome in results:
        if outcome is None:
            rows.append((dataset, mode, label(scale)) + (UNAVAILABLE,) + ("",) * 8)
            continue
        t = outcome.tally
        rows.append((dataset, mode, label(scale), t.images, t.truth, t.boxes, t.tp, figure(t.precision()),
                     figure(t.recall()), figure(t.colour()), figure(t.referring()), figure(t.referring_nouns())))
    return rows


# ---------------------------------------------------------------- main

def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--velmori", default=os.environ.get("VELMORI", os.path.join(ROOT, "build", "tools", "velmori")),
                        help="the velmori binary (default: $VELMORI or build/tools/velmori)")
    parser.add_argument("--scenes", required=True, help="folder with test/ and train/ written by quality/scenes.py")
    parser.add_argument("--photos-root", required=True, help="folder the photo packages are extracted into")
    parser.add_argument("--scenes3d", help="folder with test/ and train/ written by quality/scenes3d.py (measured "
                                           "only when given)")
    parser.add_argument("--labels", default=os.path.join(HERE, "photos.json"), help="hand labels of the photos")
    parser.add_argument("--work", help="folder for resized images, concepts and heat maps (default: a temporary one)")
    parser.add_argument("--jobs", type=int, default=2, help="queries run at once (default 2)")
    parser.add_argument("--keep", action="store_true", help="keep the resized images and heat maps in --work")
    parser.add_argument("--detector-args", default="--detector default",
                        help="what the detector mode gives describe and query (default: %(default)s)")
    parser.add_argument("--only", choices=("learned", "default", "detector"), action="append",
                        help="measure only this vocabulary (repeatable; default: all)")
    parser.add_argument("--scale", type=float, choices=SCALES, action="append",
                        help="measure only at this scale (repeatable; default: all)")
    return parser.parse_args(argv)


def main(argv):
    args = parse_args(argv)
    if not os.access(args.velmori, os.X_OK):
        raise SystemExit("score.py: error: no velmori binary at '%s' (give --velmori or VELMORI)" % args.velmori)
    with tempfile.TemporaryDirectory(prefix="velmori-quality-") as temporary:
        work = args.work or temporary
        os.makedirs(work, exist_ok=True)
        measure(args, work)


def measure(args, work):
    velmori = Velmori(args.velmori)
    rendered = load_rendered(os.path.join(args.scenes, "test"))
    training = load_rendered(os.path.join(args.scenes, "train"))
    photos = load_photos(args.labels, args.photos_root)
    wanted = set(args.only or ("learned", "default", "detector"))
    default = velmori.has_default_vocabulary(rendered[0].image, work)
    concepts = os.path.join(work, "learned.json")
    learned_colours, learned_error = learn_or_error(velmori, training, concepts, not default) \
        if "learned" in wanted else ([], None)
    scenes3d = load_rendered(os.path.join(args.scenes3d, "test")) if args.scenes3d else []
    training3d = load_rendered(os.path.join(args.scenes3d, "train")) if args.scenes3d else []
    concepts3d = os.path.join(work, "learned3d.json")
    learned3d_colours, learned3d_error = learn_or_error(velmori, clearly_seen(training3d), concepts3d, not default) \
        if "learned" in wanted and scenes3d else ([], None)
    with_detector = velmori.with_arguments(args.detector_args.split())
    detector_error = with_detector.detector_error(photos[0].image, work) if "detector" in wanted else "not asked"
    # mode: (binary, concepts, colours, whether nouns are known), or None when unavailable
    modes = {"learned": (velmori, concepts, learned_colours, False) if learned_error is None else None,
             "default": (velmori, None, BASIC_COLOURS, False) if default else None,
             "detector": (with_detector, None, BASIC_COLOURS, True) if default and detector_error is None else None}
    modes = {mode: setup for mode, setup in modes.items() if mode in wanted}
    # The 3D scenes' own learned colours: their training scenes', twelve names.
    modes3d = dict(modes, learned=(velmori, concepts3d, learned3d_colours, False) if learned3d_error is None else None)
    modes3d = {mode: setup for mode, setup in modes3d.items() if mode in modes}
    results = {}
    for dataset, samples in (("rendered", rendered), ("photos", photos), ("scenes3d", scenes3d)):
        if not samples:
            continue
        measured = [mode for mode in modes if dataset in MODE_DATASETS[mode]]
        if not measured:
            continue
        for scale in args.scale or SCALES:
            folder = os.path.join(work, dataset, label(scale))
            resized = scaled(samples, scale, folder)
            for mode in measured:
                setup = (modes3d if dataset == "scenes3d" else modes)[mode]
                if setup is None:
                    results[dataset, mode, scale] = None
                    continue
                binary, mode_concepts, colours, nouns = setup
                heatmaps = os.path.join(folder, "heatmaps-" + mode)
                os.makedirs(heatmaps, exist_ok=True)
                print("scoring %s, %s vocabulary, %s" % (dataset, mode, label(scale)), file=sys.stderr, flush=True)
                results[dataset, mode, scale] = evaluate(binary, resized, mode_concepts, colours, heatmaps, args.jobs,
                                                         nouns_known=nouns, families=dataset == "scenes3d")
            if not args.keep:  # resized scenes at 2x and their heat maps take hundreds of megabytes
                shutil.rmtree(folder, ignore_errors=True)
    order = lambda key: (DATASETS.index(key[0]), ("learned", "default", "detector").index(key[1]), key[2])
    results = {key: results[key] for key in sorted(results, key=order)}
    lines = headline(results, rendered, training, photos, velmori, default, learned_error,
                     (args.detector_args, detector_error))
    if scenes3d:
        lines += headline3d(results, scenes3d, training3d, learned3d_error)
    report(results, lines)


def headline(results, rendered, training, photos, velmori, default, learned_error, detector=None):
    """The "name: value" lines."""
    outcomes = [o for key, o in results.items() if o and key[0] != "scenes3d"]
    answers = sum(o.from_answers for o in outcomes)
    peaks = sum(o.from_peak for o in outcomes)
    lines = [("cli_formats", velmori.formats()),
             ("default_vocabulary", "available" if default else UNAVAILABLE),
             ("learned_concepts", "ok" if learned_error is None else "failed: " + learned_error),
             ("learned_counter_examples", velmori.counter_flag or "not offered"),
             ("referring_from", "answers" if peaks == 0 else "peak (no answers: the object under the peak pixel)"
              if answers == 0 else "answers %d, peak %d" % (answers, peaks)),
             ("rendered_scenes", len(rendered)), ("training_scenes", len(training)),
             ("rendered_queries", sum(len(s.truth["queries"]) for s in rendered)),
             ("photos", len(photos)),
             ("photo_queries", sum(1 for s in photos for q in s.truth["queries"] if not q.get("nouns"))),
             ("photo_queries_in_nouns", sum(1 for s in photos for q in s.truth["queries"] if q.get("nouns")))]
    if detector:
        lines.append(("detector", detector[0] if detector[1] is None else "%s: %s" % (UNAVAILABLE, detector[1])))
    for (dataset, mode, scale), outcome in results.items():
        if dataset == "scenes3d":  # their own lines: headline3d
            continue
        t = outcome.tally if outcome else None
        names = ("precision", "recall", "colour", "referring") + (("referring_nouns",) if dataset == "photos" else ())
        for name in names:
            value = getattr(t, name)() if t else UNAVAILABLE
            lines.append(("%s_%s_%s_%s" % (dataset, mode, name, label(scale)), figure(value)))
    for scale in SCALES:
        outcome = results.get(("photos", "default", scale))
        smarties = smarties_figures(outcome) if outcome else dict.fromkeys(("boxes", "found", "colour_correct"),
                                                                           UNAVAILABLE)
        for name, value in smarties.items():
            lines.append(("smarties_%s_%s" % (name, label(scale)), value))
        cup = ("yes" if cup_is_one_object(outcome) else "no") if outcome else UNAVAILABLE
        lines.append(("coffee_cup_one_object_%s" % label(scale), cup))
    return lines


def headline3d(results, scenes, training, learned_error):
    """The "name: value" lines of the 3D scenes."""
    queries = [q for s in scenes for q in s.truth["queries"]]
    lines = [("scenes3d_scenes", len(scenes)), ("scenes3d_training_scenes", len(training)),
             ("scenes3d_objects", sum(1 for s in scenes for o in s.truth["objects"] if not o.get("optional"))),
             ("scenes3d_queries", len(queries))]
    lines += [("scenes3d_queries_%s" % kind, sum(1 for q in queries if q["kind"] == kind)) for kind in QUERY_KINDS]
    lines.append(("scenes3d_learned_concepts", "ok" if learned_error is None else "failed: " + learned_error))
    for (dataset, mode, scale), outcome in results.items():
        if dataset != "scenes3d":
            continue
        for name, value in figures3d(outcome.tally if outcome else None):
            lines.append(("scenes3d_%s_%s_%s" % (mode, name, label(scale)), figure(value)))
    return lines


def figures3d(tally):
    """(name, value) of each figure of the 3D scenes, from `tally` (None: the vocabulary is unavailable)."""
    if tally is None:
        names = ("precision", "recall") + tuple(FAMILIES) + ("referring",) + tuple("referring_" + k for k in QUERY_KINDS)
        return [(name, UNAVAILABLE) for name in names]
    return ([("precision", tally.precision()), ("recall", tally.recall())] +
            [(family, tally.family(family)) for family in FAMILIES] + [("referring", tally.referring())] +
            [("referring_" + kind, tally.kind(kind)) for kind in QUERY_KINDS])


def scenes3d_rows(results):
    """The 3D scenes' tables: detection and the four families; precision at 1 per query kind."""
    words = [("set", "vocabulary", "scale", "images", "objects", "boxes", "found", "precision", "recall")
             + tuple(FAMILIES)]
    queries = [("set", "vocabulary", "scale", "referring") + QUERY_KINDS]
    for (dataset, mode, scale), outcome in results.items():
        if dataset != "scenes3d":
            continue
        if outcome is None:
            words.append((dataset, mode, label(scale), UNAVAILABLE) + ("",) * (len(words[0]) - 4))
            queries.append((dataset, mode, label(scale), UNAVAILABLE) + ("",) * len(QUERY_KINDS))
            continue
        t = outcome.tally
        values = [figure(value) for _, value in figures3d(t)]
        words.append((dataset, mode, label(scale), t.images, t.truth, t.boxes, t.tp) + tuple(values[:2 + len(FAMILIES)]))
        queries.append((dataset, mode, label(scale)) + tuple(values[2 + len(FAMILIES):]))
    return words, queries


def report(results, lines):
    photo_results = [((mode, scale), outcome) for (dataset, mode, scale), outcome in results.items()
                     if dataset == "photos"]
    print(table(photo_rows(photo_results)))
    print()
    print(table(summary_rows([(key, o) for key, o in results.items() if key[0] != "scenes3d"])))
    for rows in scenes3d_rows(results):
        if len(rows) > 1:
            print()
            print(table(rows))
    errors = [e for o in results.values() if o for e in o.errors]
    if errors:
        shown = "; ".join(e if len(e) < 160 else e[:157] + "..." for e in errors[:3])
        print("\n%d errors, the first: %s" % (len(errors), shown))
    refused = [e for o in results.values() if o for e in o.refused]
    if refused:
        print("\n%d queries of the 3D scenes refused, the first: %s" % (len(refused), refused[0][:157]))
    print()
    for name, value in lines:
        print("%s: %s" % (name, value))


if __name__ == "__main__":
    main(sys.argv[1:])
