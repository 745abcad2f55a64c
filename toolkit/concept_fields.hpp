#pragma once
// Internal (never installed): the fields of many concepts of one image, evaluated so that memory
// stays bounded whatever the concepts are made of.

#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include <velmori/detection.hpp>
#include <velmori/space.hpp>
#include <velmori/structs.hpp>

namespace velmori::toolkit::detail {

/// Calls `use(k, map)` once for each of `concepts` (models of `space`) with its field for the
/// current image, the value Space::field gives. The concepts of `space` that a concept reads
/// (through a Linear, Gaussian or joint model, whose inputs the toolkit knows) are computed first,
/// each once, kept in the Space's cache while a concept still to come reads them and let go of
/// after; fields cached before the call stay, and a field nothing else reads is evaluated outside
/// the cache. So 999 concepts, each over the next, take one evaluation each and two maps at a time
/// (evaluated through the cache, they kept 999 maps until the next image). The order of the calls
/// is the order of `concepts` but for the concepts others read, which come before their readers.
/// What the library throws passes through (a cycle among the concepts is its CycleError).
void eachConceptField(core::Space& space, const std::vector<core::Identifier>& concepts,
                      const std::function<void(std::size_t k, const cv::Mat& map)>& use);

/// The scores of attribute fields over objects, as describe and the per-object answers take them
/// (core::attributeScore): a colour word's over the pixels that show each object's colour
/// (core::colourPixels, found once per object, when the first colour word is scored), any other
/// word's over the whole mask.
class ObjectScores {
 public:
  ObjectScores(core::Space& space, const std::vector<core::DetectedObject>& objects);
  /// Per object, the score of the attribute `name` whose field is `map`.
  std::vector<float> of(const std::string& name, const cv::Mat& map);
  /// The same scores of those of `ids` that are colour names (representation::ColourName) whose
  /// fields are not cached, without their fields: read from the cell map over each object's mask
  /// (core::colourNameMeans), bit for bit what `of` gives over the fields. Per id, its scores, or
  /// nothing for any other concept.
  std::vector<std::optional<std::vector<float>>> withoutMaps(const std::vector<core::Identifier>& ids);

 private:
  const std::vector<core::DetectedObject>& partsFor(const std::string& name);

  core::Space& space;
  const std::vector<core::DetectedObject>& objects;
  std::vector<core::DetectedObject> colourParts;  // empty until a colour word is scored
};

/// The fields of the Space's concepts that reach its cache from the moment this is made (what
/// evaluating other concepts leaves there), let go of by `forget`; the ones cached before stay.
class ConceptsCachedMeanwhile {
 public:
  explicit ConceptsCachedMeanwhile(core::Space& space);
  void forget();

 private:
  core::Space& space;
  std::set<core::Identifier> before;
};

}  // namespace velmori::toolkit::detail
