// Joint colour models: their fields, learning from example regions with counter-examples, and the
// basic colour names.

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <velmori/colour.hpp>
#include <velmori/dimensions.hpp>
#include <velmori/space.hpp>

#include "support.hpp"

namespace {

using velmori::core::Field;
using velmori::core::FieldSet;
using velmori::core::Identifier;
using velmori::core::Space;
namespace rep = velmori::representation;
using rep::JointGaussian;
using rep::ModelError;

// The order matters: entry k of a mean, column k of a sample matrix and argument k of valueAt all
// belong to name k here. Reordering the names means reordering those numbers too.
const std::vector<Identifier> kUV = {Identifier("u"), Identifier("v")};
const std::vector<Identifier> kColour = {Identifier("lightness"), Identifier("greenred"), Identifier("blueyellow")};

// Silences the library's progress lines for the test's lifetime.
class Quiet : public ::testing::Test {
  velmori::test::CoutCapture quiet;
};

// A Space over a 1 x n image whose dimensions "u" and "v" hold the given values.
void pointsSpace(Space& space, const std::vector<cv::Vec2f>& points) {
  // Point k becomes column k of a one-row image, so tests can read the result for it as
  // field.at<float>(k).
  const int n = static_cast<int>(points.size());
  space.update(cv::Mat::zeros(1, n, CV_8UC3));
  cv::Mat u(1, n, CV_32F), v(1, n, CV_32F);
  for (int k = 0; k < n; ++k) {
    u.at<float>(k) = points[static_cast<std::size_t>(k)][0];
    v.at<float>(k) = points[static_cast<std::size_t>(k)][1];
  }
  // The generator ignores the Space it is handed and answers with the captured matrices. Copying a
  // cv::Mat shares its reference-counted pixels, so the values outlive this function's locals.
  space.addDimension([u, v](Space&) { return FieldSet{{"u", Field(u)}, {"v", Field(v)}}; });
}

// exp(-d^2 / 2) for the 2 x 2 covariance {a, b; b, c}, in double precision.
double bell(cv::Vec2f x, double a, double b, double c) {
  // Writes out x' C^-1 x with the closed-form 2 x 2 inverse {c, -b; -b, a} / det, so the expected
  // value does not depend on the library's whitening. The determinant must be positive. For {4,
  // 1.8; 1.8, 1} it is 0.76: (1, 0.5) gives d^2 = 0.2 / 0.76 = 0.26 and a value of 0.88, while (1,
  // -0.5) gives d^2 = 3.8 / 0.76 = 5 and 0.08.
  const double det = a * c - b * b;
  const double d2 = (c * x[0] * x[0] - 2 * b * x[0] * x[1] + a * x[1] * x[1]) / det;
  return std::exp(-0.5 * d2);
}

using JointGaussianField = Quiet;

TEST_F(JointGaussianField, FallsWithTheMahalanobisDistanceInEveryDirection) {
  // Correlated dimensions: a step along the correlation costs little, a step across it much,
  // and deviations of opposite signs do not cancel.
  const std::vector<cv::Vec2f> points = {{0, 0}, {1, 0.5f}, {1, -0.5f}, {-2, -1}, {0.3f, -0.6f}, {3, 0}};
  Space space;
  pointsSpace(space, points);
  JointGaussian model(rep::Attribute, kUV, {0, 0}, {4, 1.8f, 1.8f, 1});
  space.addRepresentation(Identifier("m"), &model);
  const cv::Mat field = space.field(Identifier("m")).mat;
  // Fatal on purpose: at<float> reads raw memory as floats, so with another type the comparisons
  // below would mean nothing.
  ASSERT_EQ(field.type(), CV_32FC1);
  for (std::size_t k = 0; k < points.size(); ++k) {
    const double want = bell(points[k], 4, 1.8, 1);
    // float inputs, float whitening and OpenCV's float exponential: a few units in the 6th digit
    EXPECT_NEAR(field.at<float>(static_cast<int>(k)), want, 2e-6 + 2e-5 * want) << "point " << k;
    // The same point through the model alone, without a Space, so the whole-field path and the
    // single-point path are held to one formula.
    EXPECT_NEAR(model.valueAt({points[k][0], points[k][1]}), want, 1e-6) << "point " << k;
  }
  // Point 0 is the mean itself, where the distance is 0 and the bell peaks at exactly 1.
  EXPECT_FLOAT_EQ(field.at<float>(0), 1.0f);
  EXPECT_GT(field.at<float>(1), 10 * field.at<float>(2));  // along the correlation vs across it
}

TEST_F(JointGaussianField, NaNInputGivesNaN) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  Space space;
  // One NaN in each dimension in turn, so neither input can be dropped from the result unnoticed;
  // the first point is a valid control.
  pointsSpace(space, {{0, 0}, {nan, 0}, {0, nan}});
  JointGaussian model(rep::Attribute, kUV, {0, 0}, {1, 0, 0, 1});
  space.addRepresentation(Identifier("m"), &model);
  const cv::Mat field = space.field(Identifier("m")).mat;
  EXPECT_FLOAT_EQ(field.at<float>(0), 1.0f);
  EXPECT_TRUE(std::isnan(field.at<float>(1)));
  EXPECT_TRUE(std::isnan(field.at<float>(2)));
}

TEST(JointGaussian, SingularCovarianceIsRegularisedNotInverted) {
  const float s = JointGaussian::kMinSpread;
  const JointGaussian flat(rep::Attribute, kUV, {1, 2}, {0, 0, 0, 0});
  // A zero covariance comes back with the variance s^2 on the diagonal, so s acts as the standard
  // deviation in each dimension.
  EXPECT_NEAR(flat.covariance[0], s * s, 1e-9);
  EXPECT_NEAR(flat.covariance[1], 0.0, 1e-9);
  EXPECT_NEAR(flat.covariance[3], s * s, 1e-9);
  EXPECT_FLOAT_EQ(flat.valueAt({1, 2}), 1.0f);
  // One smallest spread away from the mean is a distance of 1, hence exp(-1/2).
  EXPECT_NEAR(flat.valueAt({1 + s, 2}), std::exp(-0.5), 1e-4);

  // Rank one: all its spread along (1, 1), none across; across gets the smallest spread.
  const JointGaussian line(rep::Attribute, kUV, {0, 0}, {1, 1, 1, 1});
  // The point (s / sqrt 2, -s / sqrt 2) has length s and lies square to (1, 1), so it is one
  // smallest spread out in the flat direction.
  const float across = s / std::sqrt(2.0f);
  EXPECT_NEAR(line.valueAt({across, -across}), std::exp(-0.5), 1e-3);
  EXPECT_NEAR(line.valueAt({0.5f, 0.5f}), std::exp(-0.5 * 0.25), 1e-3);  // 0.71 along (1, 1) / sqrt 2, variance 2

  // Indefinite (not a covariance at all): also made proper, never NaN.
  const JointGaussian indefinite(rep::Attribute, kUV, {0, 0}, {1, 2, 2, 1});
  // This matrix has eigenvalues 3 and -1. Used as it stands, the negative one could make d^2
  // negative and the value exceed 1 or break down.
  EXPECT_FALSE(std::isnan(indefinite.valueAt({0.3f, -0.2f})));
}

// One constructor call that must be refused. `says` is a fragment expected somewhere in the error
// text, so the rest of the message can be reworded freely.
struct BadParameters {
  const char* name;
  std::vector<Identifier> dimensions;
  std::vector<float> mean;
  std::vector<float> covariance;
  const char* says;
};

class JointGaussianRejects : public ::testing::TestWithParam<BadParameters> {};

TEST_P(JointGaussianRejects, WithAMessage) {
  const auto& p = GetParam();
  try {
    JointGaussian model(rep::Attribute, p.dimensions, p.mean, p.covariance);
    // Reached only when the constructor accepts the parameters. An exception of another type is
    // not caught below, and GoogleTest reports it as a failure.
    FAIL() << "no error";
  } catch (const ModelError& e) {
    EXPECT_NE(std::string(e.what()).find(p.says), std::string::npos) << e.what();
  }
}

const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Each row gets one thing wrong, so its message can be tied to one check: with two dimensions, two
// means and four covariance values are wanted. The names become test names, which GoogleTest
// requires to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Parameters, JointGaussianRejects,
    ::testing::Values(BadParameters{"no_dimension", {}, {}, {}, "at least one dimension"},
                      BadParameters{
                          "repeated_dimension", {Identifier("u"), Identifier("u")}, {0, 0}, {1, 0, 0, 1}, "twice"},
                      BadParameters{"short_mean", kUV, {0}, {1, 0, 0, 1}, "mean values"},
                      BadParameters{"short_covariance", kUV, {0, 0}, {1, 0, 1}, "covariance values"},
                      BadParameters{"nan_mean", kUV, {kNaN, 0}, {1, 0, 0, 1}, "not finite"},
                      BadParameters{"infinite_covariance", kUV, {0, 0}, {kInf, 0, 0, 1}, "not finite"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- learning ---

cv::Mat gaussianSamples(int n, cv::Vec2f mean, cv::Vec2f spread, unsigned seed) {
  // A fixed seed repeats the samples from run to run, but the standard leaves
  // normal_distribution's algorithm open, so tests should rely on tolerances and not on exact
  // draws.
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal;
  cv::Mat samples(n, 2, CV_32F);
  for (int i = 0; i < n; ++i) {
    // The two columns are drawn independently, so the underlying covariance is diagonal:
    // spread[0]^2 and spread[1]^2.
    samples.at<float>(i, 0) = mean[0] + spread[0] * normal(rng);
    samples.at<float>(i, 1) = mean[1] + spread[1] * normal(rng);
  }
  return samples;
}

// Share of the sample rows the model scores at 0.5 or more, which is the region within d = sqrt(2
// ln 2), about 1.18. Needs at least one row, as the share is divided by the row count.
double shareAtLeastHalf(const JointGaussian& model, const cv::Mat& samples) {
  int inside = 0;
  for (int i = 0; i < samples.rows; ++i)
    inside += model.valueAt({samples.at<float>(i, 0), samples.at<float>(i, 1)}) >= 0.5f;
  return static_cast<double>(inside) / samples.rows;
}

TEST(JointLearning, CoverageSetsTheHalfLevel) {
  const cv::Mat examples = gaussianSamples(4000, {0.2f, -0.1f}, {0.3f, 0.1f}, 7);
  for (const float coverage : {0.5f, 0.9f}) {
    rep::JointLearning options;
    options.coverage = coverage;
    const JointGaussian model = rep::learnJointGaussian(rep::Attribute, kUV, examples, cv::Mat(), options);
    // Coverage is the share of examples that should reach 0.5, so the learned spread has to grow
    // with it. The tolerance of 0.01 allows 40 of the 4000 samples either way.
    EXPECT_NEAR(shareAtLeastHalf(model, examples), coverage, 0.01) << "coverage " << coverage;
    // The mean must not move with the coverage. Its standard error is about 0.3 / sqrt(4000) =
    // 0.005 here and 0.0016 for the second dimension, well inside both tolerances.
    EXPECT_NEAR(model.mean[0], 0.2f, 0.02f);
    EXPECT_NEAR(model.mean[1], -0.1f, 0.01f);
  }
}

TEST(JointLearning, FlatRegionGivesTheSmallestSpread) {
  // Fifty identical rows have no variance at all, so the spread measured below can come only from
  // options.minSpread.
  const cv::Mat flat(50, 2, CV_32F, cv::Scalar(0.25f));
  rep::JointLearning options;
  const JointGaussian model = rep::learnJointGaussian(rep::Attribute, kUV, flat, cv::Mat(), options);
  EXPECT_FLOAT_EQ(model.valueAt({0.25f, 0.25f}), 1.0f);
  EXPECT_NEAR(model.valueAt({0.25f + options.minSpread, 0.25f}), std::exp(-0.5), 1e-4);
  // Two smallest spreads out gives d^2 = 4 and so exp(-2); this also checks the other dimension
  // and the other direction.
  EXPECT_NEAR(model.valueAt({0.25f, 0.25f - 2 * options.minSpread}), std::exp(-2.0), 1e-4);
}

// A rendered scene: on the left a red patch lit unevenly (light 0.6 to 1.1 from left to right),
// on the right the same red in deeper shade (light 0.5 to 0.58). Learned from the left patch
// alone, "red" takes in part of the shaded patch; with it as counter-examples it leaves it out
// and keeps most of the left.
class CounterExamples : public Quiet {
 protected:
  // Each rectangle sits 4 pixels inside its 60-pixel half of the image and holds 52 x 52 = 2704
  // pixels, so neither touches the seam between the patches.
  const cv::Rect left{4, 4, 52, 52}, right{64, 4, 52, 52};
  Space space;

  void SetUp() override {
    Quiet::SetUp();
    cv::Mat image(60, 120, CV_8UC3, cv::Scalar(128, 128, 128));
    cv::RNG rng(11);
    // OpenCV stores blue, green, red, so 210 is the red channel. Light scales all three alike,
    // then each gets its own noise of standard deviation 3, rounded and clamped to 0..255.
    const auto red = [&](double light) {
      return cv::Vec3b(cv::saturate_cast<uchar>(40 * light + rng.gaussian(3)),
                       cv::saturate_cast<uchar>(35 * light + rng.gaussian(3)),
                       cv::saturate_cast<uchar>(210 * light + rng.gaussian(3)));
    };
    for (int r = 0; r < 60; ++r) {
      for (int c = 0; c < 60; ++c) {
        // Column 4, the rectangle's first, gets light 0.6 and column 55, its last, gets 0.6 + 0.5
        // = 1.1. The margin columns simply continue the slope.
        image.at<cv::Vec3b>(r, c) = red(0.6 + 0.5 * (c - 4) / 51.0);
        image.at<cv::Vec3b>(r, c + 60) = red(0.5 + 0.08 * (c - 4) / 51.0);
      }
    }
    space.update(image);
    space.addDimension(velmori::dimensions::color);
  }

  // Share of the region's pixels whose "red" field is at least 0.5, measured through the Space and
  // not with valueAt. Each call registers its model under the same name, replacing the role of the
  // one before.
  double shareAtLeastHalf(JointGaussian model, cv::Rect region) {
    space.addRepresentation(Identifier("red"), &model);
    // Loading the same picture again starts a new frame, so the field is computed from the model
    // just registered and not taken from an earlier call. The clone keeps the Space from being
    // handed its own matrix.
    space.update(space.field(Identifier("current")).mat.clone());
    // The comparison yields a mask of 255 and 0, which countNonZero can count directly.
    const cv::Mat inside = space.field(Identifier("red")).mat(region) >= 0.5f;
    return static_cast<double>(cv::countNonZero(inside)) / region.area();
  }
};

TEST_F(CounterExamples, ExcludeANeighbouringColour) {
  const cv::Mat examples = rep::sampleRegion(space, kColour, left);
  const cv::Mat counter = rep::sampleRegion(space, kColour, right);
  // Without a mask, sampling gives one row per pixel of the region and one column per dimension.
  ASSERT_EQ(examples.rows, left.area());
  ASSERT_EQ(examples.cols, 3);

  const JointGaussian alone = rep::learnJointGaussian(rep::Attribute, kColour, examples);
  // Checks the premise: if the model learned alone already left the shaded patch out, the bound
  // below would pass without the counter-examples doing anything.
  EXPECT_GT(shareAtLeastHalf(alone, right), 0.2) << "the scene does not show what counter-examples are for";

  const JointGaussian bounded = rep::learnJointGaussian(rep::Attribute, kColour, examples, counter);
  EXPECT_LE(shareAtLeastHalf(bounded, right), 0.05);
  // Guards the other side: a model shrunk to almost nothing would also keep out the right patch,
  // so it must still cover most of its own.
  EXPECT_GE(shareAtLeastHalf(bounded, left), 0.6);
}

TEST_F(CounterExamples, ThatOverlapTheExamplesAreReported) {
  const cv::Mat examples = rep::sampleRegion(space, kColour, left);
  // This rectangle lies wholly inside `left`, so its 1600 counter-examples are all examples as
  // well and no boundary can separate them.
  const cv::Mat same = rep::sampleRegion(space, kColour, cv::Rect(10, 10, 40, 40));
  try {
    rep::learnJointGaussian(rep::Attribute, kColour, examples, same);
    FAIL() << "no error";
  } catch (const ModelError& e) {
    EXPECT_NE(std::string(e.what()).find("overlap the examples"), std::string::npos) << e.what();
  }
}

TEST_F(CounterExamples, SamplesOnlyTheMaskedPixels) {
  // The mask has the region's size and its coordinates start at the region's corner, not the
  // image's. The 10 x 5 block set here must give 50 rows.
  cv::Mat mask = cv::Mat::zeros(left.size(), CV_8U);
  mask(cv::Rect(0, 0, 10, 5)).setTo(255);
  EXPECT_EQ(rep::sampleRegion(space, kColour, left, mask).rows, 50);
  // Geometry mistakes surface as cv::Exception and not ModelError: a mask of another size than the
  // region, then a region reaching column 140 of an image 120 wide.
  EXPECT_THROW(rep::sampleRegion(space, kColour, left, cv::Mat::zeros(3, 3, CV_8U)), cv::Exception);
  EXPECT_THROW(rep::sampleRegion(space, kColour, cv::Rect(100, 0, 40, 10)), cv::Exception);
}

TEST(JointLearning, RejectsUnusableSamples) {
  const cv::Mat good = gaussianSamples(20, {0, 0}, {1, 1}, 3);
  // A plain cv::Mat copy would share pixels, and the NaN would then spoil `good` and make the
  // later cases throw for the wrong reason.
  cv::Mat withNaN = good.clone();
  withNaN.at<float>(3, 1) = kNaN;
  EXPECT_THROW(rep::learnJointGaussian(rep::Attribute, kUV, cv::Mat()), ModelError);
  // Three columns for two dimensions; the counter-examples further down get the same check with
  // one column.
  EXPECT_THROW(rep::learnJointGaussian(rep::Attribute, kUV, cv::Mat::zeros(5, 3, CV_32F)), ModelError);
  EXPECT_THROW(rep::learnJointGaussian(rep::Attribute, kUV, withNaN), ModelError);
  EXPECT_THROW(rep::learnJointGaussian(rep::Attribute, kUV, good, cv::Mat::zeros(5, 1, CV_32F)), ModelError);
  rep::JointLearning bad;
  // Coverage must stay below 1; the samples passed with it are the usable ones, so only the option
  // can be at fault.
  bad.coverage = 1.0f;
  EXPECT_THROW(rep::learnJointGaussian(rep::Attribute, kUV, good, cv::Mat(), bad), ModelError);
}

// --- basic colour names ---

struct Patch {
  const char* name;
  cv::Vec3b rgb;
  float darkest = 1.0f;  // light falls off from 1 at the left edge to this at the right edge
};

class BasicColourNames : public ::testing::TestWithParam<Patch> {};

// A clean patch (a little sensor noise), evenly lit or with the light falling off across it,
// gets its own name: the name's field is the highest there.
TEST_P(BasicColourNames, NameCleanPatchesOfTheirColour) {
  const auto [name, rgb, darkest] = GetParam();
  cv::Mat image(16, 16, CV_8UC3);
  for (int c = 0; c < image.cols; ++c) {
    // Linear from 1 in column 0 to `darkest` in column 15. With darkest 0.6, column 5 gets 1 - 0.4
    // * 5 / 15 = 0.87.
    const double light = 1.0 - (1.0 - darkest) * c / (image.cols - 1);
    image.col(c).setTo(cv::Scalar(rgb[2], rgb[1], rgb[0]) * light);
  }
  // Noise has negative values, which 8-bit pixels cannot hold, so the sum is made in signed 16
  // bits and clamped to 0..255 on the way back.
  cv::Mat noise(image.size(), CV_16SC3);
  cv::RNG(5).fill(noise, cv::RNG::NORMAL, 0, 1.5);
  image.convertTo(image, CV_16SC3);
  image += noise;
  image.convertTo(image, CV_8UC3);
  Space space;
  space.update(image);
  space.addDimension(velmori::dimensions::color);
  rep::addBasicColours(space);
  std::string best;
  double bestScore = -1.0;
  for (const auto& colour : rep::basicColourNames()) {
    const double score = cv::mean(space.field(Identifier(colour)).mat)[0];
    // Strictly greater, so on a tie the name listed first is kept. Starting from -1 lets a score
    // of 0 still be chosen.
    if (score > bestScore) {
      best = colour;
      bestScore = score;
    }
  }
  EXPECT_EQ(best, name) << "rgb " << rgb;
}

INSTANTIATE_TEST_SUITE_P(
    Patches, BasicColourNames,
    ::testing::Values(Patch{"red", {255, 0, 0}}, Patch{"red", {178, 34, 34}}, Patch{"red", {220, 20, 60}},
                      Patch{"orange", {255, 140, 0}}, Patch{"orange", {250, 55, 0}}, Patch{"orange", {230, 120, 40}},
                      Patch{"yellow", {255, 255, 0}}, Patch{"yellow", {255, 215, 0}}, Patch{"yellow", {232, 200, 70}},
                      Patch{"green", {0, 128, 0}}, Patch{"green", {0, 255, 0}}, Patch{"green", {46, 139, 87}},
                      Patch{"cyan", {0, 128, 128}}, Patch{"cyan", {0, 190, 200}}, Patch{"cyan", {64, 224, 208}},
                      Patch{"blue", {0, 0, 255}}, Patch{"blue", {65, 105, 225}}, Patch{"blue", {54, 146, 247}},
                      Patch{"blue", {0, 0, 128}}, Patch{"purple", {128, 0, 128}}, Patch{"purple", {102, 51, 153}},
                      Patch{"purple", {138, 43, 226}}, Patch{"pink", {255, 192, 203}}, Patch{"pink", {255, 105, 180}},
                      Patch{"pink", {219, 112, 147}}, Patch{"brown", {139, 69, 19}}, Patch{"brown", {101, 67, 33}},
                      Patch{"brown", {160, 82, 45}}, Patch{"black", {0, 0, 0}}, Patch{"black", {30, 30, 35}},
                      Patch{"white", {255, 255, 255}}, Patch{"white", {235, 235, 240}}, Patch{"grey", {128, 128, 128}},
                      Patch{"grey", {150, 150, 150}}, Patch{"grey", {80, 80, 80}},
                      // White in shade or far from the lamp is still white (L* about 73 here);
                      // a grey stays grey under the same fall-off, and a blue blue.
                      Patch{"white", {192, 192, 188}}, Patch{"white", {236, 236, 230}, 0.65f},
                      Patch{"white", {250, 250, 250}, 0.6f}, Patch{"grey", {128, 128, 128}, 0.7f},
                      Patch{"blue", {46, 90, 204}, 0.6f}),
    [](const auto& info) {
      const cv::Vec3b c = info.param.rgb;
      // The suffix keeps names unique where one colour appears both evenly lit and falling off:
      // grey 128 gives "grey_128_128_128" and "grey_128_128_128_falling_to_70". Rounding hides the
      // float error in 100 * darkest.
      return std::string(info.param.name) + "_" + std::to_string(c[0]) + "_" + std::to_string(c[1]) + "_" +
             std::to_string(c[2]) +
             (info.param.darkest < 1.0f ? "_falling_to_" + std::to_string(std::lround(100 * info.param.darkest)) : "");
    });

TEST(BasicColourNames, UnknownNameListsTheKnownOnes) {
  try {
    rep::basicColour("mauve");
    FAIL() << "no error";
  } catch (const ModelError& e) {
    const std::string message = e.what();
    EXPECT_NE(message.find("'mauve'"), std::string::npos) << message;
    // Checks against the library's own list, so a newly added colour name is required in the
    // message without editing this test.
    for (const auto& name : rep::basicColourNames()) EXPECT_NE(message.find(name), std::string::npos) << name;
  }
  // Both spellings must look up the same model; comparing the means is enough to tell it from the
  // other names.
  EXPECT_EQ(rep::basicColour("gray").mean, rep::basicColour("grey").mean);
}

TEST(BasicColourNames, AreAttributesOverTheColourDimensions) {
  Space space;
  // No image and no colour dimension are set up first: registering the models must work before the
  // fields they depend on exist.
  rep::addBasicColours(space);
  ASSERT_EQ(space.representations.size(), rep::basicColourNames().size());
  for (const auto& name : rep::basicColourNames()) {
    const auto& model = space.representations.at(Identifier(name));
    EXPECT_EQ(model->type, rep::Attribute) << name;
    const auto* joint = dynamic_cast<const JointGaussian*>(model.get());
    // The cast gives null for any other kind of representation, and the fatal check stops the test
    // before the pointer is used.
    ASSERT_NE(joint, nullptr) << name;
    EXPECT_EQ(joint->dimensions.size(), 3u);
  }
}

}  // namespace
