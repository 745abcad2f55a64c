#pragma once
// Library-internal: the input maps of a joint colour model, checked. Not installed.

#include <cstddef>
#include <vector>

#include <opencv2/core.hpp>

#include <velmori/colour.hpp>
#include <velmori/space.hpp>

namespace velmori::representation::detail {

/// The fields of the model's dimensions for the current image, in the model's order, all of
/// them requested before any is checked; cv::Exception naming the first that is not a one-channel
/// CV_32F map of the image's size.
inline std::vector<cv::Mat> jointInputs(core::Space& space, const JointGaussian& model) {
  std::vector<cv::Mat> inputs;
  for (const auto& dim : model.dimensions) inputs.push_back(space.field(dim).mat);
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    const cv::Mat& m = inputs[k];
    if (m.dims != 2 || m.type() != CV_32FC1 || m.size() != space.size) {
      CV_Error(cv::Error::StsUnmatchedSizes,
               "joint model: the field " + model.dimensions[k].str() + " is not a CV_32F map of the image's size");
    }
  }
  return inputs;
}

}  // namespace velmori::representation::detail
