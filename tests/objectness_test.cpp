// Objectness: "differs from the background", read from the image's border or from a background
// region, on plain, wooden and cloth tables with shadows and light falling off.

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <velmori/detection.hpp>
#include <velmori/dimensions.hpp>
#include <velmori/objectness.hpp>
#include <velmori/space.hpp>

#include "scenes.hpp"
#include "support.hpp"

namespace {

using scenes::Shape;
using scenes::Table;
using scenes::Thing;
using velmori::core::Identifier;
using velmori::core::Space;
namespace dims = velmori::dimensions;

// Four objects of different colours, apart from each other and from the border.
const std::vector<Thing> kThings = {
    {{60, 70}, 28, {40, 40, 210}},                   // red disc
    {{170, 62}, 26, {200, 110, 40}, Shape::Square},  // blue square
    {{262, 90}, 24, {40, 210, 230}},                 // yellow disc
    {{110, 175}, 30, {60, 170, 60}},                 // green disc
};

cv::Mat thingMask(const std::vector<Thing>& things, cv::Size size, int grow) {
  cv::Mat mask = cv::Mat::zeros(size, CV_8U);
  for (const Thing& t : things) {
    const int r = cvRound(t.radius) + grow;
    if (t.shape == Shape::Disc) {
      cv::circle(mask, cv::Point(cvRound(t.centre.x), cvRound(t.centre.y)), r, 255, cv::FILLED);
    } else {
      cv::rectangle(mask, t.box(1.0) - cv::Point(grow, grow) + cv::Size(2 * grow, 2 * grow), 255, cv::FILLED);
    }
  }
  return mask;
}

class ObjectnessOnTable : public ::testing::TestWithParam<Table> {
  velmori::test::CoutCapture quiet;  // the library's progress lines
};

TEST_P(ObjectnessOnTable, TellsObjectsFromTheTable) {
  const cv::Mat image = scenes::draw(GetParam(), kThings);
  Space space;
  space.update(image);
  space.addObjects(dims::objectness);
  const cv::Mat field = space.field(Identifier("objectness")).mat;
  ASSERT_EQ(field.type(), CV_32FC1);
  ASSERT_EQ(field.size(), image.size());
  // Inside the objects (edges left out) and on the table (shadows included, a margin left out).
  const cv::Mat inside = thingMask(kThings, image.size(), -4);
  const cv::Mat table = ~thingMask(kThings, image.size(), 10);
  EXPECT_GT(cv::mean(field, inside)[0], 0.9);
  EXPECT_LT(cv::mean(field, table)[0], 0.05);
  const cv::Mat wrong = (field > 0.5f) & table;
  EXPECT_LT(cv::countNonZero(wrong), 0.002 * image.total()) << "table pixels taken for objects";

  const auto objects = velmori::core::detect(space);
  ASSERT_EQ(objects.size(), kThings.size());
  for (const Thing& t : kThings) {
    double best = 0.0;
    for (const auto& o : objects) best = std::max(best, scenes::iou(t.box(1.0), {o.object.x, o.object.y, o.object.w, o.object.h}));
    EXPECT_GT(best, 0.8) << "object at " << t.centre;
  }
}

INSTANTIATE_TEST_SUITE_P(Tables, ObjectnessOnTable, ::testing::Values(Table::Plain, Table::Wood, Table::Cloth),
                         [](const auto& info) { return scenes::nameOf(info.param); });

// A grey tray (the region the objects stand on) in a wide green frame that fills the whole
// border: read from the border, the background is the frame and the tray is the object; told
// the tray is the background, the object on it is found alone.
TEST(Objectness, BackgroundRegionReplacesTheBorder) {
  cv::Mat image(240, 320, CV_8UC3, cv::Scalar(60, 160, 60));
  image(cv::Rect(40, 40, 240, 160)).setTo(cv::Scalar(170, 170, 170));
  cv::circle(image, {160, 120}, 30, cv::Scalar(200, 90, 30), cv::FILLED);
  velmori::test::CoutCapture quiet;
  Space fromBorder, fromRegion;
  fromBorder.update(image);
  fromBorder.addObjects(dims::objectness);
  dims::ObjectnessOptions options;
  options.background = cv::Rect(50, 50, 40, 40);
  fromRegion.update(image);
  fromRegion.addObjects(dims::objectnessWith(options));
  const auto inBorder = velmori::core::detect(fromBorder);
  const auto inRegion = velmori::core::detect(fromRegion);
  const auto boxOf = [](const velmori::core::DetectedObject& o) {
    return cv::Rect(o.object.x, o.object.y, o.object.w, o.object.h);
  };
  ASSERT_EQ(inBorder.size(), 1u);
  EXPECT_GT(scenes::iou(boxOf(inBorder[0]), {40, 40, 240, 160}), 0.95);  // the tray, the disc inside it
  ASSERT_EQ(inRegion.size(), 1u);  // the frame touches every edge: an image-sized box, dropped
  EXPECT_GT(scenes::iou(boxOf(inRegion[0]), {130, 90, 61, 61}), 0.9);
}

TEST(Objectness, AnyImageTypeAndNoImageYet) {
  Space space;
  velmori::test::CoutCapture capture;
  space.addObjects(dims::objectness);  // registration runs it before any image
  EXPECT_EQ(capture.take(), "");
  ASSERT_TRUE(space.objects.count(Identifier("objectness")));

  const cv::Mat colour = scenes::draw(Table::Wood, kThings);
  cv::Mat grey, sixteen, floating, alpha;
  cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);
  colour.convertTo(sixteen, CV_16U, 257.0);
  colour.convertTo(floating, CV_32F, 1.0 / 255);
  cv::cvtColor(colour, alpha, cv::COLOR_BGR2BGRA);
  for (const cv::Mat& image : {grey, sixteen, floating, alpha}) {
    space.update(image);
    const cv::Mat field = space.field(Identifier("objectness")).mat;
    ASSERT_EQ(field.size(), image.size());
    double lo = 0, hi = 0;
    cv::minMaxLoc(field, &lo, &hi);
    EXPECT_GE(lo, 0.0);
    EXPECT_LE(hi, 1.0);
    EXPECT_GT(hi, 0.5) << "depth " << image.depth() << ", " << image.channels() << " channels";
  }
  space.update(cv::Mat(20, 20, CV_8UC2, cv::Scalar::all(9)));
  EXPECT_THROW(space.field(Identifier("objectness")), cv::Exception);
}

TEST(Objectness, SameImageSameFieldAndTheHostsRandomNumbersUntouched) {
  const cv::Mat image = scenes::draw(Table::Cloth, kThings);
  Space a, b;
  a.update(image);
  b.update(image);
  cv::theRNG().state = 12345;
  const cv::Mat first = dims::objectness(a).at("objectness").mat;
  EXPECT_EQ(cv::theRNG().state, 12345u);
  const cv::Mat second = dims::objectness(b).at("objectness").mat;
  EXPECT_EQ(cv::norm(first, second, cv::NORM_INF), 0.0);
}

TEST(Objectness, OptionsOutOfRangeAreRefused) {
  const auto refused = [](auto change) {
    dims::ObjectnessOptions options;
    change(options);
    EXPECT_THROW(dims::objectnessWith(options), dims::ObjectnessError);
  };
  refused([](auto& o) { o.border = 0.0f; });
  refused([](auto& o) { o.border = 0.6f; });
  refused([](auto& o) { o.minModeShare = 1.0f; });
  refused([](auto& o) { o.contrast = -1.0f; });
  refused([](auto& o) { o.darkest = 1.2f; });
  refused([](auto& o) { o.brightest = std::numeric_limits<float>::quiet_NaN(); });
}

}  // namespace
