"""Hostile callers: a Space made by __new__ alone, thread counts no machine has, inputs without
end, and callables that wait for other threads using the same Space. Each used to crash, hang or
eat memory; each now ends in a Python exception or a result. A case that could crash or hang runs
in a child interpreter, so that it fails alone instead of ending the test run."""

import os
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest

import velmori
from velmori import _velmori
from conftest import BLUE_BOX, RED_BOX

TESTS = Path(__file__).resolve().parent
# How long a child may take before it counts as hung: far beyond what any case needs, sanitized too.
CHILD_TIMEOUT = 300


def run_child(body):
    """Runs `body` in a fresh interpreter that inherits the environment (PYTHONPATH, sanitizer
    preloads) and returns what it printed. A crash, a non-zero exit or a hang fails the test."""
    script = f"import sys\nsys.path.insert(0, {str(TESTS)!r})\n" + textwrap.dedent(body)
    try:
        done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=CHILD_TIMEOUT)
    except subprocess.TimeoutExpired:
        pytest.fail(f"the child interpreter hung for {CHILD_TIMEOUT} s")
    assert done.returncode == 0, f"the child ended with status {done.returncode}:\n{done.stdout}\n{done.stderr[-4000:]}"
    return done.stdout


# --- A class's instance made by __new__ without __init__ -----------------------------------------

def compiled_classes():
    """Every class the compiled module defines through pybind11 (not its exceptions)."""
    return sorted((v for v in vars(_velmori).values() if isinstance(v, type) and type(v).__name__ == "pybind11_type"),
                  key=lambda c: c.__name__)


def members(cls):
    """The methods and properties a caller reaches on an instance."""
    return sorted(n for n in vars(cls) if not n.startswith("_") or n == "__repr__")


# Per class and member, a call with arguments that pass every other check, so that only the
# missing __init__ can stop it; `obj` is the uninitialised instance. Module functions that take
# one count as members too.
UNINITIALISED_CALLS = {
    "Space": {
        "__repr__": "repr(obj)",
        "add_box_detector": "obj.add_box_detector(lambda s: [])",
        "add_concepts": "obj.add_concepts({})",
        "add_default_vocabulary": "obj.add_default_vocabulary()",
        "add_dimension": "obj.add_dimension('bias')",
        "add_gaussian": "obj.add_gaussian('g', {'x': 0.0}, {'x': 1.0}, {'x': 1.0})",
        "add_linear": "obj.add_linear('l', {'x': 1.0})",
        "add_objects": "obj.add_objects(lambda s: {}, names=['o'])",
        "add_training_data": "obj.add_training_data('red', ['x'])",
        "attend": "obj.attend((0, 0, 2, 2))",
        "attention": "obj.attention()",
        "describe": "obj.describe()",
        "detect": "obj.detect()",
        "detect_objects": "obj.detect_objects()",
        "field": "obj.field('lightness')",
        "learn": "obj.learn('red', [(0, 0, 2, 2)])",
        "learn_gaussian": "obj.learn_gaussian('red')",
        "report": "obj.report()",
        "shape": "obj.shape",
        "update": "obj.update(np.zeros((4, 4, 3), np.uint8))",
        "vocabulary": "obj.vocabulary()",
        "velmori.query": "velmori.query(obj, 'red')",
    },
}

UNINITIALISED_CASES = [(cls.__name__, member) for cls in compiled_classes()
                       for member in members(cls) + sorted(m for m in UNINITIALISED_CALLS.get(cls.__name__, {})
                                                           if m.startswith("velmori."))]


def test_every_member_has_a_call_in_the_table():
    for cls in compiled_classes():
        table = UNINITIALISED_CALLS.get(cls.__name__, {})
        assert set(members(cls)) <= set(table), f"add {cls.__name__} members to UNINITIALISED_CALLS"


@pytest.mark.parametrize("class_name, member", UNINITIALISED_CASES, ids=[f"{c}.{m}" for c, m in UNINITIALISED_CASES])
def test_uninitialised_instance_raises_type_error(class_name, member):
    call = UNINITIALISED_CALLS[class_name][member]
    out = run_child(f"""
        import gc
        import numpy as np
        import velmori
        obj = velmori._velmori.{class_name}.__new__(velmori._velmori.{class_name})
        try:
            {call}
        except TypeError as e:
            print("TypeError:", e)
        else:
            print("no error")
        del obj
        gc.collect()
    """)
    assert out.strip() == f"TypeError: {class_name} is not initialised; create it with velmori.{class_name}()"


def test_uninitialised_subclass_instance_raises_type_error():
    out = run_child("""
        import velmori
        class Mine(velmori.Space):
            pass
        try:
            Mine.__new__(Mine).field("x")
        except TypeError as e:
            print("TypeError:", e)
    """)
    assert out.startswith("TypeError: Space is not initialised")


# --- Thread counts -----------------------------------------------------------------------------

# (value, the exception set_num_threads raises or None); accepted values then run a frame.
THREAD_COUNTS = [
    (10**9, ValueError), (10**6, ValueError), (1025, ValueError), (-2, ValueError), (10**30, ValueError),
    (True, TypeError), (2.0, TypeError), ("4", TypeError),
    (-1, None), (0, None), (1, None), (4, None), (1024, None),
]


@pytest.mark.parametrize("threads, error", THREAD_COUNTS, ids=[repr(t) for t, _ in THREAD_COUNTS])
def test_thread_counts_beyond_the_range_are_refused(threads, error):
    out = run_child(f"""
        import velmori
        from conftest import make_scene
        try:
            velmori.set_num_threads({threads!r})
            print("accepted", velmori.get_num_threads())
        except Exception as e:
            print(type(e).__name__, e)
        space = velmori.Space()
        space.update(make_scene(height=480, width=640))
        space.add_default_vocabulary()
        print("frame", len(space.report()["objects"]) >= 0)
    """).splitlines()
    if error is None:
        assert out[0].startswith("accepted")
        if threads > 1:
            assert out[0] == f"accepted {threads}"
    else:
        assert out[0].startswith(error.__name__ + " threads must be"), out[0]
    assert out[1] == "frame True"


# --- Inputs without end ------------------------------------------------------------------------

class Endless:
    """An iterator that never ends; reading it far past any cap fails the test instead of taking
    the machine's memory."""

    def __init__(self, item):
        self.item, self.read = item, 0

    def __iter__(self):
        return self

    def __next__(self):
        self.read += 1
        if self.read > 100_000:
            raise AssertionError("read 100000 items of an endless iterator")
        return self.item


class EndlessDict(dict):
    """A dict whose items() never end (key "k", each time mapping to `value`)."""

    def __init__(self, value):
        super().__init__()
        self.pairs = Endless(("k", value))

    def items(self):
        return self.pairs

    @property
    def read(self):
        return self.pairs.read


def ones(space):
    return np.ones(space.shape, np.float32)


# (name, the endless input, the call that reads it, the limit, the cap)
ENDLESS_INPUTS = [
    ("learn_boxes", lambda: Endless(RED_BOX), lambda s, e: s.learn("red", e), "max-boxes", 1000),
    ("learn_counter_examples", lambda: Endless(BLUE_BOX),
     lambda s, e: s.learn("red", [RED_BOX], counter_examples=e), "max-boxes", 1000),
    ("learn_dimensions", lambda: Endless("greenred"), lambda s, e: s.learn("red", [RED_BOX], dimensions=e),
     "max-names", 1000),
    ("training_dimensions", lambda: Endless("greenred"), lambda s, e: s.add_training_data("red", e), "max-names", 1000),
    ("dimension_names", lambda: Endless("g"), lambda s, e: s.add_dimension(ones, names=e), "max-names", 1000),
    ("object_names", lambda: Endless("o"), lambda s, e: s.add_objects(ones, names=e), "max-names", 1000),
    ("detector_classes", lambda: Endless("cup"), lambda s, e: s.add_box_detector(lambda sp: [], classes=e),
     "max-names", 1000),
    ("detect_maps", lambda: Endless("object"), lambda s, e: s.detect(maps=e), "max-names", 1000),
    ("linear_weights", lambda: EndlessDict(1.0), lambda s, e: s.add_linear("l", e), "max-names", 1000),
    ("gaussian_means", lambda: EndlessDict(0.0), lambda s, e: s.add_gaussian("g", e, {}, {}), "max-names", 1000),
    ("detector_result", lambda: Endless((RED_BOX, {"cup": 1.0})),
     lambda s, e: (s.add_box_detector(lambda sp: e), s.detect_objects()), "max-boxes", 1000),
    ("detector_result_own_cap", lambda: Endless((RED_BOX, {"cup": 1.0})),
     lambda s, e: (s.add_box_detector(lambda sp: e, max_boxes=5), s.detect_objects()), "max-boxes", 5),
    ("detector_record_classes", lambda: EndlessDict(1.0),
     lambda s, e: (s.add_box_detector(lambda sp: [(RED_BOX, e)]), s.detect_objects()), "max-names", 1000),
    ("generator_result", lambda: EndlessDict(np.ones((96, 128), np.float32)),
     lambda s, e: (s.add_dimension(lambda sp: e, names=["k"]), s.field("k")), "max-names", 1000),
]


@pytest.mark.parametrize("make, call, limit, cap", [c[1:] for c in ENDLESS_INPUTS], ids=[c[0] for c in ENDLESS_INPUTS])
def test_endless_inputs_are_read_up_to_their_cap_then_refused(space, make, call, limit, cap):
    endless = make()
    with pytest.raises(velmori.LimitError) as caught:
        call(space, endless)
    assert caught.value.limit == limit
    assert f"more than {cap} entries" in str(caught.value)
    assert endless.read == cap + 1  # one item past the cap tells, and nothing after it is read
    assert space.field("lightness").shape == (96, 128)  # the Space goes on


def test_a_detector_may_return_exactly_its_cap(space):
    space.add_box_detector(lambda sp: (((k, 0, 2, 2), {"dot": 1.0}) for k in range(5)), max_boxes=5)
    assert len(space.detect_objects()) == 5


def dots(count):
    """A box detector of `count` small boxes."""
    return lambda space: [((k % 60, 2 * (k // 60), 2, 2), {"dot": 1.0}) for k in range(count)]


# (name, the call, given a Space and max_objects or None for the default)
OBJECT_LIMITED_CALLS = [
    ("describe", lambda s, m: s.describe() if m is None else s.describe(max_objects=m)),
    ("query", lambda s, m: velmori.query(s, "left of dot") if m is None else
     velmori.query(s, "left of dot", max_objects=m)),
    ("report", lambda s, m: s.report() if m is None else s.report(max_objects=m)),
]


@pytest.mark.parametrize("call", [c[1] for c in OBJECT_LIMITED_CALLS], ids=[c[0] for c in OBJECT_LIMITED_CALLS])
def test_objects_beyond_the_limit_are_refused_as_by_the_tool(call):
    # 201 boxes gave 201 x 200 relation scores per relation; 1000 took 2 GB and 5 s in describe.
    space = velmori.Space()
    space.add_linear("left", {"x_diff": -1.0}, kind="relation")
    space.add_box_detector(dots(201), classes=["dot"])
    space.update(np.zeros((96, 128, 3), np.uint8))
    with pytest.raises(velmori.LimitError) as caught:
        call(space, None)
    assert caught.value.limit == "max-objects"
    assert str(caught.value) == "the image holds 201 objects, more than the limit of 200"
    assert call(space, 201) is not None  # the keyword raises the limit, as --max-objects does


def test_describe_detects_once_so_a_detector_cannot_pass_the_limit_on_a_second_run():
    runs = []

    def more_each_time(space):
        runs.append(len(runs))
        return dots(0 if len(runs) == 1 else 1000)(space)

    space = velmori.Space()
    space.add_linear("left", {"x_diff": -1.0}, kind="relation")
    space.add_box_detector(more_each_time, classes=["dot"])
    space.update(np.zeros((96, 128, 3), np.uint8))
    assert space.describe() == []
    assert runs == [0]


# --- Callables that wait for another thread using the same Space --------------------------------

# The child's set-up: `waiting(space)` runs `work(space)` on another thread and waits for it; a
# thread stuck for a minute ends the child with status 3 (a deadlock), since the main thread
# itself may be the one stuck.
WAITING = """
    import os, threading
    import numpy as np
    import velmori
    from conftest import BLUE_BOX, RED_BOX, make_scene

    def on_another_thread(fn):
        done = []
        other = threading.Thread(target=lambda: done.append(fn()), daemon=True)
        other.start()
        other.join(60)
        if other.is_alive():
            print("stuck", flush=True)
            os._exit(3)
        return done

    def watched(fn):
        result = on_another_thread(fn)
        if not result:
            raise SystemExit("the call raised")
        return result[0]

    space = velmori.Space()
    space.update(make_scene())
    space.add_default_vocabulary()
    other_calls = []

    def waiting(s):
        other_calls.extend(on_another_thread(lambda: work(s)))
        return {"waiting": np.ones(s.shape, np.float32)}

    def waiting_boxes(s):
        yield (RED_BOX, {"cup": 1.0})
        other_calls.extend(on_another_thread(lambda: work(s)))  # while detection reads this generator
        yield (BLUE_BOX, {"bowl": 1.0})
"""

# (name, what the other thread does, the call on this thread that makes the callable wait)
WAITING_CALLS = [
    ("generator_at_registration", "s.field('lightness').shape", "space.add_dimension(waiting)"),
    ("generator_field", "s.field('lightness').shape",
     "space.add_dimension(waiting, names=['waiting']); space.field('waiting')"),
    ("generator_learn", "s.vocabulary()['lightness']",
     "space.add_dimension(waiting, names=['waiting']); space.learn('mark', [RED_BOX], dimensions=['waiting', 'greenred'])"),
    ("generator_report", "s.field('greenred').shape",
     "space.add_dimension(waiting, names=['waiting']); space.add_linear('w', {'waiting': 1.0}); "
     "space.add_box_detector(lambda s: [(RED_BOX, {'cup': 1.0})]); space.report()"),
    ("object_map_detect", "s.field('greenred').shape",
     "space.add_objects(lambda s: {'blob': waiting(s)['waiting']}, names=['blob']); space.detect(maps=['blob'])"),
    ("detector_generator", "s.field('lightness').shape",
     "space.add_box_detector(waiting_boxes, classes=['cup', 'bowl']); velmori.query(space, 'the cup left of the bowl')"),
]


@pytest.mark.parametrize("work, call", [c[1:] for c in WAITING_CALLS], ids=[c[0] for c in WAITING_CALLS])
def test_a_callable_may_wait_for_another_thread_using_the_same_space(work, call):
    out = run_child(WAITING + f"""
    def work(s):
        return {work}
    def main():
        {call}
    watched(lambda: (main(), "done")[1])
    print("other thread:", other_calls)
    """)
    assert out.startswith("other thread: [") and out.strip() != "other thread: []", out


def test_asking_for_the_field_a_waiting_callable_is_making_is_a_cycle_error():
    # The other thread needs what the callable, waiting for that thread, has yet to return: a cycle
    # across two threads. It is told so at once, and the callable's own call goes on.
    out = run_child(WAITING + """
    def work(s):
        try:
            return s.field("w").shape
        except velmori.CycleError as e:
            return str(e)
    space.add_dimension(waiting, names=["waiting"])
    space.add_linear("w", {"waiting": 1.0})
    print(watched(lambda: space.field("w").shape))
    print(other_calls[0])
    """).splitlines()
    assert out[0] == "(96, 128)"
    assert out[1].startswith("field request cycle: w -> waiting -> w (a call on another thread is making")


def test_callables_of_two_spaces_may_call_into_each_other_from_two_threads():
    # Thread A is in a generator of Space 1 and calls Space 2 while thread B is in a generator of
    # Space 2 and calls Space 1: each waited for the other's Space for ever.
    out = run_child(WAITING + """
    first, second = velmori.Space(), velmori.Space()
    inside = [threading.Event(), threading.Event()]

    def crossing(me, other):
        def generator(s):
            inside[me].set()
            inside[1 - me].wait(60)
            return {"crossing": np.ones(s.shape, np.float32) * other.field("bias").mean()}
        return generator

    for k, (s, t) in enumerate(((first, second), (second, first))):
        s.update(make_scene())
        s.add_dimension(crossing(k, t), names=["crossing"])
    both = threading.Thread(target=lambda: first.field("crossing"), daemon=True)
    both.start()
    print(watched(lambda: float(second.field("crossing").sum())))
    both.join(60)
    print("first thread done:", not both.is_alive())
    """)
    assert out.split() == [str(float(96 * 128)), "first", "thread", "done:", "True"]


# (name, the call while another thread puts an image of another size in the Space)
CHANGED_IMAGE_CALLS = [
    ("field", "space.field('w')"),
    ("describe", "space.describe()"),
    ("report", "space.report()"),
    ("query", "velmori.query(space, 'the w cup left of the bowl')"),
    ("learn_joint", "space.learn('mark', [RED_BOX, BLUE_BOX], dimensions=['waiting', 'greenred'])"),
    ("learn_gaussian", "space.learn('mark', [RED_BOX, BLUE_BOX], dimensions=['waiting', 'greenred'], model='gaussian')"),
    ("detect", "space.detect(boxes_and_detect=True)"),  # the object maps too, which wait
]


@pytest.mark.parametrize("size", ["same", "other"])
@pytest.mark.parametrize("call", [c[1] for c in CHANGED_IMAGE_CALLS], ids=[c[0] for c in CHANGED_IMAGE_CALLS])
def test_another_thread_may_change_the_image_while_a_callable_waits(call, size):
    # The call then ends with its result or a Python exception, never reading a map that is gone.
    other_size = "(96, 128)" if size == "same" else "(40, 50)"
    out = run_child(WAITING + f"""
    other_image = make_scene(seed=3) if {size!r} == "same" else make_scene(height=40, width=50, seed=3)
    def work(s):
        s.update(other_image)
        return s.shape
    space.add_dimension(waiting, names=["waiting"])
    space.add_linear("w", {{"waiting": 0.5, "greenred": 1.0}})
    space.add_objects(lambda s: {{"blob": waiting(s)["waiting"] * s.field("red")}}, names=["blob"])
    space.add_box_detector(lambda s: [(RED_BOX, {{"cup": 1.0}}), (BLUE_BOX, {{"bowl": 1.0}})], classes=["cup", "bowl"])
    def attempt():
        try:
            {call}
            return "result"
        except (velmori.Error, ValueError) as e:
            return "refused"
    print(watched(attempt), other_calls[0])
    space.update(make_scene())
    print(space.field("lightness").shape)
    """).splitlines()
    assert out[0] in ("result " + other_size, "refused " + other_size), out
    assert out[1] == "(96, 128)"  # the Space goes on
