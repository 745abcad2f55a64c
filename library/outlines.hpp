#pragma once
// Library-internal: the regions of an image that lightness edges close off from its border, for
// objectness on a smooth floor. Not installed.

#include <vector>

#include <opencv2/core.hpp>

namespace velmori::dimensions::detail {

/// The log lightness the edges are found on: this many levels per factor e of light (L* + 16).
constexpr double kLevelsPerE = 80.0;

/// The regions of an image that edges of lightness close off from its border.
struct Enclosed {
  cv::Mat labels;              // CV_32S: each pixel's region (edges and the rest have their own labels too)
  std::vector<char> enclosed;  // per label: a closed-off region of the size asked for
  cv::Mat edges;               // CV_8U: the edges, 255
};

/// The edges of lightness of `lab` (8-bit CIELAB) into `out.edges` (reused when it has the size
/// already). Lightness is read on a log scale, so a step means the same share of light in a dark
/// scene as in a bright one.
void lightnessEdges(const cv::Mat& lab, Enclosed& out);

/// The regions of `lab` that the edges lightnessEdges put in `out` close off from the image's
/// border, each between `least` and `most` of the image's pixels, into `out`'s labels and
/// `enclosed` (its images reused when they have the size already).
void enclosedRegions(const cv::Mat& lab, double least, double most, Enclosed& out);

/// Per label, how sharp the outline of each region `which` marks is: the 90th percentile, over the
/// edge pixels within 2 pixels of it, of the step in log lightness per pixel (kLevelsPerE levels per
/// factor e of light); 0 for the others. An object's outline is a step within a pixel; a shadow's
/// edge away from its object is spread over its penumbra.
std::vector<float> outlineSharpness(const cv::Mat& lab, const Enclosed& regions, const std::vector<char>& which);

/// Into `out`, a CV_8U mask (255 inside) of the regions whose labels `keep` marks, with the edges
/// around them.
void regionsWithOutlines(const Enclosed& regions, const std::vector<char>& keep, cv::Mat& out);

}  // namespace velmori::dimensions::detail
