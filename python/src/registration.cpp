/*
 * Binds the Space methods that register dimensions, object maps, box detectors and hand-written
 * concepts. A Python callable is wrapped in a shared Callback, and generatorFor or detectorFor
 * turns that into a function the core can call later. Such a function works in two phases:
 * callPython runs the callable and copies its result into C++ values with the GIL held and the
 * lock handed back, then the values are checked against the image with the lock held again. Linear
 * and Gaussian concepts need no callback and are built directly from mappings.
 */
#include <climits>

#include <pybind11/numpy.h>

#include <velmori/representation.hpp>

#include "arguments.hpp"
#include "images.hpp"
#include "records.hpp"
#include "space.hpp"

namespace py = pybind11;

namespace velmori::python {

using core::Identifier;
namespace repr = velmori::representation;

namespace {

// Python code gets the Space by reference, so the object passed to a callable never takes
// ownership of it.
py::object selfOf(PySpace* space) { return py::cast(space, py::return_value_policy::reference); }

// Calls the callable of `callback` with its Space and hands what it returned to `take`, both
// with the GIL held and the Space's lock handed back (see SpaceLock): whatever Python code runs
// there (the callable, an iterator it returned, a __del__) may wait for another thread that uses
// the Space. The core calls in with the lock held and the GIL released, and gets both back so.
template <typename Take>
void callPython(const Callback& callback, Take&& take) {
  // The order of these two locals matters, as they are destroyed in reverse. A thread that waited
  // for the Space's lock while still holding the GIL could block the lock's holder for good, if
  // that one needs the GIL for a callback of its own.
  const HandedBack open(callback.owner->lock);
  py::gil_scoped_acquire gil;  // released before the lock is taken back
  // The core's function can outlive the callable, so a cleared one is reported by its description
  // instead of being called.
  if (callback.fn.is_none()) throw std::runtime_error(callback.what + " was released");
  // The result is a temporary that ends with this statement, so take must copy out or keep
  // whatever is needed later. Iterating it belongs in take too, since a Python generator runs its
  // body only then.
  take(callback.fn(selfOf(callback.owner)));
}

// A field a generator returned, over its float32 array, which the running call keeps.
struct ReturnedMap {
  std::string name;
  std::string what;   // "dimension generator <repr>: field 'g'"
  std::string shape;  // "(3, 3)"
  bool flat;          // 2-D
  // Stays empty for an array that is not 2-D; otherwise its pixels belong to the kept array or to
  // a clone.
  cv::Mat mat;
};

// The maps of a generator's result {name: array}, at most kMaxNames of them.
std::vector<ReturnedMap> mapsFromPython(const py::object& result, const std::string& what) {
  // Lists and tuples also pass PyMapping_Check, so the sequence test is what refuses them.
  if (!PyMapping_Check(result.ptr()) || PySequence_Check(result.ptr())) {
    throw py::type_error(what + " must return a dict of name -> 2-D array, got " + describeType(result));
  }
  std::vector<ReturnedMap> maps;
  for (const auto& [key, value] : boundedPairs(result, what)) {
    ReturnedMap map;
    map.name = text(key, what + ": a field name");
    map.what = what + ": field '" + map.name + "'";
    const py::array array = floatArray(value, map.what);
    map.shape = shapeText(array);
    map.flat = array.ndim() == 2;
    // matOver reads exactly two sides, so other arrays get no matrix here. They are refused later,
    // together with maps of the wrong size, using the shape text saved above.
    if (map.flat) map.mat = matOver(array);  // the core copies it: a map held elsewhere is never its own
    // The array may be a float32 conversion made in this turn of the loop, which nothing else
    // refers to; without the clone, map.mat would point at freed memory.
    if (!CallObjects::keep(array)) map.mat = map.mat.clone();  // no call to keep the array for
    maps.push_back(std::move(map));
  }
  return maps;
}

// Wraps a callback as a core generator. The lambda owns a share of the callback, so the copies of
// it that the core stores keep it alive. Shapes are compared only after callPython returns,
// because another thread may load a new image while the lock is handed back.
core::Generator generatorFor(const std::shared_ptr<Callback>& callback) {
  return [callback](core::Space& space) {
    std::vector<ReturnedMap> maps;
    callPython(*callback, [&](const py::object& result) { maps = mapsFromPython(result, callback->what); });
    core::FieldSet fields;
    for (ReturnedMap& map : maps) {  // checked against the image as it is now: it may have changed meanwhile
      // For an image 640 wide and 480 high, a returned 3 x 3 array ends here with "must have the
      // image's shape (480, 640), got (3, 3)". The text was prepared earlier because the array
      // itself should not be asked without the GIL.
      if (!map.flat || map.mat.size() != space.size) {
        throw py::value_error(shapeMismatch(map.what, space.size, map.shape));
      }
      core::Field field;
      field.mat = map.mat;
      fields.emplace(map.name, std::move(field));
    }
    return fields;
  };
}

// Wraps a callback as a box detector, in the same two phases as generatorFor: records are parsed
// with the GIL held, and boxes are compared with the image once the lock is back. The box limit is
// fixed at registration and applies to each run.
core::LocalizedObjectFn detectorFor(const std::shared_ptr<Callback>& callback, std::size_t maxBoxes) {
  return [callback, maxBoxes](core::Space& space) {
    const std::string& what = callback->what;
    std::vector<core::LocalizedObject> objects;
    callPython(*callback, [&](const py::object& result) {
      // A dict is iterable but would yield only its keys, so a single record returned without a
      // list around it gets a clear error here.
      const bool mapping = PyMapping_Check(result.ptr()) == 1 && PySequence_Check(result.ptr()) == 0;
      if (!py::hasattr(result, "__iter__") || py::isinstance<py::str>(result) || mapping) {
        throw py::type_error(what + " must return a list of boxes, got " + describeType(result));
      }
      // The limit is applied while reading, so a detector that yields records without end is
      // stopped too.
      for (const py::object& record : boundedItems(result, maxBoxes, what, "max-boxes")) {
        objects.push_back(objectFromPython(record, what + ": record " + std::to_string(objects.size() + 1)));
      }
    });
    for (std::size_t k = 0; k < objects.size(); ++k) {  // against the image as it is now
      const core::LocalizedObject& o = objects[k];
      // Called only for the exception it throws; the rectangle it returns is not needed. Records
      // keep their order, so k + 1 is the same number that parsing used.
      insideImage({o.x, o.y, o.w, o.h}, space.size, what + ": record " + std::to_string(k + 1) + " box");
    }
    return objects;
  };
}

std::string reprOf(const py::handle& fn) { return py::repr(fn).cast<std::string>(); }

}  // namespace

// Adds the registration methods to the Python class. Those that take a callable share one
// sequence: check it, wrap it in a Callback, hand that to self.keep, and register the resulting
// function inside self.run. Argument errors are raised before run, so they leave the core's tables
// as they were.
void bindRegistration(py::class_<PySpace>& cls) {
  cls.def(
      "add_dimension",
      [](PySpace& self, const py::object& generator, const py::object& names) {
        // A str selects a built-in and needs no Callback, so this branch returns before any of the
        // callable's set-up.
        if (py::isinstance<py::str>(generator)) {
          if (!names.is_none()) throw py::value_error("names cannot be given for a built-in dimension");
          const std::string name = generator.cast<std::string>();
          self.run([&] { self.addBuiltin(name); });
          return;
        }
        if (!PyCallable_Check(generator.ptr())) {
          throw py::type_error("generator must be a callable or the name of a built-in dimension, got " +
                               describeType(generator));
        }
        // The repr is taken now, with the GIL held, because it can run Python code; later errors
        // reuse the stored text.
        auto callback = std::make_shared<Callback>(generator, &self, "dimension generator " + reprOf(generator));
        self.keep(callback);
        const core::Generator fn = generatorFor(callback);
        // Without names the core has to call the generator to learn them, so an exception from the
        // callable can already surface in this call.
        if (names.is_none()) {
          self.run([&] { self.space.addDimension(fn); });
          return;
        }
        const std::vector<Identifier> ids = identifiers(texts(names, "names"));
        self.run([&] {
          // Every name gets the same function, and an existing entry is replaced. Registering one
          // callable under two names therefore means that it returns the maps for both in one
          // dict.
          for (const auto& id : ids) self.space.generators.insert_or_assign(id, fn);
          // Runs after the table is updated, so that anything recomputed uses the new generator.
          self.refreshIfCached(ids);
        });
      },
      py::arg("generator"), py::kw_only(), py::arg("names") = py::none(), R"doc(
Registers a dimension generator: a built-in by name (``"bias"``, ``"color"``, ``"position"``) or
a Python callable ``generator(space) -> {name: H x W array}`` (any real dtype, converted to
float32; the shape must be the image's). The callable runs with the GIL held, on the thread of the
call that needs it; it may call back into ``space`` (``space.field("lightness")``); an exception
it raises reaches the caller of that call unchanged. Without ``names`` it is called once now to
learn its names (it needs whatever it reads: an image for most); with ``names`` it is registered
under them and first called when one is needed.

Example::

    >>> def saturation(space):
    ...     a, b = space.field("greenred"), space.field("blueyellow")
    ...     return {"saturation": np.hypot(a, b)}
    >>> space.add_dimension(saturation, names=["saturation"])
)doc");

  cls.def(
      "add_objects",
      [](PySpace& self, const py::object& generator, const py::object& names) {
        if (!PyCallable_Check(generator.ptr())) {
          throw py::type_error("generator must be a callable, got " + describeType(generator));
        }
        auto callback = std::make_shared<Callback>(generator, &self, "object generator " + reprOf(generator));
        self.keep(callback);
        const core::Generator fn = generatorFor(callback);
        // The same two routes as in add_dimension, but the functions go into the Space's object
        // tables, not its dimension generators.
        if (names.is_none()) {
          self.run([&] { self.space.addObjects(fn); });
          return;
        }
        const std::vector<Identifier> ids = identifiers(texts(names, "names"));
        self.run([&] {
          for (const auto& id : ids) self.space.objects.insert_or_assign(id, fn);
          self.refreshIfCached(ids);
        });
      },
      py::arg("generator"), py::kw_only(), py::arg("names") = py::none(), R"doc(
Registers an object-map generator ``generator(space) -> {name: H x W array}``: detection finds
the blobs of each map (box blur, contours, boxes larger than 30 x 30) and names them
``<name>_<k>``. Called as ``add_dimension`` calls its generators.

Example::

    >>> space.add_objects(lambda s: {"thing": (s.field("lightness") > 0.5).astype(np.float32)})
)doc");

  cls.def(
      "add_box_detector",
      [](PySpace& self, const py::object& detector, const py::object& classes, const py::object& maxBoxes) {
        if (!PyCallable_Check(detector.ptr())) {
          throw py::type_error("detector must be a callable, got " + describeType(detector));
        }
        const std::vector<std::string> names = texts(classes, "classes");
        // The lower bound matters because -1 would become a huge std::size_t and lift the limit. 0
        // is allowed and makes a detector's first record exceed it.
        const auto cap = static_cast<std::size_t>(integerInRange(maxBoxes, 0, LLONG_MAX, "max_boxes"));
        auto callback = std::make_shared<Callback>(detector, &self, "box detector " + reprOf(detector));
        self.keep(callback);
        const core::LocalizedObjectFn fn = detectorFor(callback, cap);
        self.run([&] { self.space.addLocalizedObjects(fn, names); });
      },
      py::arg("detector"), py::kw_only(), py::arg("classes") = py::tuple(), py::arg("max_boxes") = kMaxBoxes,
      R"doc(
Registers a box detector ``detector(space) -> [record, ...]`` run by detection after the object
maps, in registration order, once per image. A record is ``{"box": (x, y, w, h), "classes":
{name: score}}`` (the velmori boxes-file format), a ``(box, classes)`` pair or a
``DetectedObject``; each box must lie inside the image. Objects are named
``<best class>_<k>``. ``classes`` lists the class names it can report. In ``report``,
``velmori.query`` and ``detect`` the boxes replace the object maps' objects and get masks as
``Space(masks=...)`` says (GrabCut by default), as ``velmori describe --boxes`` masks a boxes
file's. The detector may return any iterable (a generator too): it is read up to ``max_boxes``
records (1000, as the command line reads a boxes file), and one more is a
``velmori.LimitError`` (``limit == "max-boxes"``).

Example::

    >>> space.add_box_detector(lambda s: [{"box": (10, 20, 64, 48), "classes": {"cup": 0.9}}],
    ...                        classes=["cup"])
)doc");

  cls.def(
      "add_linear",
      [](PySpace& self, const py::object& name, const py::object& thetas, const py::object& kind) {
        const Identifier id = identifierFromText(text(name, "name"));
        // An unknown kind or a bad weight throws here, before run, so no half-built concept is
        // registered.
        repr::Linear model(kindFromText(text(kind, "kind")), pointFromMapping(thetas, "thetas"));
        self.run([&] {
          self.space.addRepresentation(id, &model);
          self.refreshIfCached({id});
        });
      },
      py::arg("name"), py::arg("thetas"), py::kw_only(), py::arg("kind") = "attribute", R"doc(
Registers a Linear concept: the weighted sum of fields ``{field name: weight}``. A relation
reads fields relative to the focus (``"x_diff"``).

Example::

    >>> space.add_linear("left", {"x_diff": -1.0}, kind="relation")
)doc");

  cls.def(
      "add_gaussian",
      [](PySpace& self, const py::object& name, const py::object& mus, const py::object& sigmas,
         const py::object& thetas, const py::object& kind) {
        const Identifier id = identifierFromText(text(name, "name"));
        const core::Point mu = pointFromMapping(mus, "mus"), sigma = pointFromMapping(sigmas, "sigmas");
        const core::Point theta = pointFromMapping(thetas, "thetas");
        // Only the keys of mus are looked up: a field in mus without a spread or a weight is an
        // error that names it, while extra keys in sigmas or thetas raise none.
        for (const auto& [key, value] : mu) {
          if (!sigma.count(key) || !theta.count(key)) {
            throw py::value_error("'" + key.str() + "' is in mus but not in both sigmas and thetas");
          }
        }
        repr::Gaussian model(kindFromText(text(kind, "kind")), mu, sigma, theta, 1);
        self.run([&] {
          // Registration precedes the refresh, as in the other methods, so recomputed fields see
          // the new concept.
          self.space.addRepresentation(id, &model);
          self.refreshIfCached({id});
        });
      },
      py::arg("name"), py::arg("mus"), py::arg("sigmas"), py::arg("thetas"), py::kw_only(),
      py::arg("kind") = "attribute", R"doc(
Registers a Gaussian concept over fields: per field name its mean (``mus``), spread (``sigmas``)
and weight (``thetas``); every key of ``mus`` must be in the other two.

Example::

    >>> space.add_gaussian("red", {"greenred": 0.8}, {"greenred": 0.1}, {"greenred": 1.0})
)doc");
}

}  // namespace velmori::python
