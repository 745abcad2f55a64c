#pragma once
// What decides a Space's answers besides the Space's own registries: the concepts added to it,
// whether the default vocabulary's object map is among its object maps, and which objects of the
// current image reports and queries answer over. Every host drives one Session per Space (a
// Scene holds one for the tool and the example programs; velmori.Space one in Python), so a
// question gets the same answer whoever asks it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include <velmori/detection.hpp>
#include <velmori/structs.hpp>
#include <velmori/toolkit/answers.hpp>
#include <velmori/toolkit/concepts.hpp>
#include <velmori/toolkit/detector.hpp>
#include <velmori/toolkit/masks.hpp>
#include <velmori/toolkit/report.hpp>

namespace velmori::core {
class Space;
}

namespace velmori::toolkit {

/// The policy over one Space, which it refers to and does not own. Not thread-safe: call it
/// where the Space itself may be called.
class Session {
 public:
  explicit Session(core::Space& space) : target(space) {}

  core::Space& space() const { return target; }

  /// Makes `image` the Space's current image (Space::update) and forgets the objects kept for
  /// the one before.
  void update(const cv::Mat& image);
  /// Starts `image` as every host starts an image (Scene::load, Python's Space.update): update,
  /// then the focus on the whole image. So a relative field (x_diff) or a relation concept means
  /// the same for every image until something attends elsewhere, never a box of the image before
  /// (which may not even fit this one).
  void start(const cv::Mat& image);

  /// Registers the default vocabulary (vocabulary.hpp). Its object map only with `objects` and
  /// while no object concept was added, since object concepts replace it in whichever order they
  /// come; a concept added before of the same name as a default word stays.
  void addDefaultVocabulary(bool objects = true);

  /// Adds `concepts` to the Space, as a Scene adds a concepts file's: a concept replaces one of
  /// its name; object concepts become object maps (zero at or below their threshold) that
  /// replace the default object map, their maps leave the cache once made, and their thresholds
  /// lower detection's (detectionOptions). Throws InputError, beginning with `source`, for a
  /// concept that redefines a relation word (checkRelationWords) or is made of names nothing
  /// grounds (neither the Space nor `concepts` knows them), naming them; then nothing is added.
  /// Object maps are made as they are registered, so the Space needs an image.
  void addConcepts(const ConceptSet& concepts, const std::string& source = "concepts");

  /// Every concept added, by name (the last one added of a name).
  const ConceptSet& concepts() const { return added; }

  /// `options.detection`, with its threshold lowered to the lowest threshold of the object
  /// concepts added when `options.conceptThresholds`: their maps are already zero at or below it.
  core::DetectionOptions detectionOptions(const ObjectOptions& options) const;

  /// How objects() masks the boxes it gets, with or without a detector: the detector's objects
  /// and every box detector's boxes alike (boxMask; GrabCut unless set), as a Scene masks a
  /// boxes file's. Applies from the next objects found.
  void setMasks(const MaskOptions& masks) { boxMasks = masks; }
  const MaskOptions& masks() const { return boxMasks; }

  /// Runs `detector` on every image from now on: registered with the Space as a box detector
  /// under its classes (detectorNouns), which become nouns of queries, and run once per image,
  /// whether objects() or the Space's own detection asks first, with `options`. The detector is
  /// shared, not copied (Sessions on other threads may run it at once). `masks`, when given,
  /// become the Session's masks (setMasks). Throws std::logic_error when the Session has a
  /// detector already.
  void addDetector(std::shared_ptr<const Detector> detector, const DetectorOptions& options = {},
                   const std::optional<MaskOptions>& masks = std::nullopt);
  /// Whether addDetector gave the Session a detector.
  bool hasDetector() const { return run != nullptr; }
  /// The detector's objects of the current image (namedObjects), found on the first call after
  /// an update; none without a detector. What the detector throws passes through.
  const std::vector<core::LocalizedObject>& detectorObjects();

  /// The boxes of every box detector registered with the Space (Space::localizedObjectFns, in
  /// their order) but the detector of addDetector, each clipped to the image as it is once they
  /// ran; boxes wholly outside it are dropped.
  std::vector<core::LocalizedObject> detectorBoxes();

  /// The current image's objects, which reports and queries answer over: those kept for it
  /// (keepObjects), else foundObjects(options).
  std::vector<core::DetectedObject> objects(const ObjectOptions& options = {});
  /// The current image's objects found now, as a Scene finds them (gatherObjects): the
  /// detector's objects, detection's with detectionOptions(options) that are none of them
  /// (unless boxes replace detection: `options.detectWithBoxes`), and the box detectors' boxes
  /// (detectorBoxes); the detector's objects and the boxes each with its mask (masks()). Put in
  /// the Space's object cache unless objects are kept (keepObjects). What detection and the
  /// detectors throw passes through.
  std::vector<core::DetectedObject> foundObjects(const ObjectOptions& options = {});

  /// Makes `objects` the current image's objects until the next update, in the Space's object
  /// cache too (core::cacheObjects, which sets their ids).
  void keepObjects(std::vector<core::DetectedObject> objects);
  /// The objects kept for the current image, if any.
  const std::optional<std::vector<core::DetectedObject>>& keptObjects() const { return kept; }

  /// Whether the Space has anything to find objects with: an object map, an object model or a
  /// box detector.
  bool findsObjects() const;

 private:
  core::Space& target;
  ConceptSet added;
  bool defaultObjects = false;  // the default vocabulary's object map is registered
  std::optional<std::vector<core::DetectedObject>> kept;
  MaskOptions boxMasks;
  struct DetectorRun;
  std::shared_ptr<DetectorRun> run;  // the detector and its objects of the current image, shared with the Space
  std::int32_t detectorKey = -1;     // its entry in the Space's localizedObjectFns
};

/// Throws LimitError ("max-objects") when `count` objects are more than `limits` allow: relation
/// scores grow with the square of the objects.
void checkObjectCount(std::size_t count, const SceneLimits& limits);

}  // namespace velmori::toolkit
