#include <velmori/toolkit/detected.hpp>

#include <algorithm>
#include <iterator>
#include <set>
#include <string>
#include <utility>

#include <velmori/toolkit/image.hpp>

namespace velmori::toolkit {

namespace {

// DETR answers each object once as a rule, yet may answer one object twice under two classes
// (a pickup as a truck, 0.98, and as a car, 0.84): boxes that overlap this much are one object.
constexpr double kSameObject = 0.8;
// It also answers one small or partly seen object twice under its class, as other detectors do
// before their non-maximum suppression (two boxes on one far person of kite.jpg, one box on a horse
// and another on it and the horse beside it): two boxes of one class that overlap by half, the
// threshold those detectors suppress at, are one object.
constexpr double kSameClassObject = 0.5;

double boxOverlap(const core::LocalizedObject& a, const core::LocalizedObject& b) {
  const cv::Rect ra(a.x, a.y, a.w, a.h), rb(b.x, b.y, b.w, b.h);
  const double shared = (ra & rb).area();
  return shared / (static_cast<double>(ra.area()) + rb.area() - shared);
}

bool sameObject(const core::LocalizedObject& a, const core::LocalizedObject& b) {
  const double overlap = boxOverlap(a, b);
  return overlap >= kSameObject || (overlap >= kSameClassObject && a.type() == b.type());
}

}  // namespace

std::vector<core::LocalizedObject> onePerObject(const std::vector<core::LocalizedObject>& found) {
  std::vector<core::LocalizedObject> kept;
  for (const core::LocalizedObject& object : found) {
    const auto same =
        std::find_if(kept.begin(), kept.end(), [&](const core::LocalizedObject& k) { return sameObject(k, object); });
    if (same == kept.end()) {
      kept.push_back(object);
      continue;
    }
    for (const auto& [name, score] : object.classes) {
      auto [entry, added] = same->classes.emplace(name, score);
      if (!added) entry->second = std::max(entry->second, score);
    }
  }
  return kept;
}

namespace {

// An object of the object maps with this share of its mask on a named object's mask is a part
// of that object (unless the named object holds other objects).
constexpr double kPartOf = 0.8;

// A label that stands for a class id the data set left unused: facebook/detr-resnet-50 calls
// them "N/A". The model never learned them, so they name nothing.
bool isPlaceholder(const std::string& label) { return label.empty() || label == "N/A"; }

// The share of `part`'s mask that lies on `whole`'s mask.
double shareOn(const core::DetectedObject& part, const core::DetectedObject& whole) {
  const cv::Rect rp(part.object.x, part.object.y, part.object.w, part.object.h);
  const cv::Rect rw(whole.object.x, whole.object.y, whole.object.w, whole.object.h);
  const double area = cv::countNonZero(part.mask);
  const cv::Rect both = rp & rw;
  if (area == 0 || both.empty()) return 0.0;
  cv::Mat common;
  cv::bitwise_and(part.mask(both - rp.tl()), whole.mask(both - rw.tl()), common);
  return cv::countNonZero(common) / area;
}

// The classes whose objects other objects lie on or in: what objectness finds on a dining table,
// a cake or a bed (cups, sweets, a cat) is an object of its own, not a part of the table. On any
// other class (an animal, a person, a vehicle), objectness finds parts: an eagle's wings, a
// horse's mane, a cat's eyes and muzzle in a close-up.
bool holdsOtherObjects(const core::LocalizedObject& named) {
  static const std::set<std::string> holders = {"bed",   "bench",        "bowl",  "cake", "chair",
                                                "couch", "dining table", "pizza", "sink"};
  return std::any_of(named.classes.begin(), named.classes.end(),
                     [](const auto& entry) { return holders.count(entry.first) > 0; });
}

// A named object that objectness found too keeps the pixels of its mask that objectness's mask
// holds as well: the cut of its box takes in background of the object's colours (the wall seen
// through a bicycle's wheels, the cloth under an orange), objectness's own region its shadow or
// the floor beside it, and the pixels both take for the object are the object's. Unless too few
// of them are left (`minFill` of its box, as a cut that failed): then its mask stays.
void keepCommonPixels(core::DetectedObject& named, const core::DetectedObject& twin, double minFill) {
  const cv::Rect rn(named.object.x, named.object.y, named.object.w, named.object.h);
  const cv::Rect rt(twin.object.x, twin.object.y, twin.object.w, twin.object.h);
  const cv::Rect both = rn & rt;
  if (both.empty()) return;
  cv::Mat common(rn.size(), CV_8U, cv::Scalar(0));
  cv::bitwise_and(named.mask(both - rn.tl()), twin.mask(both - rt.tl()), common(both - rn.tl()));
  if (cv::countNonZero(common) >= minFill * rn.area()) named.mask = common;
}

// The objects of core::detect that are none of the named ones, nor parts of one. A named
// object's twin (the same object, found by objectness) narrows its mask, once every object
// found has been weighed against the masks as cut.
std::vector<core::DetectedObject> notNamed(std::vector<core::DetectedObject> found,
                                           std::vector<core::DetectedObject>& named,
                                           const core::DetectionOptions& options, double minFill) {
  std::vector<core::DetectedObject> kept;
  std::vector<std::pair<std::size_t, core::DetectedObject>> twins;  // (named object, its twin)
  for (core::DetectedObject& object : found) {
    bool same = false;
    for (std::size_t k = 0; k < named.size() && !same; ++k) {
      if (maskOverlap(object, named[k]) >= options.mergeOverlap) {
        twins.emplace_back(k, object);
        same = true;
      } else {
        same = !holdsOtherObjects(named[k].object) && shareOn(object, named[k]) >= kPartOf;
      }
    }
    if (!same) kept.push_back(std::move(object));
  }
  for (const auto& [k, twin] : twins) keepCommonPixels(named[k], twin, minFill);
  return kept;
}

}  // namespace

std::vector<std::string> detectorNouns(const Detector& detector) {
  std::vector<std::string> nouns;
  for (const std::string& label : detector.labels())
    if (!isPlaceholder(label)) nouns.push_back(label);
  std::sort(nouns.begin(), nouns.end());
  nouns.erase(std::unique(nouns.begin(), nouns.end()), nouns.end());
  return nouns;
}

std::vector<core::LocalizedObject> namedObjects(const Detector& detector, const cv::Mat& image,
                                                const DetectorOptions& options) {
  std::vector<core::LocalizedObject> found = detector.detect(image, options);
  found.erase(std::remove_if(found.begin(), found.end(),
                             [](const core::LocalizedObject& o) { return isPlaceholder(o.type()); }),
              found.end());
  return onePerObject(found);
}

std::vector<core::DetectedObject> gatherObjects(core::Space& space, const cv::Mat& image,
                                                const std::vector<core::LocalizedObject>& named,
                                                const std::vector<core::LocalizedObject>& boxes,
                                                const ObjectOptions& options, const MaskOptions& masks) {
  const cv::Mat eight = eightBit(image);  // masks read 8-bit pixels
  std::vector<core::DetectedObject> objects = maskedObjects(eight, named, masks);
  if (boxes.empty() || options.detectWithBoxes) {
    std::vector<core::DetectedObject> found =
        notNamed(core::detect(space, options.detection), objects, options.detection, masks.minFill);
    std::move(found.begin(), found.end(), std::back_inserter(objects));
  }
  std::vector<core::DetectedObject> boxed = maskedObjects(eight, boxes, masks);
  std::move(boxed.begin(), boxed.end(), std::back_inserter(objects));
  core::cacheObjects(space, objects);
  return objects;
}

unsigned detectorThreads(unsigned jobs, unsigned cores) { return std::max(1u, cores / std::max(1u, jobs)); }

}  // namespace velmori::toolkit
