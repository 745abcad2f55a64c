// Detection's splitting of one blob into its objects (library/splitting.hpp), on blobs drawn in
// the test: each part a mask of the blob's size inside the blob, no pixel in two parts, a blob
// of one object left whole, touching objects parted by a neck or by their colours.

#include "splitting.hpp"

#include <cstddef>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace {

using velmori::core::detail::Colour;
using velmori::core::detail::splitIntoObjects;

std::vector<cv::Point> outlineOf(const cv::Mat& blob) {
  std::vector<std::vector<cv::Point>> contours;
  cv::findContours(blob, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
  return contours.at(0);
}

// "" when the parts are masks of the blob's size inside it, none sharing a pixel.
std::string partsProblem(const cv::Mat& blob, const std::vector<cv::Mat>& parts) {
  cv::Mat seen(blob.size(), CV_8U, cv::Scalar(0));
  for (const cv::Mat& part : parts) {
    if (part.size() != blob.size() || part.type() != CV_8U) return "a part is not a CV_8U mask of the blob's size";
    if (cv::countNonZero(part & ~blob) > 0) return "a part reaches outside the blob";
    if (cv::countNonZero(part & seen) > 0) return "two parts share a pixel";
    seen |= part;
  }
  return "";
}

// The part holding `p`, or -1.
int partAt(const std::vector<cv::Mat>& parts, cv::Point p) {
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (parts[k].at<uchar>(p) != 0) return static_cast<int>(k);
  }
  return -1;
}

TEST(SplitIntoObjects, ADiscIsOneObject) {
  cv::Mat blob(60, 60, CV_8U, cv::Scalar(0));
  cv::circle(blob, {30, 30}, 25, cv::Scalar(255), cv::FILLED);
  const Colour colour(cv::Mat(blob.size(), CV_8UC3, cv::Scalar(40, 40, 210)));
  const auto parts = splitIntoObjects(blob, outlineOf(blob), colour, 0.7f);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(cv::countNonZero(parts[0] != blob), 0);
}

// Two discs of one colour overlapping a little: a neck far narrower than either.
TEST(SplitIntoObjects, TwoDiscsPartAtTheNeckBetweenThem) {
  cv::Mat blob(60, 110, CV_8U, cv::Scalar(0));
  cv::circle(blob, {30, 30}, 24, cv::Scalar(255), cv::FILLED);
  cv::circle(blob, {78, 30}, 24, cv::Scalar(255), cv::FILLED);
  const Colour colour(cv::Mat(blob.size(), CV_8UC3, cv::Scalar(40, 40, 210)));
  const auto parts = splitIntoObjects(blob, outlineOf(blob), colour, 0.7f);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(partsProblem(blob, parts), "");
  EXPECT_NE(partAt(parts, {30, 30}), partAt(parts, {78, 30}));
  EXPECT_GE(partAt(parts, {30, 30}), 0);
  EXPECT_GE(partAt(parts, {78, 30}), 0);
}

// The same discs with a neck as wide as they are: one elongated object.
TEST(SplitIntoObjects, AWideNeckKeepsTheBlobWhole) {
  cv::Mat blob(60, 110, CV_8U, cv::Scalar(0));
  cv::circle(blob, {30, 30}, 24, cv::Scalar(255), cv::FILLED);
  cv::circle(blob, {78, 30}, 24, cv::Scalar(255), cv::FILLED);
  cv::rectangle(blob, cv::Rect(30, 8, 48, 45), cv::Scalar(255), cv::FILLED);
  const Colour colour(cv::Mat(blob.size(), CV_8UC3, cv::Scalar(40, 40, 210)));
  EXPECT_EQ(splitIntoObjects(blob, outlineOf(blob), colour, 0.7f).size(), 1u);
}

// Two boxes side by side along a whole edge, a red one and a blue one: no neck, two colours.
TEST(SplitIntoObjects, BoxesOfTwoColoursPartWhereTheColourChanges) {
  cv::Mat blob(64, 104, CV_8U, cv::Scalar(0));
  blob(cv::Rect(2, 2, 100, 60)).setTo(255);
  cv::Mat bgr(blob.size(), CV_8UC3, cv::Scalar(245, 245, 245));
  bgr(cv::Rect(2, 2, 50, 60)).setTo(cv::Scalar(40, 40, 210));
  bgr(cv::Rect(52, 2, 50, 60)).setTo(cv::Scalar(200, 110, 40));
  const auto parts = splitIntoObjects(blob, outlineOf(blob), Colour(bgr), 0.7f);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(partsProblem(blob, parts), "");
  const int red = partAt(parts, {20, 30}), blue = partAt(parts, {80, 30});
  ASSERT_GE(red, 0);
  ASSERT_GE(blue, 0);
  EXPECT_NE(red, blue);
  EXPECT_EQ(cv::countNonZero(parts[static_cast<std::size_t>(red)](cv::Rect(56, 2, 46, 60))), 0);
}

// One box lit from above: its top face, so bright that its red saturates, over its darker front.
// Shades of one colour no longer point the same way in BGR, yet the lighter face above is the
// same object's; a blue box's top above a red box is another object.
TEST(SplitIntoObjects, ALitTopFaceStaysWithTheFrontBelowIt) {
  cv::Mat blob(94, 104, CV_8U, cv::Scalar(0));
  blob(cv::Rect(2, 2, 100, 90)).setTo(255);
  const auto parts = [&](cv::Scalar top) {
    cv::Mat bgr(blob.size(), CV_8UC3, cv::Scalar(245, 245, 245));
    bgr(cv::Rect(2, 2, 100, 35)).setTo(top);
    bgr(cv::Rect(2, 37, 100, 55)).setTo(cv::Scalar(30, 40, 150));
    return splitIntoObjects(blob, outlineOf(blob), Colour(bgr), 0.7f);
  };
  EXPECT_EQ(parts(cv::Scalar(120, 140, 255)).size(), 1u);
  const auto two = parts(cv::Scalar(220, 120, 40));
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(partsProblem(blob, two), "");
}

// Two faces of one blue, the left one lit and the right one shaded, meeting at an upright seam,
// under a lighter top face. Seen across a corner, the seam is the box's near edge, the lowest
// point of its outline: one box. Standing on one straight line (face on), or on two, the right
// one lower (a step), the seam is where two boxes meet.
TEST(SplitIntoObjects, AnUprightSeamPartsBoxesNotABoxSeenAcrossItsCorner) {
  struct Case {
    const char* name;
    int leftFoot, seamFoot, rightFoot;  // the bottom's row at the left end, under the seam, at the right end
    std::size_t objects;
  };
  for (const Case& c :
       {Case{"across a corner", 90, 98, 90, 1}, Case{"face on", 90, 90, 90, 2}, Case{"a step down", 84, 100, 100, 2}}) {
    SCOPED_TRACE(c.name);
    cv::Mat blob(104, 104, CV_8U, cv::Scalar(0));
    cv::Mat bgr(blob.size(), CV_8UC3, cv::Scalar(245, 245, 245));
    const int seam = 44;
    const int leftAtSeam = c.seamFoot == c.rightFoot ? c.leftFoot : c.seamFoot;  // a step: each face level
    const std::vector<cv::Point> left = {{2, 16}, {seam, 16}, {seam, leftAtSeam}, {2, c.leftFoot}};
    const std::vector<cv::Point> right = {{seam, 16}, {101, 16}, {101, c.rightFoot}, {seam, c.seamFoot}};
    const std::vector<cv::Point> top = {{2, 16}, {12, 2}, {101, 2}, {101, 16}};
    for (const auto& [face, shade] :
         {std::pair{left, cv::Scalar(190, 90, 40)}, std::pair{right, cv::Scalar(120, 50, 20)},
          std::pair{top, cv::Scalar(230, 150, 90)}}) {
      cv::fillConvexPoly(blob, face, cv::Scalar(255));
      cv::fillConvexPoly(bgr, face, shade);
    }
    const auto parts = splitIntoObjects(blob, outlineOf(blob), Colour(bgr), 0.7f);
    EXPECT_EQ(parts.size(), c.objects);
    EXPECT_EQ(partsProblem(blob, parts), "");
  }
}

// A small dark cup touching a larger cyan bowl, the blob read on a copy half the image's size.
// The edges round the cup, a few pixels wide at any size, leave it too few pixels there for a
// side of its own: its colour is read again at full resolution, where it is a side. The same dark
// patch inside the bowl's box, at its lower edge, is a part of the bowl (a band, a label).
TEST(SplitIntoObjects, ASmallCupTouchingABowlPartsAtFullResolution) {
  struct Case {
    const char* name;
    cv::Rect dark;
    std::size_t objects;
  };
  const cv::Rect bowl(8, 40, 120, 48);
  for (const Case& c :
       {Case{"a cup on the bowl's end", {100, 16, 28, 24}, 2}, Case{"a patch on the bowl", {56, 68, 28, 20}, 1}}) {
    SCOPED_TRACE(c.name);
    cv::Mat fullBlob(96, 160, CV_8U, cv::Scalar(0));
    cv::Mat full(fullBlob.size(), CV_8UC3, cv::Scalar(245, 245, 245));
    for (const auto& [place, bgr] :
         {std::pair{bowl, cv::Scalar(200, 200, 40)}, std::pair{c.dark, cv::Scalar(40, 30, 30)}}) {
      fullBlob(place).setTo(255);
      full(place).setTo(bgr);
    }
    cv::Mat blob, half;
    cv::resize(fullBlob, blob, {}, 0.5, 0.5, cv::INTER_AREA);
    blob = blob >= 128;
    cv::resize(full, half, {}, 0.5, 0.5, cv::INTER_AREA);
    const cv::Point darkAt = (c.dark.tl() + c.dark.br()) / 4, bowlAt(16, 32);
    const auto reducedOnly = splitIntoObjects(blob, outlineOf(blob), Colour(half), 0.7f);
    EXPECT_EQ(reducedOnly.size(), 1u) << "the fixture no longer shows the reduced copy's fault";
    const auto parts = splitIntoObjects(blob, outlineOf(blob), Colour(half), 0.7f, [&] { return full; });
    ASSERT_EQ(parts.size(), c.objects);
    EXPECT_EQ(partsProblem(blob, parts), "");
    if (c.objects == 2) {
      EXPECT_NE(partAt(parts, darkAt), partAt(parts, bowlAt));
    }
  }
}

}  // namespace
