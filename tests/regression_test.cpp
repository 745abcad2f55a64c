// Faults found by fuzzing the library (fuzz/), one case for each, so that they stay fixed.

#include <climits>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <velmori/dimensions.hpp>
#include <velmori/representation.hpp>
#include <velmori/space.hpp>

#include "support.hpp"

namespace {

using velmori::core::Identifier;
using velmori::core::LocalizedObject;
using velmori::core::Space;
namespace repr = velmori::representation;

// Progress lines are not what these tests are about: keep them out of the test log.
using Quiet = velmori::test::CapturedTest;

// A 6x4 frame with bias registered: every map the cases below cut is 6 columns by 4 rows.
class SmallFrame : public Quiet {
 protected:
  void SetUp() override {
    Quiet::SetUp();
    space.update(cv::Mat(4, 6, CV_8UC3, cv::Scalar(10, 20, 30)));
    space.addDimension(velmori::dimensions::bias);
  }
  Space space;
};

// Rectangles whose far corner overflows int. OpenCV adds the corner in int, so without a check of
// its own the library handed it a view reaching gigabytes past the map (a heap overflow when read).
struct WrappingRect {
  const char* name;
  cv::Rect rect;
};

const WrappingRect kWrappingRects[] = {
    {"WidthWrapsPastIntMax", cv::Rect(1, 0, INT_MAX, 1)},
    {"HeightWrapsPastIntMax", cv::Rect(0, 1, 1, INT_MAX)},
    {"BothWrap", cv::Rect(INT_MAX, INT_MAX, INT_MAX, INT_MAX)},
};

class RectOutsideTheMap : public SmallFrame, public ::testing::WithParamInterface<WrappingRect> {};

// A region of a sampled field is cut by Space::fields and so by addTrainingData.
TEST_P(RectOutsideTheMap, FieldsRaisesInsteadOfReadingPastTheMap) {
  EXPECT_THROW(space.fields({Identifier("bias")}, GetParam().rect), cv::Exception);
  EXPECT_THROW(space.addTrainingData(Identifier("red"), {Identifier("bias")}, GetParam().rect, 0), cv::Exception);
  EXPECT_TRUE(space.trainingData[Identifier("red")].empty());
}

// describe scores attributes over each object's box; boxes from the host are used unchecked.
TEST_P(RectOutsideTheMap, DescribeRaisesForAHostBoxInsteadOfReadingPastTheMap) {
  repr::Linear red(repr::Attribute, {{Identifier("bias"), 1.0f}});
  space.addRepresentation(Identifier("red"), &red);
  LocalizedObject cup;
  cup.classes["cup"] = 1.0f;
  const cv::Rect r = GetParam().rect;
  cup.x = r.x;
  cup.y = r.y;
  cup.w = r.width;
  cup.h = r.height;
  space.setObjectCache({cup});
  EXPECT_THROW(space.describe(), cv::Exception);
}

INSTANTIATE_TEST_SUITE_P(Fuzzed, RectOutsideTheMap, ::testing::ValuesIn(kWrappingRects),
                         [](const auto& info) { return std::string(info.param.name); });

// The same cuts with rectangles inside the map still work: the check rejects only what lies outside.
TEST_F(SmallFrame, RectanglesInsideTheMapAreStillCut) {
  const auto maps = space.fields({Identifier("bias")}, cv::Rect(5, 3, 1, 1));
  ASSERT_EQ(maps.size(), 1u);
  EXPECT_EQ(maps[0].size(), cv::Size(1, 1));
  EXPECT_EQ(space.fields({Identifier("bias")}, cv::Rect(0, 0, 6, 4))[0].size(), cv::Size(6, 4));
  EXPECT_THROW(space.fields({Identifier("bias")}, cv::Rect(1, 0, 6, 4)), cv::Exception);
}

// OpenCV's element-wise product of two half-float maps calls through a null function pointer:
// the weighted mean behind "diff" and "diff_sq" crashed the host for a CV_16F frame in focus.
TEST(HalfFloatMaps, CollapseRaisesInsteadOfCrashing) {
  const cv::Mat half(4, 6, CV_16FC1, cv::Scalar(1.0));
  EXPECT_THROW(velmori::core::Field(half).collapse(half), cv::Exception);
  EXPECT_THROW(velmori::core::Field(half).collapse(cv::Mat(4, 6, CV_32FC1, cv::Scalar(1.0))), cv::Exception);
}

TEST_F(Quiet, DiffOfAHalfFloatFrameInFocusRaisesInsteadOfCrashing) {
  Space space;
  space.update(cv::Mat(4, 6, CV_16FC1, cv::Scalar(0.5)));
  space.attend(Identifier("current"));
  EXPECT_THROW(space.field(Identifier("current", "diff")), cv::Exception);
  EXPECT_THROW(space.field(Identifier("current", "diff_sq")), cv::Exception);
}

// A generator may call back into the Space, even to start a new frame. The single-pass Linear
// read its earlier inputs at the size of the new frame: a heap overflow for a larger one.
TEST_F(SmallFrame, LinearInputThatStartsALargerFrameRaisesInsteadOfOverflowing) {
  space.addDimension([](Space& s) {
    if (s.size == cv::Size(6, 4)) s.update(cv::Mat(40, 60, CV_8UC3, cv::Scalar::all(1)));
    return velmori::core::FieldSet{{"zoom", cv::Mat(s.size, CV_32F, cv::Scalar(2.0f))}};
  });
  space.update(cv::Mat(4, 6, CV_8UC3, cv::Scalar::all(1)));
  // Inputs are read in name order: bias (6x4) first, then zoom, which changes the frame.
  repr::Linear sum(repr::Attribute, {{Identifier("bias"), 1.0f}, {Identifier("zoom"), 1.0f}});
  space.addRepresentation(Identifier("sum"), &sum);
  EXPECT_THROW(space.field(Identifier("sum")), cv::Exception);
  EXPECT_EQ(space.size, cv::Size(60, 40));
}

}  // namespace
