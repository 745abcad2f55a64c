"""velmori: grounds words in images as per-pixel heat maps.

A :class:`Space` holds one image at a time and answers, for every concept it knows, a *field*:
a float32 ``H x W`` NumPy array saying how much the concept applies at each pixel. It detects
objects, describes the scene (attribute and relation scores per object) and learns concepts from
example boxes.

Example::

    >>> import cv2, velmori
    >>> space = velmori.Space()                      # bias, color and position built in
    >>> space.update(cv2.imread("data/tabletop.png"))
    >>> space.learn("red", [(76, 228, 48, 48)], dimensions=["greenred"])
    >>> heat = space.field("red")                    # float32, 360 x 480, read-only

Images are NumPy arrays in OpenCV's BGR order (``rgb=True`` for RGB). Library errors are
:class:`Error` (subclasses :class:`OpenCVError`, :class:`CycleError`); wrong arguments are
``TypeError``/``ValueError``. The library's progress lines go to the ``logging`` logger
``"velmori"`` at DEBUG level, never to standard output.

Concepts files, scene records and queries are those of the ``velmori`` command line::

    >>> space.add_concepts("data/concepts.json")       # or velmori.load_concepts(path)
    >>> space.report("data/tabletop.png")              # a `velmori describe --jsonl` record
    >>> velmori.query(space, "the red object left of the blue object").answers[0]

With no concepts file, ``space.add_default_vocabulary()`` registers the colour names, the
position relations and an objectness map, as the command line does by default.
"""

from ._velmori import (
    CycleError,
    DetectionError,
    Error,
    InputError,
    LimitError,
    OpenCVError,
    QueryError,
    Space,
    _query,
    default_vocabulary,
    detector_threads,
    get_num_threads,
    load_concepts,
    load_image,
    parse_query,
    save_concepts,
    score_object_words,
    set_num_threads,
)
from .records import DetectedObject, Description, QueryResult, Relation

__version__ = "0.1.0"

__all__ = [
    "Space",
    "Error",
    "OpenCVError",
    "CycleError",
    "InputError",
    "LimitError",
    "QueryError",
    "DetectionError",
    "DetectedObject",
    "Description",
    "Relation",
    "QueryResult",
    "query",
    "default_vocabulary",
    "score_object_words",
    "parse_query",
    "load_concepts",
    "load_image",
    "save_concepts",
    "set_num_threads",
    "get_num_threads",
    "detector_threads",
]



def query(space: Space, text: str, *, top: int = 0, max_objects: int = 200) -> QueryResult:
    """Answers a query (``"the red object left of the blue object"``) on the current image of
    ``space`` with a ranked list of its objects, as ``velmori query --json`` does, with the GIL
    released. The objects are those of the last ``space.detect()`` on this image, else found now
    as ``detect()`` with its defaults finds them (boxes of ``add_box_detector`` replace the object
    maps' objects, masked as ``Space(masks=...)`` says). Returns a
    :class:`QueryResult`: the parsed graph, ``answers`` best first (at most ``top``, 0 for all),
    each ``{"id", "box", "class", "score", "landmark": {"id", "box"} or None}`` with the score in
    [0, 1] and the one landmark object chosen for a relation; the heat map (each answer's mask
    filled with its score) and its peak. :class:`QueryError` (with ``column``) for a syntax error,
    :class:`InputError` for a word the Space cannot ground, :class:`LimitError` (``limit ==
    "max-objects"``) for more than ``max_objects`` objects, as ``velmori query`` refuses them.

    Example::

        >>> space.add_default_vocabulary()                 # or add_concepts(...)
        >>> found = velmori.query(space, "the red object left of the blue object", top=1)
        >>> found.answers[0]["id"], found.answers[0]["landmark"]["id"]
        ('object_3', 'object_2')
    """
    for name, value in (("top", top), ("max_objects", max_objects)):
        if isinstance(value, bool) or not isinstance(value, int) or value < 0:
            raise ValueError(f"{name} must be a non-negative int, got {value!r}")
    record = _query(space, text, top, max_objects)
    return QueryResult(query=record["query"], parsed=record["parsed"], heatmap=record["heatmap"],
                       peak=record["peak"], answers=record["answers"])


# Show the public names where users import them from.
for _name in ("Space", "Error", "OpenCVError", "CycleError", "InputError", "LimitError", "QueryError",
              "DetectionError", "load_concepts", "load_image", "save_concepts", "parse_query", "default_vocabulary",
              "score_object_words"):
    globals()[_name].__module__ = __name__
del _name
