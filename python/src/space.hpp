#pragma once
// velmori.Space: a core Space behind a per-Space lock, with Python callables as generators and
// box detectors.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include <velmori/space.hpp>
#include <velmori/toolkit/session.hpp>

#include "progress.hpp"
#include "space_lock.hpp"

namespace velmori::python {

class PySpace;

/// A Python callable registered on a Space. The core copies the std::function that holds it
/// without the GIL, so it is shared through this holder (atomic reference count) and the Python
/// object itself is only touched with the GIL held.
struct Callback {
  pybind11::object fn;  // None once the garbage collector has broken a cycle through it
  PySpace* owner;
  std::string what;  // "dimension generator <repr>", for messages

  Callback(pybind11::object fn, PySpace* owner, std::string what);
  /// Lets go of the callable once the call running on this thread is over (CallObjects): the
  /// core may drop the last holder while it holds the Space's lock.
  ~Callback();
  Callback(const Callback&) = delete;
  Callback& operator=(const Callback&) = delete;
};

/// Turns a Space's progress lines on or off while it lives, then back to what they were.
class LinesWhile {
 public:
  LinesWhile(core::Space& space, bool on) : space(space), before(space.writesProgressLines()) {
    space.setProgressLines(on);
  }
  ~LinesWhile() { space.setProgressLines(before); }
  LinesWhile(const LinesWhile&) = delete;
  LinesWhile& operator=(const LinesWhile&) = delete;

 private:
  core::Space& space;
  bool before;
};

/// The scope of the innermost call running on this thread, which the progress sink of the Space
/// it runs on fills; none between calls (the lines are dropped then). One per thread, not per
/// Space: while a call runs a Python callable it hands the Space's lock back, so calls of other
/// threads on the same Space come and go in any order, each filling its own thread's scope.
ProgressScope*& threadProgressScope();

/// Makes `scope` the one that `current` names while it lives, then the one before.
class ScopeWhile {
 public:
  ScopeWhile(ProgressScope*& current, ProgressScope& scope) : current(current), before(current) { current = &scope; }
  ~ScopeWhile() { current = before; }
  ScopeWhile(const ScopeWhile&) = delete;
  ScopeWhile& operator=(const ScopeWhile&) = delete;

 private:
  ProgressScope*& current;
  ProgressScope* before;
};

/// The Python objects a call on this thread is done with but must not let go of yet: the arrays
/// its generators returned (the fields handed to the core point into them until the core copies
/// them, before the call returns) and callables the core dropped. They go when the call is over,
/// after the Space's lock is released, so that no Python code (a __del__) runs under the lock.
/// Make and end it with the GIL held; calls nest (a callable calling into a Space).
class CallObjects {
 public:
  CallObjects();
  ~CallObjects();
  CallObjects(const CallObjects&) = delete;
  CallObjects& operator=(const CallObjects&) = delete;

  /// Keeps `object` until the innermost call of this thread is over; with no call running here,
  /// lets it go at once (false). Call with the GIL held.
  static bool keep(pybind11::object object);

 private:
  pybind11::list kept;
  CallObjects* outer;
};

class PySpace {
 public:
  core::Space space;
  /// Serialises the calls on this Space across threads; handed back while a Python callable
  /// runs inside a call (see SpaceLock).
  SpaceLock lock;
  /// The callables registered here, for the garbage collector (touched only with the GIL held).
  std::vector<std::shared_ptr<Callback>> callbacks;

  /// What the toolkit decides over the Space, as it does for the command line: the concepts
  /// added and the default vocabulary's object map, and the objects report and query answer
  /// over (those of the last detect(cache=True) on the current image, else found as the tool
  /// finds them).
  toolkit::Session session{space};

  /// Sends the Space's progress lines to the scope of the call running on it.
  explicit PySpace(bool builtins);

  /// Runs `fn` on the Space without the GIL, holding the Space's lock, and logs the progress
  /// lines it wrote. Call with the GIL held; the GIL is always released before the lock is taken,
  /// so a thread waiting for the lock never blocks a callback that needs the GIL.
  template <typename Fn>
  auto run(Fn&& fn) -> decltype(fn()) {
    ProgressScope progress;
    CallObjects objects;  // let go of after the lock, with the GIL
    pybind11::gil_scoped_release nogil;
    std::lock_guard<SpaceLock> hold(lock);
    // Lines the logger would drop are not made at all (nor the ranges they report), for this
    // call; a nested call on the same thread restores what the outer one chose.
    const LinesWhile lines(space, progress.logs());
    const ScopeWhile scope(threadProgressScope(), progress);
    try {
      return fn();
    } catch (const core::CycleError& e) {
      if (!lock.handedBackElsewhere()) throw;
      // Not a cycle of this thread's own: a field on its way is another thread's call's, parked
      // in a Python callable, which is likely waiting for this very call.
      throw core::CycleError(
          std::string(e.what()) +
          " (a call on another thread is making one of these fields and is running a Python callable "
          "meanwhile: a callable that waits for this thread never lets it finish)");
    }
  }

  /// Registers a built-in dimension generator ("bias", "color", "position") under its names,
  /// without running it (colour needs an image to run).
  void addBuiltin(const std::string& name);

  /// Keeps `callback` for the garbage collector, forgetting the ones the core no longer holds.
  void keep(const std::shared_ptr<Callback>& callback);

  /// After a concept or generator under one of `names` was replaced: when the current image has a
  /// field cached under one of them, starts the image again so that nothing stale is served.
  /// Call with the lock held.
  void refreshIfCached(const std::vector<core::Identifier>& names);
};

/// TypeError unless `object`, when it is a velmori.Space, was initialised (its __init__ ran).
void checkInitialised(pybind11::handle object);

/// Defines velmori.Space in `module`.
void bindSpace(pybind11::module_& module);

/// The methods that register generators, box detectors and models (registration.cpp) and those
/// that learn (learning.cpp).
void bindRegistration(pybind11::class_<PySpace>& cls);
void bindLearning(pybind11::class_<PySpace>& cls);

/// The concepts file, scene reports, queries and detection with options (toolkit.cpp).
void bindToolkit(pybind11::module_& module, pybind11::class_<PySpace>& cls);

}  // namespace velmori::python

namespace pybind11::detail {

/// Every velmori.Space argument (self included) is checked to be initialised first: an instance
/// made by Space.__new__(Space) alone has no Space yet, and pybind11 would hand the method
/// uninitialised memory as one.
template <>
class type_caster<velmori::python::PySpace> : public type_caster_base<velmori::python::PySpace> {
 public:
  bool load(handle src, bool convert) {
    velmori::python::checkInitialised(src);
    return type_caster_base<velmori::python::PySpace>::load(src, convert);
  }
};

}  // namespace pybind11::detail
