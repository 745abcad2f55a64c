"""The records velmori returns: detected objects and scene descriptions (plain dataclasses).

``dataclasses.asdict(record)`` turns any of them into plain dicts, ready for ``json.dumps``.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Dict, List, Optional, Tuple

__all__ = ["DetectedObject", "Relation", "Description"]


@dataclass
class DetectedObject:
    """One detected object.

    ``box`` is ``(x, y, w, h)``: columns ``x .. x+w-1`` and rows ``y .. y+h-1``. ``classes`` maps
    class names to scores; ``label`` is the best class (highest score above 0, the first by name
    on a tie; ``"nil"`` when there is none).

    Example::

        >>> obj = space.detect_objects()[0]
        >>> obj.id, obj.box, obj.label, obj.score
        ('object_1', (362, 222, 80, 80), 'object', 0.21)
    """

    id: str
    box: Tuple[int, int, int, int]
    classes: Dict[str, float] = field(default_factory=dict)
    label: str = "nil"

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
