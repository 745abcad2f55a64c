#pragma once
// Answers per object: the objects of an image (detected with masks, or the boxes of an external
// detector), attribute scores over each object's mask, relation scores between two objects, and
// a query answered as a ranked list of objects, each with the landmark object chosen for it.
//
// Every score is in [0, 1], so scores of different words compare and multiply:
// - an attribute: the mean of its field over the object's mask (maskMean); for a colour word,
//   over the mask without highlights and deep shadow (core::attributeScore); a shape, size or
//   material word no concept defines: its score per object (object_words.hpp), a shape word
//   as a noun too ("the cube", "the balls") unless an object class has that name;
// - a noun: 1 for an object of that class (a class name, its plural, or "object", "thing"
//   for any object), the object's score for an object concept, an attribute's score when the
//   noun is an attribute ("the red"), 1 for the object whose id it is;
// - left, right, above, below: a logistic function of the offset between the two objects'
//   centres, in units of their mean half size along that axis: 0.5 when the centres are level,
//   0.88 when the objects just touch side by side, towards 1 further apart;
// - near: exp(-gap / size), gap the distance between the two boxes (0 when they overlap), size
//   the mean side of the two boxes: 1 for touching objects, 0.37 one object size apart;
// - behind, in front of: the ground-plane reading of depth (measures.hpp); a pair that gives no
//   depth cue is no answer, and a query where no pair gives one is refused (InputError);
// - larger, bigger, smaller than: from the two objects' physical sizes (measures.hpp), squared
//   (largerScore);
// - any other relation or comparative concept: the mean of its field (focused on the landmark)
//   over the trajector's mask, clamped to [0, 1].
// A relation's answer scores trajector x landmark x relation; its landmark is ONE object other
// than the trajector: the one for which landmark phrase x relation is highest. A superlative or
// an ordinal ranks the objects of its phrase (superlatives.hpp).

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <velmori/detection.hpp>
#include <velmori/structs.hpp>
#include <velmori/toolkit/query.hpp>

namespace velmori::core {
class Space;
}

namespace velmori::toolkit {

/// Where an image's objects come from.
struct ObjectOptions {
  /// Detection's options; here the object maps leave the Space's cache once their objects are
  /// found (releaseMaps), so that memory does not grow with the number of object concepts.
  core::DetectionOptions detection = releasingMaps();
  /// With boxes from an external detector: detect as well (otherwise the boxes replace detection).
  bool detectWithBoxes = false;
  /// Cut the maps of object concepts at their own thresholds (Scene::objects lowers
  /// detection.threshold to the lowest of them: their maps are already zero at or below their
  /// own); false keeps detection.threshold as it is (a threshold the user gave).
  bool conceptThresholds = true;

 private:
  static core::DetectionOptions releasingMaps() {
    core::DetectionOptions options;
    options.releaseMaps = true;
    return options;
  }
};

/// The objects of the current image of `space`: `boxes` (each with a mask filling its box, which
/// must lie inside the image), else or also (ObjectOptions::detectWithBoxes) core::detect; put in
/// the Space's object cache so ids and graph Object nodes agree with them.
std::vector<core::DetectedObject> findObjects(core::Space& space, const std::vector<core::LocalizedObject>& boxes,
                                              const ObjectOptions& options);

/// The score of a position relation (left, right, above, below, near) of `trajector` to
/// `landmark`, in [0, 1]; nullopt for another name.
std::optional<float> positionRelation(const std::string& name, const core::LocalizedObject& trajector,
                                      const core::LocalizedObject& landmark);

/// One answer: an object, its score and the landmark object chosen for it.
struct Answer {
  std::size_t object = 0;               // index into the objects
  float score = 0.0f;                   // in [0, 1]
  std::optional<std::size_t> landmark;  // index into the objects, for a relation
};

/// Answers scoring below this are no answers: the object matches hardly any word of the query.
inline constexpr float kMinAnswerScore = 0.01f;

/// The objects ranked by how well they answer `query` (best first, ties in object order); only
/// answers with a score of at least kMinAnswerScore, at most `top` of them (0: all). Words that `space` does not know
/// and that name no object class or id throw InputError listing the known ones.
std::vector<Answer> answerQuery(core::Space& space, const QueryNode& query,
                                const std::vector<core::DetectedObject>& objects, std::size_t top = 0);

/// A query answered per object, as `velmori query` and the Python module report it.
struct ObjectAnswers {
  std::vector<Answer> answers;
  /// The parsed query with the answers' heat map (answerMap) as its field; its peak is the map's
  /// first maximum, on the best answer (peakObject); flat when there is no answer.
  QueryResult result;
};

/// Answers `query` (parsed from `text`) over `objects` (answerQuery with `top`) and builds the
/// heat map of the answers. Throws as answerQuery does.
ObjectAnswers answerObjects(core::Space& space, const QueryNode& query, const std::string& text,
                            const std::vector<core::DetectedObject>& objects, std::size_t top = 0);

/// A heat map of the answers: each answer's mask filled with its score (the higher where masks
/// overlap), 0 elsewhere; a CV_32F map of `size`.
cv::Mat answerMap(const std::vector<Answer>& answers, const std::vector<core::DetectedObject>& objects, cv::Size size);

}  // namespace velmori::toolkit
