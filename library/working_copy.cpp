/*
 * Shrinks an image by powers of two, brings maps of the small size back to the full one, and
 * converts input to 8-bit BGR. The count from halvings() must go unchanged to both reduced() and
 * enlarge(), since both derive the same 2^n block from it.
 */
#include "working_copy.hpp"

#include <algorithm>

#include <opencv2/imgproc.hpp>

namespace velmori::core::detail {

// For 1920x1080 and a `longSide` of 500 the longer side goes 1920, 960, 480, so n is 2. The second
// condition keeps the shorter side at one pixel or more.
int halvings(cv::Size image, int longSide) {
  int n = 0;
  while (std::max(image.width, image.height) >> n > longSide && std::min(image.width, image.height) >> (n + 1) >= 1)
    ++n;
  return n;
}

cv::Mat reduced(const cv::Mat& image, int n) {
  const int block = 1 << n;
  // Cropping to whole blocks makes each halving exact: with n = 2, 1001 columns become 1000, then
  // 500, then 250. With n = 0 the result is a view that shares the pixels of `image`.
  cv::Mat out = image(cv::Rect(0, 0, image.cols / block * block, image.rows / block * block));
  for (int k = 0; k < n; ++k) {
    cv::Mat half;
    cv::resize(out, half, cv::Size(out.cols / 2, out.rows / 2), 0, 0, cv::INTER_AREA);
    out = half;
  }
  return out;
}

void enlarge(const cv::Mat& small, int n, cv::Mat& out) {
  const int block = 1 << n;
  // `out` must already have the full size on entry, because the width of the repeated border is
  // worked out from it.
  const cv::Size covered(small.cols * block, small.rows * block);
  if (covered == out.size()) {
    cv::resize(small, out, covered, 0, 0, cv::INTER_LINEAR);
    return;
  }
  cv::Mat big;
  cv::resize(small, big, covered, 0, 0, cv::INTER_LINEAR);
  cv::copyMakeBorder(big, out, 0, out.rows - covered.height, 0, out.cols - covered.width, cv::BORDER_REPLICATE);
}

cv::Mat toBgr8(const cv::Mat& image) {
  const int channels = image.channels();
  if (channels != 1 && channels != 3 && channels != 4) {
    CV_Error(cv::Error::StsUnsupportedFormat, "the image must have 1, 3 or 4 channels");
  }
  const int depth = image.depth();
  if (depth != CV_8U && depth != CV_16U && depth != CV_32F && depth != CV_64F) {
    CV_Error(cv::Error::StsUnsupportedFormat, "the image must be 8-bit, 16-bit or floating point");
  }
  if (depth == CV_8U && channels == 3) return image;
  cv::Mat eight;
  // 65535 / 257 is 255, so 16-bit white stays white; convertTo rounds and saturates, so a float of
  // 1.2 also ends at 255.
  const double scale = depth == CV_8U ? 1.0 : depth == CV_16U ? 1.0 / 257.0 : 255.0;
  image.convertTo(eight, CV_8U, scale);
  if (channels == 3) return eight;
  cv::Mat bgr;
  cv::cvtColor(eight, bgr, channels == 1 ? cv::COLOR_GRAY2BGR : cv::COLOR_BGRA2BGR);
  return bgr;
}

}  // namespace velmori::core::detail
