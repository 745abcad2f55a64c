#pragma once
// The scene report of one image: its objects with box, class scores, attribute scores and
// relation scores, and the JSON records the command line prints (one line per image):
//
//   {"image": PATH, "width": W, "height": H, "objects": [{"id", "box": [x, y, w, h], "class",
//    "score", "classes": {..}, "attributes": {name: score},
//    "relations": [{"relation", "landmark", "value"}]}]}
//
// with "damaged": true and "damage": "what the decoder said" when the image file was damaged
// (the parts it lacked were made up, so its objects may be wrong), in query records too
//   {"image": PATH, "error": "one-line message"}
//
// and per (image, query):
//
//   {"image", "query", "parsed", "answers": [], "peak": {"x", "y", "value", "object"} or null,
//    "heatmap": PATH or null}
//   {"image", "query", "error"}

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include <velmori/structs.hpp>
#include <velmori/detection.hpp>
#include <velmori/toolkit/answers.hpp>
#include <velmori/toolkit/query.hpp>

namespace velmori::core {
class Space;
}

namespace velmori::toolkit {

/// What one image may hold.
struct SceneLimits {
  /// Objects per image (detected and from boxes): relation scores grow with its square.
  std::size_t maxObjects = 200;
};

/// One object: as detected, with its scores.
struct ObjectReport {
  core::LocalizedObject object;                   // id, class scores, box
  std::vector<core::AttrDescription> attributes;  // one per attribute concept, in concept order
  // Per landmark (detection order), per relation concept; then, when there are relation
  // concepts, "behind" and "in_front" towards each landmark the picture gives a depth cue for.
  std::vector<core::RelDescription> relations;
  /// One per object word (object_words.hpp) that no attribute concept of the same name
  /// replaces, in objectWords() order; the record's "attributes" carry them too.
  std::vector<core::AttrDescription> words;
};

/// The report of one image.
struct SceneReport {
  std::string image;  // as named by the caller
  cv::Size size;
  std::string damage;                   // what of the image file was damaged (LoadedImage), if any
  std::vector<std::string> attributes;  // the attribute concepts, in the Space's key order
  std::vector<std::string> words;       // the object words scored, in objectWords() order
  std::vector<ObjectReport> objects;    // in detection order
};

/// Receives each attribute's field while it is alive (to draw it), with the concept's name.
using FieldSink = std::function<void(const std::string& name, const cv::Mat& field)>;

/// The report of `objects` (Scene::objects), scored over their masks: each attribute is the mean
/// of its field over the object's mask, in [0, 1]; each object word (shape, size, material) that
/// no attribute concept of the same name replaces is scored from the object's mask and the
/// pixels of the Space's current image, in [0, 1]; each relation is scored per landmark as
/// relations.hpp says (relation words from the two objects' boxes, other relation concepts from
/// their field over the mask), in [0, 1], and with them the depth relations behind and in_front
/// (the ground-plane reading, measures.hpp) of each pair that gives a depth cue. Each attribute's field is released once scored (and
/// drawn by `sink`), so memory does not grow with the number of concepts; attribute fields are
/// evaluated when there are objects to score or a sink to draw them. The concepts a concept is
/// made of are evaluated first, each once, and let go of once no concept still to come reads them
/// (those a relation reads, once the relation is scored), so `sink` may see an attribute before
/// those before it in key order. Throws LimitError ("max-objects") for more objects than `limits`
/// allow; what the library throws passes through.
SceneReport describeObjects(core::Space& space, const std::vector<core::DetectedObject>& objects,
                            const std::string& image, const SceneLimits& limits = {}, const FieldSink& sink = {});

/// The JSON record of a report, on one line (no newline); scores rounded to six decimals. Written
/// as it is made, so a record of millions of relation scores takes little more than its text.
std::string reportRecord(const SceneReport& report);
/// {"image": image, "error": message}.
std::string errorRecord(const std::string& image, const std::string& message);
/// The JSON record of one query's result on `image`; `heatmap` is the picture written, if any.
std::string queryRecord(const std::string& image, const QueryResult& result, const std::optional<std::string>& heatmap);
/// The same with the answers per object: "answers": [{"id", "box", "class", "score",
/// "landmark": {"id", "box"} or null}], best first; `damage` says what of the image was damaged.
std::string queryRecord(const std::string& image, const QueryResult& result, const std::optional<std::string>& heatmap,
                        const std::vector<Answer>& answers, const std::vector<core::DetectedObject>& objects,
                        const std::string& damage = {});
/// {"image": image, "query": query, "error": message}.
std::string queryErrorRecord(const std::string& image, const std::string& query, const std::string& message);

}  // namespace velmori::toolkit
