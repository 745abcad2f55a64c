#pragma once
// Pictures of fields: colour heat maps with a legend of their value range, and overlays of
// detected objects on the image.

#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include <velmori/structs.hpp>

namespace velmori::toolkit {

/// Statistics over the finite values of a field; NaN and infinities are counted apart.
struct FieldStats {
  double min = 0.0;
  double max = 0.0;
  double mean = 0.0;
  cv::Point peak{-1, -1};  // where max is first reached; (-1, -1) when no value is finite
  int nonFinite = 0;
};

/// The statistics of a single-channel CV_32F map.
FieldStats fieldStats(const cv::Mat& field);

/// A BGR 8-bit picture of a single-channel CV_32F map: the values coloured from min (dark) to
/// max (bright), non-finite values grey, with a legend bar on the right labelled with the range
/// and `title` above it. Maps under 200 rows are enlarged by a whole factor (nearest neighbour)
/// for the legend's sake, but never to more than 4096 pixels a side; a strip longer than that
/// and narrower than 200 pixels is shrunk to 4096 along its length. So the picture is never much
/// larger than the map itself (at most about 1.6 times its area, or 1 megapixel).
cv::Mat renderHeatmap(const cv::Mat& field, const std::string& title);

/// The heat map with a ring around the pixel `at` of the field (coordinates of the field).
cv::Mat renderHeatmap(const cv::Mat& field, const std::string& title, cv::Point at);

/// A copy of the BGR image with each object's box and id drawn on it.
cv::Mat drawObjects(const cv::Mat& image, const std::vector<core::LocalizedObject>& objects);

}  // namespace velmori::toolkit
