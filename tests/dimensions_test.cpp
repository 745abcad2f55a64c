// The ready-made dimension generators: bias, color and position.

#include <velmori/dimensions.hpp>

#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <velmori/space.hpp>

#include "support.hpp"

namespace {

using velmori::core::FieldSet;
using velmori::core::Identifier;
using velmori::core::Space;
namespace dims = velmori::dimensions;
using velmori::test::CapturedTest;

// (c / 255 - 0.5) * 3 for a Lab plane value c as OpenCV stores it.
float scaled(double c) { return static_cast<float>((c / 255.0 - 0.5) * 3.0); }

// One step of OpenCV's 8-bit Lab encoding, in field units. The stored plane values are rounded
// to integers (half a step) and OpenCV's fixed-point conversion may round a borderline value
// the other way, so a value is within one step of the exact CIE value.
constexpr float kCodeStep = 3.0f / 255.0f;
// Single-precision error of the scale, offset and factor steps on values of about 1.5.
constexpr float kFloatTol = 1e-6f;

// A Space with standard output captured (the not-found line of "current" before an image).
class Generators : public CapturedTest {
 protected:
  float at(const char* name, int row = 0, int col = 0) { return space.field(Identifier(name)).mat.at<float>(row, col); }

  Space space;
};

// --- bias ---

TEST_F(Generators, BiasBeforeFirstImageIsEmptyAndRegisters) {
  const FieldSet fields = dims::bias(space);
  ASSERT_EQ(fields.size(), 1u);
  ASSERT_EQ(fields.count("bias"), 1u);
  EXPECT_TRUE(fields.at("bias").mat.empty());
  ASSERT_NO_THROW(space.addDimension(dims::bias));
  EXPECT_EQ(space.generators.count(Identifier("bias")), 1u);
}

TEST_F(Generators, BiasIsOneAtEveryPixel) {
  space.update(cv::Mat(480, 640, CV_8UC3, cv::Scalar::all(7)));
  space.addDimension(dims::bias);
  const cv::Mat m = space.field(Identifier("bias")).mat;
  ASSERT_EQ(m.type(), CV_32F);
  ASSERT_EQ(m.rows, 480);
  ASSERT_EQ(m.cols, 640);
  EXPECT_EQ(cv::countNonZero(m != 1.0f), 0);
}

// --- color ---

// A one-pixel BGR image against published CIE L*a*b* (D65) values of the same sRGB colour.
struct ColorCase {
  const char* name;
  cv::Vec3b bgr;
  double l, a, b;  // CIE L*, a*, b*
};

class Color : public Generators, public ::testing::WithParamInterface<ColorCase> {};

TEST_P(Color, MatchesCieLabThroughTheEightBitEncoding) {
  const ColorCase& c = GetParam();
  space.update(cv::Mat(1, 1, CV_8UC3, cv::Scalar(c.bgr[0], c.bgr[1], c.bgr[2])));
  space.addDimension(dims::color);
  EXPECT_NEAR(at("lightness"), scaled(c.l * 255.0 / 100.0), kCodeStep);
  EXPECT_NEAR(at("greenred"), scaled(c.a + 128.0), kCodeStep);
  EXPECT_NEAR(at("blueyellow"), scaled(c.b + 128.0), kCodeStep);
}

INSTANTIATE_TEST_SUITE_P(Dimensions, Color,
                         ::testing::Values(ColorCase{"neutral_grey", {128, 128, 128}, 53.59, 0.0, 0.0},
                                           ColorCase{"red", {0, 0, 255}, 53.24, 80.09, 67.20},
                                           ColorCase{"green", {0, 255, 0}, 87.73, -86.18, 83.18},
                                           ColorCase{"blue", {255, 0, 0}, 32.30, 79.19, -107.86},
                                           ColorCase{"yellow", {0, 255, 255}, 97.14, -21.55, 94.48}),
                         [](const auto& info) { return std::string(info.param.name); });

// White and black sit at the ends of the lightness range; neutral opponents are stored as 128,
// which maps to 0.0059, not 0.
TEST_F(Generators, ColorOfWhiteAndBlack) {
  cv::Mat image(1, 2, CV_8UC3);
  image.at<cv::Vec3b>(0, 0) = cv::Vec3b(255, 255, 255);
  image.at<cv::Vec3b>(0, 1) = cv::Vec3b(0, 0, 0);
  space.update(image);
  space.addDimension(dims::color);
  EXPECT_NEAR(at("lightness", 0, 0), 1.5f, kFloatTol);
  EXPECT_NEAR(at("lightness", 0, 1), -1.5f, kFloatTol);
  for (int col : {0, 1}) {
    EXPECT_NEAR(at("greenred", 0, col), 0.0058824f, kFloatTol);
    EXPECT_NEAR(at("blueyellow", 0, col), 0.0058824f, kFloatTol);
  }
}

TEST_F(Generators, ColorIgnoresTheFourthChannel) {
  cv::Mat bgr(4, 6, CV_8UC3), alpha(4, 6, CV_8U), bgra;
  cv::RNG rng(20240517);
  rng.fill(bgr, cv::RNG::UNIFORM, 0, 256);
  rng.fill(alpha, cv::RNG::UNIFORM, 0, 256);
  cv::merge(std::vector<cv::Mat>{bgr, alpha}, bgra);  // BGR planes then alpha
  ASSERT_EQ(bgra.channels(), 4);

  space.update(bgr);
  const FieldSet three = dims::color(space);
  space.update(bgra);
  const FieldSet four = dims::color(space);
  for (const char* name : {"lightness", "greenred", "blueyellow"}) {
    EXPECT_EQ(cv::norm(three.at(name).mat, four.at(name).mat, cv::NORM_INF), 0.0) << name;
  }
}

// Float and 16-bit images convert through OpenCV's float Lab, put in the 8-bit units: they get
// the fields of their 8-bit copies, to within the copies' rounding (1.5 8-bit steps: the 8-bit
// conversion's tables round). Before, their a* and b* sat 128 steps below the 8-bit ones' and
// their lightness ran to 100 / 255 of the range.
TEST_F(Generators, ColorOfFloatAndSixteenBitImagesMatchesTheirEightBitCopy) {
  cv::Mat eight(16, 16, CV_8UC3);
  cv::randu(eight, 0, 256);
  eight.at<cv::Vec3b>(0, 0) = cv::Vec3b(255, 255, 255);
  eight.at<cv::Vec3b>(0, 1) = cv::Vec3b(0, 0, 0);
  eight.at<cv::Vec3b>(0, 2) = cv::Vec3b(40, 30, 200);  // a red
  space.update(eight);
  space.addDimension(dims::color);
  std::map<std::string, cv::Mat> want;
  for (const char* name : {"lightness", "greenred", "blueyellow"})
    want[name] = space.field(Identifier(name)).mat.clone();
  cv::Mat floats, doubles, sixteen;
  eight.convertTo(floats, CV_32F, 1.0 / 255);
  eight.convertTo(doubles, CV_64F, 1.0 / 255);
  eight.convertTo(sixteen, CV_16U, 257);
  // The 8-bit conversion's fixed-point tables round to within about one step of the float one.
  constexpr float kStep = 1.5f * 3.0f / 255.0f;
  for (const cv::Mat& image : {floats, doubles, sixteen}) {
    space.update(image);
    for (const auto& [name, expected] : want) {
      EXPECT_LE(cv::norm(space.field(Identifier(name)).mat, expected, cv::NORM_INF), kStep)
          << name << " " << image.depth();
    }
    EXPECT_NEAR(at("lightness", 0, 0), 1.5f, kStep) << image.depth();
    EXPECT_NEAR(at("greenred", 0, 0), scaled(128.0), kStep) << image.depth();
    EXPECT_NEAR(at("lightness", 0, 1), -1.5f, kFloatTol) << image.depth();
  }
}

TEST_F(Generators, ColorBeforeFirstImageThrowsAndRegistersNothing) {
  EXPECT_THROW(space.addDimension(dims::color), cv::Exception);
  EXPECT_TRUE(space.generators.empty());
}

class ColorCache : public Generators, public ::testing::WithParamInterface<const char*> {};

TEST_P(ColorCache, OneRequestCachesAllThreePlanes) {
  int calls = 0;
  space.update(cv::Mat(2, 3, CV_8UC3, cv::Scalar(10, 200, 90)));
  space.addDimension([&calls](Space& s) {
    ++calls;
    return dims::color(s);
  });
  ASSERT_EQ(calls, 1);  // the registration run
  space.field(Identifier(GetParam()));
  for (const char* name : {"lightness", "greenred", "blueyellow"}) {
    EXPECT_EQ(space.cached().count(Identifier(name)), 1u) << name;
    space.field(Identifier(name));
  }
  EXPECT_EQ(calls, 2);
}

INSTANTIATE_TEST_SUITE_P(Dimensions, ColorCache, ::testing::Values("lightness", "greenred", "blueyellow"),
                         [](const auto& info) { return std::string(info.param); });

TEST_F(Generators, ColorOfSingleChannelImageThrowsAndCachesNothing) {
  space.update(cv::Mat(2, 2, CV_8UC3, cv::Scalar::all(50)));
  space.addDimension(dims::color);
  space.update(cv::Mat(2, 2, CV_8U, cv::Scalar::all(50)));
  EXPECT_THROW(space.field(Identifier("greenred")), cv::Exception);
  for (const char* name : {"lightness", "greenred", "blueyellow"}) {
    EXPECT_EQ(space.cached().count(Identifier(name)), 0u) << name;
  }
}

// --- position ---

struct PositionCase {
  const char* name;
  int width, height;
  std::vector<float> x, y;  // row-major
};

class Position : public Generators, public ::testing::WithParamInterface<PositionCase> {};

// Quarters are exact in single precision.
TEST_P(Position, ColumnAndRowOverTheLargerSide) {
  const PositionCase& c = GetParam();
  space.update(cv::Mat(c.height, c.width, CV_8UC3, cv::Scalar::all(0)));
  space.addDimension(dims::position);
  for (const auto& [name, values] : {std::pair<const char*, std::vector<float>>{"x", c.x}, {"y", c.y}}) {
    const cv::Mat m = space.field(Identifier(name)).mat;
    const cv::Mat expected = cv::Mat(values, true).reshape(1, c.height);
    ASSERT_EQ(m.type(), CV_32F) << name;
    ASSERT_EQ(m.size(), cv::Size(c.width, c.height)) << name;
    EXPECT_EQ(cv::norm(m, expected, cv::NORM_INF), 0.0) << name << " = " << m;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Dimensions, Position,
    ::testing::Values(
        PositionCase{"wide_4x2", 4, 2, {0, 0.25, 0.5, 0.75, 0, 0.25, 0.5, 0.75}, {0, 0, 0, 0, 0.25, 0.25, 0.25, 0.25}},
        PositionCase{"tall_2x4", 2, 4, {0, 0.25, 0, 0.25, 0, 0.25, 0, 0.25}, {0, 0, 0.25, 0.25, 0.5, 0.5, 0.75, 0.75}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Generators, PositionBeforeFirstImageIsEmptyAndRegisters) {
  const FieldSet fields = dims::position(space);
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_TRUE(fields.at("x").mat.empty());
  EXPECT_TRUE(fields.at("y").mat.empty());
  ASSERT_NO_THROW(space.addDimension(dims::position));
  EXPECT_EQ(space.generators.count(Identifier("x")), 1u);
  EXPECT_EQ(space.generators.count(Identifier("y")), 1u);
}

}  // namespace

// The public conversion is OpenCV's, bit for bit, for 8-bit images of 3 and 4 channels (tables
// made at build time) and for float images (OpenCV's own conversion).
TEST(BgrToLab, GivesWhatCvtColorGives) {
  for (const int type : {CV_8UC3, CV_8UC4, CV_32FC3}) {
    cv::Mat image(37, 53, type);
    cv::randu(image, 0.0, type == CV_32FC3 ? 1.0 : 255.0);
    cv::Mat got, want;
    velmori::dimensions::bgrToLab(image, got);
    cv::cvtColor(image, want, cv::COLOR_BGR2Lab);
    EXPECT_EQ(cv::norm(got, want, cv::NORM_INF), 0.0) << type;
  }
}
