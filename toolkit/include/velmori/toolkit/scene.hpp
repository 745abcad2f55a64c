#pragma once
// A Space prepared once and reused for image after image: the built-in dimensions, the concepts
// of a concepts file and the boxes of an external detector are registered with the first image;
// later images only replace the image, so the Space's map buffers stay warm.

#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include <velmori/space.hpp>
#include <velmori/structs.hpp>
#include <velmori/detection.hpp>
#include <velmori/toolkit/answers.hpp>
#include <velmori/toolkit/boxes.hpp>
#include <velmori/toolkit/concepts.hpp>
#include <velmori/toolkit/session.hpp>
#include <velmori/toolkit/detector.hpp>
#include <velmori/toolkit/masks.hpp>

namespace velmori::toolkit {

/// What every image of a run is grounded with.
struct SceneInputs {
  ConceptSet concepts;
  std::vector<core::LocalizedObject> boxes;  // from an external detector, the same for every image
  std::string boxesSource;                   // where the boxes came from, named in messages
  std::string conceptsSource = "concepts";   // where the concepts came from, named in messages
  /// Register the default vocabulary (vocabulary.hpp) first, the concepts adding to it and
  /// overriding it (object concepts replace its object map). On, as for the command line and the
  /// Python module; off for a Space that knows only what the concepts bring (`--no-defaults`).
  bool defaultVocabulary = true;
  ObjectOptions objects;  // how Scene::objects finds them
  /// An object detector run on every image (detector.hpp): its objects are named by their
  /// classes, which become nouns of queries ("the dog left of the bicycle"). Shared by every
  /// Scene made with these inputs, which may call it from several threads at once (detect is
  /// thread-safe). Empty: none, and only the object maps find objects.
  std::shared_ptr<const Detector> detector;
  DetectorOptions detectorOptions;
  /// How the detector's boxes and the boxes get the masks their objects are scored over.
  MaskOptions masks;
  /// Whether the Scenes' Spaces make the library's progress lines (Space::setProgressLines). A
  /// host that discards them turns them off and saves their work.
  bool progressLines = true;
  /// Where the Scenes' Spaces send those lines (Space::setProgressSink); empty: the Space's
  /// default, std::cout. Every Scene made with these inputs calls it, so Scenes on several
  /// threads call it at once: it must be safe for that.
  core::ProgressSink progressSink;
};

/// Reads the concepts file and the boxes file (either path may be empty: none). A Scene made with
/// them refuses their concepts as its Session does, naming the file (conceptsSource).
SceneInputs readSceneInputs(const std::string& conceptsPath, const std::string& boxesPath,
                            const ConceptLimits& conceptLimits = {}, const BoxLimits& boxLimits = {});

/// One Space and the inputs it was prepared with. Not thread-safe: use one Scene per thread.
class Scene {
 public:
  /// A Scene with an empty Space; the inputs are shared, not copied, by every Scene made with them.
  /// Throws std::invalid_argument when `inputs` is empty, and InputError when a concept redefines
  /// a relation word (checkRelationWords) or is made of names nothing grounds (neither a
  /// dimension, nor a concept, nor the default vocabulary), naming them.
  explicit Scene(std::shared_ptr<const SceneInputs> inputs);

  /// Makes `image` (8-bit BGR) the current image: registers the dimensions bias, colour
  /// (lightness, greenred, blueyellow) and position (x, y), the concepts, the boxes and the
  /// detector (a box detector of the Space under the detector's nouns) with the first image, and
  /// attends to the whole image (Session::start), so a relative field (x_diff) means the same
  /// for every image until something attends elsewhere. Throws InputError when a box of the
  /// boxes file lies outside this image.
  void load(const cv::Mat& image);

  /// Lets go of the current image's maps: its cached fields, its objects and the Space's idle map
  /// buffers (Space::releaseMemory); the next load starts afresh. For a host done with a large
  /// image, whose maps it should not keep warm for the next one.
  void release();

  /// The Space, holding the current image: ask it anything (fields, objects, queries).
  core::Space& space() { return *current; }
  /// The Session that decides over the Space (what it registers, which objects count).
  Session& session() { return sceneSession; }
  /// The objects of the current image (gatherObjects: the detector's, the boxes, and those of the
  /// object maps with the inputs' options, the threshold lowered to the object concepts' own as
  /// ObjectOptions::conceptThresholds says), found once per image and kept in the Space's object
  /// cache.
  const std::vector<core::DetectedObject>& objects();
  /// The inputs it was prepared with.
  const SceneInputs& inputs() const { return *sceneInputs; }

 private:
  std::shared_ptr<const SceneInputs> sceneInputs;
  std::unique_ptr<core::Space> current;
  Session sceneSession;  // over *current
  bool prepared = false;
};

/// The attributes every Scene made with `inputs` reports (the default vocabulary's and the
/// attribute concepts), sorted: known before any image, so that a host can plan its outputs.
std::set<std::string> attributeNames(const SceneInputs& inputs);

/// Fills OpenCV's own CIELAB conversion tables now, once per process: a tenth of a second of CPU
/// that OpenCV's first conversion would otherwise spend, filled without a lock. The library needs
/// it only for images that are not 8-bit (Scene::load calls it for those): it converts 8-bit
/// images itself, with tables made at build time. A host that calls cv::cvtColor to CIELAB itself,
/// on several threads, calls this first; a batch can run it on a thread of its own while it reads
/// its first images (see ImagesAhead).
void prepareColour();

/// The field of `name` for the current image of `space`: a dimension, a concept, or a name
/// relative to a focus ("x_diff"), which needs `focus`. Throws InputError for an unknown name,
/// a relative name without a focus, or a focus outside the image; `focusName` names the focus
/// in those messages (a command line passes its option, "--attend").
core::Field groundField(core::Space& space, const std::string& name, const std::optional<Box>& focus,
                        const std::string& focusName = "the focus");

/// Every name `space` can ground, sorted, separated by ", " (for messages).
std::string knownNames(core::Space& space);

}  // namespace velmori::toolkit
