// The colour fields' values of a region without the fields (colour_planes.hpp).

#include "colour_planes.hpp"

#include <algorithm>

#include <velmori/dimensions.hpp>
#include <velmori/space.hpp>

#include "fastpath.hpp"
#include "kernels/colour.hpp"

namespace velmori::core::detail {

namespace {

const std::array<const char*, 3> kNames = {"lightness", "greenred", "blueyellow"};

// Whether the colour fields would come from dimensions::color (a host may register its own).
bool madeByColor(const Space& space) {
  for (const char* name : kNames) {
    const auto found = space.generators.find(Identifier(name));
    if (found == space.generators.end()) return false;
    const auto* fn = found->second.target<FieldSet (*)(Space&)>();
    if (fn == nullptr || *fn != &dimensions::color) return false;
  }
  return true;
}

// (c / 255 - 0.5) * 3 for every 8-bit c, by the steps dimensions::color takes (its fields hold
// exactly these values).
const cv::Mat& fieldValues() {
  static const cv::Mat table = [] {
    cv::Mat codes(1, 256, CV_8U), out;
    for (int c = 0; c < 256; ++c) codes.at<uchar>(0, c) = static_cast<uchar>(c);
    codes.convertTo(out, CV_32F, 1.0 / 255, 0);
    cv::subtract(out, cv::Scalar::all(0.5), out);
    out.convertTo(out, CV_32F, 3.0);
    return out;
  }();
  return table;
}

// Whether the colour kernels' arithmetic gives those values (as dimensions::color checks).
bool spreadIsExact() {
  static const bool exact = [] {
    cv::Mat codes(1, 256, CV_8U), direct(1, 256, CV_32F);
    for (int c = 0; c < 256; ++c) codes.at<uchar>(0, c) = static_cast<uchar>(c);
    kernels::spreadPlane(codes.ptr<uchar>(), direct.ptr<float>(), 256);
    return std::equal(direct.begin<float>(), direct.end<float>(), fieldValues().begin<float>());
  }();
  return exact;
}

// The current image, if the colour names may read its own CIELAB: 8-bit of 3 or 4 channels.
std::optional<cv::Mat> eightBitImage(const Space& space) {
  const auto current = space.cached().find(Identifier("current"));
  if (current == space.cached().end()) return std::nullopt;
  const cv::Mat& image = current->second.mat;
  if (image.dims != 2 || image.empty() || image.depth() != CV_8U || (image.channels() != 3 && image.channels() != 4))
    return std::nullopt;
  return image;
}

}  // namespace

Identifier colourLabMap() { return Identifier("colourlab"); }

const cv::Mat& colourFieldValues() { return fieldValues(); }

FieldSet colourLab(Space& space) {
  const std::optional<cv::Mat> image = eightBitImage(space);
  if (!image) return {};
  cv::Mat lab = Access::map(space, image->size(), CV_8UC3);  // all of it written by the conversion
  dimensions::bgrToLab(*image, lab);
  return {{colourLabMap().str(), adopt(lab)}};
}

std::optional<cv::Mat> colourLabOf(Space& space) {
  for (const char* name : kNames)
    if (space.cached().count(Identifier(name)) > 0) return std::nullopt;
  if (!space.generators.count(colourLabMap()) || !madeByColor(space) || !eightBitImage(space)) return std::nullopt;
  const cv::Mat lab = space.field(colourLabMap()).mat;
  if (lab.type() != CV_8UC3 || lab.size() != space.size) return std::nullopt;
  return lab;
}

std::array<cv::Mat, 3> colourPlanesOfLab(const cv::Mat& lab) {
  std::array<cv::Mat, 3> planes;
  if (spreadIsExact()) {  // one pass a row, as the fields' own kernel makes them
    for (auto& plane : planes) plane.create(lab.size(), CV_32F);
    const bool whole = lab.isContinuous();
    for (int r = 0; r < (whole ? 1 : lab.rows); ++r)
      kernels::spreadBand(lab.ptr<uchar>(r), planes[0].ptr<float>(r), planes[1].ptr<float>(r), planes[2].ptr<float>(r),
                          whole ? static_cast<int>(lab.total()) : lab.cols);
    return planes;
  }
  cv::Mat split[3];
  cv::split(lab, split);
  for (std::size_t k = 0; k < planes.size(); ++k) cv::LUT(split[k], fieldValues(), planes[k]);
  return planes;
}

std::optional<std::array<cv::Mat, 3>> colourPlanesOf(Space& space, cv::Rect region) {
  if (const std::optional<cv::Mat> lab = colourLabOf(space)) {
    if ((region & cv::Rect(0, 0, lab->cols, lab->rows)) != region)
      CV_Error(cv::Error::StsOutOfRange, "colour planes: the region does not lie inside the image");
    return colourPlanesOfLab((*lab)(region));
  }
  for (const char* name : kNames)
    if (space.cached().count(Identifier(name)) == 0) return std::nullopt;
  const std::vector<cv::Mat> planes =
      space.fields({Identifier(kNames[0]), Identifier(kNames[1]), Identifier(kNames[2])}, region);
  return std::array<cv::Mat, 3>{planes[0], planes[1], planes[2]};
}

}  // namespace velmori::core::detail
