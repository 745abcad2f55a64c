#pragma once
// The relation words every host knows, in one place: left, right, above, below and near. Each is
// scored per object from the two objects' boxes (what describe and query report), and each is a
// linear model over the position dimensions for field-level questions (`velmori field`,
// evaluateQuery). Queries also know the depth relations behind and in_front ("in front of") and
// the size comparatives larger, bigger and smaller, scored per object from the two objects
// (measures.hpp) and answered per object only: they have no field. Any other relation concept (a
// concepts file's, a learned one) is scored by its field, focused on the landmark, over the
// trajector's mask.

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

/// Whether `name` is a depth relation: "behind" or "in_front" (the ground-plane reading).
bool isDepthRelation(const std::string& name);
/// Whether `name` is a size comparative: "larger", "bigger" (the same) or "smaller".
bool isSizeComparative(const std::string& name);
/// Whether `name` is the distance relation "far" ("far from": one minus near's score; a concept
/// of that name, which older concepts files may hold, is scored as that concept instead).
bool isDistanceRelation(const std::string& name);
/// The depth relations, size comparatives and "far" as a user writes them: behind, in front,
/// larger, bigger, smaller, far from (scored from the objects, as the relation words are).
const std::vector<std::string>& measuredRelationWords();

/// Throws InputError when a concept of `concepts` would redefine a relation word: describe and
/// query score the words from the objects' boxes, so a relation concept under such a name is
/// accepted only when its model is the word's own linear model (as older concepts files hold
/// them), and any other concept type under such a name is refused as well. A concept named as a
/// depth relation or a size comparative is refused too: queries score those from the objects.
void checkRelationWords(const ConceptSet& concepts);

/// Relation scores between the objects of one image, as describe and query give them: a relation
/// word's score from the boxes; a depth relation's (behindScore) and a size comparative's
/// (largerScore) from the two objects; any other relation concept's field, focused on the landmark (the
/// Space attends to it), meaned over the trajector's mask and clamped to [0, 1]. One such field is
/// held at a time, so ask landmark by landmark: all trajectors of one landmark, then the next.
class RelationScores {
 public:
  RelationScores(core::Space& space, const std::vector<core::DetectedObject>& objects)
      : space(space), objects(objects) {}

  /// The score of relation `name` of object `trajector` to object `landmark` (indices).
  float operator()(const std::string& name, std::size_t trajector, std::size_t landmark);

  /// For a depth relation, why objects `trajector` and `landmark` give no depth cue
  /// (depthCueMissing); nullopt when they do, and for any other relation.
  std::optional<std::string> cueMissing(const std::string& name, std::size_t trajector, std::size_t landmark) const;

 private:
  core::Space& space;
  const std::vector<core::DetectedObject>& objects;
  std::optional<std::pair<std::string, std::size_t>> heldFor;  // the relation and landmark of `held`
  cv::Mat held;
  std::vector<double> sizes;     // objectSize of each object, made on the first depth score
  std::vector<double> physical;  // the square of each object's physical size, on the first comparative

  double size(std::size_t object);
  double physicalArea(std::size_t object);
};

}  // namespace velmori::toolkit
