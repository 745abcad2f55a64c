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
    >>> velmori.query(space, "the red object left of the blue object").peak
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
    get_num_threads,
    load_concepts,
    load_image,
    parse_query,
    save_concepts,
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
    "parse_query",
    "load_concepts",
    "load_image",
    "save_concepts",
    "set_num_threads",
    "get_num_threads",
]



def query(space: Space, text: str) -> QueryResult:
    """Evaluates a query (``"the red object left of the blue object"``) on the current image of
    ``space``, detecting objects if the query names them, with the GIL released. Returns a
    :class:`QueryResult`: the parsed graph, the heat map (read-only float32 ``H x W``), the peak and
    the object there, as ``velmori query --json`` gives them. :class:`QueryError` (with ``column``)
    for a syntax error, :class:`InputError` for a name the Space cannot ground.

    Example::

        >>> found = velmori.query(space, "the red object left of the blue object")
        >>> found.peak
        {'object': 'object_2', 'value': 0.38223, 'x': 62, 'y': 252}
    """
    record = _query(space, text)
    return QueryResult(query=record["query"], parsed=record["parsed"], heatmap=record["heatmap"],
                       peak=record["peak"], answers=record["answers"])


# Show the public names where users import them from.
for _name in ("Space", "Error", "OpenCVError", "CycleError", "InputError", "LimitError", "QueryError",
              "DetectionError", "load_concepts", "load_image", "save_concepts", "parse_query"):
    globals()[_name].__module__ = __name__
del _name
