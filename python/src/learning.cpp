#include <optional>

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

}  // namespace

void bindLearning(py::class_<PySpace>& cls) {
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
          // This call's samples only: the caller's environment samples are set aside and put back
          // afterwards; the concept's samples are this call's, dropped once the model is learned.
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

}

}  // namespace velmori::python
