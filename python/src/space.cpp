#include "space.hpp"

#include <algorithm>
#include <optional>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <velmori/dimensions.hpp>
#include <velmori/representation.hpp>

#include "images.hpp"
#include "records.hpp"

namespace py = pybind11;

namespace velmori::python {

using core::Identifier;
namespace repr = velmori::representation;

namespace {

const std::vector<std::pair<const char*, repr::Type>> kKinds = {
    {"dimension", repr::Dimension}, {"object", repr::Object}, {"attribute", repr::Attribute},
    {"relation", repr::Relation},   {"comparative", repr::Comparative}};

repr::Type kindFromText(const std::string& kind) {
  for (const auto& [name, type] : kKinds) {
    if (kind == name) return type;
  }
  throw py::value_error("kind must be one of 'attribute', 'relation', 'object', 'comparative', 'dimension'; got '" +
                        kind + "'");
}

const char* kindText(repr::Type type) {
  for (const auto& [name, t] : kKinds) {
    if (t == type) return name;
  }
  return "unknown";
}

// A str argument, or a one-line TypeError naming it.
std::string text(const py::handle& value, const std::string& what) {
  if (!py::isinstance<py::str>(value)) throw py::type_error(what + " must be a str, got " + describeType(value));
  return value.cast<std::string>();
}

// Names from a str or an iterable of str (a lone str is one name, not its characters).
std::vector<std::string> texts(const py::handle& values, const std::string& what) {
  if (py::isinstance<py::str>(values)) return {values.cast<std::string>()};
  if (!py::hasattr(values, "__iter__")) {
    throw py::type_error(what + " must be a str or an iterable of str, got " + describeType(values));
  }
  std::vector<std::string> out;
  for (const auto& item : values) out.push_back(text(item, what + " entry"));
  return out;
}

// name -> float from a mapping whose keys are identifier texts.
core::Point pointFromMapping(const py::handle& values, const std::string& what) {
  if (!PyMapping_Check(values.ptr()) || PySequence_Check(values.ptr())) {
    throw py::type_error(what + " must map field names to numbers, got " + describeType(values));
  }
  core::Point out;
  for (const auto& item : py::reinterpret_borrow<py::object>(values).attr("items")()) {
    const py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    const std::string name = text(pair[0], what + " key");
    out.insert_or_assign(identifierFromText(name), numberFromObject(pair[1], what + "['" + name + "']"));
  }
  return out;
}

std::string sizeText(cv::Size size) { return std::to_string(size.width) + "x" + std::to_string(size.height); }

// The fields a Python generator returned, checked against the current image.
core::FieldSet fieldsFromPython(const py::handle& result, cv::Size size, const std::string& what) {
  if (!PyMapping_Check(result.ptr()) || PySequence_Check(result.ptr())) {
    throw py::type_error(what + " must return a dict of name -> 2-D array, got " + describeType(result));
  }
  core::FieldSet out;
  for (const auto& item : py::reinterpret_borrow<py::object>(result).attr("items")()) {
    const py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    const std::string name = text(pair[0], what + ": a field name");
    core::Field field;
    field.mat = fieldFromArray(pair[1], size, what + ": field '" + name + "'");  // fresh: the core adopts it
    out.emplace(name, std::move(field));
  }
  return out;
}

py::object selfOf(PySpace* space) { return py::cast(space, py::return_value_policy::reference); }

core::Generator generatorFor(const std::shared_ptr<Callback>& callback) {
  return [callback](core::Space& space) {
    py::gil_scoped_acquire gil;
    if (callback->fn.is_none()) throw std::runtime_error(callback->what + " was released");
    const py::object result = callback->fn(selfOf(callback->owner));
    return fieldsFromPython(result, space.size, callback->what);
  };
}

core::LocalizedObjectFn detectorFor(const std::shared_ptr<Callback>& callback) {
  return [callback](core::Space& space) {
    py::gil_scoped_acquire gil;
    if (callback->fn.is_none()) throw std::runtime_error(callback->what + " was released");
    const py::object result = callback->fn(selfOf(callback->owner));
    const bool mapping = PyMapping_Check(result.ptr()) == 1 && PySequence_Check(result.ptr()) == 0;
    if (!py::hasattr(result, "__iter__") || py::isinstance<py::str>(result) || mapping) {
      throw py::type_error(callback->what + " must return a list of boxes, got " + describeType(result));
    }
    std::vector<core::LocalizedObject> objects;
    std::size_t k = 0;
    for (const auto& record : result) {
      objects.push_back(objectFromPython(record, space.size, callback->what + ": record " + std::to_string(++k)));
    }
    return objects;
  };
}

std::string reprOf(const py::handle& fn) { return py::repr(fn).cast<std::string>(); }

// Whether `id` names something the Space can produce, directly or relative to the focus.
bool producible(core::Space& space, const Identifier& id) {
  const auto known = [&](const Identifier& i) {
    return space.generators.count(i) || space.objects.count(i) || space.representations.count(i) ||
           space.cached().count(i);
  };
  if (known(id)) return true;
  return !id.modifier.empty() && space.modifiers.count(id.modifier) && known(Identifier(id.name, id.id, id.dt, ""));
}

std::vector<Identifier> identifiers(const std::vector<std::string>& names) {
  std::vector<Identifier> out;
  for (const auto& name : names) out.push_back(identifierFromText(name));
  return out;
}

cv::Rect insideImage(const std::array<std::int32_t, 4>& box, cv::Size size, const std::string& what) {
  const auto [x, y, w, h] = box;
  const bool inside = x >= 0 && y >= 0 && w > 0 && h > 0 && std::int64_t{x} + w <= size.width &&
                      std::int64_t{y} + h <= size.height;
  if (!inside) {
    throw py::value_error(what + " (" + std::to_string(x) + ", " + std::to_string(y) + ", " + std::to_string(w) + ", " +
                          std::to_string(h) + ") is empty or not inside the " + sizeText(size) + " image");
  }
  return {x, y, w, h};
}

}  // namespace

Identifier identifierFromText(const std::string& text) {
  for (const std::string modifier : {"diff_sq", "diff"}) {
    const std::string suffix = "_" + modifier;
    if (text.size() > suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0) {
      return Identifier(text.substr(0, text.size() - suffix.size()), modifier);
    }
  }
  return Identifier(text);
}

Callback::Callback(py::object fn, PySpace* owner, std::string what)
    : fn(std::move(fn)), owner(owner), what(std::move(what)) {}

Callback::~Callback() {
  py::gil_scoped_acquire gil;  // the core may drop the last holder while the GIL is released
  fn = py::object();
}

PySpace::PySpace(bool builtins) {
  if (!builtins) return;
  for (const char* name : {"bias", "color", "position"}) addBuiltin(name);
}

void PySpace::addBuiltin(const std::string& name) {
  std::vector<const char*> names;
  core::Generator fn;
  if (name == "bias") {
    fn = dimensions::bias;
    names = {"bias"};
  } else if (name == "color" || name == "colour") {
    fn = dimensions::color;
    names = {"lightness", "greenred", "blueyellow"};
  } else if (name == "position") {
    fn = dimensions::position;
    names = {"x", "y"};
  } else {
    throw py::value_error("no built-in dimension '" + name + "': the built-ins are 'bias', 'color' and 'position'");
  }
  for (const char* n : names) space.generators.insert_or_assign(Identifier(n), fn);
}

void PySpace::keep(const std::shared_ptr<Callback>& callback) {
  callbacks.erase(std::remove_if(callbacks.begin(), callbacks.end(),
                                 [](const std::shared_ptr<Callback>& c) { return c.use_count() == 1; }),
                  callbacks.end());
  callbacks.push_back(callback);
}

void PySpace::refreshIfCached(const std::vector<Identifier>& names) {
  const auto& cache = space.cached();
  const bool stale = std::any_of(names.begin(), names.end(), [&](const Identifier& id) { return cache.count(id); });
  const auto current = cache.find(Identifier("current"));
  if (stale && current != cache.end()) space.update(current->second.mat);
}

void bindSpace(py::module_& m) {
  py::class_<PySpace> cls(m, "Space", py::custom_type_setup([](PyHeapTypeObject* heapType) {
    // Registered callables may refer back to the Space (a closure over it): let the garbage
    // collector see them, and break such cycles by dropping them.
    auto* type = &heapType->ht_type;
    type->tp_flags |= Py_TPFLAGS_HAVE_GC;
    type->tp_traverse = [](PyObject* self, visitproc visit, void* arg) {
      Py_VISIT(Py_TYPE(self));
      auto* instance = reinterpret_cast<py::detail::instance*>(self);
      if (!instance->get_value_and_holder().holder_constructed()) return 0;  // __init__ not run yet
      auto& space = py::cast<PySpace&>(py::handle(self));
      for (const auto& callback : space.callbacks) Py_VISIT(callback->fn.ptr());
      return 0;
    };
    type->tp_clear = [](PyObject* self) {
      auto* instance = reinterpret_cast<py::detail::instance*>(self);
      if (!instance->get_value_and_holder().holder_constructed()) return 0;
      auto& space = py::cast<PySpace&>(py::handle(self));
      for (const auto& callback : space.callbacks) callback->fn = py::none();
      return 0;
    };
  }), R"doc(
Working memory over one image at a time: the fields (per-pixel float maps) of the concepts it
knows, the objects it detects, the focus of attention and the concepts it learns.

With ``builtins=True`` (the default) the built-in dimensions are registered at once: ``bias``
(constant 1), ``color`` (``lightness``, ``greenred``, ``blueyellow`` from OpenCV's Lab conversion)
and ``position`` (``x``, ``y``). ``Space(builtins=False)`` starts empty; ``add_dimension("color")``
registers one later.

Threads: every call releases the GIL while the library works, so two Spaces run in parallel on two
threads. One Space shared by several threads is safe: its calls are serialised by a per-Space lock
(a Python generator may call back into the same Space from inside a call). Do not let callbacks of
two Spaces call into each other from two threads at once: that can deadlock.

Example::

    >>> import cv2, velmori
    >>> space = velmori.Space()
    >>> space.update(cv2.imread("data/tabletop.png"))
    >>> space.field("greenred").shape
    (360, 480)
)doc");

  cls.def(py::init<bool>(), py::kw_only(), py::arg("builtins") = true);

  cls.def(
      "update",
      [](PySpace& self, const py::object& image, bool rgb, bool alpha) {
        const cv::Mat mat = imageFromArray(image, rgb, alpha);  // may point into `image`, alive here
        self.run([&] { self.space.update(mat); });
      },
      py::arg("image"), py::kw_only(), py::arg("rgb") = false, py::arg("alpha") = false, R"doc(
Starts a new image: every field and detection of the previous one is dropped; registered
concepts, the focus and training samples stay.

``image`` is a NumPy array: ``H x W x 3`` uint8 in OpenCV's BGR order (as ``cv2.imread`` gives),
or RGB with ``rgb=True``; ``H x W`` (or ``H x W x 1``) grey, its plane repeated into three;
``H x W x 4`` / ``H x W x 2`` only with ``alpha=True`` (the alpha channel is dropped). uint8,
float32 or float64 (converted to float32; OpenCV reads float colour in 0..1). Non-contiguous
arrays are copied first. TypeError for another type or dtype, ValueError for another shape or an
empty image.

Example::

    >>> space.update(cv2.imread("photo.png"))
    >>> space.update(rgb_array, rgb=True)
)doc");

  cls.def_property_readonly(
      "shape",
      [](PySpace& self) {
        const cv::Size size = self.run([&] { return self.space.size; });
        return py::make_tuple(size.height, size.width);
      },
      "(height, width) of the current image; (0, 0) before the first update.");

  cls.def(
      "field",
      [](PySpace& self, const py::object& name) {
        const Identifier id = identifierFromText(text(name, "name"));
        return arrayFromMap(self.run([&] { return self.space.field(id).mat; }));
      },
      py::arg("name"), R"doc(
The field of ``name`` for the current image: a read-only float32 ``H x W`` array (a view that
shares the library's buffer; the library never writes a buffer you hold, so it cannot change;
``.copy()`` it to modify). A trailing ``_diff`` / ``_diff_sq`` asks for a dimension relative to
the focus (``"x_diff"``). A name nothing grounds gives zeros (and a DEBUG log line); ``"current"``
gives the image itself as stored (``H x W x 3``).

Example::

    >>> heat = space.field("red")
    >>> heat.dtype, heat.shape
    (dtype('float32'), (360, 480))
)doc");

  cls.def(
      "attend",
      [](PySpace& self, const py::object& target) {
        if (py::isinstance<py::str>(target)) {
          const Identifier id = identifierFromText(target.cast<std::string>());
          self.run([&] { self.space.attend(id); });
          return;
        }
        if (py::isinstance<py::array>(target) && py::reinterpret_borrow<py::array>(target).ndim() == 2) {
          const cv::Size size = self.run([&] { return self.space.size; });
          core::Field focus;
          focus.mat = fieldFromArray(target, size, "focus map");
          self.run([&] { self.space.attend(focus); });
          return;
        }
        const auto [x, y, w, h] = boxFromObject(target, "box");
        self.run([&, x = x, y = y, w = w, h = h] { self.space.attend(x, y, w, h); });
      },
      py::arg("target"), R"doc(
Moves the focus of attention, which the ``_diff`` fields and relation concepts are relative to.
``target`` is a field name (``"red"``), a box ``(x, y, w, h)`` (clipped to the image; any
position is allowed, width and height must not be negative) or an ``H x W`` array used as the
focus map.

Example::

    >>> space.attend((184, 179, 123, 123))
    >>> left_of_it = space.field("x_diff") < 0
)doc");

  cls.def(
      "attention",
      [](PySpace& self) -> py::object {
        const auto focus = self.run([&] { return self.space.attention(); });
        if (!focus) return py::none();
        return arrayFromMap(focus->mat);
      },
      "The focus map (read-only float32 ``H x W``), or None before the first ``attend``.");

  cls.def(
      "detect_objects",
      [](PySpace& self) { return objectsToPython(self.run([&] { return self.space.detectObjects(); })); },
      R"doc(
The objects of the current image as ``velmori.DetectedObject`` records (``id``, ``box`` as
``(x, y, w, h)``, ``classes``, ``label``, ``score``): blobs of every object map (see
``add_objects``), then the boxes of the box detectors (see ``add_box_detector``). Detected once
per image and cached until the next ``update``.

Example::

    >>> [(o.id, o.box) for o in space.detect_objects()]
    [('object_1', (362, 222, 80, 80)), ...]
)doc");

  cls.def(
      "describe",
      [](PySpace& self) { return descriptionsToPython(self.run([&] { return self.space.describe(); })); },
      R"doc(
Every detected object with its attribute scores (the mean of each attribute concept's field
over its box) and its relation scores towards every other object (the relation's field with the
focus on the landmark, averaged over the object's box), as ``velmori.Description`` records
ordered by object id. Leaves the focus on the last object's box.

Example::

    >>> for d in space.describe():
    ...     print(d.id, d.attributes, [(r.relation, r.landmark, r.value) for r in d.relations])
)doc");

  cls.def(
      "vocabulary",
      [](PySpace& self) {
        const auto words = self.run([&] { return self.space.vocabulary(); });
        py::dict out;
        for (const auto& [id, type] : words) {
          // Pairs come ordered by name, then by kind: the first kind per name is the one that
          // resolves it (dimensions before object maps before models).
          const py::str name(id.str());
          if (!out.contains(name)) out[name] = kindText(type);
        }
        return out;
      },
      R"doc(
Every concept the Space can ground, as ``{name: kind}`` with kind one of ``"dimension"``,
``"object"``, ``"attribute"``, ``"relation"``, ``"comparative"``.

Example::

    >>> space.vocabulary()["lightness"]
    'dimension'
)doc");

  cls.def(
      "add_dimension",
      [](PySpace& self, const py::object& generator, const py::object& names) {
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
          for (const auto& id : ids) self.space.generators.insert_or_assign(id, fn);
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
        for (const auto& [key, value] : mu) {
          if (!sigma.count(key) || !theta.count(key)) {
            throw py::value_error("'" + key.str() + "' is in mus but not in both sigmas and thetas");
          }
        }
        repr::Gaussian model(kindFromText(text(kind, "kind")), mu, sigma, theta, 1);
        self.run([&] {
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

  cls.def(
      "learn",
      [](PySpace& self, const py::object& name, const py::object& boxes, const py::object& kind,
         const py::object& dimensions) {
        const std::string concept_name = text(name, "name");
        if (concept_name == "environment") {
          throw py::value_error("'environment' names the background samples; choose another concept name");
        }
        const repr::Type type = kindFromText(text(kind, "kind"));
        const std::vector<Identifier> dims = identifiers(texts(dimensions, "dimensions"));
        if (dims.empty()) throw py::value_error("dimensions must name at least one field");
        if (py::isinstance<py::str>(boxes) || !py::hasattr(boxes, "__iter__")) {
          throw py::type_error("boxes must be a list of (x, y, w, h) boxes, got " + describeType(boxes));
        }
        std::vector<std::array<std::int32_t, 4>> examples;
        for (const auto& box : boxes) examples.push_back(boxFromObject(box, "box " + std::to_string(examples.size() + 1)));
        if (examples.empty()) throw py::value_error("learn needs at least one example box");
        const Identifier id(concept_name), environment("environment");
        self.run([&] {
          core::Space& space = self.space;
          std::vector<cv::Rect> rects;
          for (std::size_t k = 0; k < examples.size(); ++k) {
            rects.push_back(insideImage(examples[k], space.size, "box " + std::to_string(k + 1)));
          }
          for (const auto& dim : dims) {
            if (!producible(space, dim)) throw py::value_error("no dimension '" + dim.str() + "' to learn from");
          }
          // This call's samples only: the caller's own environment samples are set aside and the
          // concept's earlier samples dropped; both stores are as before when it returns.
          auto& store = space.trainingData;
          auto saved = std::move(store[environment]);
          store.erase(environment);
          store.erase(id);
          const auto restore = [&] {
            store.erase(id);
            if (saved.empty()) {
              store.erase(environment);
            } else {
              store[environment] = std::move(saved);
            }
          };
          try {
            space.addTrainingData(environment, dims, std::nullopt, 2);
            for (const auto& rect : rects) space.addTrainingData(id, dims, rect, 0);
            space.learnGaussian(id, type);
          } catch (...) {
            restore();
            throw;
          }
          restore();
          self.refreshIfCached({id});
        });
      },
      py::arg("name"), py::arg("boxes"), py::kw_only(), py::arg("kind") = "attribute",
      py::arg("dimensions") = py::make_tuple("lightness", "greenred", "blueyellow"), R"doc(
Learns a Gaussian concept ``name`` from example boxes ``[(x, y, w, h), ...]`` of the current
image against the whole image (its environment, sampled at quarter resolution), over
``dimensions``, and registers it as ``kind``. Uses the samples of this call only and keeps none
(``add_training_data`` and ``learn_gaussian`` accumulate examples across images). Boxes must lie
inside the image. Re-learning a concept already computed for this image starts the image again
(fields and detections are recomputed on demand).

Example::

    >>> space.learn("red", [(76, 228, 48, 48)], dimensions=["greenred"])
    >>> space.field("red").max()
)doc");

  cls.def(
      "add_training_data",
      [](PySpace& self, const py::object& name, const py::object& dimensions, const py::object& box, int pyrdowns) {
        const Identifier id(text(name, "name"));
        const std::vector<Identifier> dims = identifiers(texts(dimensions, "dimensions"));
        if (dims.empty()) throw py::value_error("dimensions must name at least one field");
        if (pyrdowns < 0 || pyrdowns > 16) throw py::value_error("pyrdowns must be between 0 and 16");
        std::optional<std::array<std::int32_t, 4>> example;
        if (!box.is_none()) example = boxFromObject(box, "box");
        self.run([&] {
          std::optional<cv::Rect> rect;
          if (example) rect = insideImage(*example, self.space.size, "box");
          self.space.addTrainingData(id, dims, rect, pyrdowns);
        });
      },
      py::arg("name"), py::arg("dimensions"), py::arg("box") = py::none(), py::kw_only(), py::arg("pyrdowns") = 0,
      R"doc(
Appends samples of ``dimensions`` over ``box`` (or the whole image) of the current image,
reduced by ``pyrdowns`` pyramid steps, to the training samples of ``name``. The background
samples that ``learn_gaussian`` compares against are those of ``"environment"``.

Example::

    >>> dims = ["greenred", "blueyellow"]
    >>> space.add_training_data("environment", dims, pyrdowns=2)
    >>> space.add_training_data("red", dims, (76, 228, 48, 48))
    >>> space.learn_gaussian("red")
)doc");

  cls.def(
      "learn_gaussian",
      [](PySpace& self, const py::object& name, const py::object& kind) {
        const Identifier id(text(name, "name"));
        const repr::Type type = kindFromText(text(kind, "kind"));
        self.run([&] {
          self.space.learnGaussian(id, type);
          self.refreshIfCached({id});
        });
      },
      py::arg("name"), py::kw_only(), py::arg("kind") = "attribute", R"doc(
Learns and registers a Gaussian concept from the training samples of ``name`` against those of
``"environment"``; velmori.Error("Environment empty") without environment samples.

Example::

    >>> space.learn_gaussian("red", kind="attribute")
)doc");

  cls.def("__repr__", [](PySpace& self) {
    const auto [size, words] = self.run([&] { return std::make_pair(self.space.size, self.space.vocabulary().size()); });
    return "<velmori.Space " + sizeText(size) + ", " + std::to_string(words) + " concepts>";
  });
}

}  // namespace velmori::python
