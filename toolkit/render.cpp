/*
 * Draws a single-channel float field as a colour map with a legend, and draws labelled boxes on an
 * image. Statistics over the finite values set both the colour scale and the legend's numbers, so
 * the two agree. The picture size is worked out from the map's size alone, which lets the variant
 * with a marker recompute it to find where a map cell landed.
 */
#include <velmori/toolkit/render.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <opencv2/imgproc.hpp>

namespace velmori::toolkit {

namespace {

constexpr int kMinHeight = 200;    // the legend's height; smaller maps are enlarged
constexpr int kMaxSide = 4096;     // enlarging never goes past this; longer strips shrink to it
constexpr int kLegendWidth = 110;  // colour bar and labels
const cv::Scalar kBackground(255, 255, 255);
const cv::Scalar kInk(30, 30, 30);
const cv::Vec3b kNonFinite(128, 128, 128);

// Three significant digits keep labels short enough for the legend: 1234.5 becomes 1.23e+03.
std::string label(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3g", value);
  return text;
}

cv::Mat finiteMask(const cv::Mat& field) {
  cv::Mat mask = (field == field);       // false for NaN
  mask &= (cv::abs(field) < HUGE_VALF);  // false for the infinities
  return mask;
}

// The map scaled to 0..255 between its finite minimum and maximum, coloured.
cv::Mat colourise(const cv::Mat& field, const FieldStats& stats) {
  const double span = stats.max - stats.min;
  // With min 2 and max 4 the scale is 127.5 and the offset -255, so 2 maps to 0 and 4 to 255. A
  // constant map has no span to divide by and gets the middle value 128 throughout.
  const double scale = span > 0.0 ? 255.0 / span : 0.0;
  const double offset = span > 0.0 ? -stats.min * scale : 128.0;
  cv::Mat gray, colour;
  field.convertTo(gray, CV_8U, scale, offset);
  cv::applyColorMap(gray, colour, cv::COLORMAP_INFERNO);
  // Painted last, so it does not matter what the conversion to bytes made of NaN or infinity.
  colour.setTo(cv::Scalar(kNonFinite), ~finiteMask(field));
  return colour;
}

// The size of the map's picture: enlarged by a whole factor while under kMinHeight rows (up to
// kMaxSide a side), or shrunk along its length when it is a strip longer than kMaxSide.
cv::Size pictureSize(const cv::Size& map) {
  const int shortSide = std::min(map.width, map.height), longSide = std::max(map.width, map.height);
  if (shortSide < kMinHeight && longSide > kMaxSide) {
    // A strip 8192 wide and 100 high is halved to 4096 by 50. The lower bound of 1 keeps a very
    // thin strip from rounding to nothing.
    const double s = static_cast<double>(kMaxSide) / longSide;
    return {std::max(1, static_cast<int>(std::lround(map.width * s))),
            std::max(1, static_cast<int>(std::lround(map.height * s)))};
  }
  if (map.height >= kMinHeight) return map;
  // Rounded up so the result reaches kMinHeight: a map 100 wide and 50 high needs factor 4 and
  // becomes 400 by 200. The side limit can win: 2000 by 60 also wants 4 but gets 4096 / 2000 = 2,
  // giving 4000 by 120.
  const int wanted = (kMinHeight + map.height - 1) / map.height;
  const int k = std::max(1, std::min(wanted, kMaxSide / longSide));
  return {map.width * k, map.height * k};
}

// Needs a canvas of at least kMinHeight rows, or the bar's height could drop to zero or below; at
// 200 rows it is 160. The ramp starts at 255 so that the maximum is at the top.
void drawLegend(cv::Mat& canvas, int left, const FieldStats& stats, const std::string& title) {
  const int top = 28, bottom = canvas.rows - 12, barWidth = 18;
  cv::Mat ramp(bottom - top, 1, CV_8U);
  for (int r = 0; r < ramp.rows; ++r)
    ramp.at<unsigned char>(r, 0) = static_cast<unsigned char>(255 - (255 * r) / std::max(ramp.rows - 1, 1));
  cv::Mat bar;
  cv::applyColorMap(ramp, bar, cv::COLORMAP_INFERNO);
  cv::resize(bar, bar, cv::Size(barWidth, ramp.rows), 0, 0, cv::INTER_NEAREST);
  // The target is a view into the canvas. The bar must match its size and type exactly, or copyTo
  // would allocate a new image and leave the canvas unchanged.
  bar.copyTo(canvas(cv::Rect(left + 10, top, barWidth, ramp.rows)));
  cv::rectangle(canvas, cv::Rect(left + 10, top, barWidth, ramp.rows), kInk, 1);
  const int font = cv::FONT_HERSHEY_SIMPLEX;
  const int textLeft = left + 10 + barWidth + 6;
  cv::putText(canvas, label(stats.max), {textLeft, top + 10}, font, 0.42, kInk, 1, cv::LINE_AA);
  cv::putText(canvas, label((stats.min + stats.max) / 2), {textLeft, top + ramp.rows / 2 + 4}, font, 0.42, kInk, 1,
              cv::LINE_AA);
  cv::putText(canvas, label(stats.min), {textLeft, bottom}, font, 0.42, kInk, 1, cv::LINE_AA);
  cv::putText(canvas, title.substr(0, 14), {left + 6, 18}, font, 0.45, kInk, 1, cv::LINE_AA);
}

}  // namespace

// Non-finite cells are counted but kept out of the minimum, maximum, mean and peak. If no cell is
// finite, the other statistics keep their initial values.
FieldStats fieldStats(const cv::Mat& field) {
  CV_Assert(field.type() == CV_32F);
  FieldStats stats;
  const cv::Mat mask = finiteMask(field);
  const int finite = cv::countNonZero(mask);
  stats.nonFinite = static_cast<int>(field.total()) - finite;
  if (finite == 0) return stats;
  cv::minMaxLoc(field, &stats.min, &stats.max, nullptr, &stats.peak, mask);
  stats.mean = cv::mean(field, mask)[0];
  return stats;
}

cv::Mat renderHeatmap(const cv::Mat& field, const std::string& title) {
  CV_Assert(field.type() == CV_32F && !field.empty());
  const FieldStats stats = fieldStats(field);
  cv::Mat colour = colourise(field, stats);
  const cv::Size size = pictureSize(field.size());
  // Nearest-neighbour enlarging keeps each cell a sharp block; area averaging when shrinking lets
  // skipped cells still contribute.
  if (size != colour.size())
    cv::resize(colour, colour, size, 0, 0, size.width >= field.cols ? cv::INTER_NEAREST : cv::INTER_AREA);
  // A picture lower than kMinHeight leaves white space beneath it, so the legend still fits.
  cv::Mat canvas(std::max(colour.rows, kMinHeight), colour.cols + kLegendWidth, CV_8UC3, kBackground);
  colour.copyTo(canvas(cv::Rect(0, 0, colour.cols, colour.rows)));
  drawLegend(canvas, colour.cols, stats, title);
  return canvas;
}

cv::Mat renderHeatmap(const cv::Mat& field, const std::string& title, cv::Point at) {
  cv::Mat canvas = renderHeatmap(field, title);
  const cv::Size size = pictureSize(field.size());
  const double sx = static_cast<double>(size.width) / field.cols, sy = static_cast<double>(size.height) / field.rows;
  // `at` is a cell of the field, not a pixel of the picture. The half puts the mark at the cell's
  // centre: at factor 4, cell 10 covers pixels 40 to 43 and the centre is 42.
  const cv::Point centre(static_cast<int>((at.x + 0.5) * sx), static_cast<int>((at.y + 0.5) * sy));
  // A white ring inside a black one shows up on both dark and bright colours.
  cv::circle(canvas, centre, 9, cv::Scalar(255, 255, 255), 2, cv::LINE_AA);
  cv::circle(canvas, centre, 11, cv::Scalar(0, 0, 0), 1, cv::LINE_AA);
  return canvas;
}

cv::Mat drawObjects(const cv::Mat& image, const std::vector<core::LocalizedObject>& objects) {
  // Drawing happens on a copy; the caller's image stays as it was.
  cv::Mat canvas = image.clone();
  const cv::Scalar box(0, 255, 0), ink(0, 0, 0);
  for (const auto& object : objects) {
    const cv::Rect rect(object.x, object.y, object.w, object.h);
    cv::rectangle(canvas, rect, box, 2);
    int baseline = 0;
    const cv::Size size = cv::getTextSize(object.id, cv::FONT_HERSHEY_SIMPLEX, 0.5, 1, &baseline);
    // The label sits above its box, or at the image's top edge when there is no room, where it
    // overlaps the box.
    const cv::Point corner(rect.x, std::max(rect.y - size.height - 6, 0));
    cv::rectangle(canvas, cv::Rect(corner, cv::Size(size.width + 6, size.height + 6)), box, cv::FILLED);
    cv::putText(canvas, object.id, corner + cv::Point(3, size.height + 2), cv::FONT_HERSHEY_SIMPLEX, 0.5, ink, 1,
                cv::LINE_AA);
  }
  return canvas;
}

}  // namespace velmori::toolkit
