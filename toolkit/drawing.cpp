#include "drawing.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <opencv2/imgproc.hpp>

namespace velmori::toolkit::detail {

namespace {

constexpr int kFont = cv::FONT_HERSHEY_SIMPLEX;
constexpr int kReferenceSide = 360;     // the pen's sizes are those of a picture of this side
constexpr double kMinFontScale = 0.38;  // capitals 8 pixels high: the smallest that still reads
const cv::Scalar kOutline(20, 20, 20);
constexpr double kFar = 1 << 29;  // farther out than any picture reaches

// Black on light backgrounds, white on dark ones (by the colour's luma).
cv::Scalar inkOn(const cv::Scalar& background) {
  const double luma = 0.114 * background[0] + 0.587 * background[1] + 0.299 * background[2];
  return luma > 140 ? cv::Scalar(0, 0, 0) : cv::Scalar(255, 255, 255);
}

// Dashes and gaps follow `pattern` (a line width), so that an outline and the line drawn over
// it dash alike.
void drawDashedLine(cv::Mat& canvas, cv::Point from, cv::Point to, const cv::Scalar& colour, int thickness,
                    int pattern) {
  const double length = std::hypot(to.x - from.x, to.y - from.y);
  const double dash = 3.0 * pattern + 4.0, gap = 2.0 * pattern + 3.0;
  for (double start = 0.0; start < length; start += dash + gap) {
    const double end = std::min(start + dash, length);
    const auto at = [&](double t) {
      const double f = length > 0.0 ? t / length : 0.0;
      return cv::Point(static_cast<int>(std::lround(from.x + f * (to.x - from.x))),
                       static_cast<int>(std::lround(from.y + f * (to.y - from.y))));
    };
    cv::line(canvas, at(start), at(end), colour, thickness, cv::LINE_AA);
  }
}

void drawOutline(cv::Mat& canvas, const cv::Rect& box, const cv::Scalar& colour, int thickness, bool dashed,
                 int pattern) {
  if (!dashed) {
    cv::rectangle(canvas, box, colour, thickness, cv::LINE_AA);
    return;
  }
  const cv::Point a = box.tl(), c(box.x + box.width - 1, box.y + box.height - 1);
  const cv::Point b(c.x, a.y), d(a.x, c.y);
  for (const auto& [from, to] : {std::pair{a, b}, std::pair{b, c}, std::pair{c, d}, std::pair{d, a}})
    drawDashedLine(canvas, from, to, colour, thickness, pattern);
}

}  // namespace

cv::Rect scaleRect(const cv::Rect& box, double sx, double sy) {
  // In doubles, and kept within kFar, so that a box far outside neither overflows nor wraps
  // around into the picture.
  const auto at = [](double v, double s) { return static_cast<int>(std::clamp(std::floor(v * s), -kFar, kFar)); };
  const int x0 = at(box.x, sx), y0 = at(box.y, sy);
  const int x1 = std::max(x0 + 1, at(static_cast<double>(box.x) + box.width, sx));
  const int y1 = std::max(y0 + 1, at(static_cast<double>(box.y) + box.height, sy));
  return {x0, y0, x1 - x0, y1 - y0};
}

cv::Size pictureSize(cv::Size size) {
  constexpr int kMinRows = 200, kMaxSide = 4096;
  const int shortSide = std::min(size.width, size.height), longSide = std::max(size.width, size.height);
  if (shortSide < kMinRows && longSide > kMaxSide) {
    const double s = static_cast<double>(kMaxSide) / longSide;
    return {std::max(1, static_cast<int>(std::lround(size.width * s))),
            std::max(1, static_cast<int>(std::lround(size.height * s)))};
  }
  if (size.height >= kMinRows) return size;
  const int wanted = (kMinRows + size.height - 1) / size.height;
  const int k = std::max(1, std::min(wanted, kMaxSide / longSide));
  return {size.width * k, size.height * k};
}

Pen Pen::forSide(int side) {
  const double u = static_cast<double>(std::max(side, 1)) / kReferenceSide;
  Pen pen;
  pen.fontScale = std::max(kMinFontScale, 0.45 * u);
  pen.textThickness = std::max(1, static_cast<int>(std::lround(2.0 * pen.fontScale)));
  pen.lineThickness = std::max(1, static_cast<int>(std::lround(2.0 * u)));
  pen.pad = std::max(2, static_cast<int>(std::lround(8.0 * pen.fontScale)));
  return pen;
}

int Pen::lineHeight() const {
  int baseline = 0;
  const cv::Size size = cv::getTextSize("Ag", kFont, fontScale, textThickness, &baseline);
  return size.height + baseline;
}

int Pen::width(const std::string& text) const {
  int baseline = 0;
  return cv::getTextSize(text, kFont, fontScale, textThickness, &baseline).width;
}

std::string fitText(const std::string& text, const Pen& pen, int width) {
  if (pen.width(text) <= width) return text;
  // The longest beginning that fits with the ellipsis: a binary search, since a query may be
  // a megabyte long.
  std::size_t fits = 0, fails = text.size();
  while (fails - fits > 1) {
    const std::size_t n = fits + (fails - fits) / 2;
    (pen.width(text.substr(0, n) + "...") <= width ? fits : fails) = n;
  }
  const std::string cut = text.substr(0, fits) + "...";
  return pen.width(cut) <= width ? cut : "";
}

void drawText(cv::Mat& canvas, const std::string& text, cv::Point corner, const Pen& pen, const cv::Scalar& colour) {
  int baseline = 0;
  const cv::Size size = cv::getTextSize(text, kFont, pen.fontScale, pen.textThickness, &baseline);
  cv::putText(canvas, text, corner + cv::Point(0, size.height), kFont, pen.fontScale, colour, pen.textThickness,
              cv::LINE_AA);
}

void drawBox(cv::Mat& canvas, const cv::Rect& box, const cv::Scalar& colour, int thickness, bool dashed) {
  // Only the part that can show is drawn (cut just beyond the picture, so a cut edge stays out of
  // sight): a box much larger than the picture costs no more than one that fits.
  const int margin = thickness + 4;
  const cv::Rect shown = box & cv::Rect(-margin, -margin, canvas.cols + 2 * margin, canvas.rows + 2 * margin);
  if (shown.empty()) return;
  drawOutline(canvas, shown, kOutline, thickness + 2, dashed, thickness);
  drawOutline(canvas, shown, colour, thickness, dashed, thickness);
}

void drawMarker(cv::Mat& canvas, cv::Point centre, const Pen& pen) {
  const int radius = std::max(5, static_cast<int>(std::lround(18.0 * pen.fontScale)));
  cv::circle(canvas, centre, radius, cv::Scalar(0, 0, 0), pen.lineThickness + 2, cv::LINE_AA);
  cv::circle(canvas, centre, radius, cv::Scalar(255, 255, 255), pen.lineThickness, cv::LINE_AA);
  cv::circle(canvas, centre, std::max(1, pen.lineThickness / 2), cv::Scalar(255, 255, 255), cv::FILLED, cv::LINE_AA);
}

cv::Scalar objectColour(std::size_t k) {
  // Bright hues in an order where neighbours differ; all read with dark text on them.
  static const std::array<cv::Scalar, 10> kColours = {
      cv::Scalar(0, 215, 255),   cv::Scalar(255, 200, 0),   cv::Scalar(200, 90, 255), cv::Scalar(80, 230, 80),
      cv::Scalar(0, 140, 255),   cv::Scalar(255, 120, 170), cv::Scalar(200, 230, 0),  cv::Scalar(90, 90, 255),
      cv::Scalar(100, 255, 200), cv::Scalar(255, 170, 120)};
  return kColours[k % kColours.size()];
}

cv::Mat colourCopy(const cv::Mat& image) {
  CV_Assert(image.depth() == CV_8U && (image.channels() == 1 || image.channels() == 3 || image.channels() == 4));
  cv::Mat colour;
  if (image.channels() == 1) cv::cvtColor(image, colour, cv::COLOR_GRAY2BGR);
  else if (image.channels() == 4) cv::cvtColor(image, colour, cv::COLOR_BGRA2BGR);
  else colour = image.clone();
  return colour;
}

void Labeller::label(const std::string& text, const cv::Rect& box, const cv::Scalar& colour, Side preferred) {
  const std::string shown = fitText(text, pen, canvas.cols - 2 * pen.pad);
  if (shown.empty()) return;
  const cv::Size size(pen.width(shown) + 2 * pen.pad, pen.lineHeight() + pen.pad);
  const cv::Rect where = place(size, box, preferred);
  cv::rectangle(canvas, where, colour, cv::FILLED);
  drawText(canvas, shown, where.tl() + cv::Point(pen.pad, pen.pad / 2), pen, inkOn(colour));
  placed.push_back(where);
}

cv::Rect Labeller::place(const cv::Size& size, const cv::Rect& box, Side preferred) const {
  // At the box's left or right edge, on the preferred side, the other side, or inside its top.
  const auto column = [&](int x) { return std::clamp(x, 0, std::max(0, canvas.cols - size.width)); };
  const int left = column(box.x), right = column(box.x + box.width - size.width);
  const int above = box.y - size.height, below = box.y + box.height;
  const int first = preferred == Side::Above ? above : below, second = preferred == Side::Above ? below : above;
  const std::array<cv::Rect, 6> choices = {cv::Rect({left, first}, size),  cv::Rect({right, first}, size),
                                           cv::Rect({left, second}, size), cv::Rect({right, second}, size),
                                           cv::Rect({left, box.y}, size),  cv::Rect({right, box.y}, size)};
  // Covering a label hides its text: that costs more than covering another object's box.
  const auto cost = [&](const cv::Rect& r) {
    double area = 0.0;
    for (const cv::Rect& p : placed) area += 10.0 * (p & r).area();
    for (const cv::Rect& b : avoided)
      if (b != box) area += (b & r).area();
    return area;
  };
  // The first place inside the picture that covers nothing, else the one that covers least.
  const cv::Rect* best = nullptr;
  double bestCost = 0.0;
  for (const cv::Rect& r : choices) {
    if (r.y < 0 || r.y + r.height > canvas.rows) continue;
    const double c = cost(r);
    if (!best || c < bestCost) best = &r, bestCost = c;
    if (c == 0.0) break;
  }
  if (best) return *best;
  // Taller than the picture, or the box lies outside it: at the nearest edge, cut by the picture.
  return {{left, std::clamp(box.y, 0, std::max(0, canvas.rows - size.height))}, size};
}

}  // namespace velmori::toolkit::detail
