"""The records velmori returns: detected objects and scene descriptions (plain dataclasses).

``dataclasses.asdict(record)`` turns any of them into plain dicts, ready for ``json.dumps``.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional, Tuple

__all__ = ["DetectedObject", "Relation", "Description", "QueryResult"]


@dataclass
class DetectedObject:
    """One detected object.

    ``box`` is ``(x, y, w, h)``: columns ``x .. x+w-1`` and rows ``y .. y+h-1``. ``classes`` maps
    class names to scores; ``label`` is the best class (highest score above 0, the first by name
    on a tie; ``"nil"`` when there is none). ``mask`` (from ``Space.detect`` only, else None) is a
    bool array of the box's shape, True on the object's pixels: pixel ``(r, c)`` is image pixel
    ``(y + r, x + c)``.

    Example::

        >>> obj = space.detect_objects()[0]
        >>> obj.id, obj.box, obj.label, obj.score
        ('object_1', (362, 222, 80, 80), 'object', 0.21)
    """

    id: str
    box: Tuple[int, int, int, int]
    classes: Dict[str, float] = field(default_factory=dict)
    label: str = "nil"
    mask: Optional[Any] = field(default=None, repr=False, compare=False)

    @property
    def score(self) -> Optional[float]:
        """The score of ``label``, or None when the object has no class."""
        return self.classes.get(self.label)


@dataclass
class Relation:
    """The score of ``relation`` for an object relative to the landmark object ``landmark``
    (above 0 means it holds)."""

    relation: str
    landmark: str
    value: float


@dataclass
class Description:
    """One object of the scene: its attribute scores and its relation scores towards each
    landmark.

    Example::

        >>> d = space.describe()[0]
        >>> d.id, d.attributes["red"], d.relations[0]
        ('object_1', 0.5, Relation(relation='left', landmark='object_2', value=-0.29))
    """

    id: str
    attributes: Dict[str, float] = field(default_factory=dict)
    relations: List[Relation] = field(default_factory=list)


@dataclass
class QueryResult:
    """What ``velmori.query`` found: the fields of a ``velmori query --json`` record and the heat
    map itself.

    ``parsed`` is the query's graph on one line (``left(tr=red(object), lm=blue(object))``);
    ``answers`` the ranked objects, best first, each ``{"id", "box": [x, y, w, h], "class",
    "score", "landmark": {"id", "box"} or None}``; ``heatmap`` a read-only float32 ``H x W`` array,
    each answer's mask filled with its score; ``peak`` is ``{"x", "y", "value", "object"}`` (the
    first maximum, on the best answer) or None when nothing answers.

    Example::

        >>> found = velmori.query(space, "the red object left of the blue object")
        >>> found.parsed, found.answers[0]["id"], found.heatmap.shape
        ('left(tr=red(object), lm=blue(object))', 'object_3', (360, 480))
    """

    query: str
    parsed: str
    heatmap: Any = field(repr=False, compare=False)
    peak: Optional[Dict[str, Any]] = None
    answers: List[Dict[str, Any]] = field(default_factory=list)
