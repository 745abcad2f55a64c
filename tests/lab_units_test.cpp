// OpenCV's 8-bit CIELAB in CIELAB units (library/lab_units.hpp): lightness 0..255 to L* 0..100,
// a* and b* offset by 128, in the double form detection's colour analysis reads and the float
// form objectness reads.

#include "lab_units.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

namespace {

using velmori::core::detail::labUnits;
using velmori::core::detail::labUnitsOffset;
using velmori::core::detail::lightnessUnits;

TEST(LabUnits, LightnessRunsFromZeroToOneHundred) {
  EXPECT_EQ(lightnessUnits(0.0), 0.0);
  EXPECT_EQ(lightnessUnits(255.0), 100.0);  // 25500 / 255, exact in double
  EXPECT_NEAR(lightnessUnits(127.5), 50.0, 1e-12);
}

TEST(LabUnits, TheDoubleFormKeepsTheOpponentOffset) {
  EXPECT_EQ(labUnitsOffset(cv::Vec3b(255, 128, 0)), cv::Vec3d(100.0, 128.0, 0.0));
  EXPECT_EQ(labUnitsOffset(cv::Vec3b(51, 200, 7)), cv::Vec3d(20.0, 200.0, 7.0));  // 5100 / 255 = 20
}

// The float form removes the offset; its lightness is one float product, within a float's
// rounding of the double form's.
TEST(LabUnits, TheFloatFormIsCentredOnNeutral) {
  const cv::Vec3f neutral = labUnits(cv::Vec3b(255, 128, 128));
  EXPECT_NEAR(neutral[0], 100.0f, 1e-5f);
  EXPECT_EQ(neutral[1], 0.0f);
  EXPECT_EQ(neutral[2], 0.0f);
  EXPECT_EQ(labUnits(cv::Vec3b(0, 0, 255)), cv::Vec3f(0.0f, -128.0f, 127.0f));
  for (int v = 0; v < 256; ++v) {
    EXPECT_NEAR(labUnits(cv::Vec3b(static_cast<uchar>(v), 0, 0))[0], lightnessUnits(v), 1e-5) << v;
  }
}

}  // namespace
