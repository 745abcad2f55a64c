// The library's 8-bit BGR -> CIELAB conversion (library/kernels/lab.hpp) against the installed
// OpenCV's cv::cvtColor(COLOR_BGR2Lab): the same bytes for every 8-bit colour, every layout the
// vector steps and their tails meet, and the same refusals for images it leaves to OpenCV.

#include "kernels/lab.hpp"

#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "kernels/lab_tables.hpp"

namespace {

using velmori::kernels::bgrToLab;

cv::Mat openCvLab(const cv::Mat& image) {
  cv::Mat lab;
  cv::cvtColor(image, lab, cv::COLOR_BGR2Lab);
  return lab;
}

// "" when the two Lab images are equal; otherwise how many pixels differ and the first of them.
std::string difference(const cv::Mat& image, const cv::Mat& got, const cv::Mat& want) {
  if (got.size() != want.size() || got.type() != want.type()) return "the Lab images differ in size or type";
  long differing = 0;
  std::ostringstream first;
  for (int r = 0; r < got.rows; ++r) {
    for (int c = 0; c < got.cols; ++c) {
      const cv::Vec3b g = got.at<cv::Vec3b>(r, c), w = want.at<cv::Vec3b>(r, c);
      if (g == w) continue;
      if (differing++ == 0) {
        const std::uint8_t* bgr = image.ptr<std::uint8_t>(r) + c * image.channels();
        first << "; first at pixel " << c << "," << r << ": BGR " << int(bgr[0]) << "," << int(bgr[1]) << ","
              << int(bgr[2]) << " gives Lab " << int(g[0]) << "," << int(g[1]) << "," << int(g[2]) << ", OpenCV gives "
              << int(w[0]) << "," << int(w[1]) << "," << int(w[2]);
      }
    }
  }
  if (differing == 0) return "";
  std::ostringstream text;
  text << differing << " pixels differ from cv::cvtColor" << first.str() << " (the tables were made with OpenCV "
       << velmori::kernels::lab::kOpenCvVersion << ", OpenCV " << cv::getVersionString() << " is installed)";
  return text.str();
}

cv::Mat randomImage(cv::Size size, int channels, unsigned seed) {
  cv::Mat image(size, CV_8UC(channels));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int r = 0; r < image.rows; ++r) {
    std::uint8_t* row = image.ptr<std::uint8_t>(r);
    for (int k = 0; k < image.cols * channels; ++k) row[k] = static_cast<std::uint8_t>(byte(random));
  }
  return image;
}

// --- every colour ----------------------------------------------------------------------------

class EveryColour : public ::testing::TestWithParam<int> {};

// 4096 x 4096 pixels: blue, green and red run through all 2^24 combinations, in the order the
// vector steps meet them (and a fourth byte that changes, which must not matter).
TEST_P(EveryColour, IsConvertedAsOpenCvConvertsIt) {
  const int channels = GetParam();
  cv::Mat image(4096, 4096, CV_8UC(channels));
  std::uint8_t* p = image.ptr<std::uint8_t>();
  for (std::uint32_t colour = 0; colour < (1u << 24); ++colour, p += channels) {
    p[0] = static_cast<std::uint8_t>(colour);
    p[1] = static_cast<std::uint8_t>(colour >> 8);
    p[2] = static_cast<std::uint8_t>(colour >> 16);
    if (channels == 4) p[3] = static_cast<std::uint8_t>(colour * 37u);
  }
  cv::Mat got;
  bgrToLab(image, got);
  EXPECT_EQ(difference(image, got, openCvLab(image)), "");
}

INSTANTIATE_TEST_SUITE_P(Channels, EveryColour, ::testing::Values(3, 4),
                         [](const auto& info) { return std::to_string(info.param) + "_channels"; });

// --- layouts ---------------------------------------------------------------------------------

struct LayoutCase {
  const char* name;
  int width, height, channels;
  bool roi;  // a window of a larger image: rows that are not one run
};

class Layouts : public ::testing::TestWithParam<LayoutCase> {};

// Widths shorter than one vector step, between steps and with every tail length; images that
// are one run of rows and windows whose rows stand apart.
TEST_P(Layouts, EqualOpenCv) {
  const LayoutCase& c = GetParam();
  const cv::Mat whole = randomImage({c.width + (c.roi ? 9 : 0), c.height + (c.roi ? 4 : 0)}, c.channels, 17);
  const cv::Mat image = c.roi ? whole(cv::Rect(5, 3, c.width, c.height)) : whole;
  cv::Mat got;
  bgrToLab(image, got);
  EXPECT_EQ(difference(image, got, openCvLab(image)), "");
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, Layouts,
    ::testing::Values(LayoutCase{"one_pixel", 1, 1, 3, false}, LayoutCase{"below_a_step", 10, 1, 3, false},
                      LayoutCase{"one_step_and_spare", 11, 1, 3, false}, LayoutCase{"odd_width", 13, 7, 3, false},
                      LayoutCase{"odd_width_four_channels", 13, 7, 4, false},
                      LayoutCase{"photo_width", 641, 5, 3, false}, LayoutCase{"window", 37, 9, 3, true},
                      LayoutCase{"window_four_channels", 37, 9, 4, true}, LayoutCase{"narrow_window", 3, 6, 3, true},
                      LayoutCase{"column", 1, 40, 4, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Every run length up to a few vector steps, at every start: each tail meets the scalar steps.
TEST(PixelRuns, EveryLengthAndStartEqualsOpenCv) {
  const cv::Mat row = randomImage({64, 1}, 3, 5);
  const cv::Mat want = openCvLab(row);
  for (int start = 0; start < 8; ++start) {
    for (int n = 0; start + n <= row.cols; ++n) {
      std::vector<std::uint8_t> got(3 * static_cast<std::size_t>(n) + 1, 0xAB);  // one guard byte
      bgrToLab(row.ptr<std::uint8_t>() + 3 * start, 3, got.data(), n);
      ASSERT_EQ(got.back(), 0xAB) << "wrote past " << n << " pixels";
      for (int k = 0; k < 3 * n; ++k)
        ASSERT_EQ(got[static_cast<std::size_t>(k)], want.ptr<std::uint8_t>()[3 * start + k])
            << "start " << start << ", " << n << " pixels, byte " << k;
    }
  }
}

// As with cv::cvtColor, the output may be the input (detection converts its blurred copy in
// place); the vector steps write ahead of what they read, so it must not be done in place.
TEST(InPlace, GivesTheSameAsAFreshOutput) {
  for (int channels : {3, 4}) {
    cv::Mat image = randomImage({203, 31}, channels, 9);
    const cv::Mat want = openCvLab(image);
    const cv::Mat original = image.clone();
    bgrToLab(image, image);
    EXPECT_EQ(difference(original, image, want), "") << channels << " channels";
  }
}

// --- what OpenCV converts itself ---------------------------------------------------------------

TEST(OtherImages, FloatImagesAreOpenCvsOwnConversion) {
  cv::Mat image(9, 13, CV_32FC3);
  cv::randu(image, 0.0, 1.0);
  cv::Mat got;
  bgrToLab(image, got);
  EXPECT_EQ(cv::norm(got, openCvLab(image), cv::NORM_INF), 0.0);
}

TEST(OtherImages, WhatOpenCvRefusesRaisesItsException) {
  cv::Mat out;
  EXPECT_THROW(bgrToLab(cv::Mat(), out), cv::Exception);
  EXPECT_THROW(bgrToLab(cv::Mat(4, 4, CV_8UC1, cv::Scalar(0)), out), cv::Exception);
  EXPECT_THROW(bgrToLab(cv::Mat(4, 4, CV_8UC2, cv::Scalar(0)), out), cv::Exception);
}

}  // namespace
