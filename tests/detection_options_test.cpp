// Detection that separates objects (velmori/detection.hpp): touching objects split, whole shapes
// kept whole, masks, sizes as fractions of the image, the same objects at three sizes, one object
// per region whatever the number of maps that find it, the object cache, and attribute scores
// over masks.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <iostream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <velmori/colour.hpp>
#include <velmori/detection.hpp>
#include <velmori/dimensions.hpp>
#include <velmori/graph.hpp>
#include <velmori/objectness.hpp>
#include <velmori/representation.hpp>
#include <velmori/space.hpp>

#include "scenes.hpp"
#include "support.hpp"

namespace {

using scenes::Shape;
using scenes::Thing;
using velmori::core::DetectedObject;
using velmori::core::DetectionError;
using velmori::core::DetectionOptions;
using velmori::core::Field;
using velmori::core::FieldSet;
using velmori::core::Identifier;
using velmori::core::Space;
using velmori::core::detect;
namespace rep = velmori::representation;

cv::Rect boxOf(const DetectedObject& o) { return {o.object.x, o.object.y, o.object.w, o.object.h}; }

// An object generator answering one fixed map.
velmori::core::Generator fixedMap(const std::string& name, const cv::Mat& map) {
  return [name, map](Space&) { return FieldSet{{name, Field(map)}}; };
}

// The map of the things at `scale`: `value` inside, 0 outside.
cv::Mat mapOf(const std::vector<Thing>& things, double scale = 1.0, float value = 1.0f) {
  cv::Mat map = cv::Mat::zeros(cvRound(240 * scale), cvRound(320 * scale), CV_32F);
  for (const Thing& t : things) {
    const cv::Point centre(cvRound(t.centre.x * scale), cvRound(t.centre.y * scale));
    if (t.shape == Shape::Disc) {
      cv::circle(map, centre, cvRound(t.radius * scale), value, cv::FILLED);
    } else {
      cv::rectangle(map, t.box(scale), value, cv::FILLED);
    }
  }
  return map;
}

// Every thing has one object whose box matches its own; returns the description of the first
// that does not.
std::string unmatched(const std::vector<Thing>& things, const std::vector<DetectedObject>& objects, double scale,
                      double least) {
  for (const Thing& t : things) {
    double best = 0.0;
    for (const auto& o : objects) best = std::max(best, scenes::iou(t.box(scale), boxOf(o)));
    if (best < least) {
      std::ostringstream msg;
      msg << "the thing at " << t.centre << " matches no box better than " << best;
      return msg.str();
    }
  }
  return "";
}

class Detection : public ::testing::Test {
  velmori::test::CoutCapture quiet;  // the library's progress lines

 protected:
  Space space;

  // The things drawn in one colour on a plain table, and their map registered as "thing".
  std::vector<DetectedObject> detectThings(const std::vector<Thing>& things, const DetectionOptions& options = {}) {
    std::vector<Thing> alike = things;
    for (Thing& t : alike) t.bgr = {50, 60, 200};
    space.update(scenes::draw(scenes::Table::Plain, alike));
    space.addObjects(fixedMap("thing", mapOf(things)));
    return detect(space, options);
  }
};

struct Layout {
  const char* name;
  std::vector<Thing> things;
};

class TouchingObjects : public Detection, public ::testing::WithParamInterface<Layout> {};

TEST_P(TouchingObjects, AreSplit) {
  const auto& things = GetParam().things;
  const auto objects = detectThings(things);
  EXPECT_EQ(objects.size(), things.size());
  EXPECT_EQ(unmatched(things, objects, 1.0, 0.8), "");
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, TouchingObjects,
    ::testing::Values(Layout{"two_equal_discs", {{{100, 120}, 40, {}}, {{178, 120}, 40, {}}}},
                      Layout{"three_in_a_row", {{{80, 120}, 30, {}}, {{139, 120}, 30, {}}, {{198, 124}, 30, {}}}},
                      Layout{"big_and_small", {{{120, 120}, 50, {}}, {{190, 120}, 22, {}}}},
                      Layout{"disc_and_square", {{{100, 120}, 35, {}}, {{163, 120}, 30, {}, Shape::Square}}},
                      Layout{"diagonal", {{{120, 90}, 32, {}}, {{164, 136}, 32, {}}}}),
    [](const auto& info) { return std::string(info.param.name); });

struct WholeShape {
  const char* name;
  std::function<void(cv::Mat&)> draw;  // onto a 320 x 240 map, 1.0 on the shape
  cv::Rect box;
};

class WholeShapes : public Detection, public ::testing::WithParamInterface<WholeShape> {};

TEST_P(WholeShapes, StayWhole) {
  cv::Mat map = cv::Mat::zeros(240, 320, CV_32F);
  GetParam().draw(map);
  cv::Mat image(240, 320, CV_8UC3, cv::Scalar(235, 235, 235));
  image.setTo(cv::Scalar(40, 40, 200), map > 0);
  space.update(image);
  space.addObjects(fixedMap("thing", map));
  const auto objects = detect(space);
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_GT(scenes::iou(boxOf(objects[0]), GetParam().box), 0.9) << boxOf(objects[0]);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, WholeShapes,
    ::testing::Values(
        WholeShape{"ellipse", [](cv::Mat& m) { cv::ellipse(m, {160, 120}, {90, 30}, 20, 0, 360, 1.0, cv::FILLED); },
                   cv::boundingRect(std::vector<cv::Point>{{160 - 86, 120 - 44}, {160 + 86, 120 + 44}})},
        WholeShape{"book", [](cv::Mat& m) { cv::rectangle(m, cv::Rect(60, 100, 200, 50), 1.0, cv::FILLED); }, {60, 100, 200, 50}},
        WholeShape{"cup_with_handle",
                   [](cv::Mat& m) {
                     cv::circle(m, {150, 120}, 40, 1.0, cv::FILLED);
                     cv::rectangle(m, cv::Rect(186, 112, 20, 16), 1.0, cv::FILLED);
                   },
                   {110, 80, 96, 81}},
        WholeShape{"ring", [](cv::Mat& m) { cv::circle(m, {160, 120}, 45, 1.0, 14); }, {108, 68, 105, 105}},
        WholeShape{"banana", [](cv::Mat& m) { cv::ellipse(m, {160, 90}, {100, 80}, 0, 20, 160, 1.0, 26); },
                   {53, 104, 215, 79}},
        WholeShape{"l_shape",
                   [](cv::Mat& m) {
                     cv::rectangle(m, cv::Rect(80, 60, 40, 120), 1.0, cv::FILLED);
                     cv::rectangle(m, cv::Rect(80, 140, 140, 40), 1.0, cv::FILLED);
                   },
                   {80, 60, 140, 120}}),
    [](const auto& info) { return std::string(info.param.name); });

// Boxes side by side along a whole edge have no neck between them: their colours part them. A
// label inside a box does not reach its outline, and does not.
TEST_F(Detection, ColourEdgesSplitWhatShapeCannot) {
  const std::vector<Thing> boxes = {{{120, 120}, 40, {40, 40, 210}, Shape::Square},
                                    {{190, 130}, 30, {200, 110, 40}, Shape::Square},
                                    {{235, 110}, 15, {60, 170, 60}}};
  space.update(scenes::draw(scenes::Table::Wood, boxes));
  space.addObjects(fixedMap("thing", mapOf(boxes)));
  const auto objects = detect(space);
  EXPECT_EQ(objects.size(), boxes.size());
  EXPECT_EQ(unmatched(boxes, objects, 1.0, 0.75), "");

  const std::vector<Thing> labelled = {{{160, 120}, 50, {40, 40, 210}, Shape::Square}};
  cv::Mat image = scenes::draw(scenes::Table::Wood, labelled);
  image(cv::Rect(135, 105, 50, 30)).setTo(cv::Scalar(240, 240, 240));
  Space other;
  other.update(image);
  other.addObjects(fixedMap("thing", mapOf(labelled)));
  EXPECT_EQ(detect(other).size(), 1u);
}

// A small ball lit from one side: its shaded half is purple-blue and its lit half cyan-blue, as far
// apart in CIELAB as two objects, with a short shading between them. Its round outline keeps it
// whole, at each size the detection works on.
TEST_F(Detection, ARoundObjectLitFromOneSideStaysWhole) {
  for (const int radius : {14, 28}) {
    const cv::Size size(8 * radius, 6 * radius);
    const cv::Point centre(size.width / 2, size.height / 2);
    cv::Mat image(size, CV_8UC3, cv::Scalar::all(245));
    cv::Mat map = cv::Mat::zeros(size, CV_32F);
    cv::circle(map, centre, radius, 1.0, cv::FILLED);
    for (int c = centre.x - radius; c <= centre.x + radius; ++c) {
      const double t = std::clamp((c - centre.x) / (0.15 * radius) * 0.5 + 0.5, 0.0, 1.0);
      const cv::Scalar shade = cv::Scalar(236, 55, 72) * (1.0 - t) + cv::Scalar(252, 165, 49) * t;
      image.col(c).setTo(shade, map.col(c) > 0);
    }
    Space ball;
    ball.update(image);
    ball.addObjects(fixedMap("thing", map));
    const auto objects = detect(ball);
    ASSERT_EQ(objects.size(), 1u) << "radius " << radius;
    EXPECT_GT(scenes::iou(boxOf(objects[0]), {centre.x - radius, centre.y - radius, 2 * radius + 1, 2 * radius + 1}),
              0.9);
  }
}

// A red saucer seen at a slant with a white cup standing on it, reaching past the saucer's far rim,
// the cup's red body hidden among the saucer's red: two objects. The saucer's ring has a bulge
// each side of the cup, one object, and the cup is the other whatever bulge reaches into it.
TEST_F(Detection, ASaucerAroundItsCupIsOneObjectAndTheCupAnother) {
  cv::Mat image(240, 320, CV_8UC3, cv::Scalar(60, 90, 140));  // a brown table
  cv::Mat map = cv::Mat::zeros(240, 320, CV_32F);
  const cv::RotatedRect saucer({160, 140}, {220, 150}, 0);
  cv::ellipse(image, saucer, cv::Scalar(30, 40, 150), cv::FILLED);
  cv::ellipse(map, saucer, 1.0, cv::FILLED);
  const cv::Rect cup(115, 25, 91, 91);
  cv::circle(image, {160, 70}, 45, cv::Scalar(235, 240, 245), cv::FILLED);
  cv::circle(image, {160, 70}, 28, cv::Scalar(70, 120, 170), cv::FILLED);  // the coffee, in its white wall
  cv::circle(map, {160, 70}, 45, 1.0, cv::FILLED);
  space.update(image);
  space.addObjects(fixedMap("thing", map));
  const auto objects = detect(space);
  std::ostringstream boxes;
  for (const auto& o : objects) boxes << boxOf(o) << " ";
  ASSERT_EQ(objects.size(), 2u) << boxes.str();
  const cv::Rect saucerBox = saucer.boundingRect() & cv::Rect(0, 0, 320, 240);
  double cupBest = 0.0, saucerBest = 0.0;
  for (const auto& o : objects) {
    cupBest = std::max(cupBest, scenes::iou(boxOf(o), cup));
    saucerBest = std::max(saucerBest, scenes::iou(boxOf(o), saucerBox));
  }
  EXPECT_GT(cupBest, 0.8);
  EXPECT_GT(saucerBest, 0.8);
}

TEST_F(Detection, SplittingOffKeepsTouchingObjectsTogether) {
  DetectionOptions options;
  options.split = false;
  const auto objects = detectThings({{{100, 120}, 40, {}}, {{178, 120}, 40, {}}}, options);
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_GT(scenes::iou(boxOf(objects[0]), {60, 80, 158, 80}), 0.9);
}

TEST_F(Detection, RingIsOneObjectWithItsHoleFilled) {
  cv::Mat map = cv::Mat::zeros(240, 320, CV_32F);
  cv::circle(map, {160, 120}, 45, 1.0, 14);
  space.update(cv::Mat(240, 320, CV_8UC3, cv::Scalar::all(200)));
  space.addObjects(fixedMap("thing", map));
  const auto objects = detect(space);
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_NEAR(cv::countNonZero(objects[0].mask), CV_PI * 52 * 52, 0.05 * CV_PI * 52 * 52);
}

// Flat-coloured rectangles (faces of boxes and books) on a wood table with light falling off and
// a little noise; the object map covers them all. Each object is its faces; `light` scales a
// face's colour (a shaded spine, a top face, one of two objects lit more than the other).
struct Face {
  cv::Rect rect;
  double light;
};
struct FacedScene {
  const char* name;
  cv::Scalar bgr;  // every face's colour at light 1
  std::vector<std::vector<Face>> objects;
};

class FacedObjects : public Detection, public ::testing::WithParamInterface<FacedScene> {};

// One object per object: the faces of one object under more or less light (a book's spine,
// a box's top face) stay together, and two objects of one colour that meet along a whole edge
// part where their shading jumps.
TEST_P(FacedObjects, AreFoundOncePerObject) {
  const FacedScene& scene = GetParam();
  cv::Mat image = scenes::table(scenes::Table::Wood, {320, 240}, 1.0);
  cv::Mat map = cv::Mat::zeros(240, 320, CV_32F);
  std::vector<cv::Rect> boxes;
  for (const auto& faces : scene.objects) {
    cv::Rect box;
    for (const Face& f : faces) {
      image(f.rect).setTo(scene.bgr * f.light);
      map(f.rect).setTo(1.0);
      box = box.empty() ? f.rect : (box | f.rect);
    }
    boxes.push_back(box);
  }
  cv::Mat noise(image.size(), CV_32FC3);
  cv::RNG(11).fill(noise, cv::RNG::NORMAL, 0, 2.5);
  image += noise;
  image.convertTo(image, CV_8UC3);
  space.update(image);
  space.addObjects(fixedMap("thing", map));
  const auto objects = detect(space);
  EXPECT_EQ(objects.size(), boxes.size());
  for (const cv::Rect& box : boxes) {
    double best = 0.0;
    for (const auto& o : objects) best = std::max(best, scenes::iou(box, boxOf(o)));
    EXPECT_GT(best, 0.8) << "no object matches " << box;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Scenes, FacedObjects,
    ::testing::Values(
        FacedScene{"book_with_shaded_spine", {190, 80, 40}, {{{{100, 60, 90, 120}, 1.0}, {{100, 60, 12, 120}, 0.62}}}},
        FacedScene{
            "white_book_with_shaded_spine", {225, 230, 230}, {{{{100, 60, 90, 120}, 0.95}, {{100, 60, 12, 120}, 0.6}}}},
        FacedScene{"box_with_darker_top", {40, 60, 200}, {{{{90, 96, 110, 70}, 1.0}, {{90, 80, 110, 16}, 0.68}}}},
        // Lit from above, as a cylinder's top over its shaded side: a seam in the middle, no cut.
        FacedScene{
            "box_with_lit_top_over_its_front", {40, 60, 200}, {{{{90, 60, 110, 40}, 1.0}, {{90, 100, 110, 60}, 0.7}}}},
        FacedScene{"two_books_stacked",
                   {190, 80, 40},
                   {{{{110, 20, 90, 100}, 1.0}, {{110, 20, 12, 100}, 0.62}},
                    {{{110, 120, 90, 100}, 1.08}, {{110, 120, 12, 100}, 0.67}}}},
        FacedScene{"two_boxes_side_by_side", {40, 160, 60}, {{{{60, 90, 90, 80}, 1.0}}, {{{150, 90, 90, 80}, 0.92}}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The same tabletop, a touching pair included, drawn at 0.5x, 1x and 2x: the same objects.
TEST_F(Detection, SameObjectsAtThreeSizes) {
  const std::vector<Thing> things = {
      {{60, 70}, 28, {40, 40, 210}},     {{170, 62}, 26, {200, 110, 40}, Shape::Square},
      {{262, 90}, 24, {40, 210, 230}},   {{110, 175}, 30, {60, 170, 60}},
      {{186, 180}, 26, {160, 60, 140}},  {{237, 180}, 25, {30, 120, 240}},
      {{285, 200}, 12, {230, 230, 230}},
  };
  std::vector<std::vector<DetectedObject>> found;
  for (const double scale : {0.5, 1.0, 2.0}) {
    Space s;
    s.update(scenes::draw(scenes::Table::Wood, things, scale));
    s.addObjects(velmori::dimensions::objectness);
    found.push_back(detect(s));
    EXPECT_EQ(unmatched(things, found.back(), scale, 0.75), "") << "at " << scale << "x";
  }
  ASSERT_EQ(found[0].size(), things.size());
  ASSERT_EQ(found[1].size(), things.size());
  ASSERT_EQ(found[2].size(), things.size());
  for (std::size_t k = 0; k < things.size(); ++k) {
    const cv::Rect one = boxOf(found[1][k]);
    const cv::Rect half = boxOf(found[0][k]), twice = boxOf(found[2][k]);
    EXPECT_GT(scenes::iou(one, {half.x * 2, half.y * 2, half.width * 2, half.height * 2}), 0.8) << k;
    EXPECT_GT(scenes::iou(one, {twice.x / 2, twice.y / 2, twice.width / 2, twice.height / 2}), 0.85) << k;
  }
}

TEST_F(Detection, MasksHoldTheObjectsPixelsAtFullSize) {
  // 1280 x 960 is detected on a copy halved twice: the masks come back at full size.
  for (const double scale : {1.0, 4.0}) {
    const std::vector<Thing> things = {{{100, 100}, 30, {}}, {{220, 150}, 20, {}, Shape::Square}};
    Space s;
    s.update(cv::Mat(cvRound(240 * scale), cvRound(320 * scale), CV_8UC3, cv::Scalar::all(128)));
    s.addObjects(fixedMap("thing", mapOf(things, scale, 0.8f)));
    const auto objects = detect(s);
    ASSERT_EQ(objects.size(), 2u);
    const double disc = CV_PI * 30 * 30 * scale * scale, square = 40 * 40 * scale * scale;
    EXPECT_NEAR(cv::countNonZero(objects[0].mask), disc, 0.06 * disc) << scale << "x";
    EXPECT_NEAR(cv::countNonZero(objects[1].mask), square, 0.06 * square) << scale << "x";
    EXPECT_EQ(unmatched(things, objects, scale, 0.9), "") << scale << "x";
    for (const auto& o : objects) {
      EXPECT_EQ(o.mask.type(), CV_8UC1);
      EXPECT_EQ(o.mask.size(), boxOf(o).size());
      EXPECT_NEAR(o.object.classes.at("thing"), 0.8f, 0.03f);  // the map's mean over the mask
    }
  }
}

TEST_F(Detection, SameRegionOfSeveralMapsIsOneObject) {
  const std::vector<Thing> a = {{{90, 120}, 35, {}}}, b = {{{230, 120}, 35, {}}};
  space.update(cv::Mat(240, 320, CV_8UC3, cv::Scalar::all(128)));
  space.addObjects(fixedMap("cup", mapOf(a, 1.0, 0.9f)));
  space.addObjects(fixedMap("bowl", mapOf(a, 1.0, 0.6f) + mapOf(b, 1.0, 0.8f)));
  const auto objects = detect(space);
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(objects[0].object.id, "cup_0");
  EXPECT_NEAR(objects[0].object.classes.at("cup"), 0.9f, 0.02f);
  EXPECT_NEAR(objects[0].object.classes.at("bowl"), 0.6f, 0.02f);
  EXPECT_EQ(objects[1].object.id, "bowl_0");
  EXPECT_EQ(objects[1].object.classes.size(), 1u);

  DetectionOptions onlyBowls;
  onlyBowls.maps = {"bowl"};
  const auto bowls = detect(space, onlyBowls);
  ASSERT_EQ(bowls.size(), 2u);
  EXPECT_EQ(bowls[0].object.id, "bowl_0");
  EXPECT_EQ(bowls[1].object.id, "bowl_1");
}

// With releaseMaps, detection leaves no object map it made in the cache (memory stays bounded
// however many object concepts there are), keeps one that was there before, and finds the same
// objects.
TEST_F(Detection, ReleasedMapsLeaveTheCacheButNotTheirObjects) {
  const std::vector<Thing> a = {{{90, 120}, 35, {}}}, b = {{{230, 120}, 35, {}}};
  space.update(cv::Mat(240, 320, CV_8UC3, cv::Scalar::all(128)));
  space.addObjects(fixedMap("cup", mapOf(a, 1.0, 0.9f)));
  space.addObjects(fixedMap("bowl", mapOf(b, 1.0, 0.8f)));
  const auto kept = detect(space);
  EXPECT_EQ(space.cached().count(Identifier("cup")) + space.cached().count(Identifier("bowl")), 2u);

  space.update(cv::Mat(240, 320, CV_8UC3, cv::Scalar::all(128)));
  space.field(Identifier("bowl"));  // asked for before detection: stays
  DetectionOptions release;
  release.releaseMaps = true;
  const auto released = detect(space, release);
  EXPECT_EQ(space.cached().count(Identifier("cup")), 0u);
  EXPECT_EQ(space.cached().count(Identifier("bowl")), 1u);
  ASSERT_EQ(released.size(), kept.size());
  for (std::size_t k = 0; k < kept.size(); ++k) {
    EXPECT_EQ(boxOf(released[k]), boxOf(kept[k]));
    EXPECT_EQ(released[k].object.classes, kept[k].object.classes);
  }
}

TEST_F(Detection, SizesAreFractionsOfTheImage) {
  cv::Mat map = cv::Mat::zeros(240, 320, CV_32F);
  map(cv::Rect(10, 10, 300, 220)).setTo(1.0);  // 86 % of the image
  space.update(cv::Mat(240, 320, CV_8UC3, cv::Scalar::all(128)));
  space.addObjects(fixedMap("table", map));
  EXPECT_TRUE(detect(space).empty());
  DetectionOptions closeUp;
  closeUp.allowImageSized = true;
  EXPECT_EQ(detect(space, closeUp).size(), 1u);
  DetectionOptions wider;
  wider.maxArea = 0.9f;
  EXPECT_EQ(detect(space, wider).size(), 1u);

  cv::Mat speck = cv::Mat::zeros(240, 320, CV_32F);
  speck(cv::Rect(100, 100, 7, 7)).setTo(1.0);  // 49 pixels: 0.064 % of the image
  Space small;
  small.update(cv::Mat(240, 320, CV_8UC3, cv::Scalar::all(128)));
  small.addObjects(fixedMap("speck", speck));
  EXPECT_TRUE(detect(small).empty());
  DetectionOptions tiny;
  tiny.minArea = 0.0005f;
  EXPECT_EQ(detect(small, tiny).size(), 1u);
}

// Detection works on a reduced copy of a large map; a blob too small for an object there is
// passed over. One of the least area, or a little above, must still be found at every reduction,
// and one a little below it never.
struct LeastAreaCase {
  std::string label;
  cv::Size image;
};

class LeastArea : public ::testing::TestWithParam<LeastAreaCase> {};

TEST_P(LeastArea, AnObjectAtTheLeastAreaIsFoundAtEveryReduction) {
  const cv::Size size = GetParam().image;
  const int side = size.width / 32;
  cv::Mat map = cv::Mat::zeros(size, CV_32F);
  map(cv::Rect(size.width / 2, size.height / 2, side, side)).setTo(1.0);
  Space space;
  space.update(cv::Mat(size, CV_8UC3, cv::Scalar::all(128)));
  space.addObjects(fixedMap("speck", map));
  const double share = static_cast<double>(side) * side / size.area();
  DetectionOptions atLeast, above;
  atLeast.minArea = static_cast<float>(0.97 * share);
  above.minArea = static_cast<float>(1.1 * share);
  EXPECT_EQ(detect(space, atLeast).size(), 1u);
  EXPECT_TRUE(detect(space, above).empty());
}

INSTANTIATE_TEST_SUITE_P(Sizes, LeastArea,
                         ::testing::Values(LeastAreaCase{"whole_320x240", {320, 240}},
                                           LeastAreaCase{"halved_1280x960", {1280, 960}},
                                           LeastAreaCase{"quartered_2560x1920", {2560, 1920}}),
                         [](const auto& info) { return info.param.label; });

TEST_F(Detection, CachedObjectsAreTheSpacesObjects) {
  auto objects = detectThings({{{100, 120}, 40, {}}, {{178, 120}, 40, {}}});
  ASSERT_EQ(objects.size(), 2u);
  velmori::core::cacheObjects(space, objects);
  EXPECT_EQ(objects[0].object.id, "thing_0");
  EXPECT_EQ(objects[1].object.id, "thing_1");
  const auto cached = space.detectObjects();
  ASSERT_EQ(cached.size(), 2u);
  EXPECT_EQ(cached[1].id, "thing_1");
  EXPECT_EQ(cached[1].bbox(), objects[1].object.bbox());
  // A graph's object node names it: its field is the object's box.
  auto node = std::make_shared<velmori::graph::Object>(Identifier("thing_1"));
  const cv::Mat field = node->eval(space).mat;
  EXPECT_EQ(cv::countNonZero(field), boxOf(objects[1]).area());
  EXPECT_EQ(cv::countNonZero(field(boxOf(objects[1]))), boxOf(objects[1]).area());
}

TEST_F(Detection, AttributesAreScoredOverMasksInZeroToOne) {
  const std::vector<Thing> things = {{{60, 120}, 30, {}}, {{160, 120}, 30, {}}, {{260, 120}, 30, {}}};
  space.update(cv::Mat(240, 320, CV_8UC3, cv::Scalar::all(128)));
  space.addObjects(fixedMap("thing", mapOf(things)));
  // "hot": 2 on the first disc, -1 on the second, NaN on the left half of the third, 0.5 on its
  // right half, and 1 on the table around them (which no mask holds).
  cv::Mat hot(240, 320, CV_32F, cv::Scalar(1.0));
  cv::circle(hot, {60, 120}, 34, 2.0, cv::FILLED);
  cv::circle(hot, {160, 120}, 34, -1.0, cv::FILLED);
  cv::circle(hot, {260, 120}, 34, 0.5, cv::FILLED);
  hot(cv::Rect(220, 80, 40, 80)).setTo(std::numeric_limits<float>::quiet_NaN());
  space.addDimension(fixedMap("hot", hot));
  rep::Linear model(rep::Attribute, {{Identifier("hot"), 1.0f}});
  space.addRepresentation(Identifier("hot_attribute"), &model);
  const auto objects = detect(space);
  ASSERT_EQ(objects.size(), 3u);
  const auto score = [&](const DetectedObject& o) {
    const auto scores = velmori::core::scoreAttributes(space, o);
    EXPECT_EQ(scores.size(), 1u);
    return scores.at(0).value;
  };
  EXPECT_FLOAT_EQ(score(objects[0]), 1.0f);
  EXPECT_FLOAT_EQ(score(objects[1]), 0.0f);
  EXPECT_NEAR(score(objects[2]), 0.25f, 0.02f);  // half NaN (0), half 0.5
  EXPECT_FLOAT_EQ(velmori::core::maskMean(hot, objects[2]), score(objects[2]));
}

TEST_F(Detection, JointModelsScoreTheSameWithOrWithoutTheirWholeField) {
  const std::vector<Thing> things = {{{90, 120}, 40, {40, 40, 210}}, {{220, 110}, 35, {200, 110, 40}}};
  space.update(scenes::draw(scenes::Table::Wood, things));
  space.addDimension(velmori::dimensions::color);
  space.addObjects(fixedMap("thing", mapOf(things)));
  rep::addBasicColours(space);
  const auto objects = detect(space);
  ASSERT_EQ(objects.size(), 2u);
  for (const auto& o : objects) {
    const auto before = velmori::core::scoreAttributes(space, o);  // over the box only
    ASSERT_EQ(before.size(), rep::basicColourNames().size());
    for (const auto& a : before) {
      const float whole = velmori::core::maskMean(space.field(Identifier(a.attribute)).mat, o);
      EXPECT_FLOAT_EQ(a.value, whole) << a.attribute;
    }
    const auto after = velmori::core::scoreAttributes(space, o);  // from the cached fields
    for (std::size_t k = 0; k < after.size(); ++k) EXPECT_FLOAT_EQ(after[k].value, before[k].value);
  }
  const auto best = [&](const DetectedObject& o) {
    auto scores = velmori::core::scoreAttributes(space, o);
    return std::max_element(scores.begin(), scores.end(), [](auto& a, auto& b) { return a.value < b.value; })
        ->attribute;
  };
  const bool redFirst = objects[0].object.x < objects[1].object.x;  // the red disc is on the left
  EXPECT_EQ(best(objects[redFirst ? 0 : 1]), "red");
  EXPECT_EQ(best(objects[redFirst ? 1 : 0]), "blue");
}

// Frames of any shape, maps with NaN and infinities, thresholds below every value: no crash, and
// boxes inside the image.
TEST_F(Detection, OddFramesAndMaps) {
  for (const cv::Size size : {cv::Size(1, 1), cv::Size(7, 1), cv::Size(1, 9), cv::Size(3, 2), cv::Size(2000, 3)}) {
    Space s;
    cv::Mat image(size, CV_8UC3);
    cv::randu(image, 0, 256);
    s.update(image);
    s.addDimension(velmori::dimensions::color);
    s.addObjects(velmori::dimensions::objectness);
    cv::Mat odd(size, CV_32F);
    cv::randu(odd, -1.0, 2.0);
    odd.at<float>(0, 0) = std::numeric_limits<float>::quiet_NaN();
    odd.at<float>(size.height - 1, size.width - 1) = std::numeric_limits<float>::infinity();
    s.addObjects(fixedMap("odd", odd));
    rep::addBasicColours(s);
    DetectionOptions everything;
    everything.threshold = -10.0f;
    everything.allowImageSized = true;
    everything.minArea = 0.0f;
    for (const auto& options : {DetectionOptions{}, everything}) {
      auto objects = detect(s, options);
      for (const auto& o : objects) {
        EXPECT_TRUE((boxOf(o) & cv::Rect(0, 0, size.width, size.height)) == boxOf(o)) << size;
        for (const auto& a : velmori::core::scoreAttributes(s, o)) EXPECT_TRUE(a.value >= 0.0f && a.value <= 1.0f);
      }
      velmori::core::cacheObjects(s, objects);
      s.describe();
    }
  }
}

TEST_F(Detection, OptionsOutOfRangeAndUnknownMapsAreRefused) {
  space.update(cv::Mat(240, 320, CV_8UC3, cv::Scalar::all(128)));
  space.addObjects(fixedMap("cup", mapOf({{{90, 120}, 35, {}}})));
  const std::vector<std::function<void(DetectionOptions&)>> changes = {
      [](auto& o) { o.threshold = std::numeric_limits<float>::quiet_NaN(); },
      [](auto& o) { o.smoothing = -0.1f; },
      [](auto& o) { o.minArea = 2.0f; },
      [](auto& o) { o.maxArea = 0.0f; },
      [](auto& o) { o.minArea = 0.5f, o.maxArea = 0.4f; },
      [](auto& o) { o.neck = 1.5f; },
      [](auto& o) { o.mergeOverlap = 0.0f; },
  };
  for (std::size_t k = 0; k < changes.size(); ++k) {
    DetectionOptions options;
    changes[k](options);
    EXPECT_THROW(detect(space, options), DetectionError) << "change " << k;
  }
  DetectionOptions unknown;
  unknown.maps = {"saucer"};
  try {
    detect(space, unknown);
    FAIL() << "no error";
  } catch (const DetectionError& e) {
    EXPECT_EQ(std::string(e.what()), "no object map named 'saucer'; the object maps are: cup");
  }
  space.addObjects(fixedMap("crooked", cv::Mat::zeros(10, 10, CV_32F)));
  EXPECT_THROW(detect(space), cv::Exception);
}

}  // namespace
