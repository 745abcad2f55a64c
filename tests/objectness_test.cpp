// Objectness: "differs from the background", read from the image's border or from a background
// region, on plain, wooden and cloth tables with shadows and light falling off.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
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
    for (const auto& o : objects)
      best = std::max(best, scenes::iou(t.box(1.0), {o.object.x, o.object.y, o.object.w, o.object.h}));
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

// Objects that stand out by their outline and shading, not by their colour, on floors lit
// unevenly (320 x 240, 8-bit): the floor's grey rises from left to right and may fall off
// towards the corners, away from a pool of light in the middle, faster than a low-order surface
// bends (`pool`: the share of the light lost in the corners); each object is shaded from its top
// left and may cast a shadow down and right; seeded noise.
struct Drawn {
  cv::Rect box;
  double level;  // the object's grey at its middle, as a share of the floor's grey there
  bool square = false;
  cv::Scalar colour = cv::Scalar::all(-1);  // a colour of its own instead of a grey
};

cv::Mat floorScene(double left, double right, const std::vector<Drawn>& things, double shadow, int shadowShift,
                   double shadowBlur, double pool) {
  const cv::Size size(320, 240);
  const auto floorAt = [&](int x, int y) {
    const double out = std::hypot(x - 160.0, y - 120.0) / 200.0;  // 1 in the corners
    return (left + (right - left) * x / 319.0) * (1.0 - pool * out * out * out);
  };
  cv::Mat image(size, CV_32F);
  for (int y = 0; y < size.height; ++y) {
    for (int x = 0; x < size.width; ++x) image.at<float>(y, x) = static_cast<float>(floorAt(x, y));
  }
  cv::Mat bgr;
  cv::merge(std::vector<cv::Mat>(3, image), bgr);
  for (const Drawn& t : things) {
    cv::Mat shape = cv::Mat::zeros(size, CV_32F);
    const cv::Point centre = (t.box.tl() + t.box.br()) / 2;
    if (t.square) {
      cv::rectangle(shape, t.box, 1.0, cv::FILLED);
    } else {
      cv::ellipse(shape, centre, t.box.size() / 2, 0, 0, 360, 1.0, cv::FILLED, cv::LINE_AA);
    }
    if (shadow > 0.0) {  // darker floor of the floor's own hue
      cv::Mat cast;
      const cv::Mat shift = (cv::Mat_<double>(2, 3) << 1, 0, shadowShift, 0, 1, shadowShift);
      cv::warpAffine(shape, cast, shift, size);
      if (shadowBlur > 0.0) cv::GaussianBlur(cast, cast, cv::Size(), shadowBlur);
      cv::Mat dark;
      cv::merge(std::vector<cv::Mat>(3, 1.0f - static_cast<float>(shadow) * cast), dark);
      cv::multiply(bgr, dark, bgr);
    }
    const double floorThere = floorAt(centre.x, centre.y);
    const double r = std::max(t.box.width, t.box.height) / 2.0;
    for (int y = t.box.y; y < t.box.br().y; ++y) {
      for (int x = t.box.x; x < t.box.br().x; ++x) {
        const float a = shape.at<float>(y, x);
        if (a <= 0.0f) continue;
        const double light = 1.08 - 0.16 * std::hypot(x - (centre.x - 0.5 * r), y - (centre.y - 0.5 * r)) / (2 * r);
        cv::Vec3f& p = bgr.at<cv::Vec3f>(y, x);
        for (int c = 0; c < 3; ++c) {
          const double own = t.colour[0] >= 0 ? t.colour[c] : t.level * floorThere;
          p[c] = (1 - a) * p[c] + a * static_cast<float>(std::min(255.0, own * light));
        }
      }
    }
  }
  cv::Mat noise(size, CV_32FC3);
  cv::RNG(20270102).fill(noise, cv::RNG::NORMAL, 0.0, 1.5);
  bgr += noise;
  cv::Mat out;
  bgr.convertTo(out, CV_8UC3);
  return out;
}

struct StandOutCase {
  const char* name;
  double left, right;  // the floor's grey at the left and right edges
  std::vector<Drawn> things;
  double shadow = 0.0;
  int shadowShift = 0;
  double shadowBlur = 0.0;
  double pool = 0.0;
};

class StandsOut : public ::testing::TestWithParam<StandOutCase> {
  velmori::test::CoutCapture quiet;
};

// Each drawn object is found as one object whose box is its own (a hidden part left out), and
// nothing else is: not the floor's gradient, not a shadow.
TEST_P(StandsOut, EachObjectFoundAloneAndNothingElse) {
  const StandOutCase& c = GetParam();
  const cv::Mat image = floorScene(c.left, c.right, c.things, c.shadow, c.shadowShift, c.shadowBlur, c.pool);
  Space space;
  space.update(image);
  space.addObjects(dims::objectness);
  const auto objects = velmori::core::detect(space);
  std::vector<cv::Rect> expected;
  cv::Mat covered(image.size(), CV_8U, cv::Scalar(0));
  for (auto it = c.things.rbegin(); it != c.things.rend(); ++it) {  // later things stand in front
    const cv::Mat seen = covered(it->box) == 0;
    expected.push_back(cv::boundingRect(seen) + it->box.tl());
    covered(it->box).setTo(255);
  }
  ASSERT_EQ(objects.size(), expected.size());
  for (const cv::Rect& box : expected) {
    double best = 0.0;
    for (const auto& o : objects)
      best = std::max(best, scenes::iou(box, {o.object.x, o.object.y, o.object.w, o.object.h}));
    EXPECT_GT(best, 0.75) << "object at " << box;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Floors, StandsOut,
    ::testing::Values(
        StandOutCase{"grey_disc_a_little_lighter_on_a_grey_gradient", 95, 150, {{{130, 80, 60, 60}, 1.25}}},
        StandOutCase{"two_touching_grey_discs_on_a_grey_gradient",
                     95,
                     150,
                     {{{90, 80, 60, 60}, 1.25}, {{148, 80, 60, 60}, 1.25}}},
        StandOutCase{"dark_grey_square_on_a_black_floor", 34, 28, {{{130, 90, 56, 56}, 1.3, true}}},
        StandOutCase{
            "disc_with_a_soft_cast_shadow", 120, 170, {{{110, 70, 60, 60}, 1.0, false, {40, 40, 200}}}, 0.5, 18, 6.0},
        StandOutCase{"disc_with_a_sharp_shadow_cast_apart",
                     120,
                     170,
                     {{{60, 40, 50, 50}, 1.0, false, {40, 40, 200}}},
                     0.5,
                     90,
                     0.0},
        // Read against the border's greys, the middle of a pool of light is brighter than any
        // floor and a black object no darker than a shaded one; against the floor around it, each
        // is what it is.
        StandOutCase{"black_disc_in_a_pool_of_light", 170, 170, {{{135, 95, 50, 50}, 0.3}}, 0.0, 0, 0.0, 0.6},
        StandOutCase{
            "black_disc_and_its_shadow_in_a_pool_of_light", 170, 170, {{{100, 70, 50, 50}, 0.3}}, 0.4, 14, 4.0, 0.6},
        // As light as a shadow of the floor and of its hue, a grey object lying apart from
        // anything coloured is told from a shadow by its outline: a step within a pixel all
        // round, where a shadow's edge is spread over its penumbra.
        StandOutCase{"mid_grey_disc_on_a_white_floor", 236, 242, {{{130, 80, 60, 60}, 0.6}}},
        StandOutCase{"mid_grey_square_on_a_white_floor", 236, 242, {{{130, 80, 56, 56}, 0.55, true}}},
        StandOutCase{"disc_with_a_soft_shadow_cast_apart",
                     120,
                     170,
                     {{{60, 40, 50, 50}, 1.0, false, {40, 40, 200}}},
                     0.4,
                     90,
                     3.0},
        StandOutCase{
            "disc_partly_hidden_by_a_square",
            120,
            160,
            {{{100, 70, 70, 70}, 1.0, false, {40, 40, 200}}, {{150, 110, 60, 60}, 1.0, true, {200, 120, 40}}}}),
    [](const auto& info) { return std::string(info.param.name); });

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
