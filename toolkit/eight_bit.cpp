// toolkit::eightBit (image.hpp): images of any depth as the 8-bit pixels that detectors, masks
// and the words scored per object read. A file of its own, so that what needs it does not bring
// in the image codecs.

#include <stdexcept>

#include <opencv2/core.hpp>

#include <velmori/toolkit/image.hpp>

namespace velmori::toolkit {

cv::Mat eightBit(const cv::Mat& image) {
  cv::Mat eight;
  switch (image.depth()) {
    case CV_8U: return image;
    case CV_16U: image.convertTo(eight, CV_8U, 1.0 / 257); return eight;
    case CV_32F:
    case CV_64F: image.convertTo(eight, CV_8U, 255.0); return eight;
    default: throw std::invalid_argument("expected an image of 8 or 16 bits or float per channel");
  }
}

}  // namespace velmori::toolkit
