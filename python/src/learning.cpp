/*
 * Binds the Space methods that learn concepts from pixels of the current image. There are two
 * routes: learn takes example boxes and does everything in one call, while add_training_data
 * gathers samples over several calls until learn_gaussian turns them into a concept. Each method
 * first converts its Python arguments to C++ values, then enters self.run, where boxes are checked
 * against the image size and the core is called. Both learning methods end with refreshIfCached,
 * after the concept is registered, so that results computed from an older concept of that name are
 * not kept.
 */
#include <array>
#include <optional>
#include <string>
#include <vector>

#include <velmori/toolkit/concepts.hpp>
#include <velmori/toolkit/learn.hpp>

#include "arguments.hpp"
#include "space.hpp"

namespace py = pybind11;

namespace velmori::python {

using core::Identifier;
namespace repr = velmori::representation;

namespace {

// The concept record ({"type", "model", ...}) of a model, as a concepts file stores it.
py::object conceptRecord(const toolkit::Concept& concept) {
  // The core writes this one concept as text and Python's json parses it, so the dict has the
  // structure of a concepts file without a second converter to keep in step. The concept's name is
  // the key on both sides, so the lookup finds the entry just written.
  const std::string textForm = toolkit::formatConcepts({{concept.name, concept}});
  return py::module_::import("json").attr("loads")(textForm)["concepts"][py::str(concept.name)];
}

// Boxes from Python: any iterable of (x, y, w, h), at most kMaxBoxes (read before the Space's
// lock is taken); `what` names one in errors ("box", "counter-example").
std::vector<std::array<std::int32_t, 4>> boxList(const py::object& boxes, const std::string& argument,
                                                 const std::string& what) {
  // A str is iterable too and would be read character by character, so it is refused here with a
  // message about the whole argument.
  if (py::isinstance<py::str>(boxes) || !py::hasattr(boxes, "__iter__")) {
    throw py::type_error(argument + " must be a list of (x, y, w, h) boxes, got " + describeType(boxes));
  }
  std::vector<std::array<std::int32_t, 4>> out;
  for (const py::object& box : boundedItems(boxes, kMaxBoxes, argument, "max-boxes")) {
    // The size before the push gives a count from 1: with two boxes stored, the next one is
    // reported as "box 3".
    out.push_back(boxFromObject(box, what + " " + std::to_string(out.size() + 1)));
  }
  return out;
}

// The boxes as regions of the current image, each checked to lie inside it; `what` names one in
// errors ("box 2").
std::vector<toolkit::Example> regionsOf(const std::vector<std::array<std::int32_t, 4>>& boxes, cv::Size size,
                                        const std::string& what) {
  std::vector<toolkit::Example> regions;
  for (std::size_t k = 0; k < boxes.size(); ++k) {
    // A box that leaves the image throws, so one bad box ends the call before anything is learned.
    // Counting from k + 1 matches boxList, so both stages give a box the same number.
    const cv::Rect r = insideImage(boxes[k], size, what + " " + std::to_string(k + 1));
    regions.push_back({"", {r.x, r.y, r.width, r.height}});
  }
  return regions;
}

}  // namespace

void bindLearning(py::class_<PySpace>& cls) {
  cls.def(
      "learn",
      [](PySpace& self, const py::object& name, const py::object& boxes, const py::object& kind,
         const py::object& dimensions, const py::object& model, const py::object& counterExamples) {
        // All Python arguments are read before self.run, because walking a caller's iterator can
        // run Python code that waits for another thread using the Space. It also means that a bad
        // argument fails with the Space unchanged.
        toolkit::LearnRequest request;
        request.concept = text(name, "name");
        request.type = kindFromText(text(kind, "kind"));
        request.dimensions = texts(dimensions, "dimensions");
        // None leaves request.model unset, so the core picks the model, which depends on the kind
        // and on whether there are counter-examples.
        if (!model.is_none()) request.model = toolkit::parseLearnModel(text(model, "model"));
        const auto examples = boxList(boxes, "boxes", "box");
        const auto counters = boxList(counterExamples, "counter_examples", "counter-example");
        const toolkit::Concept learned = self.run([&] {
          // The size is read inside run, so the boxes are tested against the image as it is under
          // the lock, not as it was while the arguments were converted.
          request.examples = regionsOf(examples, self.space.size, "box");
          request.counterExamples = regionsOf(counters, self.space.size, "counter-example");
          // If learning throws, the two steps below are skipped and an earlier concept of this
          // name stays registered.
          toolkit::Concept c = toolkit::learnFromImage(self.space, request).concept;
          self.session.addConcepts({{c.name, c}}, "learned concept '" + c.name + "'");
          self.refreshIfCached({Identifier(c.name)});
          return c;
        });
        // Built after run has returned, since calling json needs the GIL, which is released while
        // the core works.
        return conceptRecord(learned);
      },
      py::arg("name"), py::arg("boxes"), py::kw_only(), py::arg("kind") = "attribute",
      py::arg("dimensions") = py::make_tuple("lightness", "greenred", "blueyellow"), py::arg("model") = py::none(),
      py::arg("counter_examples") = py::tuple(), R"doc(
Learns a concept ``name`` from example boxes ``[(x, y, w, h), ...]`` of the current image over
``dimensions``, registers it as ``kind`` (as ``add_concepts`` registers a concepts file's) and
returns its record, as a concepts file stores it (``save_concepts`` takes it). The learning is
``velmori learn``'s own, from the same code: the same checks, samples, models and messages.

``model="joint"`` (the default for attributes and with counter-examples, as ``velmori learn``): a
joint Gaussian, 1 at the examples' mean and falling with the Mahalanobis distance under their
full covariance, so a colour that differs in any direction scores low. ``counter_examples``
(boxes of things the concept is not; none may overlap an example box) narrow it until most of
their pixels score below 0.5. A flat example region is widened to a small spread, never inverted
as it is.

``model="gaussian"`` (the default for other kinds): the library's Gaussian, learned against the
whole image (every pixel, or a regular grid of about 2^21 of a larger image); no
counter-examples.

Uses the samples of this call only and keeps none (``add_training_data`` and ``learn_gaussian``
accumulate examples across images). Boxes must lie inside the image (``ValueError``); ``boxes``
and ``counter_examples`` are any iterables of at most 1000 boxes (``velmori.LimitError``,
``limit == "max-boxes"``, beyond). ``velmori.InputError`` (a ``ValueError`` too) for what
``velmori learn`` refuses: a reserved name (a built-in field such as ``x``, a relation word such
as ``left``, a word of the query language, ``object`` for anything but an object concept,
``environment``), a kind other than attribute, relation or object, no example box, an unknown
dimension, counter-examples that overlap an example box or the model="gaussian", and examples
that give no usable model. Re-learning a concept already computed for this image starts the
image again (fields and detections are recomputed on demand).

Example::

    >>> record = space.learn("red", [(76, 228, 48, 48)], counter_examples=[(200, 220, 40, 40)])
    >>> record["model"], record["dimensions"]
    ('joint', ['lightness', 'greenred', 'blueyellow'])
    >>> velmori.save_concepts("mine.json", {"red": record})
)doc");

  cls.def(
      "add_training_data",
      [](PySpace& self, const py::object& name, const py::object& dimensions, const py::object& box, int pyrdowns) {
        const Identifier id(text(name, "name"));
        const std::vector<Identifier> dims = identifiers(texts(dimensions, "dimensions"));
        if (dims.empty()) throw py::value_error("dimensions must name at least one field");
        // Both ends are accepted: 0 leaves the image unreduced, and 17 is refused before the Space
        // is touched.
        if (pyrdowns < 0 || pyrdowns > 16) throw py::value_error("pyrdowns must be between 0 and 16");
        // An optional box takes two steps: its numbers are read here, from Python, and its place
        // in the image is checked inside run. With box=None both optionals stay empty, and the
        // missing rectangle stands for the whole image.
        std::optional<std::array<std::int32_t, 4>> example;
        if (!box.is_none()) example = boxFromObject(box, "box");
        self.run([&] {
          std::optional<cv::Rect> rect;
          if (example) rect = insideImage(*example, self.space.size, "box");
          // No refresh follows, because new samples alter no registered concept until
          // learn_gaussian is called.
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
        // The samples must have been added before, under this same name and under "environment";
        // this call takes no boxes of its own.
        const Identifier id(text(name, "name"));
        const repr::Type type = kindFromText(text(kind, "kind"));
        self.run([&] {
          self.space.learnGaussian(id, type);
          // Reached only when learning succeeded, so a failure for lack of environment samples
          // does not refresh anything.
          self.refreshIfCached({id});
        });
      },
      py::arg("name"), py::kw_only(), py::arg("kind") = "attribute", R"doc(
Learns and registers a Gaussian concept from the training samples of ``name`` against those of
``"environment"``; velmori.Error("Environment empty") without environment samples.

Example::

    >>> space.learn_gaussian("red", kind="attribute")
)doc");
}

}  // namespace velmori::python
