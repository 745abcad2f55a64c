#include <velmori/toolkit/vocabulary.hpp>

#include <utility>

#include <velmori/colour.hpp>
#include <velmori/dimensions.hpp>
#include <velmori/objectness.hpp>
#include <velmori/representation.hpp>
#include <velmori/space.hpp>

namespace velmori::toolkit {

const std::vector<std::string>& defaultRelations() {
  static const std::vector<std::string> names = {"left", "right", "above", "below", "near"};
  return names;
}

std::set<std::string> defaultAttributes() {
  const std::vector<std::string>& names = representation::basicColourNames();
  return {names.begin(), names.end()};
}

namespace {

core::Point relationWeights(const std::string& name) {
  const core::Identifier xDiff("x", "diff"), yDiff("y", "diff");
  if (name == "left") return {{xDiff, -1.0f}};
  if (name == "right") return {{xDiff, 1.0f}};
  if (name == "above") return {{yDiff, -1.0f}};
  if (name == "below") return {{yDiff, 1.0f}};
  return {{core::Identifier("bias"), 1.0f}, {core::Identifier("x", "diff_sq"), -8.0f},
          {core::Identifier("y", "diff_sq"), -8.0f}};
}

}  // namespace

void addDimensions(core::Space& space) {
  const std::pair<core::Generator, std::vector<const char*>> builtIns[] = {
      {dimensions::bias, {"bias"}},
      {dimensions::color, {"lightness", "greenred", "blueyellow"}},
      {dimensions::position, {"x", "y"}}};
  for (const auto& [generator, names] : builtIns)
    for (const char* name : names) space.generators.insert_or_assign(core::Identifier(name), generator);
}

void addDefaultVocabulary(core::Space& space, bool objects) {
  representation::addBasicColours(space);
  for (const std::string& name : defaultRelations()) {
    representation::Linear model(representation::Relation, relationWeights(name));
    space.addRepresentation(core::Identifier(name), &model);
  }
  if (!objects) return;
  // The objectness field under the name of the class its objects get. Inserted rather than
  // added with addObjects, which would run it now and so need an image.
  const core::Generator objectness = dimensions::objectnessWith({});
  space.objects.insert_or_assign(core::Identifier(kDefaultObject), [objectness](core::Space& s) {
    core::FieldSet fields = objectness(s);
    core::FieldSet named;
    for (auto& entry : fields) named.emplace(kDefaultObject, std::move(entry.second));
    return named;
  });
}

}  // namespace velmori::toolkit
