#pragma once
// Detection that separates objects: every object map of a Space thresholded, touching objects
// split, each object with its mask, the same region found by several object concepts reported
// once, and sizes set as fractions of the image so the same scene gives the same objects at any
// resolution. Beside Space::detectObjects, which keeps its own fixed behaviour.

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include <velmori/error.hpp>
#include <velmori/structs.hpp>

namespace velmori::core {

class Space;

/// Raised for detection options out of range; the message names the option.
class DetectionError : public core::Error {
 public:
  explicit DetectionError(const std::string& what) : core::Error(what) {}
};

/// What detect() finds and keeps. Sizes are fractions of the image, so they mean the same at
/// any resolution.
struct DetectionOptions {
  /// A pixel belongs to an object where the smoothed object map is above this value.
  float threshold = 0.5f;
  /// Gaussian smoothing of the object map before the threshold, sigma as a fraction of the
  /// image's longer side; 0 for none.
  float smoothing = 0.003f;
  /// Smallest object: its mask's pixels as a fraction of the image's pixels.
  float minArea = 0.001f;
  /// Largest object: boxes covering more than this fraction of the image are taken for the scene
  /// itself (a table, a wall), not for an object, and dropped unless allowImageSized.
  float maxArea = 0.8f;
  /// Keep boxes larger than maxArea (a close-up of one object).
  bool allowImageSized = false;
  /// Split touching objects (by shape: a neck between two bulges; by colour: sides of clearly
  /// different colour along the outline; by shading: a straight seam across a rectangular part).
  bool split = true;
  /// Two bulges of one blob are one object when the neck between them is at least this share of
  /// the smaller bulge's radius wide; lower keeps more blobs whole.
  float neck = 0.7f;
  /// Objects of different maps whose masks overlap by at least this intersection over union are
  /// one object.
  float mergeOverlap = 0.5f;
  /// The object maps to read (names of Space::objects entries or of Object models); empty for
  /// all of them.
  std::vector<std::string> maps;
  /// Drop each object map from the Space's cache (Space::forget) once its objects are found,
  /// unless it was cached before detection: however many object concepts there are, detection
  /// then holds one map at a time. A later request computes a map again.
  bool releaseMaps = false;
};

/// One detected object: the record Space keeps (id, classes, box) and the object's pixels.
struct DetectedObject {
  LocalizedObject object;
  /// CV_8U of the box's size (object.h rows, object.w columns): 255 on the object's pixels,
  /// 0 elsewhere. Pixel (r, c) is image pixel (object.y + r, object.x + c).
  cv::Mat mask;
};

/// The objects of the Space's current image. Each object map (Space::objects generators, then
/// models of type Object, in key order) is halved until its longer side is at most 400 pixels
/// (so 0.5x, 1x and 2x of a scene are read alike), smoothed and thresholded; each blob's empty
/// holes are filled, and it is split into its objects: its bulges (a distance transform flooded
/// from the widest point down) and its sides of clearly different colour (not mere shades of one
/// colour: a book's darker spine, a box's lit top face stay with their object), shared out by a
/// watershed over the image; a nearly rectangular part is then cut at a straight seam across it
/// where its shading jumps (two boxes or books of one colour stacked or side by side). Masks and boxes are then brought back to full resolution. An
/// object's class score is the mean of its map over its mask, clamped to [0, 1]; objects found by
/// several maps are merged into the one with the best score, the others' scores kept in its
/// classes. Objects are ordered top to bottom, then left to right, with ids "<best class>_<k>" as
/// Space::setObjectCache gives them. Leaves the object cache alone. Throws DetectionError for
/// options out of range or an unknown map name, and cv::Exception for an object map that is not
/// a CV_32F map of the image's size; prints nothing of its own (the maps' generators may).
std::vector<DetectedObject> detect(Space& space, const DetectionOptions& options = {});

/// Puts the objects in the Space's object cache (Space::setObjectCache), where detectObjects,
/// describe and graph Object nodes find them until the next update, and sets each object's id to
/// the one the cache gave it. Does nothing for no objects: an empty object cache means "not
/// detected yet", and the Space's own detection would then run on the next request.
void cacheObjects(Space& space, std::vector<DetectedObject>& objects);

/// The mean of `map` (a CV_32F map of the image's size) over the object's mask, each value
/// clamped to [0, 1] and NaN counted as 0; 0 for an empty mask. cv::Exception when the map does
/// not fit or the object's box or mask does not lie inside it.
float maskMean(const cv::Mat& map, const DetectedObject& object);

/// The score of every attribute model of the Space (models of type Attribute, in key order) over
/// the object's mask: maskMean of its field, in [0, 1].
std::vector<AttrDescription> scoreAttributes(Space& space, const DetectedObject& object);

}  // namespace velmori::core
