"""Threads: the GIL is released while the library works, two Spaces on two threads give what
they give one after the other, and one Space shared by threads serialises their calls."""

import threading
import time

import numpy as np

import velmori
from conftest import BLUE_BOX, RED_BOX, make_scene


def work(image):
    """A frame's worth of calls on a fresh Space, with a Python generator in the loop."""
    space = velmori.Space()
    space.update(image)
    space.add_dimension(lambda s: {"chroma": np.hypot(s.field("greenred"), s.field("blueyellow"))}, names=["chroma"])
    space.add_box_detector(lambda s: [(RED_BOX, {"thing": 1.0}), (BLUE_BOX, {"thing": 1.0})])
    space.learn("red", [RED_BOX])
    space.add_linear("left", {"x_diff": -1.0}, kind="relation")
    space.add_gaussian("similar", {"lightness_diff": 0.0}, {"lightness_diff": 0.3}, {"lightness_diff": 1.0},
                       kind="relation")
    fields = [space.field(name).tobytes() for name in ("lightness", "chroma", "red")]
    return fields, space.describe()


def run_threads(targets):
    threads = [threading.Thread(target=t) for t in targets]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not any(t.is_alive() for t in threads), "a thread is stuck"


def test_two_spaces_on_two_threads_equal_sequential():
    images = [make_scene(height=240, width=320, seed=s) for s in (1, 2)]
    sequential = [[work(image) for _ in range(3)] for image in images]
    parallel = [[], []]
    run_threads([lambda k=k: parallel[k].extend(work(images[k]) for _ in range(3)) for k in (0, 1)])
    assert parallel == sequential


def test_one_space_shared_by_threads_serialises_calls():
    # Each call is whole: every field a thread gets is that of one of the two images, never a mix.
    images = [make_scene(seed=s) for s in (3, 4)]
    expected = []
    for image in images:
        alone = velmori.Space()
        alone.update(image)
        expected.append({n: alone.field(n).tobytes() for n in ("lightness", "greenred")})
    shared = velmori.Space()
    shared.update(images[0])
    wrong = []

    def hammer(k):
        for i in range(200):
            if i % 10 == 0:
                shared.update(images[k])
            name = ("lightness", "greenred")[i % 2]
            got = shared.field(name).tobytes()
            if got not in (expected[0][name], expected[1][name]):
                wrong.append((k, i, name))

    run_threads([lambda k=k: hammer(k) for k in (0, 1)])
    assert wrong == []


def test_a_thread_waiting_for_a_busy_space_does_not_hold_the_gil():
    # Thread A is inside a call on the Space, in a Python generator that waits for the main thread.
    # Thread B then calls the same Space: its call runs while A's generator waits (the Space's lock
    # is handed back meanwhile), and a call that waits for the lock waits without the GIL. The main
    # thread must still run Python to let A go on: otherwise all three would deadlock.
    space = velmori.Space()
    space.update(make_scene())
    entered, release = threading.Event(), threading.Event()

    def slow(s):
        entered.set()
        assert release.wait(timeout=60)
        return {"slow": np.ones(s.shape)}

    space.add_dimension(slow, names=["slow"])
    results = {}
    a = threading.Thread(target=lambda: results.__setitem__("a", space.field("slow").sum()), daemon=True)
    b = threading.Thread(target=lambda: results.__setitem__("b", space.field("lightness").shape), daemon=True)
    a.start()
    assert entered.wait(timeout=60)
    b.start()
    time.sleep(0.2)  # lets B reach the Space's lock (not a timing check: any delay passes)
    sum(range(100000))  # Python work on the main thread while B waits for the Space
    release.set()
    for t in (a, b):
        t.join(timeout=60)
    assert results == {"a": 96 * 128, "b": (96, 128)}
