#pragma once
// The objects of an image from every source at once: a detector's (named by their classes, each
// with the mask of the object in its box), the boxes of a boxes file (masked the same way), and
// the objects the object maps find (objectness, object concepts) for what no detector names. An
// object that both a detector and an object map find is kept once, with the detector's class.

#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include <velmori/detection.hpp>
#include <velmori/structs.hpp>
#include <velmori/toolkit/answers.hpp>
#include <velmori/toolkit/detector.hpp>
#include <velmori/toolkit/masks.hpp>

namespace velmori::core {
class Space;
}

namespace velmori::toolkit {

/// The class names of `detector` that name objects: its labels without the placeholders of
/// class ids its data set left unused ("N/A" in facebook/detr-resnet-50), sorted. The nouns a
/// detector brings to queries.
std::vector<std::string> detectorNouns(const Detector& detector);

/// `found` (a detector's answers, most probable first) with each object once: two answers whose
/// boxes overlap by 0.8 or more (intersection over union), or by 0.5 or more under the same best
/// class, are one object, the more probable kept with the other's classes and scores among its
/// classes (a pickup found as a truck, 0.98, and as a car, 0.84), in the order given.
std::vector<core::LocalizedObject> onePerObject(const std::vector<core::LocalizedObject>& found);

/// The objects `detector` finds in `image` (Detector::detect), most probable first, without
/// those of a placeholder class, each once (onePerObject).
std::vector<core::LocalizedObject> namedObjects(const Detector& detector, const cv::Mat& image,
                                                const DetectorOptions& options);

/// Every object of the current image of `space`, whose pixels are `image`: the detector's
/// objects `named` and the `boxes`, each with its mask (maskedObjects with `masks`), and those
/// of core::detect unless boxes replace them (ObjectOptions::detectWithBoxes; the detector's
/// objects never do). An object of core::detect whose mask overlaps a named object's mask by at
/// least options.detection.mergeOverlap (intersection over union) is that object: it is left
/// out and the named one kept, its mask narrowed to the pixels both masks hold (unless they
/// cover less than masks.minFill of its box); one with 80 % of its mask on a named object's mask
/// is a part of it and left out, unless the named object's class holds other objects (a dining
/// table, a cake, a bed...). In order: the named objects as given, the others of
/// core::detect, the boxes; put in the Space's object cache (cacheObjects), so their ids are
/// "<class>_<k>": dog_0, object_0. Boxes must lie inside the image.
std::vector<core::DetectedObject> gatherObjects(core::Space& space, const cv::Mat& image,
                                                const std::vector<core::LocalizedObject>& named,
                                                const std::vector<core::LocalizedObject>& boxes,
                                                const ObjectOptions& options, const MaskOptions& masks);

/// The OpenCV threads (cv::setNumThreads) for a detector while `jobs` images are worked on at once
/// on `cores` cores: the cores shared out, so that jobs x threads never passes them; at least 1.
/// Detections of several jobs run side by side (each on a network of its own), so one job per
/// core is the fastest and cheapest for a batch, and one image alone gets every core.
unsigned detectorThreads(unsigned jobs, unsigned cores);

}  // namespace velmori::toolkit
