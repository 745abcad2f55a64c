/*
 * Lets Python extend a Space with field generators, object maps, box detectors and concepts given
 * by their parameters. A callable is wrapped in a shared Callback, kept by the PySpace and
 * captured by the function handed to the core. When the core runs that function, it takes the GIL,
 * calls Python with the Space, checks the result against the current image size and returns core
 * types. Field maps come back as headers over NumPy memory, so the Callback also holds the arrays
 * of its latest run. Concepts need no callback: their parameters are parsed into a model, which is
 * then registered.
 */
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

// The fields a Python generator returned, checked against the current image: headers over the
// arrays, which are appended to `keep`.
core::FieldSet fieldsFromPython(const py::handle& result, cv::Size size, const std::string& what, py::list& keep) {
  // Lists, tuples and NumPy arrays also pass PyMapping_Check, since they can be subscripted; the
  // sequence test turns them away. A generator that returns a bare array instead of a dict gets
  // this TypeError.
  if (!PyMapping_Check(result.ptr()) || PySequence_Check(result.ptr())) {
    throw py::type_error(what + " must return a dict of name -> 2-D array, got " + describeType(result));
  }
  core::FieldSet out;
  for (const auto& item : py::reinterpret_borrow<py::object>(result).attr("items")()) {
    const py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    const std::string name = text(pair[0], what + ": a field name");
    const py::array map = floatMap(pair[1], size, what + ": field '" + name + "'");
    // When floatMap had to convert, map is the only reference to the new array. Without this line
    // the array would be freed at the end of the loop pass and field.mat would point to released
    // memory.
    keep.append(map);
    core::Field field;
    field.mat = matOver(map);  // the core copies it: a map held elsewhere is never its own
    out.emplace(name, std::move(field));
  }
  return out;
}

// The reference policy hands Python the existing Space without ownership, so dropping the Python
// reference does not delete it.
py::object selfOf(PySpace* space) { return py::cast(space, py::return_value_policy::reference); }

// The lambda captures the shared pointer by value, so the Callback lives as long as any copy of
// the function. Copies registered under several names share one Callback, and with it one
// lastMaps.
core::Generator generatorFor(const std::shared_ptr<Callback>& callback) {
  return [callback](core::Space& space) {
    // Declared before the Python objects so that it is destroyed after them: result and keep must
    // still drop their references under the GIL.
    py::gil_scoped_acquire gil;
    // A released callback has None in place of its function; this gives an error naming the
    // generator instead of an attempt to call None.
    if (callback->fn.is_none()) throw std::runtime_error(callback->what + " was released");
    const py::object result = callback->fn(selfOf(callback->owner));
    py::list keep;
    core::FieldSet fields = fieldsFromPython(result, space.size, callback->what, keep);
    // The list must outlive this function, because the returned fields point into its arrays. It
    // is replaced only after all fields have passed their checks; if one fails, the arrays of the
    // previous run stay held.
    callback->lastMaps = keep;  // the maps of the previous run were copied when that run's call returned
    return fields;
  };
}

// Unlike a generator, a detector needs no arrays kept: objectFromPython copies box numbers and
// scores into C++ values, so the Python result can go when the call ends.
core::LocalizedObjectFn detectorFor(const std::shared_ptr<Callback>& callback) {
  return [callback](core::Space& space) {
    py::gil_scoped_acquire gil;
    if (callback->fn.is_none()) throw std::runtime_error(callback->what + " was released");
    const py::object result = callback->fn(selfOf(callback->owner));
    // A dict is iterable, but over its keys. A detector that returns one bare record instead of a
    // list would otherwise be told that the string "box" is a bad record.
    const bool mapping = PyMapping_Check(result.ptr()) == 1 && PySequence_Check(result.ptr()) == 0;
    if (!py::hasattr(result, "__iter__") || py::isinstance<py::str>(result) || mapping) {
      throw py::type_error(callback->what + " must return a list of boxes, got " + describeType(result));
    }
    std::vector<core::LocalizedObject> objects;
    std::size_t k = 0;
    for (const auto& record : result) {
      // Records are numbered from 1 in messages. In a 640x480 image, a second record with the box
      // (600, 0, 50, 10) is reported as "record 2 box (600, 0, 50, 10) is empty or not inside the
      // 640x480 image", as 600 + 50 exceeds 640.
      objects.push_back(objectFromPython(record, space.size, callback->what + ": record " + std::to_string(++k)));
    }
    return objects;
  };
}

// Taken at registration and stored in the Callback's description, so later errors can name the
// callable without calling its __repr__ again.
std::string reprOf(const py::handle& fn) { return py::repr(fn).cast<std::string>(); }

}  // namespace

// The bindings check and convert their arguments before self.run changes the Space, so a wrong
// type or a malformed mapping raises with nothing registered in the core.
void bindRegistration(py::class_<PySpace>& cls) {
  cls.def(
      "add_dimension",
      [](PySpace& self, const py::object& generator, const py::object& names) {
        // Tested before the callable check, because a str is not callable and would be refused
        // there.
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
        auto callback = std::make_shared<Callback>(generator, &self, "dimension generator " + reprOf(generator));
        self.keep(callback);
        const core::Generator fn = generatorFor(callback);
        if (names.is_none()) {
          self.run([&] {
            self.space.addDimension(fn);
          });
          return;
        }
        const std::vector<Identifier> ids = identifiers(texts(names, "names"));
        self.run([&] {
          // insert_or_assign replaces a generator already registered under the name, where a plain
          // insert would keep the old one. With names ["a", "b"] both entries run the same
          // callable.
          for (const auto& id : ids) self.space.generators.insert_or_assign(id, fn);
          // Comes after the loop, so that whatever is recomputed finds the new generators under
          // all the names.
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
        // Uses the same wrapper as add_dimension, with the same checks on the returned maps; the
        // difference is the table it is registered in, space.objects instead of space.generators.
        const core::Generator fn = generatorFor(callback);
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
      [](PySpace& self, const py::object& detector, const py::object& classes) {
        if (!PyCallable_Check(detector.ptr())) {
          throw py::type_error("detector must be a callable, got " + describeType(detector));
        }
        // Read before the Callback is made, so a bad classes argument raises before the PySpace
        // keeps anything.
        const std::vector<std::string> names = texts(classes, "classes");
        auto callback = std::make_shared<Callback>(detector, &self, "box detector " + reprOf(detector));
        self.keep(callback);
        const core::LocalizedObjectFn fn = detectorFor(callback);
        self.run([&] { self.space.addLocalizedObjects(fn, names); });
      },
      py::arg("detector"), py::kw_only(), py::arg("classes") = py::tuple(), R"doc(
Registers a box detector ``detector(space) -> [record, ...]`` run by detection after the object
maps, in registration order, once per image. A record is ``{"box": (x, y, w, h), "classes":
{name: score}}`` (the velmori boxes-file format), a ``(box, classes)`` pair or a
``DetectedObject``; each box must lie inside the image. Objects are named
``<best class>_<k>``. ``classes`` lists the class names it can report.

Example::

    >>> space.add_box_detector(lambda s: [{"box": (10, 20, 64, 48), "classes": {"cup": 0.9}}],
    ...                        classes=["cup"])
)doc");

  cls.def(
      "add_linear",
      [](PySpace& self, const py::object& name, const py::object& thetas, const py::object& kind) {
        const Identifier id = identifierFromText(text(name, "name"));
        // Built outside self.run, where the Python arguments may be read; the lambda borrows it by
        // reference, and it lives until the binding returns.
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
        // The check goes one way: each key of mus must be in both other mappings, while extra keys
        // in sigmas or thetas raise nothing here. With mus for greenred and blueyellow but sigmas
        // for greenred alone, the error names 'blueyellow'.
        for (const auto& [key, value] : mu) {
          if (!sigma.count(key) || !theta.count(key)) {
            throw py::value_error("'" + key.str() + "' is in mus but not in both sigmas and thetas");
          }
        }
        repr::Gaussian model(kindFromText(text(kind, "kind")), mu, sigma, theta, 1);
        self.run([&] {
          self.space.addRepresentation(id, &model);
          // Follows the registration, so that fields recomputed for this concept use the new
          // parameters.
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
