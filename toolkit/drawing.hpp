#pragma once
// Internal (never installed): what every picture draws with. A pen sized to the picture, so
// that text and lines read alike at half and at twice an image's size; text cut to fit; labels
// on a filled background that keep clear of each other; the colours that tell objects apart.

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

namespace velmori::toolkit::detail {

/// Text and line sizes for one picture.
struct Pen {
  double fontScale = 0.5;
  int textThickness = 1;
  int lineThickness = 2;
  int pad = 4;  // around text and between parts, in pixels

  /// The pen for a picture whose shorter side is `side` pixels: in proportion to it (the
  /// toolkit's sizes at 360 pixels), never below a legible minimum.
  static Pen forSide(int side);
  /// The pen for a picture of `size`: by its shorter side.
  static Pen forPicture(cv::Size size) { return forSide(std::min(size.width, size.height)); }
  /// The height of a line of text, descenders included.
  int lineHeight() const;
  /// The width of `text` in pixels.
  int width(const std::string& text) const;
};

/// The size a picture of an image or a map of `size` is drawn at: under 200 rows, enlarged by a
/// whole factor (so that text fits beside its objects), but never to more than 4096 pixels a
/// side; a strip longer than that and narrower than 200 pixels is shrunk to 4096 along its
/// length; otherwise its own size.
cv::Size pictureSize(cv::Size size);

/// The pixels of `box` in a picture scaled by `sx` and `sy` (at least one pixel each way).
cv::Rect scaleRect(const cv::Rect& box, double sx, double sy);

/// `text` whole when it fits in `width` pixels, else its longest beginning that fits with "..."
/// after it (or nothing when not even that fits).
std::string fitText(const std::string& text, const Pen& pen, int width);

/// Writes `text` with its top-left corner at `corner`, in `colour`.
void drawText(cv::Mat& canvas, const std::string& text, cv::Point corner, const Pen& pen, const cv::Scalar& colour);

/// A box outlined dark under `colour`, so it shows on light and dark pictures alike; dashed for
/// a box that is not itself an answer (a landmark, a focus).
void drawBox(cv::Mat& canvas, const cv::Rect& box, const cv::Scalar& colour, int thickness, bool dashed = false);

/// A ring around `centre`, white over black, that shows on any colour.
void drawMarker(cv::Mat& canvas, cv::Point centre, const Pen& pen);

/// The colour of object `k` in a picture of several: neighbours in the list differ clearly.
cv::Scalar objectColour(std::size_t k);

/// A BGR copy of an 8-bit image of 1, 3 or 4 channels (grey and alpha are drawn on in colour).
cv::Mat colourCopy(const cv::Mat& image);

/// Labels on one picture, each placed where it overlaps no label placed before, when it can.
class Labeller {
 public:
  enum class Side { Above, Below };

  /// Labels for `canvas`, kept off the `avoided` boxes (those of the objects drawn) where they can.
  Labeller(cv::Mat& canvas, const Pen& pen, std::vector<cv::Rect> avoided = {})
      : canvas(canvas), pen(pen), avoided(std::move(avoided)) {}
  /// Draws `text` (cut to the picture's width) on a filled background of `colour` at `box`:
  /// on its `preferred` side, else the other side, else inside its top, at its left or right
  /// edge: the first of these places that covers neither an earlier label nor another avoided
  /// box, else the one that covers least (labels count ten times). An empty text draws nothing.
  void label(const std::string& text, const cv::Rect& box, const cv::Scalar& colour, Side preferred = Side::Above);

 private:
  cv::Rect place(const cv::Size& size, const cv::Rect& box, Side preferred) const;

  cv::Mat& canvas;
  Pen pen;
  std::vector<cv::Rect> avoided;
  std::vector<cv::Rect> placed;
};

}  // namespace velmori::toolkit::detail
