/*
 * Wraps a core Space as a Python class whose calls may come from several threads. The methods
 * bound here read their Python arguments with the GIL held, do the library work inside
 * PySpace::run, which drops the GIL and then takes the Space's lock, and build Python results once
 * run has returned. Two per-thread pointers follow the innermost running call: one to the scope
 * that collects its progress lines, one to the CallObjects list that holds Python objects until
 * the lock is released. Registered callables sit in shared Callback holders, which PySpace also
 * lists so that Python's garbage collector can see and break reference cycles.
 */
#include "space.hpp"

#include <algorithm>

#include <pybind11/numpy.h>

#include <velmori/dimensions.hpp>
#include <velmori/toolkit/report.hpp>
#include <velmori/toolkit/session.hpp>

#include "arguments.hpp"
#include "detector.hpp"
#include "images.hpp"
#include "records.hpp"

namespace py = pybind11;

namespace velmori::python {

using core::Identifier;

// Moving the object takes over the caller's reference without touching its count. The owner is a
// plain pointer, so a Callback does not keep its PySpace alive.
Callback::Callback(py::object fn, PySpace* owner, std::string what)
    : fn(std::move(fn)), owner(owner), what(std::move(what)) {}

Callback::~Callback() {
  py::gil_scoped_acquire gil;  // the core may drop the last holder while the GIL is released
  // During a call on this thread the callable moves into that call's list and goes after the lock
  // is released. With no call running, keep returns false and the reference is dropped here, under
  // the GIL taken above.
  CallObjects::keep(std::move(fn));
}

namespace {

// The innermost call running on this thread, if any.
thread_local CallObjects* innermost = nullptr;

}  // namespace

// Pushes this call onto a per-thread stack linked through outer. If call A runs a callable that
// starts call B, B's outer is A and innermost is B until B ends, when innermost is A again.
// Objects must therefore be destroyed in reverse order of creation, on the thread that made them.
CallObjects::CallObjects() : outer(innermost) { innermost = this; }

// This body runs before the member list is destroyed, so innermost already names the outer call
// when the kept objects go. A Callback that dies as a result is handed to that outer call, or
// dropped at once if there is none, and never appended to the list being torn down.
CallObjects::~CallObjects() { innermost = outer; }

bool CallObjects::keep(py::object object) {
  if (innermost == nullptr) return false;  // `object` goes as this function returns, GIL held
  // The list lives as long as its CallObjects, which run declares before it releases the GIL and
  // takes the lock. Destruction goes the other way round, so the objects are released with the
  // lock free and the GIL held again.
  innermost->kept.append(std::move(object));
  return true;
}

// Throws only for a Space, or an instance of a subclass, whose holder is missing. Null and objects
// of other types pass through, so the caster's load still decides about them.
void checkInitialised(py::handle object) {
  const auto* type = py::detail::get_type_info(typeid(PySpace));
  if (!object || type == nullptr || !PyObject_TypeCheck(object.ptr(), type->type)) return;  // the caster refuses it
  auto* instance = reinterpret_cast<py::detail::instance*>(object.ptr());
  // pybind11 constructs the holder as part of __init__. An instance from Space.__new__(Space)
  // alone, or from a subclass whose __init__ skips the base one, has none yet.
  if (!instance->get_value_and_holder(type).holder_constructed()) {
    throw py::type_error("Space is not initialised; create it with velmori.Space()");
  }
}

// Returns a reference to the thread's pointer rather than its value, so that ScopeWhile can set it
// and put it back. It starts as null on each thread.
ProgressScope*& threadProgressScope() {
  thread_local ProgressScope* scope = nullptr;
  return scope;
}

PySpace::PySpace(bool builtins) {
  // The library makes a call's lines on the thread that runs the call.
  space.setProgressSink([](const std::string& line) {
    // The sink captures nothing and looks up the scope when a line arrives, so one sink serves
    // calls from several threads, each line going to the scope of the thread that made it.
    if (ProgressScope* scope = threadProgressScope()) scope->add(line);
  });
  if (!builtins) return;
  // These three calls register six names: bias, then lightness, greenred and blueyellow, then x
  // and y.
  for (const char* name : {"bias", "color", "position"}) addBuiltin(name);
}

// Picks one generator and the field names it serves, then registers the same function under each
// of them. "color", for instance, is not itself registered as a field name; its three channels
// are.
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
    // Thrown before the loop below, so an unknown name leaves the generators as they were.
    throw py::value_error("no built-in dimension '" + name + "': the built-ins are 'bias', 'color' and 'position'");
  }
  // Replaces a generator already registered under the name, where a plain insert would keep the
  // old one. Fields already cached are not touched here; refreshIfCached deals with those.
  for (const char* n : names) space.generators.insert_or_assign(Identifier(n), fn);
}

void PySpace::keep(const std::shared_ptr<Callback>& callback) {
  // A use count of 1 means this vector is the last holder, so the core can no longer call it. With
  // counts 2, 1 and 3 the middle callback is dropped and the new one is appended. Pruning happens
  // only here, so a callback the core has let go of can stay listed until the next registration.
  callbacks.erase(std::remove_if(callbacks.begin(), callbacks.end(),
                                 [](const std::shared_ptr<Callback>& c) { return c.use_count() == 1; }),
                  callbacks.end());
  callbacks.push_back(callback);
}

void PySpace::refreshIfCached(const std::vector<Identifier>& names) {
  const auto& cache = space.cached();
  // One cached name is enough. A replaced concept whose field was not computed for this image
  // needs no restart, as the next request computes it afresh.
  const bool stale = std::any_of(names.begin(), names.end(), [&](const Identifier& id) { return cache.count(id); });
  // The cache holds the image itself under "current". Without that entry there is no image to
  // start again, and the function does nothing.
  const auto current = cache.find(Identifier("current"));
  if (stale && current != cache.end()) {
    session.update(current->second.mat);
  }
}

void bindSpace(py::module_& m) {
  py::class_<PySpace> cls(m, "Space", py::custom_type_setup([](PyHeapTypeObject* heapType) {
                            // Registered callables may refer back to the Space (a closure over it): let the garbage
                            // collector see them, and break such cycles by dropping them.
                            auto* type = &heapType->ht_type;
                            // Without this flag the collector does not track instances, and the
                            // two hooks below would not be used for finding cycles.
                            type->tp_flags |= Py_TPFLAGS_HAVE_GC;
                            type->tp_traverse = [](PyObject* self, visitproc visit, void* arg) {
                              // An instance of a heap type owns a reference to its type, so the
                              // type is reported along with the callables.
                              Py_VISIT(Py_TYPE(self));
                              auto* instance = reinterpret_cast<py::detail::instance*>(self);
                              // The check must come before the cast: the caster for PySpace throws
                              // on an uninitialised instance, and an exception must not escape
                              // into the collector's C code.
                              if (!instance->get_value_and_holder().holder_constructed())
                                return 0;  // __init__ not run yet
                              auto& space = py::cast<PySpace&>(py::handle(self));
                              // A Callback owns one Python reference however many std::function
                              // copies share it, so one visit for each matches the count the
                              // collector compares against. Py_VISIT returns from the hook at once
                              // if the visitor reports a nonzero result.
                              for (const auto& callback : space.callbacks) Py_VISIT(callback->fn.ptr());
                              return 0;
                            };
                            type->tp_clear = [](PyObject* self) {
                              auto* instance = reinterpret_cast<py::detail::instance*>(self);
                              if (!instance->get_value_and_holder().holder_constructed()) return 0;
                              auto& space = py::cast<PySpace&>(py::handle(self));
                              // Only the Python reference is replaced. The holder stays in place,
                              // because the core may still share it, so code that uses fn has to
                              // expect None.
                              for (const auto& callback : space.callbacks) callback->fn = py::none();
                              return 0;
                            };
                          }),
                          R"doc(
Working memory over one image at a time: the fields (per-pixel float maps) of the concepts it
knows, the objects it detects, the focus of attention and the concepts it learns.

With ``builtins=True`` (the default) the built-in dimensions are registered at once: ``bias``
(constant 1), ``color`` (``lightness``, ``greenred``, ``blueyellow`` from OpenCV's Lab conversion)
and ``position`` (``x``, ``y``). ``Space(builtins=False)`` starts empty; ``add_dimension("color")``
registers one later.

``detector`` finds and names objects with a pretrained detector, as ``velmori describe
--detector`` does: ``"default"`` (facebook/detr-resnet-50, the 80 COCO classes), a Hugging Face
model ``"ORG/NAME"`` (taken from the Hugging Face cache, or downloaded into it once) or a folder
holding one. The model is loaded once per process and shared by every Space that names it.
Its classes become nouns of queries (``"the dog left of the bicycle"``), and ``report``,
``velmori.query`` and ``describe`` answer over its objects, those of ``add_box_detector`` and
objectness's others, as the command line does. ``detector_size`` (32 to 2048, default 640) is
the image's shorter side while detecting, ``detector_threshold`` (0 to 0.99, default 0.7) the
class probability an object needs. ``velmori.InputError`` for a model that cannot be had or run,
in one line.

``masks`` (``"grabcut"``, the default, ``"border"`` or ``"box"``) is how boxes get the masks their
objects are scored over: the detector's and those of ``add_box_detector`` alike, with a detector
or without, as ``velmori describe --masks`` masks ``--detector``'s boxes and ``--boxes``.

Threads: every call releases the GIL while the library works, so two Spaces run in parallel on two
threads. One Space shared by several threads is safe: its calls are serialised by a per-Space lock.
While a call runs one of your Python callables (a generator, a box detector), the Space is open to
other threads as it is to the callable itself (which may call back into it): a callable may wait
for another thread that uses the same Space, or callables of two Spaces may call into each other
from two threads, and no thread waits for ever.

Example::

    >>> import cv2, velmori
    >>> space = velmori.Space()
    >>> space.update(cv2.imread("data/tabletop.png"))
    >>> space.field("greenred").shape
    (360, 480)
    >>> named = velmori.Space(detector="default")
    >>> named.update(velmori.load_image("dog.jpg"))
    >>> named.add_default_vocabulary()
    >>> velmori.query(named, "the dog left of the bicycle").answers[0]["id"]
    'dog_0'
)doc");

  cls.def(py::init([](bool builtins, const py::object& detector, const py::object& size, const py::object& threshold,
                      const py::object& masks) {
            // Comes first so that a refused argument throws before a Space is built.
            const DetectorChoice choice = detectorChoice(detector, size, threshold, masks);
            auto made = std::make_unique<PySpace>(builtins);
            // Set with or without a detector, since the mask mode also applies to boxes from
            // add_box_detector. Neither this nor the next line goes through run, as no other
            // thread can reach the object before it is returned.
            made->session.setMasks(choice.masks);
            if (choice.detector) made->session.addDetector(choice.detector, choice.options);
            return made;
          }),
          py::kw_only(), py::arg("builtins") = true, py::arg("detector") = py::none(),
          py::arg("detector_size") = py::none(), py::arg("detector_threshold") = py::none(),
          py::arg("masks") = py::none());

  cls.def(
      "update",
      [](PySpace& self, const py::object& image, bool rgb, bool alpha) {
        // Conversion needs the GIL, so it happens before run. A refused array throws here and
        // leaves the current image and its fields in place.
        const cv::Mat mat = imageFromArray(image, rgb, alpha);  // may point into `image`, alive here
        self.run([&] { self.session.start(mat); });
      },
      py::arg("image"), py::kw_only(), py::arg("rgb") = false, py::arg("alpha") = false, R"doc(
Starts a new image: every field and detection of the previous one is dropped, and the focus is
the whole new image (as the tool's is), so ``"x_diff"`` and relation concepts mean the same for
every image until ``attend`` moves it; registered concepts and training samples stay.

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
        // The lambda returns the size by value, so the copy is made under the lock. The tuple then
        // swaps the order: cv::Size is width first, NumPy shapes are height first.
        const cv::Size size = self.run([&] { return self.space.size; });
        return py::make_tuple(size.height, size.width);
      },
      "(height, width) of the current image; (0, 0) before the first update.");

  cls.def(
      "field",
      [](PySpace& self, const py::object& name) {
        const Identifier id = identifierFromText(text(name, "name"));
        // Returning the Mat by value copies its header and shares its counted pixel buffer, so the
        // pixels stay alive after the lock is released. The array is built outside run because
        // that needs the GIL.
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
        // The target is tried as a string, then as a two-dimensional array, and anything else is
        // read as a box. A one-dimensional array of four numbers therefore reaches boxFromObject,
        // not the focus map branch.
        if (py::isinstance<py::str>(target)) {
          const Identifier id = identifierFromText(target.cast<std::string>());
          self.run([&] { self.space.attend(id); });
          return;
        }
        if (py::isinstance<py::array>(target) && py::reinterpret_borrow<py::array>(target).ndim() == 2) {
          // Read in a run of its own, because floatMap works on Python objects and needs the GIL.
          // The lock is free between this run and the next, which is why the size is compared
          // again below.
          const cv::Size size = self.run([&] { return self.space.size; });
          core::Field focus;
          // The clone owns its pixels, so it outlives the temporary array that floatMap returns at
          // the end of this statement.
          focus.mat = matOver(floatMap(target, size, "focus map")).clone();  // the focus is kept
          self.run([&] {
            // Another thread may have started an image of another size meanwhile.
            if (focus.mat.size() != self.space.size) throw py::value_error("focus map: the image changed size");
            self.space.attend(focus);
          });
          return;
        }
        const auto [x, y, w, h] = boxFromObject(target, "box");
        // The init captures copy the four values because a C++17 lambda cannot portably capture
        // structured bindings by name.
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
        // The lambda declares py::object as its return type so that None and an array can both be
        // returned.
        if (!focus) return py::none();
        return arrayFromMap(focus->mat);
      },
      "The focus map (read-only float32 ``H x W``): the whole image after ``update``, None before the first update.");

  // A registered Python box detector may run inside this call, with the lock handed back
  // meanwhile. The records are built after run returns, with the GIL held.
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
      [](PySpace& self, std::size_t maxObjects) {
        return descriptionsToPython(self.run([&] {
          const std::size_t objects = self.space.detectObjects().size();  // cached for describe when any
          toolkit::SceneLimits limits;
          limits.maxObjects = maxObjects;
          // Counts before scoring, since each relation is scored for each ordered pair: 20 objects
          // make 20 x 19 = 380 pairs, 40 make 1560. An exception from here leaves run before any
          // score is computed.
          toolkit::checkObjectCount(objects, limits);
          // None found are not cached: describe would detect again, and a detector may then give more.
          if (objects == 0) return std::vector<core::Description>();
          return self.space.describe();
        }));
      },
      py::kw_only(), py::arg("max_objects") = toolkit::SceneLimits{}.maxObjects, R"doc(
Every detected object with its attribute scores (the mean of each attribute concept's field
over its box) and its relation scores towards every other object (the relation's field with the
focus on the landmark, averaged over the object's box), as ``velmori.Description`` records
ordered by object id. Leaves the focus on the last object's box. The relations grow with the
square of the objects: ``velmori.LimitError`` (``limit == "max-objects"``) for more than
``max_objects`` objects, as ``velmori describe`` refuses them.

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
          // Later kinds of a name already present are skipped. A name listed first as a dimension
          // and then as an attribute stays "dimension"; plain assignment would leave the last kind
          // instead.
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

  cls.def("__repr__", [](PySpace& self) {
    // Both values come from one run, so they describe the Space at the same moment. Printing a
    // Space thus waits for its lock like the other calls.
    const auto [size, words] =
        self.run([&] { return std::make_pair(self.space.size, self.space.vocabulary().size()); });
    return "<velmori.Space " + sizeText(size) + ", " + std::to_string(words) + " concepts>";
  });

  // These add their methods to the class object made above, so they must come after its
  // definition. The toolkit part also receives the module.
  bindRegistration(cls);
  bindLearning(cls);
  bindToolkit(m, cls);
}

}  // namespace velmori::python
