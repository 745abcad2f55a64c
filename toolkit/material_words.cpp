// Material words from an object's pixels (object_words.hpp). A metal mirrors its surroundings:
// once render or sensor grain is filtered away it still holds strong structure that follows its
// shape, sharp lightness steps, a highlight with a sharp edge, and the saturation and colours of
// what it mirrors vary across it. Rubber and plastic shade smoothly in one colour, and the grain,
// speckles of their own colour, is all their fine texture.

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include <opencv2/imgproc.hpp>

#include <velmori/dimensions.hpp>
#include <velmori/toolkit/object_words.hpp>

#include "material_features.hpp"

namespace velmori::toolkit {

namespace {

constexpr int kMinPixels = 24;
constexpr double kLargestRadius = 60.0;
constexpr double kPi = 3.14159265358979323846;

cv::Mat eroded(const cv::Mat& mask, int inset) {
  cv::Mat inner;
  cv::erode(mask, inner, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * inset + 1, 2 * inset + 1)));
  return inner;
}

// The values of `values` (CV_32F) where `mask` is set, in ascending order.
std::vector<float> sortedWithin(const cv::Mat& values, const cv::Mat& mask) {
  std::vector<float> kept;
  for (int r = 0; r < values.rows; ++r) {
    const float* row = values.ptr<float>(r);
    const unsigned char* in = mask.ptr<unsigned char>(r);
    for (int c = 0; c < values.cols; ++c)
      if (in[c]) kept.push_back(row[c]);
  }
  std::sort(kept.begin(), kept.end());
  return kept;
}

// The `fraction` quantile of ascending `sorted`.
float quantile(const std::vector<float>& sorted, double fraction) {
  if (sorted.empty()) return 0.0f;
  return sorted[static_cast<std::size_t>(fraction * static_cast<double>(sorted.size() - 1))];
}

// How sharp the edges of the brightest 3 % of `inner` are: the mean gradient there (lightness 0 to
// 255) over their lightness. A metal's highlight is the light source mirrored, bounded by a
// step; rubber's is broad and fades.
float highlightEdge(const cv::Mat& lightness, const cv::Mat& gradient, const cv::Mat& inner) {
  const std::vector<float> sorted = sortedWithin(lightness, inner);
  if (sorted.empty()) return 0.0f;
  cv::Mat brightest;
  cv::compare(lightness, quantile(sorted, 0.97), brightest, cv::CMP_GE);
  brightest &= inner;
  if (cv::countNonZero(brightest) < 3) return 0.0f;
  const double edge = cv::mean(gradient, brightest)[0], level = 2.55 * cv::mean(lightness, brightest)[0];
  return static_cast<float>(std::log(edge / (level + 10) + 1e-3));
}

// The CIELAB planes of an 8-bit BGR region as floats: L* 0 to 100, a* and b*. Through the
// library's conversion: OpenCV's own fills its tables for a tenth of a second on the first use
// in a process, which a one-photo describe would wait for.
std::array<cv::Mat, 3> labPlanes(const cv::Mat& bgr) {
  cv::Mat lab;
  dimensions::bgrToLab(bgr, lab);
  std::array<cv::Mat, 3> planes;
  cv::split(lab, planes.data());
  planes[0].convertTo(planes[0], CV_32F, 100.0 / 255);
  planes[1].convertTo(planes[1], CV_32F, 1.0, -128.0);
  planes[2].convertTo(planes[2], CV_32F, 1.0, -128.0);
  return planes;
}

double variance(const cv::Mat& values, const cv::Mat& mask) {
  cv::Scalar mean, deviation;
  cv::meanStdDev(values, mean, deviation, mask);
  return deviation[0] * deviation[0];
}

// The median over `mask` of |a - median3(a)| + |b - median3(b)|: the colour's grain. A matte
// surface scatters the light it gets into speckles of its own colour; a polished one mirrors
// larger, smoother patches.
float colourGrain(const cv::Mat& a, const cv::Mat& b, const cv::Rect& box, const cv::Mat& mask) {
  cv::Mat aMedian, bMedian;
  cv::medianBlur(a, aMedian, 3);
  cv::medianBlur(b, bMedian, 3);
  const cv::Mat grain = cv::abs(a(box) - aMedian(box)) + cv::abs(b(box) - bMedian(box));
  return static_cast<float>(std::log(quantile(sortedWithin(grain, mask), 0.5) + 0.25));
}

// Structure: the lightness's deviation from its broad shading once a 5-pixel median has taken
// the grain away, less what grain the median leaves (half the grain's variance, as measured
// against a 3-pixel median), over the mean lightness; the grain itself over the lightness, and
// the colour's. Lightness 0 to 100.
void structure(const cv::Mat& region, const cv::Rect& box, const cv::Mat& core, double radius,
               detail::MaterialFeatures& f) {
  const std::array<cv::Mat, 3> planes = labPlanes(region);
  const cv::Mat& lightness = planes[0];
  f.colourGrain = colourGrain(planes[1], planes[2], box, core);
  cv::Mat median3, median5, shading;
  cv::medianBlur(lightness, median3, 3);
  cv::medianBlur(lightness, median5, 5);
  cv::GaussianBlur(median5, shading, cv::Size(), std::max(1.5, radius / 4));
  const double grain = variance(lightness(box) - median3(box), core);
  const double shaped = variance(median5(box) - shading(box), core);
  const double level = cv::mean(lightness(box), core)[0];
  f.structure = static_cast<float>(std::log(std::sqrt(std::max(0.0, shaped - 0.5 * grain)) / (level + 5) + 1e-3));
  f.grain = static_cast<float>(std::log(std::sqrt(grain) / (level + 5) + 1e-3));
}

// Edges and saturation, after a 5-pixel median: the 90th percentile of the lightness gradient
// over the mean lightness (lightness 0 to 255), and the mean chroma over the mean lightness
// (both 0 to 100).
void denoised(const cv::Mat& region, const cv::Rect& box, const cv::Mat& inner, const cv::Mat& core,
              detail::MaterialFeatures& f) {
  cv::Mat median;
  cv::medianBlur(region, median, 5);
  const std::array<cv::Mat, 3> channels = labPlanes(median);
  cv::Mat lightness, dx, dy, magnitude, chroma;
  channels[0].convertTo(lightness, CV_32F, 2.55);
  cv::Sobel(lightness, dx, CV_32F, 1, 0);
  cv::Sobel(lightness, dy, CV_32F, 0, 1);
  cv::magnitude(dx, dy, magnitude);
  const double level = cv::mean(lightness(box), inner)[0];
  f.edges = static_cast<float>(std::log(quantile(sortedWithin(magnitude(box), inner), 0.9) / (level + 10) + 1e-3));
  f.highlightEdge = highlightEdge(channels[0](box), magnitude(box), inner);
  cv::magnitude(channels[1](box), channels[2](box), chroma);
  f.saturation =
      static_cast<float>(std::log((cv::mean(chroma, core)[0] + 1) / (cv::mean(channels[0](box), core)[0] + 5)));
}

// The spread of the colour (a, b) and of its strength (chroma) over the object, smoothed over
// a pixel.
void colourSpread(const cv::Mat& region, const cv::Rect& box, const cv::Mat& inner, detail::MaterialFeatures& f) {
  cv::Mat smooth;
  cv::GaussianBlur(region, smooth, cv::Size(), 1.0);
  const std::array<cv::Mat, 3> channels = labPlanes(smooth(box));
  const cv::Mat &a = channels[1], &b = channels[2];
  cv::Mat chroma;
  cv::magnitude(a, b, chroma);
  cv::Scalar mean, deviation;
  cv::meanStdDev(chroma, mean, deviation, inner);
  f.chromaSpread = static_cast<float>(deviation[0] / (mean[0] + 5));
  f.colourSpread = static_cast<float>(std::log(std::sqrt(variance(a, inner) + variance(b, inner)) + 1));
}

// The features of the object with `mask` (box-sized) in `box` of `image`, read at its own size.
detail::MaterialFeatures featuresAtSize(const cv::Mat& image, const cv::Rect& box, const cv::Mat& mask) {
  const int pixels = cv::countNonZero(mask);
  if (pixels < kMinPixels) return {};
  const double radius = std::sqrt(pixels / kPi);
  // The edge is where the object meets what is behind it: its pixels mix both. Structure is
  // read farther in, clear of the outline's steps.
  const int inset = std::max(1, static_cast<int>(std::lround(0.1 * radius)));
  const cv::Mat inner = eroded(mask, inset);
  if (cv::countNonZero(inner) < kMinPixels) return {};
  cv::Mat core = eroded(mask, 2 * inset);
  if (cv::countNonZero(core) < kMinPixels / 2) core = inner;

  // The box and a margin, so that the filters see past the box's edge.
  const cv::Rect around = (box + cv::Size(8, 8) - cv::Point(4, 4)) & cv::Rect(0, 0, image.cols, image.rows);
  const cv::Mat region = image(around);
  const cv::Rect inRegion = box - around.tl();
  detail::MaterialFeatures f;
  structure(region, inRegion, core, radius, f);
  denoised(region, inRegion, inner, core, f);
  colourSpread(region, inRegion, inner, f);
  f.valid = true;
  return f;
}

// The log-odds of metal from an object's features alone, and from them and how far its structure
// and colour spread lie from the median of the scene's objects: a metal stands out from the
// rubber beside it more clearly than either reads alone. Logistic models fitted once on the true
// masks of rendered scenes of both renderers (quality/scenes3d.py, seeds 6000 to 6059 and its
// training scenes; quality/objects3d.py, seeds 20001 to 20040), each mask also grown and shrunk by
// 2 pixels as found masks are, apart from the scenes of the README's held-out figures.
double aloneLogOdds(const detail::MaterialFeatures& f) {
  return 0.312 * f.structure + 0.136 * f.edges + 2.291 * f.chromaSpread + 0.766 * f.colourSpread -
         0.387 * f.saturation + 1.006 * f.grain + 0.356 * f.highlightEdge - 0.883 * f.colourGrain + 1.840;
}

double amongLogOdds(const detail::MaterialFeatures& f, const detail::MaterialFeatures& median) {
  return -0.485 * f.structure + 0.267 * f.edges + 3.161 * f.chromaSpread - 0.017 * f.colourSpread -
         0.311 * f.saturation + 1.211 * f.grain + 0.346 * f.highlightEdge - 0.919 * f.colourGrain +
         1.270 * (f.structure - median.structure) + 1.165 * (f.colourSpread - median.colourSpread) + 2.127;
}

float logistic(double z) { return static_cast<float>(1.0 / (1.0 + std::exp(-z))); }

// The median of one feature over the valid features.
float medianOf(const std::vector<detail::MaterialFeatures>& all, float detail::MaterialFeatures::*field) {
  std::vector<float> values;
  for (const detail::MaterialFeatures& f : all)
    if (f.valid) values.push_back(f.*field);
  if (values.empty()) return 0.0f;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : 0.5f * (values[n / 2 - 1] + values[n / 2]);
}

}  // namespace

namespace detail {

MaterialFeatures materialFeatures(const cv::Mat& image, const core::DetectedObject& object) {
  const core::LocalizedObject& o = object.object;
  const cv::Rect box(o.x, o.y, o.w, o.h);
  const int pixels = cv::countNonZero(object.mask);
  if (pixels < kMinPixels) return {};
  // A large object is read at a size where its equivalent radius is kLargestRadius: what tells
  // metal from rubber is the same at every size, and the filters stay small.
  const double radius = std::sqrt(pixels / kPi);
  if (radius <= kLargestRadius) return featuresAtSize(image, box, object.mask);
  const double scale = kLargestRadius / radius;
  const cv::Rect around = (box + cv::Size(8, 8) - cv::Point(4, 4)) & cv::Rect(0, 0, image.cols, image.rows);
  cv::Mat smaller, mask;
  cv::resize(image(around), smaller, cv::Size(), scale, scale, cv::INTER_AREA);
  cv::Rect shrunk(cvRound((box.x - around.x) * scale), cvRound((box.y - around.y) * scale),
                  std::max(1, cvRound(box.width * scale)), std::max(1, cvRound(box.height * scale)));
  shrunk &= cv::Rect(0, 0, smaller.cols, smaller.rows);
  if (shrunk.empty()) return {};
  cv::resize(object.mask, mask, shrunk.size(), 0, 0, cv::INTER_AREA);
  cv::threshold(mask, mask, 127, 255, cv::THRESH_BINARY);
  return featuresAtSize(smaller, shrunk, mask);
}

}  // namespace detail

std::vector<float> metalScores(const cv::Mat& image, const std::vector<core::DetectedObject>& objects) {
  std::vector<detail::MaterialFeatures> features;
  for (const core::DetectedObject& o : objects) features.push_back(detail::materialFeatures(image, o));
  detail::MaterialFeatures median;
  median.structure = medianOf(features, &detail::MaterialFeatures::structure);
  median.colourSpread = medianOf(features, &detail::MaterialFeatures::colourSpread);
  const auto valid = std::count_if(features.begin(), features.end(), [](const auto& f) { return f.valid; });
  std::vector<float> scores;
  for (const detail::MaterialFeatures& f : features)
    scores.push_back(!f.valid ? 0.5f : logistic(valid > 1 ? amongLogOdds(f, median) : aloneLogOdds(f)));
  return scores;
}

float metalScore(const cv::Mat& image, const core::DetectedObject& object) {
  const detail::MaterialFeatures f = detail::materialFeatures(image, object);
  return f.valid ? logistic(aloneLogOdds(f)) : 0.5f;
}

}  // namespace velmori::toolkit
