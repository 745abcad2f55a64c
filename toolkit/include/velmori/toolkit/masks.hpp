#pragma once
// Masks for boxes: the pixels of the object inside a box that a detector or a boxes file gave,
// so that an object's colour and its relations are measured on the object, not on its box with
// the background in its corners.
//
//   cv::Mat mask = tk::boxMask(image, cv::Rect(133, 221, 177, 320));   // CV_8U, the box's size
//
// Two ways to find them, both reading the box and a ring of the image around it, shrunk so that
// the box's longer side is at most MaskOptions::workingSide pixels (the README has what each
// costs and how they fare on photos):
// - GrabCut (the default): cv::grabCut seeded by the box, the ring around it as background and
//   the box as probably the object; colour models of both, refined by a graph cut.
// - Border: the pixels whose colour lies far from every colour of the ring around the box.
// A mask that covers less of its box than MaskOptions::minFill is taken for a failure (a white
// truck against a white sky, an animal behind another's legs): the box is its mask then.

#include <vector>

#include <opencv2/core.hpp>

#include <velmori/detection.hpp>
#include <velmori/structs.hpp>

namespace velmori::toolkit {

/// How a box gets its mask.
enum class MaskMethod {
  Box,      // the whole box
  GrabCut,  // cv::grabCut seeded by the box
  Border,   // the pixels whose colour differs from every colour around the box
};

/// How masks are found.
struct MaskOptions {
  MaskMethod method = MaskMethod::GrabCut;
  /// The box is shrunk to this longer side (never enlarged): the work grows with its square.
  /// 16 to 1024.
  int workingSide = 128;
  /// Rounds of cv::grabCut's refinement, 1 to 10.
  int iterations = 2;
  /// The ring around the box read as background, as a share of the box's sides, 0.05 to 1.
  float margin = 0.15f;
  /// A mask covering less than this share of its box is degenerate: the box is its mask. 0 to 1.
  float minFill = 0.15f;
};

/// The mask of the object in `box` of `image` (8-bit grey, BGR or BGRA): CV_8U of the box's
/// size, 255 on the object. The whole box for MaskMethod::Box, for a box under 8 pixels a side,
/// and when the mask found is degenerate (MaskOptions::minFill). The same box and image always
/// give the same mask (cv::grabCut's random start is seeded, and the calling thread's
/// cv::theRNG() is left as it was). Throws std::invalid_argument for options out of range, a
/// box outside the image or an image of another type.
cv::Mat boxMask(const cv::Mat& image, const cv::Rect& box, const MaskOptions& options = {});

/// Each box with its mask (boxMask), the masks made side by side on OpenCV's threads. Boxes
/// must lie inside the image.
std::vector<core::DetectedObject> maskedObjects(const cv::Mat& image, const std::vector<core::LocalizedObject>& boxes,
                                                const MaskOptions& options = {});

/// The intersection over union of two objects' masks, each placed in the image by its box; 0
/// when either mask is empty.
double maskOverlap(const core::DetectedObject& a, const core::DetectedObject& b);

}  // namespace velmori::toolkit
