#pragma once
// Boxes from outside: typed on a command line ("x,y,w,h") or read from the boxes file of an
// external detector. Every sum is made in 64 bits, so no box can wrap around to fit an image.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include <velmori/structs.hpp>

namespace velmori::toolkit {

/// A box as written, in 64 bits: columns x..x+width-1 and rows y..y+height-1.
struct Box {
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
};

/// Parses "x,y,w,h" (decimal integers, nothing else). Throws InputError, prefixed with `what`,
/// for another form, a number out of the 64-bit range, or an empty box (w or h at most 0).
Box parseBox(const std::string& text, const std::string& what);
/// "x,y,w,h".
std::string toString(const Box& box);
/// The box as a cv::Rect when it lies wholly inside an image of `size`; InputError otherwise
/// ("<what>: box 2147483000,0,1000,10 lies outside the 480x360 image").
cv::Rect checkInside(const Box& box, const cv::Size& size, const std::string& what);
/// The box of a detected object.
Box boxOf(const core::LocalizedObject& object);

/// What a boxes file may hold.
struct BoxLimits {
  std::uint64_t maxBytes = 16u << 20;  // size of the file
  int maxDepth = 16;                   // nesting of JSON objects and arrays (a valid file needs 3)
  std::size_t maxBoxes = 1000;         // records in one file
};

/// Parses a boxes file: [{"box": [x, y, w, h], "classes": {"cup": 0.9}}, ...], "classes" being
/// optional. Throws InputError naming the record (1-based) and what is wrong with it, and
/// LimitError ("max-boxes") for more records than `limits` allow.
std::vector<core::LocalizedObject> parseBoxes(const std::string& text, const BoxLimits& limits = {});
/// Reads a boxes file (a regular file only, within `limits`); errors name the path.
std::vector<core::LocalizedObject> readBoxes(const std::string& path, const BoxLimits& limits = {});

}  // namespace velmori::toolkit
