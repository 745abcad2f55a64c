#pragma once
// The relation words every host knows, in one place: left, right, above, below and near. Each is
// scored per object from the two objects' boxes (what describe and query report), and each is a
// linear model over the position dimensions for field-level questions (`velmori field`,
// evaluateQuery). Any other relation concept (a concepts file's, a learned one) is scored by its
// field, focused on the landmark, over the trajector's mask.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include <velmori/detection.hpp>
#include <velmori/structs.hpp>
#include <velmori/toolkit/concepts.hpp>

namespace velmori::core {
class Space;
}

namespace velmori::toolkit {

/// One relation word.
struct RelationWord {
  std::string name;
  /// The weights of its linear model over the position dimensions (x_diff, y_diff, ...).
  core::Point field;
  /// Its score of a trajector's box relative to a landmark's, in [0, 1].
  float (*score)(const core::LocalizedObject& trajector, const core::LocalizedObject& landmark);
};

/// left, right, above, below, near, in that order.
const std::vector<RelationWord>& relationWords();

/// The relation word `name`, or null for any other name.
const RelationWord* findRelationWord(const std::string& name);

/// Throws InputError when a concept of `concepts` would redefine a relation word: describe and
/// query score the words from the objects' boxes, so a relation concept under such a name is
/// accepted only when its model is the word's own linear model (as older concepts files hold
/// them), and any other concept type under such a name is refused as well.
void checkRelationWords(const ConceptSet& concepts);

/// Relation scores between the objects of one image, as describe and query give them: a relation
/// word's score from the boxes; any other relation concept's field, focused on the landmark (the
/// Space attends to it), meaned over the trajector's mask and clamped to [0, 1]. One such field is
/// held at a time, so ask landmark by landmark: all trajectors of one landmark, then the next.
class RelationScores {
 public:
  RelationScores(core::Space& space, const std::vector<core::DetectedObject>& objects)
      : space(space), objects(objects) {}

  /// The score of relation `name` of object `trajector` to object `landmark` (indices).
  float operator()(const std::string& name, std::size_t trajector, std::size_t landmark);

 private:
  core::Space& space;
  const std::vector<core::DetectedObject>& objects;
  std::optional<std::pair<std::string, std::size_t>> heldFor;  // the relation and landmark of `held`
  cv::Mat held;
};

}  // namespace velmori::toolkit
