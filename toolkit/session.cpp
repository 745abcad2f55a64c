#include <velmori/toolkit/session.hpp>

#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>

#include <velmori/space.hpp>
#include <velmori/toolkit/detected.hpp>
#include <velmori/toolkit/error.hpp>
#include <velmori/toolkit/image.hpp>
#include <velmori/toolkit/relations.hpp>
#include <velmori/toolkit/vocabulary.hpp>

#include "names.hpp"

namespace velmori::toolkit {

namespace {

bool hasObjectConcept(const ConceptSet& concepts) {
  return std::any_of(concepts.begin(), concepts.end(),
                     [](const auto& entry) { return entry.second.type == representation::Object; });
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
// map per missing name on every image: such a set is refused before anything of it is added.
// `leaving` names what the set replaces (the default object map), which it cannot build on.
void checkNamesUsed(core::Space& space, const ConceptSet& concepts, const std::string& source,
                    const std::string& leaving) {
  std::set<std::string> others;  // what the concepts may build on besides each other
  for (const auto& entry : space.vocabulary())
    if (!concepts.count(entry.first.str()) && entry.first.str() != leaving) others.insert(entry.first.str());
  for (const auto& [name, concept] : concepts) {
    std::vector<std::string> unknown;
    for (const std::string& used : namesUsed(concept))
      if (!others.count(used) && !concepts.count(used)) unknown.push_back(used);
    if (!unknown.empty())
      throw InputError(source + ": concept '" + name + "' is made of " + firstNames(unknown) +
                       ", which nothing grounds (known: " + detail::joinNames(others) + ", and the concepts)");
  }
}

}  // namespace

// The detector and its objects of the current image, found once per image: the Space holds it
// too, as a box detector, so that its own detection and queries see the same objects.
struct Session::DetectorRun {
  std::shared_ptr<const Detector> detector;
  DetectorOptions options;
  std::optional<std::vector<core::LocalizedObject>> found;

  const std::vector<core::LocalizedObject>& objects(core::Space& space) {
    if (!found) found = namedObjects(*detector, eightBit(space.cached().at(core::Identifier("current")).mat), options);
    return *found;
  }
};

void Session::update(const cv::Mat& image) {
  kept.reset();
  if (run) run->found.reset();
  target.update(image);
}

void Session::addDetector(std::shared_ptr<const Detector> detector, const DetectorOptions& options,
                          const std::optional<MaskOptions>& masks) {
  if (!detector) throw std::invalid_argument("addDetector: no detector given");
  if (run) throw std::logic_error("this Session has a detector already");
  run = std::make_shared<DetectorRun>(DetectorRun{std::move(detector), options, std::nullopt});
  if (masks) boxMasks = *masks;
  detectorKey = static_cast<std::int32_t>(target.localizedObjectFns.size());  // the key addLocalizedObjects gives
  target.addLocalizedObjects([shared = run](core::Space& space) { return shared->objects(space); },
                             detectorNouns(*run->detector));
}

const std::vector<core::LocalizedObject>& Session::detectorObjects() {
  static const std::vector<core::LocalizedObject> none;
  if (!run || !target.cached().count(core::Identifier("current"))) return none;
  return run->objects(target);
}

void Session::start(const cv::Mat& image) {
  update(image);
  target.attend(0, 0, image.cols, image.rows);
}

void Session::addDefaultVocabulary(bool objects) {
  const bool objectMap = objects && !hasObjectConcept(added);
  toolkit::addDefaultVocabulary(target, objectMap);
  defaultObjects = defaultObjects || objectMap;
  // Concepts added before override the default words of their kind, as a concepts file does.
  ConceptSet overriding;
  std::set<std::string> words = defaultAttributes();
  words.insert(defaultRelations().begin(), defaultRelations().end());
  for (const auto& [name, concept] : added)
    if (concept.type != representation::Object && words.count(name)) overriding.emplace(name, concept);
  registerConcepts(target, overriding);
}

void Session::addConcepts(const ConceptSet& concepts, const std::string& source) {
  try {
    checkRelationWords(concepts);
  } catch (const InputError& e) {
    throw InputError(source + ": " + e.what());
  }
  const bool replacesDefault = defaultObjects && hasObjectConcept(concepts);
  checkNamesUsed(target, concepts, source, replacesDefault ? kDefaultObject : "");
  if (replacesDefault) {
    target.objects.erase(core::Identifier(kDefaultObject));
    defaultObjects = false;
  }
  registerConcepts(target, concepts);
  for (const auto& [name, concept] : concepts) {
    // Registering an object map makes it at once; detection reads the maps one at a time and
    // lets each go (ObjectOptions), so they need not all be held meanwhile.
    if (concept.type == representation::Object) target.forget(core::Identifier(name));
    added.insert_or_assign(name, concept);
  }
}

core::DetectionOptions Session::detectionOptions(const ObjectOptions& options) const {
  core::DetectionOptions detection = options.detection;
  if (!options.conceptThresholds) return detection;
  for (const auto& [name, concept] : added)
    if (concept.type == representation::Object && std::isfinite(concept.threshold))
      detection.threshold = std::min(detection.threshold, std::max(concept.threshold, 0.0f));
  return detection;
}

std::vector<core::LocalizedObject> Session::detectorBoxes() {
  std::vector<core::LocalizedObject> found;
  const auto detectors = target.localizedObjectFns;  // a detector may register another while it runs
  for (const auto& entry : detectors)
    if (entry.first != detectorKey)
      for (core::LocalizedObject& box : entry.second(target)) found.push_back(std::move(box));
  std::vector<core::LocalizedObject> boxes;
  const cv::Rect image(cv::Point(0, 0), target.size);  // as it is after the detectors ran
  for (core::LocalizedObject box : found) {
    const cv::Rect inside = cv::Rect(box.x, box.y, box.w, box.h) & image;
    if (inside.empty()) continue;
    box.x = inside.x, box.y = inside.y, box.w = inside.width, box.h = inside.height;
    boxes.push_back(std::move(box));
  }
  return boxes;
}

std::vector<core::DetectedObject> Session::objects(const ObjectOptions& options) {
  if (kept) return *kept;
  return foundObjects(options);
}

std::vector<core::DetectedObject> Session::foundObjects(const ObjectOptions& options) {
  ObjectOptions applied = options;
  applied.detection = detectionOptions(options);
  // The box detectors first: a Python one may start another image meanwhile, and the boxes are
  // checked against the image as it is once they ran.
  const std::vector<core::LocalizedObject> boxes = detectorBoxes();
  const std::vector<core::LocalizedObject> named = detectorObjects();
  const auto current = target.cached().find(core::Identifier("current"));
  const cv::Mat image = current == target.cached().end() ? cv::Mat() : current->second.mat;
  // Boxes of a Python callable and of a boxes file get their masks alike, detector or none.
  std::vector<core::DetectedObject> found = gatherObjects(target, image, named, boxes, applied, boxMasks);
  if (kept) {  // gatherObjects cached the objects found: the kept ones stay the image's
    std::vector<core::DetectedObject> again = *kept;
    core::cacheObjects(target, again);
  }
  return found;
}

void Session::keepObjects(std::vector<core::DetectedObject> objects) {
  core::cacheObjects(target, objects);
  kept = std::move(objects);
}

bool Session::findsObjects() const {
  if (!target.objects.empty() || !target.localizedObjectFns.empty()) return true;
  return std::any_of(target.representations.begin(), target.representations.end(),
                     [](const auto& entry) { return entry.second->type == representation::Object; });
}

void checkObjectCount(std::size_t count, const SceneLimits& limits) {
  if (count <= limits.maxObjects) return;
  throw LimitError("the image holds " + std::to_string(count) + " objects, more than the limit of " +
                       std::to_string(limits.maxObjects),
                   "max-objects");
}

}  // namespace velmori::toolkit
