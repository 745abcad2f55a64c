// An object's colour measured over the pixels that show it: specular highlights and deep shadow
// left out for colour words, the whole mask for other words.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <velmori/colour_names.hpp>
#include <velmori/detection.hpp>
#include <velmori/dimensions.hpp>
#include <velmori/object_colour.hpp>
#include <velmori/space.hpp>

namespace {

using velmori::core::DetectedObject;
using velmori::core::Identifier;
using velmori::core::Space;
namespace rep = velmori::representation;

const cv::Point kCentre(30, 30);
constexpr int kRadius = 20;
const cv::Rect kBox(kCentre.x - kRadius, kCentre.y - kRadius, 2 * kRadius + 1, 2 * kRadius + 1);

// A disc of `body` (BGR) on a grey table, with a highlight of `highlight` near its top left and a
// crescent of `shadow` at its bottom right; the object's mask is the whole disc.
struct Drawn {
  cv::Mat image;
  DetectedObject object;
  cv::Mat highlightPixels, shadowPixels;  // CV_8U of the box's size
};

Drawn draw(cv::Scalar body, cv::Scalar highlight, cv::Scalar shadow, int highlightRadius = 4) {
  Drawn d;
  d.image = cv::Mat(60, 60, CV_8UC3, cv::Scalar(120, 120, 120));
  cv::Mat disc(d.image.size(), CV_8U, cv::Scalar(0));
  cv::circle(disc, kCentre, kRadius, 255, cv::FILLED);
  cv::Mat lit(d.image.size(), CV_8U, cv::Scalar(0)), dark(d.image.size(), CV_8U, cv::Scalar(0));
  cv::circle(lit, kCentre - cv::Point(8, 8), highlightRadius, 255, cv::FILLED);
  cv::circle(dark, kCentre, kRadius, 255, cv::FILLED);
  cv::circle(dark, kCentre - cv::Point(6, 6), kRadius, 0, cv::FILLED);  // leaves a crescent
  d.image.setTo(body, disc);
  d.image.setTo(shadow, dark);
  d.image.setTo(highlight, lit);
  d.object.object.id = "ball_0";
  d.object.object.classes = {{"ball", 1.0f}};
  d.object.object.x = kBox.x;
  d.object.object.y = kBox.y;
  d.object.object.w = kBox.width;
  d.object.object.h = kBox.height;
  d.object.mask = disc(kBox).clone();
  d.highlightPixels = lit(kBox) & d.object.mask;
  d.shadowPixels = dark(kBox) & d.object.mask;
  return d;
}

class ObjectColour : public ::testing::Test {
 protected:
  Space space;
  void load(const Drawn& d) {
    space.setProgressLines(false);
    space.update(d.image);
    space.addDimension(velmori::dimensions::color);
    rep::addColourNames(space);
  }
  float score(const std::string& word, const DetectedObject& o) {
    const std::string name = rep::canonicalColourName(word).value_or(word);
    return velmori::core::attributeScore(space, word, space.field(Identifier(name)).mat, o);
  }
};

int countOf(const cv::Mat& mask) { return cv::countNonZero(mask); }

// On a red ball the lamp's white reflection and the black shadow are no part of its colour: both
// are left out, its body kept, so "red" scores higher and "white" and "black" nothing.
TEST_F(ObjectColour, HighlightAndDeepShadowOfAColouredObjectAreLeftOut) {
  const Drawn d = draw(cv::Scalar(35, 30, 200), cv::Scalar(245, 245, 250), cv::Scalar(8, 6, 20));
  load(d);
  const DetectedObject kept = velmori::core::colourPixels(space, d.object);
  ASSERT_EQ(kept.mask.size(), d.object.mask.size());
  EXPECT_EQ(countOf(kept.mask & d.highlightPixels), 0);
  EXPECT_EQ(countOf(kept.mask & d.shadowPixels), 0);
  EXPECT_EQ(countOf(kept.mask), countOf(d.object.mask & ~d.highlightPixels & ~d.shadowPixels));
  const float whole = velmori::core::maskMean(space.field(Identifier("red")).mat, d.object);
  EXPECT_GT(score("red", d.object), 0.95f);
  EXPECT_GT(score("red", d.object), whole + 0.1f);
  EXPECT_LT(score("white", d.object), 0.01f);
  EXPECT_LT(score("black", d.object), 0.01f);
}

// A dark metal mirrors a dark room over most of its surface: only its lit pixels carry its hue.
TEST_F(ObjectColour, ADarkObjectOfClearChromaIsNamedByItsChromaticPixels) {
  const Drawn purple = draw(cv::Scalar(8, 8, 8), cv::Scalar(110, 30, 90), cv::Scalar(8, 8, 8), 14);
  load(purple);
  EXPECT_GT(score("purple", purple.object), 0.9f);
  EXPECT_LT(score("black", purple.object), 0.05f);
}

struct KeptCase {
  const char* name;
  cv::Scalar body, highlight, shadow;
  int highlightRadius;
  bool highlightKept, shadowKept;
};

void PrintTo(const KeptCase& c, std::ostream* os) { *os << c.name; }

class ObjectColourKeeps : public ObjectColour, public ::testing::WithParamInterface<KeptCase> {};

// What is kept where the rules do not apply: the bright pixels of an object with no clear colour
// (a white or grey one) are its colour; the dark pixels of a dark object are its colour; and when
// the rules would leave under a third of the mask, the whole mask is measured.
TEST_P(ObjectColourKeeps, PixelsThatAreTheObjectsColour) {
  const KeptCase& c = GetParam();
  const Drawn d = draw(c.body, c.highlight, c.shadow, c.highlightRadius);
  load(d);
  const DetectedObject kept = velmori::core::colourPixels(space, d.object);
  EXPECT_EQ(countOf(kept.mask & d.highlightPixels) == countOf(d.highlightPixels), c.highlightKept);
  EXPECT_EQ(countOf(kept.mask & d.shadowPixels) == countOf(d.shadowPixels), c.shadowKept);
}

INSTANTIATE_TEST_SUITE_P(
    Objects, ObjectColourKeeps,
    ::testing::Values(
        KeptCase{"grey_object_with_a_white_patch", {128, 128, 128}, {250, 250, 250}, {60, 60, 60}, 4, true, true},
        // A white object's deep shadow is grey, not its colour.
        KeptCase{"white_object_in_deep_shade", {235, 235, 235}, {255, 255, 255}, {70, 70, 70}, 4, true, false},
        KeptCase{"black_object_blacker_in_shadow", {25, 25, 25}, {40, 40, 40}, {3, 3, 3}, 4, true, true},
        KeptCase{"red_object_deep_in_shadow", {35, 30, 200}, {35, 30, 200}, {8, 6, 20}, 4, true, false},
        KeptCase{"red_object_in_mild_shade", {35, 30, 200}, {35, 30, 200}, {25, 20, 140}, 4, true, true},
        // A dark metal (a dark room mirrored over most of it, its lit side purple) is its lit side;
        // a black one, whose lit side has no clear chroma, is all of it.
        KeptCase{"dark_metal_lit_purple", {8, 8, 8}, {110, 30, 90}, {8, 8, 8}, 14, true, false},
        KeptCase{"black_metal_lit_grey", {8, 8, 8}, {20, 20, 22}, {8, 8, 8}, 14, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Rules that would leave under a third of the mask leave nothing out: a box whose top 40 % is
// white glare and bottom 30 % black shadow over a red middle is measured whole.
TEST_F(ObjectColour, WhatWouldLeaveUnderAThirdKeepsTheWholeMask) {
  Drawn d = draw(cv::Scalar(35, 30, 200), cv::Scalar(35, 30, 200), cv::Scalar(35, 30, 200));
  cv::Mat box = d.image(kBox);
  const int glare = kBox.height * 4 / 10, shadow = kBox.height * 3 / 10;
  box.rowRange(0, glare).setTo(cv::Scalar(250, 250, 250));
  box.rowRange(kBox.height - shadow, kBox.height).setTo(cv::Scalar(4, 3, 10));
  d.object.mask.setTo(255);
  load(d);
  EXPECT_EQ(countOf(velmori::core::colourPixels(space, d.object).mask), kBox.area());
  // With less glare the glare and the shadow go.
  box.rowRange(0, glare).setTo(cv::Scalar(35, 30, 200));
  box.rowRange(0, glare / 2).setTo(cv::Scalar(250, 250, 250));
  load(d);
  EXPECT_EQ(countOf(velmori::core::colourPixels(space, d.object).mask),
            kBox.area() - (glare / 2 + shadow) * kBox.width);
}

// Colour words and their synonyms are measured over the colour pixels; any other attribute over
// the whole mask.
TEST_F(ObjectColour, OnlyColourWordsLeaveOutPixels) {
  const Drawn d = draw(cv::Scalar(35, 30, 200), cv::Scalar(245, 245, 250), cv::Scalar(8, 6, 20));
  load(d);
  const DetectedObject kept = velmori::core::colourPixels(space, d.object);
  const cv::Mat lightness = space.field(Identifier("lightness")).mat;
  EXPECT_EQ(velmori::core::attributeScore(space, "bright", lightness, d.object),
            velmori::core::maskMean(lightness, d.object));
  for (const char* word : {"red", "gray", "teal"})
    EXPECT_EQ(velmori::core::attributeScore(space, word, lightness, d.object), velmori::core::maskMean(lightness, kept))
        << word;
  EXPECT_TRUE(velmori::core::isColourWord("turquoise"));
  EXPECT_FALSE(velmori::core::isColourWord("bright"));
}

TEST_F(ObjectColour, AMaskThatDoesNotFitItsBoxIsRefused) {
  Drawn d = draw(cv::Scalar(35, 30, 200), cv::Scalar(245, 245, 250), cv::Scalar(8, 6, 20));
  load(d);
  d.object.mask = cv::Mat(3, 3, CV_8U, cv::Scalar(255));
  EXPECT_THROW(velmori::core::colourPixels(space, d.object), cv::Exception);
  d.object.mask = cv::Mat();
  d.object.object.w = d.object.object.h = 0;
  EXPECT_EQ(countOf(velmori::core::colourPixels(space, d.object).mask), 0);
}

// The colour names' means over a mask from the cell map alone are maskMean over their maps, bit
// for bit, and an object's colour pixels are the same from the 8-bit CIELAB as from the fields:
// for masks whose rows have gaps (a ring), that touch the image's edge, of one pixel, or empty,
// on an 8-bit image, a dim one, and a float one with NaN pixels (the fields then read).
TEST_F(ObjectColour, NameMeansFromCellsAreThoseOverTheMaps) {
  const Drawn d = draw(cv::Scalar(35, 30, 200), cv::Scalar(245, 245, 250), cv::Scalar(8, 6, 20));
  cv::Mat dim, floating;
  d.image.convertTo(dim, -1, 0.5);
  d.image.convertTo(floating, CV_32FC3, 1.0 / 255);
  floating(cv::Rect(28, 10, 3, 40)).setTo(cv::Scalar::all(std::numeric_limits<float>::quiet_NaN()));
  const auto objectAt = [](cv::Rect box, const cv::Mat& mask) {
    DetectedObject o;
    o.object.id = "o";
    o.object.x = box.x;
    o.object.y = box.y;
    o.object.w = box.width;
    o.object.h = box.height;
    o.object.classes = {{"o", 1.0f}};
    o.mask = mask;
    return o;
  };
  cv::Mat ring = d.object.mask.clone();
  cv::circle(ring, cv::Point(kRadius, kRadius), kRadius / 2, 0, cv::FILLED);
  const cv::Rect edge(40, 0, 20, 25);
  cv::Mat edgeMask(edge.size(), CV_8U, cv::Scalar(255));
  edgeMask.colRange(0, 5).setTo(0);
  const std::pair<const char*, DetectedObject> objects[] = {
      {"disc", d.object},
      {"ring", objectAt(kBox, ring)},
      {"at_the_edge", objectAt(edge, edgeMask)},
      {"one_pixel", objectAt(cv::Rect(59, 59, 1, 1), cv::Mat(1, 1, CV_8U, cv::Scalar(255)))},
      {"empty", objectAt(kBox, cv::Mat(kBox.size(), CV_8U, cv::Scalar(0)))}};
  for (const auto& [imageName, image] :
       {std::pair<const char*, cv::Mat>{"8-bit", d.image}, std::pair<const char*, cv::Mat>{"dim", dim},
        std::pair<const char*, cv::Mat>{"float_with_nan", floating}}) {
    Drawn shown = d;
    shown.image = image;
    for (const auto& [objectName, object] : objects) {
      // A fresh Space's state for each object (the fields below are made afresh), and the names
      // of that load: loading again replaces the colour-name models.
      load(shown);
      std::vector<const rep::ColourName*> names;
      for (const std::string& name : rep::colourNames())
        names.push_back(dynamic_cast<const rep::ColourName*>(space.representations.at(Identifier(name)).get()));
      const DetectedObject part = velmori::core::colourPixels(space, object);
      const std::vector<float> means = velmori::core::colourNameMeans(space, names, part);
      ASSERT_EQ(means.size(), names.size());
      for (std::size_t k = 0; k < names.size(); ++k)
        EXPECT_EQ(means[k], velmori::core::maskMean(space.field(Identifier(names[k]->name)).mat, part))
            << imageName << " " << objectName << " " << names[k]->name;
      space.field(Identifier("lightness"));  // the colour pixels now from the fields
      space.field(Identifier("greenred"));
      space.field(Identifier("blueyellow"));
      EXPECT_EQ(countOf(velmori::core::colourPixels(space, object).mask != part.mask), 0)
          << imageName << " " << objectName;
    }
  }
  // An object outside the image is refused.
  EXPECT_THROW(velmori::core::colourNameMeans(
                   space, {}, objectAt(cv::Rect(50, 50, 20, 20), cv::Mat(20, 20, CV_8U, cv::Scalar(255)))),
               cv::Exception);
}

}  // namespace
