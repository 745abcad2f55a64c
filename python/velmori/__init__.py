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
"""

from ._velmori import (
    CycleError,
    Error,
    OpenCVError,
    Space,
    get_num_threads,
    set_num_threads,
)
from .records import DetectedObject, Description, Relation

__version__ = "0.1.0"

__all__ = [
    "Space",
    "Error",
    "OpenCVError",
    "CycleError",
    "DetectedObject",
    "Description",
    "Relation",
    "set_num_threads",
    "get_num_threads",
]

# Show the public names where users import them from.
for _name in ("Space", "Error", "OpenCVError", "CycleError"):
    globals()[_name].__module__ = __name__
del _name
