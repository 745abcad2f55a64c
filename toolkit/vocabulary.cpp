/*
 * Fills a Space with the built-in dimensions and the default words, and lists the names of those
 * words. The relations come from relationWords() both in the list and in the Space, so a word
 * added there reaches the two together. The dimensions are registered apart from the vocabulary,
 * by addDimensions.
 */
#include <velmori/toolkit/vocabulary.hpp>

#include <utility>

#include <velmori/colour_names.hpp>
#include <velmori/dimensions.hpp>
#include <velmori/objectness.hpp>
#include <velmori/representation.hpp>
#include <velmori/space.hpp>
#include <velmori/toolkit/relations.hpp>

namespace velmori::toolkit {

const std::vector<std::string>& defaultRelations() {
  // Built once, on the first call, so the returned reference stays valid for the whole run.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const RelationWord& word : relationWords()) out.push_back(word.name);
    return out;
  }();
  return names;
}

std::set<std::string> defaultAttributes() {
  const std::vector<std::string>& names = representation::colourNames();
  return {names.begin(), names.end()};
}

void addDimensions(core::Space& space) {
  const std::pair<core::Generator, std::vector<const char*>> builtIns[] = {
      {dimensions::bias, {"bias"}},
      {dimensions::color, {"lightness", "greenred", "blueyellow"}},
      {dimensions::position, {"x", "y"}}};
  // One generator is registered under each name it yields, so color appears three times; a
  // generator already held under such a name is replaced.
  for (const auto& [generator, names] : builtIns)
    for (const char* name : names) space.generators.insert_or_assign(core::Identifier(name), generator);
}

void addDefaultVocabulary(core::Space& space, bool objects) {
  representation::addColourNames(space);
  for (const RelationWord& word : relationWords()) {
    representation::Linear model(representation::Relation, word.field);
    space.addRepresentation(core::Identifier(word.name), &model);
  }
  if (!objects) return;
  // The objectness field under the name of the class its objects get. Inserted rather than
  // added with addObjects, which would run it now and so need an image.
  const core::Generator objectness = dimensions::objectnessWith({});
  // The generator is captured by value because the Space calls this after the function has
  // returned. Its fields are renamed to kDefaultObject, the key they are registered under.
  space.objects.insert_or_assign(core::Identifier(kDefaultObject), [objectness](core::Space& s) {
    core::FieldSet fields = objectness(s);
    core::FieldSet named;
    for (auto& entry : fields) named.emplace(kDefaultObject, std::move(entry.second));
    return named;
  });
}

}  // namespace velmori::toolkit
