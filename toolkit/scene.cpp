#include <velmori/toolkit/scene.hpp>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <set>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include <velmori/toolkit/detected.hpp>
#include <velmori/toolkit/error.hpp>
#include <velmori/toolkit/relations.hpp>
#include <velmori/toolkit/vocabulary.hpp>

#include "names.hpp"

namespace velmori::toolkit {

SceneInputs readSceneInputs(const std::string& conceptsPath, const std::string& boxesPath,
                            const ConceptLimits& conceptLimits, const BoxLimits& boxLimits) {
  SceneInputs inputs;
  if (!conceptsPath.empty()) {
    inputs.concepts = readConcepts(conceptsPath, conceptLimits);
    try {
      checkRelationWords(inputs.concepts);
    } catch (const InputError& e) {
      throw InputError("concepts file '" + conceptsPath + "': " + e.what());
    }
  }
  if (!boxesPath.empty()) inputs.boxes = readBoxes(boxesPath, boxLimits);
  inputs.boxesSource = boxesPath.empty() ? "boxes" : "boxes file '" + boxesPath + "'";
  if (!conceptsPath.empty()) inputs.conceptsSource = "concepts file '" + conceptsPath + "'";
  return inputs;
}

// OpenCV fills its Lab conversion tables on first use without a lock: threads converting their
// first images at once would each fill them. Fill them once, before any conversion of OpenCV's.
void prepareColour() {
  static std::once_flag once;
  std::call_once(once, [] {
    cv::Mat pixel(1, 1, CV_8UC3, cv::Scalar::all(0)), lab;
    cv::cvtColor(pixel, lab, cv::COLOR_BGR2Lab);
  });
}

namespace {

// Registers with `space` what every image is grounded with. The colour generator runs once as it
// is registered, so the Space needs an image.
void registerInputs(core::Space& space, const std::shared_ptr<const SceneInputs>& inputs) {
  addDimensions(space);
  if (inputs->defaultVocabulary) {
    bool objectConcepts = false;
    for (const auto& entry : inputs->concepts)
      objectConcepts = objectConcepts || entry.second.type == representation::Object;
    addDefaultVocabulary(space, !objectConcepts);
  }
  registerConcepts(space, inputs->concepts);
  // Registering an object map computes it at once; detection reads the maps one at a time and
  // lets each go (ObjectOptions), so they need not all be held meanwhile.
  for (const auto& entry : inputs->concepts)
    if (entry.second.type == representation::Object) space.forget(core::Identifier(entry.first));
  if (!inputs->boxes.empty()) {
    std::vector<std::string> classes;
    for (const core::LocalizedObject& box : inputs->boxes)
      for (const auto& entry : box.classes) classes.push_back(entry.first);
    space.addLocalizedObjects([inputs](core::Space&) { return inputs->boxes; }, classes);
  }
}

// The names a concept's field is made of, by their base name ("x" for "x_diff").
std::set<std::string> namesUsedBy(const Concept& c) {
  std::set<std::string> names;
  for (const auto* weights : {&c.thetas, &c.mus, &c.sigmas})
    for (const auto& entry : *weights) names.insert(parseIdentifier(entry.first).name);
  for (const std::string& dimension : c.dimensions) names.insert(parseIdentifier(dimension).name);
  return names;
}

// "'a', 'b', 'c' and 7 more": the first few names, for a message that stays short.
std::string firstNames(const std::vector<std::string>& names) {
  constexpr std::size_t kShown = 5;
  std::string text;
  for (std::size_t k = 0; k < names.size() && k < kShown; ++k) text += (k > 0 ? ", '" : "'") + names[k] + "'";
  if (names.size() > kShown) text += " and " + std::to_string(names.size() - kShown) + " more";
  return text;
}

// A concept built on names nothing grounds would score 0 everywhere, after a pass over a zero
// map per missing name on every image: a concepts file with such concepts is refused at once.
void checkNamesUsed(const std::shared_ptr<const SceneInputs>& inputs) {
  if (inputs->concepts.empty()) return;
  core::Space trial;
  trial.setProgressLines(false);
  trial.update(cv::Mat(1, 1, CV_8UC3, cv::Scalar::all(0)));
  registerInputs(trial, inputs);
  std::set<std::string> known, others;  // others: what the concepts build on besides each other
  for (const auto& entry : trial.vocabulary()) {
    known.insert(entry.first.str());
    if (!inputs->concepts.count(entry.first.str())) others.insert(entry.first.str());
  }
  for (const auto& [name, concept] : inputs->concepts) {
    std::vector<std::string> unknown;
    for (const std::string& used : namesUsedBy(concept))
      if (!known.count(used)) unknown.push_back(used);
    if (!unknown.empty())
      throw InputError(inputs->conceptsSource + ": concept '" + name + "' is made of " + firstNames(unknown) +
                       ", which nothing grounds (known: " + detail::joinNames(others) + ", and the concepts)");
  }
}

// The Space's own copy of its current image.
const cv::Mat& currentImage(core::Space& space) { return space.cached().at(core::Identifier("current")).mat; }

}  // namespace

// The detector's objects of the Space's current image: run once per image, whether Scene::objects
// or the Space's own detection (a box detector of the Space) asks first.
struct Scene::DetectorRun {
  std::shared_ptr<const SceneInputs> inputs;
  std::optional<std::vector<core::LocalizedObject>> found;

  const std::vector<core::LocalizedObject>& objects(core::Space& space) {
    if (!found) found = namedObjects(*inputs->detector, currentImage(space), inputs->detectorOptions);
    return *found;
  }
};

Scene::Scene(std::shared_ptr<const SceneInputs> inputs)
    : sceneInputs(std::move(inputs)), current(std::make_unique<core::Space>()) {
  if (!sceneInputs) throw std::invalid_argument("a Scene needs its inputs (got none)");
  checkRelationWords(sceneInputs->concepts);
  current->setProgressLines(sceneInputs->progressLines);
  if (sceneInputs->progressSink) current->setProgressSink(sceneInputs->progressSink);
  checkNamesUsed(sceneInputs);
}

void Scene::load(const cv::Mat& image) {
  const std::vector<core::LocalizedObject>& boxes = sceneInputs->boxes;
  for (std::size_t k = 0; k < boxes.size(); ++k)
    checkInside(boxOf(boxes[k]), image.size(), sceneInputs->boxesSource + ", record " + std::to_string(k + 1));
  // The library converts 8-bit images itself, with tables made at build time; only images of
  // other depths reach OpenCV's conversion and its tables.
  if (image.depth() != CV_8U) prepareColour();
  found.reset();
  if (named) named->found.reset();
  current->update(image);
  if (!prepared) {
    registerInputs(*current, sceneInputs);
    if (sceneInputs->detector) {
      named = std::make_shared<DetectorRun>(DetectorRun{sceneInputs, std::nullopt});
      current->addLocalizedObjects([run = named](core::Space& space) { return run->objects(space); },
                                   detectorNouns(*sceneInputs->detector));
    }
    prepared = true;
  }
  current->attend(0, 0, image.cols, image.rows);
}

void Scene::release() {
  found.reset();
  if (named) named->found.reset();
  if (!prepared) return;
  current->update(cv::Mat(1, 1, CV_8UC3, cv::Scalar::all(0)));  // empties the caches
  current->releaseMemory();
}

const std::vector<core::DetectedObject>& Scene::objects() {
  if (found) return *found;
  ObjectOptions options = sceneInputs->objects;
  if (options.conceptThresholds)
    for (const auto& entry : sceneInputs->concepts)
      if (entry.second.type == representation::Object && std::isfinite(entry.second.threshold))
        options.detection.threshold = std::min(options.detection.threshold, std::max(entry.second.threshold, 0.0f));
  const std::vector<core::LocalizedObject> none;
  found = gatherObjects(*current, currentImage(*current), named ? named->objects(*current) : none, sceneInputs->boxes,
                        options, sceneInputs->masks);
  return *found;
}

std::string knownNames(core::Space& space) {
  std::set<std::string> names;
  for (const auto& entry : space.vocabulary()) names.insert(entry.first.str());
  return detail::joinNames(names);
}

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
