#include <velmori/toolkit/scene.hpp>

#include <mutex>
#include <set>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include <velmori/toolkit/detected.hpp>
#include <velmori/toolkit/error.hpp>
#include <velmori/toolkit/vocabulary.hpp>

#include "names.hpp"

namespace velmori::toolkit {

SceneInputs readSceneInputs(const std::string& conceptsPath, const std::string& boxesPath,
                            const ConceptLimits& conceptLimits, const BoxLimits& boxLimits) {
  SceneInputs inputs;
  if (!conceptsPath.empty()) {
    inputs.concepts = readConcepts(conceptsPath, conceptLimits);
    inputs.conceptsSource = "concepts file '" + conceptsPath + "'";
  }
  if (!boxesPath.empty()) inputs.boxes = readBoxes(boxesPath, boxLimits);
  inputs.boxesSource = boxesPath.empty() ? "boxes" : "boxes file '" + boxesPath + "'";
  return inputs;
}

// OpenCV fills its Lab conversion tables on first use without a lock: threads converting their
// first images at once would each fill them. Fill them once, before any conversion of OpenCV's.
void prepareColour() {
  static std::once_flag once;
  // Threads arriving while the first conversion runs wait until it has finished.
  std::call_once(once, [] {
    cv::Mat pixel(1, 1, CV_8UC3, cv::Scalar::all(0)), lab;
    cv::cvtColor(pixel, lab, cv::COLOR_BGR2Lab);
  });
}

namespace {

// Registers with a Scene's Space, through its Session, what every image is grounded with. Object
// concepts' maps are made as they are registered, so the Space needs an image.
void registerInputs(Session& session, const std::shared_ptr<const SceneInputs>& inputs) {
  core::Space& space = session.space();
  addDimensions(space);
  if (inputs->defaultVocabulary) session.addDefaultVocabulary();
  session.addConcepts(inputs->concepts, inputs->conceptsSource);
  if (!inputs->boxes.empty()) {
    std::vector<std::string> classes;
    for (const core::LocalizedObject& box : inputs->boxes)
      for (const auto& entry : box.classes) classes.push_back(entry.first);
    space.addLocalizedObjects([inputs](core::Space&) { return inputs->boxes; }, classes);
  }
}

// The inputs registered with a Space of one black pixel: a concepts file its Scenes would refuse
// (Session::addConcepts) is refused when the Scene is made, before any image.
void checkInputs(const std::shared_ptr<const SceneInputs>& inputs) {
  if (inputs->concepts.empty()) return;
  core::Space trial;
  trial.setProgressLines(false);
  Session session(trial);
  session.update(cv::Mat(1, 1, CV_8UC3, cv::Scalar::all(0)));
  registerInputs(session, inputs);
}

// The Space's own copy of its current image.
const cv::Mat& currentImage(core::Space& space) { return space.cached().at(core::Identifier("current")).mat; }

}  // namespace

Scene::Scene(std::shared_ptr<const SceneInputs> inputs)
    : sceneInputs(std::move(inputs)), current(std::make_unique<core::Space>()), sceneSession(*current) {
  if (!sceneInputs) throw std::invalid_argument("a Scene needs its inputs (got none)");
  current->setProgressLines(sceneInputs->progressLines);
  if (sceneInputs->progressSink) current->setProgressSink(sceneInputs->progressSink);
  checkInputs(sceneInputs);
}

void Scene::load(const cv::Mat& image) {
  const std::vector<core::LocalizedObject>& boxes = sceneInputs->boxes;
  for (std::size_t k = 0; k < boxes.size(); ++k)
    checkInside(boxOf(boxes[k]), image.size(), sceneInputs->boxesSource + ", record " + std::to_string(k + 1));
  // The library converts 8-bit images itself, with tables made at build time; only images of
  // other depths reach OpenCV's conversion and its tables.
  if (image.depth() != CV_8U) prepareColour();
  sceneSession.start(image);
  if (!prepared) {
    registerInputs(sceneSession, sceneInputs);
    if (sceneInputs->detector)
      sceneSession.addDetector(sceneInputs->detector, sceneInputs->detectorOptions, sceneInputs->masks);
    prepared = true;
  }
}

void Scene::release() {
  if (!prepared) return;
  sceneSession.update(cv::Mat(1, 1, CV_8UC3, cv::Scalar::all(0)));  // empties the caches and the objects
  current->releaseMemory();
}

const std::vector<core::DetectedObject>& Scene::objects() {
  if (!sceneSession.keptObjects()) {
    // The detector's objects, the boxes and the object maps', each with its mask, merged
    // (gatherObjects), with the Session's detection threshold.
    ObjectOptions options = sceneInputs->objects;
    options.detection = sceneSession.detectionOptions(options);
    sceneSession.keepObjects(gatherObjects(*current, currentImage(*current), sceneSession.detectorObjects(),
                                           sceneInputs->boxes, options, sceneInputs->masks));
  }
  return *sceneSession.keptObjects();
}

std::set<std::string> attributeNames(const SceneInputs& inputs) {
  std::set<std::string> names;
  if (inputs.defaultVocabulary) names = defaultAttributes();
  for (const auto& [name, concept] : inputs.concepts)
    if (concept.type == representation::Attribute) names.insert(name);
  return names;
}

std::string knownNames(core::Space& space) {
  std::set<std::string> names;
  for (const auto& entry : space.vocabulary()) names.insert(entry.first.str());
  return detail::joinNames(names);
}

// The name and the need for a focus are checked before the space is touched, so those errors leave
// its focus alone. Attending must come before the field is fetched, since a name with a modifier
// is relative to the focus. If no focus is given, the current one remains.
core::Field groundField(core::Space& space, const std::string& name, const std::optional<Box>& focus,
                        const std::string& focusName) {
  const core::Identifier id = parseIdentifier(name);
  bool known = false;
  const std::string base = id.modifier.empty() ? name : id.name;
  for (const auto& entry : space.vocabulary()) known = known || entry.first.str() == base;
  if (!known) throw InputError("unknown field '" + name + "' (known: " + knownNames(space) + ")");
  if (!id.modifier.empty() && !focus)
    throw InputError("'" + name + "' is relative to a focus: give " + focusName + " x,y,w,h");
  if (focus) {
    const cv::Rect box = checkInside(*focus, space.size, focusName);
    space.attend(box.x, box.y, box.width, box.height);
  }
  return space.field(id);
}

}  // namespace velmori::toolkit
