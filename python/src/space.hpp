#pragma once
// velmori.Space: a core Space behind a per-Space lock, with Python callables as generators and
// box detectors.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include <velmori/detection.hpp>
#include <velmori/space.hpp>

#include "progress.hpp"

namespace velmori::python {

class PySpace;

/// A Python callable registered on a Space. The core copies the std::function that holds it
/// without the GIL, so it is shared through this holder (atomic reference count) and the Python
/// object itself is only touched with the GIL held.
struct Callback {
  pybind11::object fn;  // None once the garbage collector has broken a cycle through it
  PySpace* owner;
  std::string what;  // "dimension generator <repr>", for messages
  /// The arrays a generator returned last: the fields handed to the core point into them (no
  /// copy) and the core copies them before the call that ran the generator returns, so they are
  /// kept until the generator runs again.
  pybind11::list lastMaps;

  Callback(pybind11::object fn, PySpace* owner, std::string what);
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

class PySpace {
 public:
  core::Space space;
  /// Serialises every call on this Space across threads; recursive so that a Python callback
  /// running inside a call may call into the same Space on the same thread.
  std::recursive_mutex mutex;
  /// The callables registered here, for the garbage collector (touched only with the GIL held).
  std::vector<std::shared_ptr<Callback>> callbacks;

  /// The objects of the last detect(cache=True) on the current image, masks included: report and
  /// query answer over them. Dropped with the image.
  std::optional<std::vector<core::DetectedObject>> detected;
  /// The lowest threshold of the object concepts registered (add_concepts): their maps are zero
  /// at or below it, so detection for report and query cuts there, as the command line does.
  std::optional<float> conceptThreshold;

  /// The default vocabulary's object map is registered (add_default_vocabulary): object concepts
  /// added later replace it, as on the command line.
  bool defaultObjects = false;

  /// The scope of the innermost call running on this Space, which the Space's progress sink
  /// fills; none between calls (the lines are dropped then). Set and read with the lock held.
  ProgressScope* progressScope = nullptr;

  /// Sends the Space's progress lines to the scope of the call running on it.
  explicit PySpace(bool builtins);

  /// Runs `fn` on the Space without the GIL, holding the Space's lock, and logs the progress
  /// lines it wrote. Call with the GIL held; the GIL is always released before the lock is taken,
  /// so a thread waiting for the lock never blocks a callback that needs the GIL.
  template <typename Fn>
  auto run(Fn&& fn) -> decltype(fn()) {
    ProgressScope progress;
    pybind11::gil_scoped_release nogil;
    std::lock_guard<std::recursive_mutex> hold(mutex);
    // Lines the logger would drop are not made at all (nor the ranges they report), for this
    // call; a nested call on the same thread restores what the outer one chose.
    const LinesWhile lines(space, progress.logs());
    const ScopeWhile scope(progressScope, progress);
    return fn();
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

/// Defines velmori.Space in `module`.
void bindSpace(pybind11::module_& module);

/// The methods that register generators, box detectors and models (registration.cpp) and those
/// that learn (learning.cpp).
void bindRegistration(pybind11::class_<PySpace>& cls);
void bindLearning(pybind11::class_<PySpace>& cls);

/// The concepts file, scene reports, queries and detection with options (toolkit.cpp).
void bindToolkit(pybind11::module_& module, pybind11::class_<PySpace>& cls);

}  // namespace velmori::python
