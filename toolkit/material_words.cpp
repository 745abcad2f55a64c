// Material words from an object's pixels (object_words.hpp): a metal mirrors its surroundings,
// so its lightness changes sharply and strongly, and it holds the dark of what it mirrors;
// rubber and plastic shade smoothly.

#include <algorithm>
#include <cmath>
#include <vector>

#include <opencv2/imgproc.hpp>

#include <velmori/toolkit/object_words.hpp>

#include "object_word_features.hpp"

namespace velmori::toolkit {

namespace {

constexpr int kMinPixels = 24;
constexpr double kLargestRadius = 60.0;
constexpr double kPi = 3.14159265358979323846;

// The features of the object with `mask` (box-sized) in `box` of `image`, read at its own size.
detail::MaterialFeatures featuresAtSize(const cv::Mat& image, const cv::Rect& box, const cv::Mat& mask) {
  const int pixels = cv::countNonZero(mask);
  if (pixels < kMinPixels) return {};
  detail::MaterialFeatures features;
  const double radius = std::sqrt(pixels / kPi);
  // The edge is where the object meets what is behind it: its pixels mix both.
  const int inset = std::max(1, static_cast<int>(std::lround(0.1 * radius)));
  cv::Mat inner;
  cv::erode(mask, inner, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * inset + 1, 2 * inset + 1)));
  if (cv::countNonZero(inner) < kMinPixels) return features;

  // Lightness of the box and a margin, smoothed over a pixel so that sensor noise is no texture.
  const cv::Rect around = (box + cv::Size(8, 8) - cv::Point(4, 4)) & cv::Rect(0, 0, image.cols, image.rows);
  cv::Mat smooth, lab;
  cv::GaussianBlur(image(around), smooth, cv::Size(), 1.0);
  cv::cvtColor(smooth, lab, cv::COLOR_BGR2Lab);
  cv::Mat lightness;
  cv::extractChannel(lab(box - around.tl()), lightness, 0);
  lightness.convertTo(lightness, CV_32F);

  // Local contrast: what stays of the lightness once its broad shading is taken away.
  cv::Mat shading;
  cv::GaussianBlur(lightness, shading, cv::Size(), std::max(1.5, radius / 4));
  cv::Scalar mean, deviation;
  cv::meanStdDev(lightness - shading, mean, deviation, inner);
  const double level = cv::mean(lightness, inner)[0];
  features.contrast = static_cast<float>(std::log(deviation[0] / (level + 10) + 1e-3));

  // The dark share: pixels under half the lightness of the object's brightest tenth.
  std::vector<float> values;
  values.reserve(static_cast<std::size_t>(cv::countNonZero(inner)));
  for (int r = 0; r < lightness.rows; ++r) {
    const float* row = lightness.ptr<float>(r);
    const unsigned char* in = inner.ptr<unsigned char>(r);
    for (int c = 0; c < lightness.cols; ++c)
      if (in[c]) values.push_back(row[c]);
  }
  std::vector<float> sorted = values;
  const auto tenth = sorted.begin() + static_cast<std::ptrdiff_t>(0.9 * static_cast<double>(sorted.size() - 1));
  std::nth_element(sorted.begin(), tenth, sorted.end());
  const float bright = *tenth;
  const auto darkCount = std::count_if(values.begin(), values.end(), [bright](float v) { return v < 0.5f * bright; });
  features.dark = static_cast<float>(darkCount) / static_cast<float>(values.size());
  features.valid = true;
  return features;
}

}  // namespace

namespace detail {

MaterialFeatures materialFeatures(const cv::Mat& image, const core::DetectedObject& object) {
  const core::LocalizedObject& o = object.object;
  const cv::Rect box(o.x, o.y, o.w, o.h);
  const int pixels = cv::countNonZero(object.mask);
  if (pixels < kMinPixels) return {};
  // A large object is read at a size where its equivalent radius is kLargestRadius: what tells
  // metal from rubber is the same at every size, and the blurs stay small.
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


float metalScore(const cv::Mat& image, const core::DetectedObject& object) {
  const detail::MaterialFeatures f = detail::materialFeatures(image, object);
  if (!f.valid) return 0.5f;
  // A logistic model of the two, fitted once on rendered scenes of metal and rubber solids under
  // varied lights (quality/objects3d.py, a set apart from the one the README's figures are from).
  const double z = 3.6 * f.contrast + 1.7 * f.dark + 9.8;
  return static_cast<float>(1.0 / (1.0 + std::exp(-z)));
}

}  // namespace velmori::toolkit
