#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <velmori/colour.hpp>
#include <velmori/toolkit/concepts.hpp>
#include <velmori/toolkit/learn.hpp>

#include "arguments.hpp"
#include "space.hpp"

namespace py = pybind11;

namespace velmori::python {

using core::Identifier;
namespace repr = velmori::representation;

namespace {

// Whether `id` names something the Space can produce, directly or relative to the focus.
bool producible(core::Space& space, const Identifier& id) {
  const auto known = [&](const Identifier& i) {
    return space.generators.count(i) || space.objects.count(i) || space.representations.count(i) ||
           space.cached().count(i);
  };
  if (known(id)) return true;
  return !id.modifier.empty() && space.modifiers.count(id.modifier) && known(Identifier(id.name, id.id, id.dt, ""));
}

// The concept record ({"type", "model", ...}) of a model, as a concepts file stores it.
py::object conceptRecord(const toolkit::Concept& concept) {
  const std::string textForm = toolkit::formatConcepts({{concept.name, concept}});
  return py::module_::import("json").attr("loads")(textForm)["concepts"][py::str(concept.name)];
}

// Boxes from Python: any iterable of (x, y, w, h), at most kMaxBoxes (read before the Space's
// lock is taken); `what` names one in errors ("box", "counter-example").
std::vector<std::array<std::int32_t, 4>> boxList(const py::object& boxes, const std::string& argument,
                                                 const std::string& what) {
  if (py::isinstance<py::str>(boxes) || !py::hasattr(boxes, "__iter__")) {
    throw py::type_error(argument + " must be a list of (x, y, w, h) boxes, got " + describeType(boxes));
  }
  std::vector<std::array<std::int32_t, 4>> out;
  for (const py::object& box : boundedItems(boxes, kMaxBoxes, argument, "max-boxes")) {
    out.push_back(boxFromObject(box, what + " " + std::to_string(out.size() + 1)));
  }
  return out;
}

std::string boxText(const cv::Rect& r) {
  return "(" + std::to_string(r.x) + ", " + std::to_string(r.y) + ", " + std::to_string(r.width) + ", " +
         std::to_string(r.height) + ")";
}

// The library's Gaussian from this call's samples against the whole image. The caller's
// environment samples are set aside and put back afterwards; the concept's samples are this
// call's, dropped once the model is learned.
toolkit::Concept learnGaussianHere(core::Space& space, const Identifier& id, repr::Type type,
                                   const std::vector<Identifier>& dims, const std::vector<cv::Rect>& rects) {
  const Identifier environment("environment");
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
  const std::unique_ptr<repr::Representation> model(space.representation(id).value());
  return toolkit::fromGaussian(id.str(), dynamic_cast<const repr::Gaussian&>(*model));
}

// The joint model of the example regions, its boundary set by the counter-example regions.
toolkit::Concept learnJointHere(core::Space& space, const Identifier& id, repr::Type type,
                                const std::vector<Identifier>& dims, const std::vector<cv::Rect>& rects,
                                const std::vector<cv::Rect>& counters) {
  cv::Mat examples, others;
  for (const auto& rect : rects) examples.push_back(toolkit::sampleExamples(space, dims, rect));
  for (const auto& rect : counters) others.push_back(toolkit::sampleExamples(space, dims, rect));
  if (examples.empty()) throw py::value_error("the example boxes hold no pixel with finite values");
  try {
    repr::JointGaussian model = repr::learnJointGaussian(type, dims, examples, others);
    space.addRepresentation(id, &model);
    return toolkit::fromJoint(id.str(), model);
  } catch (const repr::ModelError& e) {
    throw py::value_error("learning '" + id.str() + "': " + e.what());
  }
}

}  // namespace

void bindLearning(py::class_<PySpace>& cls) {
  cls.def(
      "learn",
      [](PySpace& self, const py::object& name, const py::object& boxes, const py::object& kind,
         const py::object& dimensions, const py::object& model, const py::object& counterExamples) {
        const std::string concept_name = text(name, "name");
        if (concept_name == "environment") {
          throw py::value_error("'environment' names the background samples; choose another concept name");
        }
        const repr::Type type = kindFromText(text(kind, "kind"));
        const std::vector<Identifier> dims = identifiers(texts(dimensions, "dimensions"));
        if (dims.empty()) throw py::value_error("dimensions must name at least one field");
        const auto examples = boxList(boxes, "boxes", "box");
        const auto counters = boxList(counterExamples, "counter_examples", "counter-example");
        const std::string modelName = model.is_none() ? toolkit::toString(toolkit::defaultModel(type, !counters.empty()))
                                                      : text(model, "model");
        if (modelName != "joint" && modelName != "gaussian") {
          throw py::value_error("model must be \"joint\" or \"gaussian\", got \"" + modelName + "\"");
        }
        if (examples.empty()) throw py::value_error("learn needs at least one example box");
        if (modelName == "gaussian" && !counters.empty()) {
          throw py::value_error("counter_examples are taken by the joint model only, not by model=\"gaussian\"");
        }
        const Identifier id(concept_name);
        toolkit::Concept learned = self.run([&] {
          core::Space& space = self.space;
          std::vector<cv::Rect> rects, others;
          for (std::size_t k = 0; k < examples.size(); ++k) {
            rects.push_back(insideImage(examples[k], space.size, "box " + std::to_string(k + 1)));
          }
          for (std::size_t k = 0; k < counters.size(); ++k) {
            others.push_back(insideImage(counters[k], space.size, "counter-example " + std::to_string(k + 1)));
            for (std::size_t j = 0; j < rects.size(); ++j) {
              if ((others.back() & rects[j]).area() > 0) {
                throw py::value_error("counter-example " + std::to_string(k + 1) + " " + boxText(others.back()) +
                                      " overlaps box " + std::to_string(j + 1) + " " + boxText(rects[j]) +
                                      " (a counter-example must show what the concept is not)");
              }
            }
          }
          for (const auto& dim : dims) {
            if (!producible(space, dim)) throw py::value_error("no dimension '" + dim.str() + "' to learn from");
          }
          toolkit::Concept c = modelName == "joint" ? learnJointHere(space, id, type, dims, rects, others)
                                                    : learnGaussianHere(space, id, type, dims, rects);
          self.refreshIfCached({id});
          return c;
        });
        return conceptRecord(learned);
      },
      py::arg("name"), py::arg("boxes"), py::kw_only(), py::arg("kind") = "attribute",
      py::arg("dimensions") = py::make_tuple("lightness", "greenred", "blueyellow"), py::arg("model") = py::none(),
      py::arg("counter_examples") = py::tuple(), R"doc(
Learns a concept ``name`` from example boxes ``[(x, y, w, h), ...]`` of the current image over
``dimensions``, registers it as ``kind`` and returns its record, as a concepts file stores it
(``save_concepts`` takes it).

``model="joint"`` (the default for attributes and with counter-examples, as ``velmori learn``): a
joint Gaussian, 1 at the examples' mean and falling with the Mahalanobis distance under their
full covariance, so a colour that differs in any direction scores low. ``counter_examples``
(boxes of things the concept is not; none may overlap an example box) narrow it until most of
their pixels score below 0.5. A flat example region is widened to a small spread, never inverted
as it is.

``model="gaussian"`` (the default for other kinds): the library's Gaussian, learned against the
whole image (its environment, sampled at quarter resolution); no counter-examples.

Uses the samples of this call only and keeps none (``add_training_data`` and ``learn_gaussian``
accumulate examples across images). Boxes must lie inside the image; ``boxes`` and
``counter_examples`` are any iterables of at most 1000 boxes (``velmori.LimitError``,
``limit == "max-boxes"``, beyond). Re-learning a concept
already computed for this image starts the image again (fields and detections are recomputed on
demand).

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

}

}  // namespace velmori::python
