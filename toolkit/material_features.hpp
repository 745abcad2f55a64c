#pragma once
// What the material words are scored from (object_words.hpp, material_words.cpp), measured apart
// so that the scores' constants can be read against measured values. Internal: never installed.

#include <opencv2/core.hpp>

#include <velmori/detection.hpp>

namespace velmori::toolkit::detail {

/// The pixels' statistics that tell metal from rubber, read over an object's mask inside a rim
/// (lightness L* 0 to 100, after a 5-pixel median unless said).
struct MaterialFeatures {
  bool valid = false;          // false for a mask too small to tell
  float structure = 0.0f;      // log of the deviation from the broad shading, grain taken away, over the lightness
  float edges = 0.0f;          // log of the 90th percentile of the lightness gradient, over the lightness
  float chromaSpread = 0.0f;   // deviation of the chroma over its mean
  float colourSpread = 0.0f;   // log of the deviation of the colour (a, b)
  float saturation = 0.0f;     // log of the mean chroma over the mean lightness
  float grain = 0.0f;          // log of the deviation of the raw lightness from its 3-pixel median, over the lightness
  float highlightEdge = 0.0f;  // log of the mean gradient over the brightest 3 %, over their lightness
  float colourGrain = 0.0f;    // log of the median deviation of a and b from their 3-pixel medians, raw pixels
};

MaterialFeatures materialFeatures(const cv::Mat& image, const core::DetectedObject& object);

}  // namespace velmori::toolkit::detail
