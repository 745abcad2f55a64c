#pragma once
// Library-internal: the colour fields' values (velmori::dimensions::color) of a region of the
// current image without making the fields themselves, for the colour names, which need them only
// for a moment: an 8-bit image's region is converted to CIELAB on its own and put in the fields'
// units, value for value what the fields hold. Not installed.

#include <array>
#include <optional>

#include <opencv2/core.hpp>

#include <velmori/structs.hpp>

namespace velmori::core {
class Space;
}

namespace velmori::core::detail {

/// The identifier of the image's 8-bit CIELAB (CV_8UC3, OpenCV's 8-bit Lab), a dimension field
/// that addColourNames registers: "colourlab".
Identifier colourLabMap();

/// The generator of "colourlab": the current image converted to 8-bit CIELAB once per image,
/// when it is 8-bit of 3 or 4 channels (dimensions::bgrToLab); nothing otherwise.
FieldSet colourLab(Space& space);

/// The image's 8-bit CIELAB ("colourlab") when the colour names should read it: their fields are
/// velmori::dimensions::color's and not made yet, "colourlab" is registered and the image is
/// 8-bit. Empty otherwise: the caller reads the colour fields.
std::optional<cv::Mat> colourLabOf(Space& space);

/// The fields' value of each 8-bit CIELAB code, 0..255 (CV_32F, one row): what the planes of
/// colourPlanesOfLab hold for that code in any channel.
const cv::Mat& colourFieldValues();

/// The fields' values (lightness, greenred, blueyellow; CV_32F) of 8-bit CIELAB pixels (CV_8UC3).
std::array<cv::Mat, 3> colourPlanesOfLab(const cv::Mat& lab);

/// The three planes (lightness, greenred, blueyellow; CV_32F, the region's size) of `region` of
/// the Space's current image, the fields' own values: from "colourlab" when colourLabOf gives it,
/// else from the cached fields when they are there; empty (nullopt) otherwise, for the caller to
/// read the fields as usual.
std::optional<std::array<cv::Mat, 3>> colourPlanesOf(Space& space, cv::Rect region);

}  // namespace velmori::core::detail
