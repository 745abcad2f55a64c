// What answers measure of objects: sizes (with and without the depth correction), the ground-plane
// reading of behind and in front of with its check of apparent sizes, where a pair gives no depth
// cue, and the size comparative.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include <velmori/toolkit/measures.hpp>

namespace {

namespace tk = velmori::toolkit;
using velmori::core::DetectedObject;

// An object with the box x, y, w, h and a mask filling it, or its top `maskRows` rows only.
DetectedObject object(const std::string& id, int x, int y, int w, int h, int maskRows = -1) {
  DetectedObject o;
  o.object.id = id;
  o.object.x = x, o.object.y = y, o.object.w = w, o.object.h = h;
  o.mask = cv::Mat(h, w, CV_8U, cv::Scalar(0));
  o.mask.rowRange(0, maskRows < 0 ? h : maskRows).setTo(255);
  return o;
}

TEST(ObjectSize, IsTheMaskAreaAndCorrectsForDepthOnTheGround) {
  EXPECT_EQ(tk::objectSize(object("a", 0, 0, 20, 10)), 200.0);
  EXPECT_EQ(tk::objectSize(object("a", 0, 0, 20, 10, 4)), 80.0);  // the mask, not the box
  DetectedObject boxOnly = object("a", 0, 0, 20, 10);
  boxOnly.mask = cv::Mat();
  EXPECT_EQ(tk::objectSize(boxOnly), 200.0);
  // One thing twice as far away looks half as large and rests half as far below the horizon.
  const DetectedObject nearer = object("near", 100, 260, 40, 40), farther = object("far", 100, 180, 20, 20);
  EXPECT_DOUBLE_EQ(tk::objectSize(nearer, 100.0), tk::objectSize(farther, 100.0));
  EXPECT_GT(tk::objectSize(nearer), tk::objectSize(farther));
  // A base at the horizon counts one row below it rather than dividing by zero.
  EXPECT_EQ(tk::objectSize(object("a", 0, 90, 10, 10), 100.0), 100.0);
}

struct DepthCase {
  const char* name;
  DetectedObject trajector, landmark;
  float behind;  // behindScore(trajector, landmark)
};

void PrintTo(const DepthCase& c, std::ostream* os) { *os << c.name; }

class Depth : public ::testing::TestWithParam<DepthCase> {};

// Scores to 1e-4: logistic values computed in double, stored as float.
TEST_P(Depth, ReadsTheGroundPlane) {
  const DepthCase& c = GetParam();
  EXPECT_NEAR(tk::behindScore(c.trajector, c.landmark), c.behind, 1e-4f);
  // Symmetric: one is behind the other as much as the other is in front of it.
  EXPECT_NEAR(tk::behindScore(c.landmark, c.trajector), 1.0f - c.behind, 1e-4f);
}

INSTANTIATE_TEST_SUITE_P(
    Bases, Depth,
    ::testing::Values(
        // Equal sizes: only the bases speak. Boxes 40 high: a mean half height of 20 rows.
        DepthCase{"level", object("a", 0, 100, 40, 40), object("b", 100, 100, 40, 40), 0.5f},
        DepthCase{"half_height_higher", object("a", 0, 80, 40, 40), object("b", 100, 100, 40, 40), 0.7310586f},
        DepthCase{"height_higher", object("a", 0, 60, 40, 40), object("b", 100, 100, 40, 40), 0.8807971f},
        DepthCase{"lower_is_in_front", object("a", 0, 140, 40, 40), object("b", 100, 100, 40, 40), 0.1192029f},
        // The farther looks smaller, as it should: the reading stands.
        // Bases 40 rows apart, a mean half height of 20.
        DepthCase{"farther_looks_smaller", object("a", 0, 80, 20, 20), object("b", 100, 80, 40, 60), 0.8807971f},
        // The farther (by 45 rows, 3 mean half heights of 15) looks twice as large across: the
        // reading's lead over 0.5 (logistic(3) - 0.5) is halved, never turned round.
        DepthCase{"farther_looks_larger", object("a", 0, 55, 40, 40), object("b", 100, 120, 20, 20),
                  0.5f + (0.9525741f - 0.5f) / 2.0f}),
    [](const auto& info) { return std::string(info.param.name); });

struct CueCase {
  const char* name;
  DetectedObject a, b;
  const char* missing;  // the reason given, or empty when the pair gives a cue
};

void PrintTo(const CueCase& c, std::ostream* os) { *os << c.name; }

class Cue : public ::testing::TestWithParam<CueCase> {};

TEST_P(Cue, IsMissingOnlyWhereTheGroundIsNotSeen) {
  const CueCase& c = GetParam();
  EXPECT_EQ(tk::depthCueMissing(c.a, c.b, 240).value_or(""), c.missing);
  // Either way round, the names in the order given.
  EXPECT_EQ(tk::depthCueMissing(c.b, c.a, 240).has_value(), *c.missing != '\0');
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, Cue,
    ::testing::Values(
        CueCase{"apart", object("a", 0, 50, 40, 40), object("b", 100, 120, 40, 40), ""},
        CueCase{"one_reaches_the_bottom", object("a", 0, 200, 40, 40), object("b", 100, 120, 40, 40), ""},
        CueCase{"overlapping_not_within", object("a", 0, 50, 60, 60), object("b", 40, 80, 60, 60), ""},
        CueCase{"within_on_the_same_base", object("a", 0, 50, 100, 100), object("b", 20, 110, 30, 40), ""},
        CueCase{"both_reach_the_bottom", object("a", 0, 200, 40, 40), object("b", 100, 180, 40, 60),
                "no depth cue between 'a' and 'b': both reach the image's bottom edge, so where they rest on the "
                "ground is not seen"},
        CueCase{"within_with_its_base_higher", object("a", 0, 50, 100, 100), object("b", 20, 60, 30, 30),
                "no depth cue between 'a' and 'b': 'b' lies within the outline of 'a' with its base higher, so "
                "it does not rest on the ground beside it"}),
    [](const auto& info) { return std::string(info.param.name); });

// The linear size leans on the longest extent: a 40 x 10 bar reaches as far as a 40 x 40 square
// and covers a quarter of it, so it is 0.3 x log 2 smaller in log; a box without a mask counts
// its long side.
TEST(PhysicalSize, IsTheLinearSizeAtItsDepth) {
  const double square = tk::logLinearSize(object("a", 0, 0, 40, 40));
  EXPECT_NEAR(square - tk::logLinearSize(object("b", 0, 0, 40, 10)), 0.3 * std::log(2.0), 0.03);
  DetectedObject boxOnly = object("c", 0, 0, 40, 10);
  boxOnly.mask.release();
  EXPECT_DOUBLE_EQ(tk::logLinearSize(boxOnly), std::log(40.0));
  EXPECT_EQ(tk::logLinearSize(object("e", 0, 0, 10, 10, 0)), 0.0);

  // A 480-row picture of the ground, its horizon 360 rows above it: each object's side in
  // proportion to its base's distance below the horizon, two sizes (0.09 and 0.06 of it).
  const double horizon = tk::assumedHorizon(480);
  EXPECT_DOUBLE_EQ(horizon, -360.0);
  const auto onGround = [&](const std::string& id, double share, int base) {
    const int side = static_cast<int>(std::lround(share * (base - horizon)));
    return object(id, 10, base - side, side, side);
  };
  const std::vector<DetectedObject> objects = {onGround("far_large", 0.09, 120), onGround("near_small", 0.06, 470),
                                               onGround("near_large", 0.09, 400), onGround("far_small", 0.06, 150)};
  const std::vector<double> sizes = tk::physicalSizes(objects, 480);
  ASSERT_EQ(sizes.size(), objects.size());
  EXPECT_NEAR(sizes[0], sizes[2], 0.02);
  EXPECT_NEAR(sizes[1], sizes[3], 0.02);
  EXPECT_NEAR(sizes[0] - sizes[1], std::log(1.5), 0.03);
  // Seen from straight above, two sizes anywhere in the picture: the plain sizes split them.
  const std::vector<DetectedObject> above = {object("a", 0, 0, 60, 60), object("b", 0, 400, 60, 60),
                                             object("c", 100, 0, 30, 30), object("d", 100, 430, 30, 30)};
  const std::vector<double> plain = tk::physicalSizes(above, 480);
  EXPECT_NEAR(plain[0], plain[1], 1e-9);
  EXPECT_NEAR(plain[2], plain[3], 1e-9);
  EXPECT_EQ(tk::physicalSizes({}, 480).size(), 0u);
}

TEST(Larger, ComparesMaskAreas) {
  const DetectedObject unit = object("a", 0, 0, 10, 10), twice = object("b", 0, 0, 20, 10);
  EXPECT_FLOAT_EQ(tk::largerScore(unit, unit), 0.5f);
  EXPECT_FLOAT_EQ(tk::largerScore(twice, unit), 16.0f / 17.0f);
  EXPECT_FLOAT_EQ(tk::largerScore(unit, twice), 1.0f / 17.0f);
  // Masks, not boxes: the same box with half its rows is the smaller.
  EXPECT_FLOAT_EQ(tk::largerScore(object("c", 0, 0, 20, 10, 5), unit), 0.5f);
  const DetectedObject empty = object("e", 0, 0, 10, 10, 0);
  EXPECT_FLOAT_EQ(tk::largerScore(empty, empty), 0.5f);
  EXPECT_FLOAT_EQ(tk::largerScore(empty, unit), 0.0f);
  EXPECT_FLOAT_EQ(tk::largerScore(unit, empty), 1.0f);
}

}  // namespace
