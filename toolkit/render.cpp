// Heat maps: the field coloured on its scale over the greyed photo, a title above and a colour
// bar with readable numbers beside it.

#include <velmori/toolkit/render.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <opencv2/imgproc.hpp>

#include <velmori/space.hpp>
#include <velmori/toolkit/concepts.hpp>

#include "drawing.hpp"

namespace velmori::toolkit {

namespace {

using detail::Pen;

constexpr int kMinHeight = 200;  // the colour bar's height at least
const cv::Scalar kBackground(255, 255, 255);
const cv::Scalar kInk(30, 30, 30);
const cv::Vec3b kNonFinite(128, 128, 128);
const cv::Scalar kFocusColour(255, 255, 255);

// Over a photo, a colour covers it more the higher its value: not at all at the bottom of the
// scale, so that the photo shows as it is (greyed and dimmed, so that it never looks like a
// score) where nothing scores; quickly at first, so that a low score still tints its pixels;
// almost wholly at the top.
constexpr double kPhotoBrightness = 0.6;
constexpr double kCoverAtTop = 0.9;

// The colour map, made once: entry v is Plasma's colour for level v (0 dark to 255 bright).
// Its bottom is a deep blue rather than black, which shows over a dark photo too.
const cv::Vec3b* colourTable() {
  static const cv::Mat table = [] {
    cv::Mat ramp(256, 1, CV_8U), colours;
    for (int v = 0; v < 256; ++v) ramp.at<unsigned char>(v) = static_cast<unsigned char>(v);
    cv::applyColorMap(ramp, colours, cv::COLORMAP_PLASMA);
    return colours;
  }();
  return table.ptr<cv::Vec3b>();
}

// The colour of position t (0 to 1) on the scale over a photo pixel of grey level `grey` (after
// dimming), or alone when there is no photo.
cv::Vec3b shade(double t, std::optional<unsigned char> grey) {
  const cv::Vec3b colour = colourTable()[static_cast<int>(std::lround(255.0 * t))];
  if (!grey) return colour;
  const double cover = kCoverAtTop * std::sqrt(t), under = (1.0 - cover) * *grey;
  cv::Vec3b mixed;
  for (int k = 0; k < 3; ++k) mixed[k] = cv::saturate_cast<unsigned char>(cover * colour[k] + under);
  return mixed;
}

cv::Mat finiteMask(const cv::Mat& field) {
  cv::Mat mask = (field == field);       // false for NaN
  mask &= (cv::abs(field) < HUGE_VALF);  // false for the infinities
  return mask;
}

// Where a value lies on the picture's scale, from 0 (bottom of the bar) to 1 (top).
struct ValueScale {
  double low = 0.0, high = 1.0;

  ValueScale(const FieldStats& stats, HeatScale scale) {
    if (scale == HeatScale::Range) low = stats.min, high = stats.max;
  }
  double position(double value) const {
    if (!(high > low)) return 0.5;  // a flat range: the middle of the bar
    return std::clamp((value - low) / (high - low), 0.0, 1.0);
  }
};

// The field coloured at its own size, over the greyed photo when there is one.
cv::Mat colourise(const cv::Mat& field, const ValueScale& scale, const cv::Mat& photo) {
  cv::Mat grey;
  if (!photo.empty()) {
    cv::cvtColor(detail::colourCopy(photo), grey, cv::COLOR_BGR2GRAY);
    grey.convertTo(grey, CV_8U, kPhotoBrightness);
  }
  cv::Mat picture(field.size(), CV_8UC3);
  for (int r = 0; r < field.rows; ++r) {
    const float* value = field.ptr<float>(r);
    cv::Vec3b* out = picture.ptr<cv::Vec3b>(r);
    for (int c = 0; c < field.cols; ++c) {
      const std::optional<unsigned char> under =
          grey.empty() ? std::nullopt : std::optional<unsigned char>(grey.at<unsigned char>(r, c));
      out[c] = std::isfinite(value[c]) ? shade(scale.position(value[c]), under) : kNonFinite;
    }
  }
  return picture;
}

// The pens of a heat map follow the map as drawn.
Pen textPen(const HeatmapLayout& layout) { return Pen::forPicture(layout.map.size()); }
Pen titlePen(const Pen& text) {
  Pen pen = text;
  pen.fontScale *= 1.25;
  pen.textThickness = std::max(text.textThickness, static_cast<int>(std::lround(2.0 * pen.fontScale)));
  return pen;
}

int barWidth(const Pen& pen) { return std::max(8, static_cast<int>(std::lround(36.0 * pen.fontScale))); }

// Wide enough for the labels of most ranges ("-0.499"); longer ones are cut to fit.
int legendWidth(const Pen& pen) { return 4 * pen.pad + barWidth(pen) + pen.width("-0.499"); }

std::string trimmedNumber(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  std::string s = text;
  if (s.find('.') != std::string::npos) {
    s.erase(s.find_last_not_of('0') + 1);
    if (s.back() == '.') s.pop_back();
  }
  return s == "-0" ? "0" : s;
}

// `value` to three significant digits of `spread`, in fixed notation (at most six decimals);
// with an exponent only for magnitudes of a million and more.
std::string readableNumber(double value, double spread) {
  if (std::abs(value) >= 1e6) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3g", value);
    return text;
  }
  const int digits = spread > 0.0 ? 2 - static_cast<int>(std::floor(std::log10(spread))) : 0;
  return trimmedNumber(value, std::clamp(digits, 0, 6));
}

// The title across the top; a raw field's says that its colours are not scores.
void drawTitle(cv::Mat& canvas, const std::string& title, HeatScale scale, const Pen& pen) {
  const std::string text = scale == HeatScale::Range ? title + "  (raw values, colours span min to max)" : title;
  detail::drawText(canvas, detail::fitText(text, pen, canvas.cols - 2 * pen.pad), {pen.pad, pen.pad}, pen, kInk);
}

// The colour bar in the column right of the map: a caption, the bar from the top of the scale
// down to its bottom with its numbers, and a grey swatch when some values are not finite.
void drawLegend(cv::Mat& canvas, const HeatmapLayout& layout, const FieldStats& stats, HeatScale scale, bool overPhoto,
                const Pen& pen) {
  const int left = layout.map.x + layout.map.width + pen.pad, top = layout.map.y + pen.pad;
  const int bottom = canvas.rows - pen.pad, line = pen.lineHeight();
  const int labelsLeft = left + barWidth(pen) + 2 * pen.pad, labelsWidth = canvas.cols - labelsLeft;
  const auto label = [&](const std::string& text, int y) {
    detail::drawText(canvas, detail::fitText(text, pen, labelsWidth), {labelsLeft, y}, pen, kInk);
  };
  detail::drawText(canvas, scale == HeatScale::Scores ? "score" : "value", {left, top}, pen, kInk);

  const int barTop = top + line + pen.pad + line / 2;
  const int barBottom = std::max(barTop + 1, bottom - line / 2 - (stats.nonFinite > 0 ? line + pen.pad : 0));
  const cv::Rect bar(left, barTop, barWidth(pen), barBottom - barTop);
  // Over a photo the bar shows its colours as they look over a mid-grey one.
  const std::optional<unsigned char> under =
      overPhoto ? std::optional<unsigned char>(static_cast<unsigned char>(128 * kPhotoBrightness)) : std::nullopt;
  for (int r = 0; r < bar.height; ++r) {
    const double t = 1.0 - static_cast<double>(r) / std::max(bar.height - 1, 1);
    canvas(cv::Rect(bar.x, bar.y + r, bar.width, 1)).setTo(cv::Scalar(shade(t, under)));
  }
  cv::rectangle(canvas, bar, kInk, 1);

  const std::vector<std::string> labels = legendLabels(stats, scale);
  for (std::size_t k = 0; k < labels.size(); ++k) {
    const double along = labels.size() == 1 ? 0.5 : static_cast<double>(k) / (labels.size() - 1);
    const int y = bar.y + static_cast<int>(std::lround(along * (bar.height - 1)));
    cv::line(canvas, {bar.x + bar.width, y}, {bar.x + bar.width + pen.pad, y}, kInk, 1);
    label(labels[k], y - line / 2);
  }
  if (stats.nonFinite > 0) {
    const cv::Rect swatch(left, bottom - line, bar.width, line);
    canvas(swatch).setTo(cv::Scalar(kNonFinite));
    label("n/a", swatch.y);
  }
}

void drawFocus(cv::Mat& canvas, const HeatmapLayout& layout, const Box& focus, const Pen& pen) {
  // Clipped in doubles, exact for any side an image has: a box far outside neither wraps around
  // into the field nor overflows.
  const auto clip = [](double v, int side) { return static_cast<int>(std::clamp(v, 0.0, static_cast<double>(side))); };
  const double x = static_cast<double>(focus.x), y = static_cast<double>(focus.y);
  const int x0 = clip(x, layout.field.width), y0 = clip(y, layout.field.height);
  const int x1 = clip(x + std::max(static_cast<double>(focus.width), 0.0), layout.field.width);
  const int y1 = clip(y + std::max(static_cast<double>(focus.height), 0.0), layout.field.height);
  const cv::Rect inside(x0, y0, x1 - x0, y1 - y0);
  if (inside.empty()) return;
  cv::Mat map = canvas(layout.map);
  const cv::Rect box = layout.at(inside) - layout.map.tl();
  detail::drawBox(map, box, kFocusColour, pen.lineThickness, true);
  detail::Labeller(map, pen).label("focus", box, kFocusColour, detail::Labeller::Side::Below);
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

HeatScale heatScale(const FieldStats& stats) {
  return stats.min >= 0.0 && stats.max <= 1.0 ? HeatScale::Scores : HeatScale::Range;
}

HeatScale heatScale(core::Space& space, const std::string& name) {
  const core::Identifier id = parseIdentifier(name);
  if (!id.modifier.empty()) return HeatScale::Range;
  for (const auto& [known, type] : space.vocabulary())
    if (known.str() == name) return type == representation::Dimension ? HeatScale::Range : HeatScale::Scores;
  return HeatScale::Range;
}

std::vector<std::string> legendLabels(const FieldStats& stats, HeatScale scale) {
  if (scale == HeatScale::Scores) return {"1", "0.5", "0"};
  const double spread = stats.max - stats.min;
  if (!(spread > 0.0)) return {readableNumber(stats.min, std::abs(stats.min))};
  return {readableNumber(stats.max, spread), readableNumber(stats.min + spread / 2, spread),
          readableNumber(stats.min, spread)};
}

cv::Point HeatmapLayout::at(cv::Point p) const {
  const double sx = static_cast<double>(map.width) / field.width, sy = static_cast<double>(map.height) / field.height;
  return {map.x + static_cast<int>((p.x + 0.5) * sx), map.y + static_cast<int>((p.y + 0.5) * sy)};
}

cv::Rect HeatmapLayout::at(const cv::Rect& box) const {
  const double sx = static_cast<double>(map.width) / field.width, sy = static_cast<double>(map.height) / field.height;
  return detail::scaleRect(box, sx, sy) + map.tl();
}

HeatmapLayout heatmapLayout(cv::Size size) {
  CV_Assert(size.width > 0 && size.height > 0);
  HeatmapLayout layout;
  layout.field = size;
  layout.map = cv::Rect({0, 0}, detail::pictureSize(size));
  const Pen pen = textPen(layout), title = titlePen(pen);
  layout.map.y = title.lineHeight() + 2 * title.pad;
  layout.canvas = {layout.map.width + legendWidth(pen), layout.map.y + std::max(layout.map.height, kMinHeight)};
  return layout;
}

cv::Mat renderHeatmap(const cv::Mat& field, const HeatmapStyle& style) {
  CV_Assert(field.type() == CV_32F && !field.empty());
  CV_Assert(style.photo.empty() || style.photo.size() == field.size());
  const FieldStats stats = fieldStats(field);
  const HeatmapLayout layout = heatmapLayout(field.size());
  const Pen pen = textPen(layout);

  const HeatScale scale = style.scale.value_or(heatScale(stats));
  cv::Mat colour = colourise(field, ValueScale(stats, scale), style.photo);
  if (layout.map.size() != colour.size())
    cv::resize(colour, colour, layout.map.size(), 0, 0,
               layout.map.width >= field.cols ? cv::INTER_NEAREST : cv::INTER_AREA);
  cv::Mat canvas(layout.canvas, CV_8UC3, kBackground);
  colour.copyTo(canvas(layout.map));

  drawTitle(canvas, style.title, scale, titlePen(pen));
  drawLegend(canvas, layout, stats, scale, !style.photo.empty(), pen);
  if (style.focus) drawFocus(canvas, layout, *style.focus, pen);
  if (style.marker && cv::Rect({0, 0}, field.size()).contains(*style.marker)) {
    cv::Mat map = canvas(layout.map);  // a ring at the map's edge stays on the map
    detail::drawMarker(map, layout.at(*style.marker) - layout.map.tl(), pen);
  }
  return canvas;
}

}  // namespace velmori::toolkit
