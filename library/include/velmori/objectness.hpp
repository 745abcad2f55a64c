#pragma once
// Objectness without learning: how much each pixel differs from the background, the background
// being estimated from the image itself (its border) or from an example region.

#include <optional>
#include <stdexcept>
#include <string>

#include <opencv2/core.hpp>

#include <velmori/error.hpp>
#include <velmori/space.hpp>
#include <velmori/structs.hpp>

namespace velmori::dimensions {

/// Raised for objectness options out of range; the message names the option.
class ObjectnessError : public core::Error {
 public:
  explicit ObjectnessError(const std::string& what) : core::Error(what) {}
};

/// How the objectness field models the background.
struct ObjectnessOptions {
  /// A region of the image that shows only background (for example an empty patch of the
  /// table); without one, the background is read from the image's border.
  std::optional<cv::Rect> background;
  /// Width of the border read as background, as a fraction of the image's shorter side.
  float border = 0.04f;
  /// Colour modes of the background that cover less than this share of the border are taken for
  /// objects cut by the image's edge, not background (not used with a background region).
  float minModeShare = 0.12f;
  /// Mahalanobis distance from the nearest background mode at which objectness is 0.5.
  float contrast = 3.0f;
  /// The range of brightness factors under which a background colour still counts as background
  /// (shadows, light falling off across a table); a factor away from 1 costs a little.
  float darkest = 0.6f;
  float brightest = 1.25f;
};

/// "objectness": per pixel, 0 .. 1, how much the pixel differs from the background, 0.5 at
/// ObjectnessOptions::contrast. The background is up to four colour modes (k-means in CIELAB,
/// from a fixed start) of the image's border, each with its own covariance, so a textured table
/// of wood or cloth is one or more modes with its grain inside them; a pixel that matches a mode
/// after darkening or brightening (a shadow, light fall-off) is background too. Where the
/// background is a smooth floor (a low-order surface of L*, a* and b* over the image fits most of
/// it closely; not a textured table, not a photo's clutter), regions that edges of lightness close
/// off from the border are objects too (about 0.88), whatever their colour: a grey box on a grey
/// floor, a dark one on a black floor. Such a region is left to the colours when it is a cast
/// shadow (darker than the floor where it lies, of the floor's hue) or lies within 3 pixels of
/// the working copy of what the colours found (an object's own face, its shadow). Computed on a
/// copy of the image halved until its longer side is at most 400 pixels, so 0.5x, 1x and 2x of a
/// scene give the same field; the same image always gives the same field, and the host's
/// cv::theRNG() is left as it was. An empty image, or none yet, gives the empty field.
/// Reads the field "current" (8-bit, 16-bit or floating point in 0..1, with 1, 3 or 4
/// channels); cv::Exception for other types.
core::FieldSet objectness(core::Space& space);

/// A generator of the "objectness" field with the given options, to register with
/// Space::addObjects. Throws ObjectnessError now when an option is out of range; the background region is
/// clipped to each image (an empty remainder falls back to the border).
core::Generator objectnessWith(const ObjectnessOptions& options);

}  // namespace velmori::dimensions
