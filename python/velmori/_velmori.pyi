"""Type stubs of velmori._velmori, the compiled part of the velmori package (re-exported by
``velmori``)."""

import os
from typing import Any, Callable, Dict, Iterable, List, Literal, Mapping, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

from .records import DetectedObject, Description

ConceptRecord = Dict[str, Any]
"""One concept as stored in a concepts file: ``{"type", "model", "thetas", ...}``."""
PathLike = Union[str, "os.PathLike[str]"]

Kind = Literal["attribute", "relation", "object", "comparative", "dimension"]
Box = Sequence[int]
"""``(x, y, w, h)``: columns ``x .. x+w-1`` and rows ``y .. y+h-1``."""
FieldMap = npt.NDArray[Any]
"""A 2-D array of the image's shape and any real dtype (converted to float32)."""
Generator = Callable[["Space"], Mapping[str, FieldMap]]
BoxRecord = Union[Mapping[str, Any], Tuple[Box, Mapping[str, float]], DetectedObject]
"""``{"box": (x, y, w, h), "classes": {name: score}}``, a ``(box, classes)`` pair or a DetectedObject."""
BoxDetector = Callable[["Space"], Iterable[BoxRecord]]

class Error(Exception):
    """Base class of every error the velmori library reports."""

class OpenCVError(Error):
    """OpenCV refused an operation (maps that do not fit, a rectangle outside a map, an image the
    colour conversion cannot read)."""

class CycleError(Error):
    """A field request or query graph leads back to itself; the message names the cycle."""

class InputError(Error, ValueError):
    """Bad input from outside (a concepts file, a query, a box, a learning request), told in one line."""

class LimitError(InputError):
    """Input over a limit that keeps work and memory bounded."""

    limit: str
    """The limit as the command line spells it: ``"max-objects"``, ``"max-concepts"``, ..."""

class QueryError(InputError):
    """A query syntax error."""

    column: int
    """Where, 1-based."""

class DetectionError(Error):
    """A detection option out of range; the message names it."""

class Space:
    """Working memory over one image at a time.

    Example::

        >>> space = velmori.Space()
        >>> space.update(cv2.imread("data/tabletop.png"))
        >>> space.field("greenred").shape
        (360, 480)
    """

    def __init__(
        self,
        *,
        builtins: bool = True,
        detector: Union[None, str, "os.PathLike[str]"] = None,
        detector_size: Optional[int] = None,
        detector_threshold: Optional[float] = None,
        masks: Optional[str] = None,
    ) -> None:
        """With ``builtins`` the dimensions bias, color (lightness, greenred, blueyellow) and
        position (x, y) are registered at once. ``detector`` ("default", "ORG/NAME" or a folder)
        names objects by class as ``velmori describe --detector`` does: ``detector_size`` (640),
        ``detector_threshold`` (0.7). ``masks`` ("grabcut", the default, "border" or "box"): how
        the detector's boxes and those of ``add_box_detector`` get masks, as ``--masks``."""
    def update(self, image: npt.NDArray[Any], *, rgb: bool = False, alpha: bool = False) -> None:
        """Starts a new image: H x W x 3 BGR (RGB with ``rgb=True``), H x W grey, H x W x 4 / x 2
        with ``alpha=True``; uint8, float32 or float64. The focus becomes the whole new image."""
    @property
    def shape(self) -> Tuple[int, int]:
        """(height, width) of the current image; (0, 0) before the first update."""
    def field(self, name: str) -> npt.NDArray[np.float32]:
        """The read-only float32 H x W field of ``name`` (``"x_diff"``: relative to the focus)."""
    def attend(self, target: Union[str, Box, npt.NDArray[Any]]) -> None:
        """Moves the focus to a field by name, a box (x, y, w, h) or an H x W map."""
    def attention(self) -> Optional[npt.NDArray[np.float32]]:
        """The focus map: the whole image after update, None before the first update."""
    def detect_objects(self) -> List[DetectedObject]:
        """The objects of the current image (object maps, then box detectors), cached per image."""
    def describe(self, *, max_objects: int = 200) -> List[Description]:
        """Attribute and relation scores of every detected object, ordered by object id; LimitError
        for more than ``max_objects`` objects."""
    def vocabulary(self) -> Dict[str, Kind]:
        """Every concept the Space can ground, ``{name: kind}``."""
    def add_dimension(
        self, generator: Union[Literal["bias", "color", "position"], Generator], *, names: Optional[Iterable[str]] = None
    ) -> None:
        """Registers a built-in dimension by name or a Python generator ``space -> {name: array}``."""
    def add_objects(self, generator: Generator, *, names: Optional[Iterable[str]] = None) -> None:
        """Registers an object-map generator whose blobs detection turns into objects."""
    def add_box_detector(self, detector: BoxDetector, *, classes: Iterable[str] = (), max_boxes: int = 1000) -> None:
        """Registers a box detector run by detection after the object maps; its boxes get masks as
        ``Space(masks=...)`` says. LimitError when a run gives more than ``max_boxes`` records."""
    def add_linear(self, name: str, thetas: Mapping[str, float], *, kind: Kind = "attribute") -> None:
        """Registers a Linear concept: the weighted sum of fields."""
    def add_gaussian(
        self,
        name: str,
        mus: Mapping[str, float],
        sigmas: Mapping[str, float],
        thetas: Mapping[str, float],
        *,
        kind: Kind = "attribute",
    ) -> None:
        """Registers a Gaussian concept over fields."""
    def learn(
        self,
        name: str,
        boxes: Iterable[Box],
        *,
        kind: Kind = "attribute",
        dimensions: Union[str, Iterable[str]] = ("lightness", "greenred", "blueyellow"),
        model: Optional[Literal["joint", "gaussian"]] = None,
        counter_examples: Iterable[Box] = (),
    ) -> ConceptRecord:
        """Learns a concept from example boxes of the current image as ``velmori learn`` does (a
        joint model, bounded by counter-example boxes, for attributes; the library's Gaussian for
        other kinds unless ``model`` says otherwise); registers it and returns its concepts-file
        record."""
    def add_training_data(
        self, name: str, dimensions: Union[str, Iterable[str]], box: Optional[Box] = None, *, pyrdowns: int = 0
    ) -> None:
        """Appends samples of the current image to the training samples of ``name``."""
    def learn_gaussian(self, name: str, *, kind: Kind = "attribute") -> None:
        """Learns a Gaussian concept from the samples of ``name`` against those of "environment"."""

    def add_concepts(self, concepts: Union[PathLike, Mapping[str, ConceptRecord]]) -> None:
        """Registers the concepts of a concepts file (its path) or of ``{name: record}`` as the command
        line does; needs an image."""
    def add_default_vocabulary(self, *, objects: bool = True) -> None:
        """Registers the default vocabulary: colour names, position relations, the objectness map."""
    def report(self, image: str = "", *, max_objects: int = 200) -> Dict[str, Any]:
        """The scene record of the current image, as ``velmori describe --jsonl`` prints it."""
    def detect(
        self,
        *,
        threshold: Optional[float] = None,
        smoothing: float = 0.003,
        min_area: float = 0.001,
        max_area: float = 0.8,
        allow_image_sized: bool = False,
        split: bool = True,
        neck: float = 0.7,
        merge_overlap: float = 0.5,
        maps: Optional[Union[str, Iterable[str]]] = None,
        boxes_and_detect: bool = False,
        cache: bool = True,
    ) -> List[DetectedObject]:
        """The objects ``report`` and ``velmori describe`` give, each with its bool ``mask``: the
        detector's, the object maps' (touching ones split) and the box detectors' boxes, which
        replace the object maps' objects unless ``boxes_and_detect``."""

def load_concepts(path: PathLike) -> Dict[str, ConceptRecord]:
    """The concepts of a concepts file, ``{name: record}``."""

def save_concepts(path: PathLike, concepts: Mapping[str, Any]) -> None:
    """Writes a concepts file whole, under its lock, never half-written."""

def load_image(path: PathLike, *, max_pixels: int = 100000000) -> npt.NDArray[np.uint8]:
    """An image file as the command line reads it: read-only H x W x 3 uint8 BGR."""

def default_vocabulary() -> Dict[str, Union[Kind, Literal["shape", "size", "material"]]]:
    """The words of the default vocabulary, ``{name: kind}``: concepts, and the shape, size and
    material words scored per object."""

def score_object_words(image: npt.ArrayLike, masks: Sequence[npt.ArrayLike]) -> List[Dict[str, float]]:
    """The shape, size and material words' scores of objects given by their masks: one
    ``{word: score}`` per mask, in [0, 1]; sizes are relative to the other masks."""

def parse_query(query: str) -> str:
    """The query's graph on one line: ``left(tr=red(object), lm=blue(object))``."""

def set_num_threads(threads: int) -> None:
    """How many threads OpenCV may use inside one call: 2 to 1024, 0 or 1 sequential, -1 the
    default; ValueError otherwise."""

def detector_threads(jobs: int, cores: Optional[int] = None) -> int:
    """The threads each of ``jobs`` detecting at once may use on ``cores`` cores (default: this
    process's): never ``jobs`` times the threads beyond the cores, at least 1."""

def get_num_threads() -> int:
    """How many threads OpenCV may use inside one call."""
