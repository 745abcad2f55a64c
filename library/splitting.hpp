#pragma once
// Library-internal: detection's splitting of one blob into the objects it holds, by shape (a
// neck between two bulges), by colour (sides of clearly different colour along the outline) and
// by shading (a straight seam across a rectangular part). Not installed.

#include <functional>
#include <vector>

#include <opencv2/core.hpp>

#include "blob_colour.hpp"

namespace velmori::core::detail {

// The objects of one blob (a 0/255 mask with a margin of background around it, `outline` its
// outer contour, of which only the shape is read): masks of the blob's size, one per object, the blob
// itself when it holds one. Its bulges part where the neck between them is narrower than `neck`
// times the smaller one's radius; its sides of their own colour part along the colour's edges;
// a nearly rectangular part is cut further at a straight seam where its shading jumps; parts of
// one colour that wrap around one another are joined again. `colour` holds the blob's crops;
// `fine`, if set, makes the same region finer as 8-bit BGR (a whole number of times the blob's
// size), where the colour sides are looked for again when the blob's own size shows none.
using FineImage = std::function<cv::Mat()>;
std::vector<cv::Mat> splitIntoObjects(const cv::Mat& blob, const std::vector<cv::Point>& outline, const Colour& colour,
                                      float neck, const FineImage& fine = {});

}  // namespace velmori::core::detail
