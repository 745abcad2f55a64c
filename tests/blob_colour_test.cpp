// The colour of one blob as detection's splitting reads it (library/blob_colour.hpp): mean
// colours in CIELAB units, strong colour edges, and shades of one colour told from two colours.

#include "blob_colour.hpp"

#include <string>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

namespace {

using velmori::core::detail::Colour;
using velmori::core::detail::RegionColour;
using velmori::core::detail::shadesOfOne;

struct ShadeCase {
  const char* name;
  cv::Vec3d a, b;  // 8-bit BGR means
  bool shades;
};

class ShadesOfOne : public ::testing::TestWithParam<ShadeCase> {};

TEST_P(ShadesOfOne, AtTheDefaultSevenDegrees) { EXPECT_EQ(shadesOfOne(GetParam().a, GetParam().b), GetParam().shades); }

INSTANTIATE_TEST_SUITE_P(
    Colours, ShadesOfOne,
    ::testing::Values(ShadeCase{"half_as_bright", {40, 80, 200}, {20, 40, 100}, true},
                      ShadeCase{"lit_and_shaded_grey", {200, 200, 200}, {90, 90, 90}, true},
                      ShadeCase{"orange_and_yellow", {0, 128, 255}, {0, 255, 255}, false},  // 18 degrees apart
                      ShadeCase{"red_and_blue", {30, 30, 200}, {200, 30, 30}, false},
                      ShadeCase{"black_has_no_direction", {0.5, 0.2, 0.1}, {0, 0, 200}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ShadesOfOne, AWiderAngleJoinsNearColours) {
  EXPECT_FALSE(shadesOfOne({0, 128, 255}, {0, 255, 255}, 15.0));
  EXPECT_TRUE(shadesOfOne({0, 128, 255}, {0, 255, 255}, 20.0));
}

// A crop of two colours side by side: red on the left, blue on the right.
cv::Mat redBeside(cv::Scalar right, cv::Size size = {20, 10}) {
  cv::Mat bgr(size, CV_8UC3, cv::Scalar(40, 40, 210));
  bgr(cv::Rect(size.width / 2, 0, size.width - size.width / 2, size.height)).setTo(right);
  return bgr;
}

TEST(BlobColour, MeanLightnessIsInLStarUnits) {
  const cv::Mat lab(4, 4, CV_8UC3, cv::Scalar(255, 128, 60));
  const cv::Mat all(4, 4, CV_8U, cv::Scalar(255));
  EXPECT_EQ(Colour::meanOf(lab, all), cv::Vec3d(100.0, 128.0, 60.0));
}

TEST(BlobColour, EdgesLieWhereTheColourChanges) {
  const Colour twoColours(redBeside(cv::Scalar(200, 60, 30)));
  const cv::Mat& edges = twoColours.edges();
  ASSERT_EQ(edges.size(), twoColours.bgr.size());
  EXPECT_EQ(edges.at<uchar>(5, 9), 255);  // beside the boundary
  EXPECT_EQ(edges.at<uchar>(5, 10), 255);
  EXPECT_EQ(edges.at<uchar>(5, 3), 0);  // well inside each colour
  EXPECT_EQ(edges.at<uchar>(5, 16), 0);
  const Colour plain(cv::Mat(10, 20, CV_8UC3, cv::Scalar(40, 40, 210)));
  EXPECT_EQ(cv::countNonZero(plain.edges()), 0);
}

TEST(RegionColour, ShadesOfOneColourAreAlikeAndTwoColoursAreNot) {
  const cv::Mat left(10, 20, CV_8U, cv::Scalar(0)), right(10, 20, CV_8U, cv::Scalar(0));
  left(cv::Rect(0, 0, 8, 10)).setTo(255);  // away from the blurred boundary
  right(cv::Rect(12, 0, 8, 10)).setTo(255);
  const Colour twoColours(redBeside(cv::Scalar(200, 60, 30)));
  EXPECT_FALSE(RegionColour(twoColours, left).alike(RegionColour(twoColours, right)));
  const Colour shaded(redBeside(cv::Scalar(20, 20, 105)));  // the same red at half the light
  EXPECT_TRUE(RegionColour(shaded, left).alike(RegionColour(shaded, right)));
  EXPECT_TRUE(RegionColour(twoColours, left).alike(RegionColour(shaded, left)));
}

}  // namespace
