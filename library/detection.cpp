// Detection (velmori/detection.hpp): the object maps thresholded into blobs, each blob split into
// its objects (splitting.hpp), the objects brought to full size, merged across maps and named.

#include <velmori/detection.hpp>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <tuple>
#include <utility>

#include <opencv2/imgproc.hpp>

#include <velmori/space.hpp>

#include "blob_colour.hpp"
#include "boxes.hpp"
#include "classes.hpp"
#include "splitting.hpp"
#include "working_copy.hpp"

namespace velmori::core {

namespace {

constexpr int kWorkSide = 400;  // the copies detection works on: longer side at most this

void checkOptions(const DetectionOptions& o) {
  const auto fraction = [](float v) { return std::isfinite(v) && v >= 0.f && v <= 1.f; };
  const auto fail = [](const std::string& what) { throw DetectionError("detection option out of range: " + what); };
  if (!std::isfinite(o.threshold)) fail("threshold must be a finite number");
  if (!std::isfinite(o.smoothing) || o.smoothing < 0.f || o.smoothing > 0.1f) fail("smoothing must lie in [0, 0.1]");
  if (!fraction(o.minArea)) fail("minArea must lie in [0, 1]");
  if (!fraction(o.maxArea) || o.maxArea <= 0.f) fail("maxArea must lie in (0, 1]");
  if (o.minArea > o.maxArea) fail("minArea must not exceed maxArea");
  if (!fraction(o.neck)) fail("neck must lie in [0, 1]");
  if (!fraction(o.mergeOverlap) || o.mergeOverlap <= 0.f) fail("mergeOverlap must lie in (0, 1]");
}

// The object maps to read: the ones named, or every object generator's and Object model's.
std::vector<std::string> mapNames(const Space& space, const DetectionOptions& options) {
  std::vector<std::string> all;
  for (const auto& entry : space.objects) all.push_back(entry.first.str());
  for (const auto& [key, model] : space.representations) {
    if (model->type == representation::Object && !space.objects.count(key)) all.push_back(key.str());
  }
  if (options.maps.empty()) return all;
  for (const auto& name : options.maps) {
    if (std::find(all.begin(), all.end(), name) != all.end()) continue;
    std::string known;
    for (const auto& n : all) known += (known.empty() ? "" : ", ") + n;
    throw DetectionError("no object map named '" + name +
                         "'; the object maps are: " + (known.empty() ? "none" : known));
  }
  return options.maps;
}

// One blob of a thresholded map: its 0/255 mask over its box grown by a margin of 2 (the box's
// corner is the mask's place in the whole), and its outer contour in the whole.
struct Blob {
  cv::Rect around;
  cv::Mat mask;
  std::vector<cv::Point> outline;
};

// The blobs of a mask. Empty holes are filled (the inside of a cup
// seen from above, a highlight, a label belong to the object around them); a hole with other
// blobs in it (a tray with things on it) stays open, and those blobs are objects of their own.
std::vector<Blob> blobsOf(const cv::Mat& mask) {
  std::vector<std::vector<cv::Point>> contours;
  std::vector<cv::Vec4i> hierarchy;  // next, previous, first child, parent
  cv::findContours(mask, contours, hierarchy, cv::RETR_TREE, cv::CHAIN_APPROX_SIMPLE);
  const cv::Rect whole(0, 0, mask.cols, mask.rows);
  const auto depth = [&](int k) {
    int d = 0;
    for (int p = hierarchy[static_cast<std::size_t>(k)][3]; p >= 0; p = hierarchy[static_cast<std::size_t>(p)][3]) ++d;
    return d;
  };
  std::vector<Blob> blobs;
  for (int k = 0; k < static_cast<int>(contours.size()); ++k) {
    if (depth(k) % 2 != 0) continue;  // a hole: drawn with its blob
    const cv::Rect around =
        (cv::boundingRect(contours[static_cast<std::size_t>(k)]) - cv::Point(2, 2) + cv::Size(4, 4)) & whole;
    cv::Mat blob(around.size(), CV_8U, cv::Scalar(0));
    cv::drawContours(blob, contours, k, cv::Scalar(255), cv::FILLED, cv::LINE_8, cv::noArray(), 0, -around.tl());
    for (int hole = hierarchy[static_cast<std::size_t>(k)][2]; hole >= 0;
         hole = hierarchy[static_cast<std::size_t>(hole)][0]) {
      if (hierarchy[static_cast<std::size_t>(hole)][2] < 0) continue;  // empty: stays filled
      cv::drawContours(blob, contours, hole, cv::Scalar(0), cv::FILLED, cv::LINE_8, cv::noArray(), 0, -around.tl());
      // The hole's contour runs over the blob's own pixels at its inner edge: they stay.
      cv::drawContours(blob, contours, hole, cv::Scalar(255), 1, cv::LINE_8, cv::noArray(), 0, -around.tl());
    }
    blobs.push_back({around, blob, contours[static_cast<std::size_t>(k)]});
  }
  return blobs;
}

// A blob's part, found on the working copy (`part` lies at `origin` there), at full
// resolution: the part's mask enlarged to the image and cut to its own box.
std::optional<DetectedObject> atFullSize(const cv::Mat& part, cv::Point origin, int halvings, cv::Size image) {
  const cv::Rect inPart = cv::boundingRect(part);
  if (inPart.empty()) return std::nullopt;
  const cv::Rect work = (inPart - cv::Point(1, 1) + cv::Size(2, 2)) & cv::Rect(0, 0, part.cols, part.rows);
  const int block = 1 << halvings;
  const cv::Rect full((work.x + origin.x) * block, (work.y + origin.y) * block, work.width * block,
                      work.height * block);
  const cv::Rect clipped = full & cv::Rect(0, 0, image.width, image.height);
  cv::Mat mask;
  if (halvings == 0) {
    mask = part(work).clone();
  } else {
    cv::Mat enlarged;
    cv::resize(part(work), enlarged, full.size(), 0, 0, cv::INTER_LINEAR);
    mask = enlarged >= 128;
  }
  mask = mask(clipped - full.tl());
  const cv::Rect tight = cv::boundingRect(mask);
  if (tight.empty()) return std::nullopt;
  DetectedObject object;
  object.mask = mask(tight).clone();
  object.object.x = clipped.x + tight.x;
  object.object.y = clipped.y + tight.y;
  object.object.w = tight.width;
  object.object.h = tight.height;
  return object;
}

double maskOverlap(const DetectedObject& a, const DetectedObject& b) {
  const cv::Rect ra = detail::boxOf(a.object), rb = detail::boxOf(b.object);
  const cv::Rect both = ra & rb;
  if (both.empty()) return 0.0;
  const cv::Mat common = a.mask(both - ra.tl()) & b.mask(both - rb.tl());
  const double inter = cv::countNonZero(common);
  const double uni = cv::countNonZero(a.mask) + cv::countNonZero(b.mask) - inter;
  return uni > 0.0 ? inter / uni : 0.0;
}

// The objects of one object map; `colourOf` gives the reduced colour image over a region of the
// reduced map, or with `true` the same region halved once less.
std::vector<DetectedObject> objectsOf(const cv::Mat& map, const std::string& name, const DetectionOptions& options,
                                      int halvings, const std::function<cv::Mat(cv::Rect, bool)>& colourOf) {
  cv::Mat small = detail::reduced(map, halvings);
  if (halvings == 0) small = small.clone();  // never write into the cached map
  cv::patchNaNs(small, 0.0);
  const double sigma = options.smoothing * std::max(small.cols, small.rows);
  if (sigma >= 0.3) {
    const int reach = std::max(1, cvCeil(2.0 * sigma));
    cv::GaussianBlur(small, small, cv::Size(2 * reach + 1, 2 * reach + 1), sigma);
  }
  const cv::Mat mask = small > options.threshold;
  std::vector<DetectedObject> found;
  // Enlarged to the image, a part keeps about its pixels times the block's area (a bilinear
  // enlargement cut at its middle), and no part is larger than its blob: a blob below half the
  // least area of an object cannot hold one, and is neither split nor measured.
  const double block = 1 << halvings, leastPixels = 0.5 * options.minArea * map.size().area() / (block * block);
  for (const Blob& blob : blobsOf(mask)) {
    if (cv::countNonZero(blob.mask) < leastPixels) continue;
    std::vector<cv::Mat> parts{blob.mask};
    if (options.split) {
      detail::FineImage fine;
      if (halvings > 0) fine = [&] { return colourOf(blob.around, true); };
      parts = detail::splitIntoObjects(blob.mask, blob.outline, detail::Colour(colourOf(blob.around, false)),
                                       options.neck, fine);
    }
    for (const cv::Mat& part : parts) {
      auto object = atFullSize(part, blob.around.tl(), halvings, map.size());
      if (!object) continue;
      object->object.classes[name] = maskMean(map, *object);
      found.push_back(std::move(*object));
    }
  }
  return found;
}

}  // namespace

std::vector<DetectedObject> detect(Space& space, const DetectionOptions& options) {
  checkOptions(options);
  const std::vector<std::string> names = mapNames(space, options);
  if (space.size.area() == 0 || names.empty()) return {};
  const int halvings = detail::halvings(space.size, kWorkSide);
  const cv::Mat image = space.field(Identifier("current")).mat;
  // The region of the reduced copy, reduced alone, or `finer` twice as large each way: once
  // halved less (the image itself at up to twice the working copy's size; no more, as splitting's
  // cost grows with the pixels read).
  const auto colourOf = [&](cv::Rect around, bool finer) {
    const int block = 1 << halvings;
    const cv::Mat region = image(cv::Rect(around.tl() * block, around.size() * block));
    return detail::toBgr8(detail::reduced(region, finer ? halvings - 1 : halvings));
  };
  const double imageArea = static_cast<double>(space.size.area());
  std::vector<DetectedObject> candidates;
  for (const auto& name : names) {
    const bool cachedBefore = space.cached().count(Identifier(name)) > 0;
    const cv::Mat map = space.field(Identifier(name)).mat;
    if (map.dims != 2 || map.type() != CV_32FC1 || map.size() != space.size) {
      CV_Error(cv::Error::StsUnmatchedSizes,
               "detect: the object map " + name + " is not a CV_32F map of the image's size");
    }
    for (auto& object : objectsOf(map, name, options, halvings, colourOf)) {
      const double area = cv::countNonZero(object.mask);
      const double boxArea = static_cast<double>(object.object.w) * object.object.h;
      if (area < options.minArea * imageArea) continue;
      if (!options.allowImageSized && boxArea > options.maxArea * imageArea) continue;
      candidates.push_back(std::move(object));
    }
    if (options.releaseMaps && !cachedBefore) space.forget(Identifier(name));
  }
  // The same region found by several maps is one object: the best-scoring one, with the others'
  // classes added.
  std::stable_sort(candidates.begin(), candidates.end(), [](const DetectedObject& a, const DetectedObject& b) {
    return a.object.classes.begin()->second > b.object.classes.begin()->second;
  });
  std::vector<DetectedObject> objects;
  for (auto& candidate : candidates) {
    const auto& [cls, score] = *candidate.object.classes.begin();
    auto same = std::find_if(objects.begin(), objects.end(), [&](const DetectedObject& o) {
      return maskOverlap(o, candidate) >= options.mergeOverlap;
    });
    if (same == objects.end()) {
      objects.push_back(std::move(candidate));
    } else if (!same->object.classes.count(cls)) {
      same->object.classes[cls] = score;
    }
  }
  std::stable_sort(objects.begin(), objects.end(), [](const DetectedObject& a, const DetectedObject& b) {
    return std::tie(a.object.y, a.object.x) < std::tie(b.object.y, b.object.x);
  });
  std::map<std::string, int> counters;
  for (auto& o : objects) {
    const std::string cls = detail::bestClass(o.object.classes);  // as setObjectCache names it
    o.object.id = cls + "_" + std::to_string(counters[cls]++);
  }
  return objects;
}

void cacheObjects(Space& space, std::vector<DetectedObject>& objects) {
  // Nothing to number; and an empty object cache means "not detected yet", so asking the Space
  // for its objects would run its own detection over every object map.
  if (objects.empty()) return;
  std::vector<LocalizedObject> records;
  for (const auto& o : objects) records.push_back(o.object);
  space.setObjectCache(records);
  const std::vector<LocalizedObject> cached = space.detectObjects();  // the cache, as it holds them now
  for (std::size_t k = 0; k < objects.size() && k < cached.size(); ++k) objects[k].object.id = cached[k].id;
}

}  // namespace velmori::core
