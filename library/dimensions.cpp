#include <velmori/dimensions.hpp>

#include <algorithm>
#include <array>

#include <opencv2/imgproc.hpp>

#include <velmori/space.hpp>

namespace velmori::dimensions {

using core::Field;
using core::FieldSet;

namespace {

Field adopt(cv::Mat m) {
  Field f;
  f.mat = std::move(m);
  return f;
}

}  // namespace

FieldSet bias(core::Space& space) {
  return {{"bias", adopt(cv::Mat(space.size, CV_32F, cv::Scalar::all(1.0)))}};
}

FieldSet color(core::Space& space) {
  const cv::Mat image = space.field(core::Identifier("current")).mat;
  cv::Mat lab;
  cv::cvtColor(image, lab, cv::COLOR_BGR2Lab, 0);
  std::vector<cv::Mat> planes;
  cv::split(lab, planes);
  static const std::array<const char*, 3> names = {"lightness", "greenred", "blueyellow"};
  FieldSet out;
  for (std::size_t k = 0; k < names.size(); ++k) {
    cv::Mat plane;
    planes[k].convertTo(plane, CV_32F, 1.0 / 255, 0);  // scale first, then centre, then stretch
    cv::subtract(plane, cv::Scalar::all(0.5), plane);
    plane.convertTo(plane, CV_32F, 3.0);
    out.emplace(names[k], adopt(plane));
  }
  return out;
}

FieldSet position(core::Space& space) {
  const int width = space.size.width, height = space.size.height;
  if (width <= 0 || height <= 0) return {{"x", Field()}, {"y", Field()}};
  const auto side = static_cast<float>(std::max(width, height));
  cv::Mat row(1, width, CV_32F), column(height, 1, CV_32F);
  for (int c = 0; c < width; ++c) row.at<float>(0, c) = static_cast<float>(c) / side;
  for (int r = 0; r < height; ++r) column.at<float>(r, 0) = static_cast<float>(r) / side;
  cv::Mat x, y;
  cv::repeat(row, height, 1, x);
  cv::repeat(column, 1, width, y);
  return {{"x", adopt(x)}, {"y", adopt(y)}};
}

}  // namespace velmori::dimensions
