#include <velmori/dimensions.hpp>

#include <algorithm>
#include <array>
#include <cstdint>

#include <opencv2/imgproc.hpp>

#include <velmori/space.hpp>

#include "fastpath.hpp"
#include "kernels/colour.hpp"
#include "kernels/lab.hpp"

namespace velmori::dimensions {

using core::Field;
using core::FieldSet;
using core::detail::adopt;

FieldSet bias(core::Space& space) {
  if (space.size.area() == 0) return {{"bias", adopt(cv::Mat(space.size, CV_32F, cv::Scalar::all(1.0)))}};
  cv::Mat ones = core::detail::Access::map(space, space.size, CV_32F);
  ones.setTo(1.0);
  return {{"bias", adopt(ones)}};
}

namespace {

// The colour planes of an 8-bit image, converted a band of rows at a time into a small Lab
// buffer that stays in cache (OpenCV's 8-bit conversion, bit for bit, with tables made at build
// time) and spread into field units by the colour kernels.
FieldSet colorByBands(core::Space& space, const cv::Mat& image) {
  // (c / 255 - 0.5) * 3 for every 8-bit c, by the same OpenCV steps as the whole-map path; the
  // arithmetic of spreadPlane is used when it gives the same 256 values, as it does wherever
  // OpenCV's conversions round as the processor does.
  cv::Mat codes(1, 256, CV_8U);
  for (int c = 0; c < 256; ++c) codes.at<uchar>(0, c) = static_cast<uchar>(c);
  cv::Mat table, direct(1, 256, CV_32F);
  codes.convertTo(table, CV_32F, 1.0 / 255, 0);
  cv::subtract(table, cv::Scalar::all(0.5), table);
  table.convertTo(table, CV_32F, 3.0);
  kernels::spreadPlane(codes.ptr<uchar>(), direct.ptr<float>(), 256);
  const bool arithmetic = std::equal(direct.begin<float>(), direct.end<float>(), table.begin<float>());

  std::array<cv::Mat, 3> planes;
  for (auto& plane : planes) plane = core::detail::Access::map(space, image.size(), CV_32F);
  const bool stream = arithmetic && planes[0].total() * sizeof(float) > (std::size_t{4} << 20) && kernels::canStream();
  // Bands of rows small enough for the Lab buffer and its split planes to stay in cache.
  const int band = std::max(1, 32768 / std::max(1, image.cols));  // buffers under 128 KiB
  cv::Mat lab;
  std::array<cv::Mat, 3> split;
  for (int first = 0; first < image.rows; first += band) {
    const int last = std::min(image.rows, first + band);
    kernels::bgrToLab(image.rowRange(first, last), lab);
    const int n = (last - first) * image.cols;
    if (arithmetic && !stream) {  // the planes are continuous: the band's rows are one run
      kernels::spreadBand(lab.ptr<uchar>(), planes[0].ptr<float>(first), planes[1].ptr<float>(first),
                          planes[2].ptr<float>(first), n);
      continue;
    }
    cv::split(lab, split.data());
    for (std::size_t k = 0; k < planes.size(); ++k) {
      float* out = planes[k].ptr<float>(first);  // the planes are continuous
      if (stream && kernels::streamPlane(split[k].ptr<uchar>(), out, n)) continue;
      if (arithmetic) {
        kernels::spreadPlane(split[k].ptr<uchar>(), out, n);
      } else {
        kernels::lookUpPlane(split[k].ptr<uchar>(), table.ptr<float>(), out, n);
      }
    }
  }
  return {{"lightness", adopt(planes[0])}, {"greenred", adopt(planes[1])}, {"blueyellow", adopt(planes[2])}};
}

}  // namespace

FieldSet color(core::Space& space) {
  const cv::Mat image = space.field(core::Identifier("current")).mat;
  if (image.dims == 2 && !image.empty() && image.depth() == CV_8U && (image.channels() == 3 || image.channels() == 4)) {
    return colorByBands(space, image);
  }
  // Other depths go through OpenCV's float conversion (L* 0..100, a* and b* about 0), their
  // colour scaled to 0..1 first as the 8-bit copy's would be, and the result put in the 8-bit
  // units (L* * 255 / 100, a* and b* + 128) before the same (c / 255 - 0.5) * 3: so a float or
  // 16-bit image has the fields, and the colour names, of its 8-bit copy.
  cv::Mat unit = image;
  if (image.depth() == CV_16U) image.convertTo(unit, CV_32F, 1.0 / 65535.0);
  if (image.depth() == CV_64F) image.convertTo(unit, CV_32F);
  cv::Mat lab;
  cv::cvtColor(unit, lab, cv::COLOR_BGR2Lab, 0);
  std::vector<cv::Mat> planes;
  cv::split(lab, planes);
  static const std::array<const char*, 3> names = {"lightness", "greenred", "blueyellow"};
  FieldSet out;
  for (std::size_t k = 0; k < names.size(); ++k) {
    cv::Mat plane;
    if (planes[k].depth() == CV_32F) {
      planes[k].convertTo(plane, CV_32F, k == 0 ? 255.0 / 100.0 : 1.0, k == 0 ? 0.0 : 128.0);  // in 8-bit units
      plane.convertTo(plane, CV_32F, 1.0 / 255, 0);
    } else {
      planes[k].convertTo(plane, CV_32F, 1.0 / 255, 0);  // scale first, then centre, then stretch
    }
    cv::subtract(plane, cv::Scalar::all(0.5), plane);
    plane.convertTo(plane, CV_32F, 3.0);
    out.emplace(names[k], adopt(plane));
  }
  return out;
}

void bgrToLab(const cv::Mat& src, cv::Mat& dst) { kernels::bgrToLab(src, dst); }

FieldSet position(core::Space& space) {
  const int width = space.size.width, height = space.size.height;
  if (width <= 0 || height <= 0) return {{"x", Field()}, {"y", Field()}};
  const auto side = static_cast<float>(std::max(width, height));
  cv::Mat row(1, width, CV_32F), column(height, 1, CV_32F);
  for (int c = 0; c < width; ++c) row.at<float>(0, c) = static_cast<float>(c) / side;
  for (int r = 0; r < height; ++r) column.at<float>(r, 0) = static_cast<float>(r) / side;
  cv::Mat x = core::detail::Access::map(space, space.size, CV_32F);
  cv::Mat y = core::detail::Access::map(space, space.size, CV_32F);
  for (int r = 0; r < height; ++r) {
    row.copyTo(x.row(r));
    y.row(r).setTo(column.at<float>(r, 0));
  }
  return {{"x", adopt(x)}, {"y", adopt(y)}};
}

}  // namespace velmori::dimensions
