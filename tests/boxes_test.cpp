// The box helpers of the library (library/boxes.hpp): an object's box as a rectangle, and the
// test that a box lies inside an image, made so that no far-out box wraps around and passes.

#include "boxes.hpp"

#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

namespace {

using velmori::core::detail::boxOf;
using velmori::core::detail::liesInside;

constexpr int kMax = std::numeric_limits<int>::max();

struct InsideCase {
  const char* name;
  cv::Rect box;
  bool inside;
};

class LiesInside : public ::testing::TestWithParam<InsideCase> {};

// An image of 40 columns and 30 rows.
TEST_P(LiesInside, InAnImageOf40By30) { EXPECT_EQ(liesInside(GetParam().box, {40, 30}), GetParam().inside); }

INSTANTIATE_TEST_SUITE_P(
    Boxes, LiesInside,
    ::testing::Values(
        InsideCase{"whole_image", {0, 0, 40, 30}, true}, InsideCase{"to_the_last_column_and_row", {39, 29, 1, 1}, true},
        InsideCase{"empty_at_the_far_corner", {40, 30, 0, 0}, true},
        InsideCase{"one_column_past", {1, 0, 40, 30}, false}, InsideCase{"one_row_past", {0, 1, 40, 30}, false},
        InsideCase{"left_of_the_image", {-1, 0, 5, 5}, false}, InsideCase{"above_the_image", {0, -1, 5, 5}, false},
        InsideCase{"negative_width", {10, 10, -2, 5}, false}, InsideCase{"negative_height", {10, 10, 5, -2}, false},
        // x + width past INT_MAX: added in int it wraps below 40 and would pass.
        InsideCase{"corner_and_width_overflow", {kMax - 5, 0, 10, 5}, false},
        InsideCase{"corner_and_height_overflow", {0, kMax - 5, 5, 10}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BoxOf, IsTheObjectsCornerAndSize) {
  velmori::core::LocalizedObject object;
  object.x = 3;
  object.y = 4;
  object.w = 5;
  object.h = 6;
  EXPECT_EQ(boxOf(object), cv::Rect(3, 4, 5, 6));
}

}  // namespace
