// Words scored per object: the winning shape of drawn outlines, sizes against the other objects,
// metal against matte patches, the lookup of names, synonyms and plurals, and what is refused.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include <velmori/toolkit/object_words.hpp>

namespace {

namespace tk = velmori::toolkit;

const std::vector<std::string> kShapes = {"sphere", "cube", "cylinder", "long", "flat", "box", "cup", "bowl", "bottle"};

std::string winner(const std::vector<float>& scores) {
  return kShapes[static_cast<std::size_t>(std::max_element(scores.begin(), scores.end()) - scores.begin())];
}

cv::Mat canvas() { return cv::Mat(100, 100, CV_8U, cv::Scalar(0)); }

cv::Mat polygon(const std::vector<cv::Point>& points) {
  cv::Mat mask = canvas();
  cv::fillPoly(mask, std::vector<std::vector<cv::Point>>{points}, cv::Scalar(255));
  return mask;
}

// An upright cylinder seen from above at an angle: its top and bottom ellipses joined by
// straight sides.
cv::Mat cylinderOutline() {
  cv::Mat mask = canvas();
  cv::ellipse(mask, {50, 30}, {25, 11}, 0, 0, 360, cv::Scalar(255), cv::FILLED);
  cv::rectangle(mask, cv::Point(25, 30), cv::Point(75, 70), cv::Scalar(255), cv::FILLED);
  cv::ellipse(mask, {50, 70}, {25, 11}, 0, 0, 360, cv::Scalar(255), cv::FILLED);
  return mask;
}

// A bottle standing up: a body, a shoulder narrowing to a neck a third as wide.
cv::Mat bottleOutline() {
  return polygon({{40, 92}, {40, 45}, {46, 36}, {46, 10}, {54, 10}, {54, 36}, {60, 45}, {60, 92}});
}

// A bowl seen from above at an angle: the ellipse of its rim over a deeper rounded bottom.
cv::Mat bowlOutline() {
  cv::Mat mask = canvas();
  cv::ellipse(mask, {50, 40}, {40, 14}, 0, 180, 360, cv::Scalar(255), cv::FILLED);
  cv::ellipse(mask, {50, 40}, {40, 30}, 0, 0, 180, cv::Scalar(255), cv::FILLED);
  return mask;
}

// A cup: a cylinder's outline with a ring of handle on its right, the floor showing through it.
cv::Mat cupOutline() {
  cv::Mat mask = canvas();
  cv::ellipse(mask, {42, 26}, {22, 9}, 0, 0, 360, cv::Scalar(255), cv::FILLED);
  cv::rectangle(mask, cv::Point(20, 26), cv::Point(64, 76), cv::Scalar(255), cv::FILLED);
  cv::ellipse(mask, {42, 76}, {22, 9}, 0, 0, 360, cv::Scalar(255), cv::FILLED);
  cv::ellipse(mask, {64, 50}, {12, 13}, 0, -90, 90, cv::Scalar(255), 4);
  return mask;
}

// A flat box in perspective: a wide top face over a low front and side, six straight edges.
cv::Mat boxOutline() { return polygon({{8, 42}, {40, 30}, {92, 38}, {92, 58}, {60, 72}, {8, 62}}); }

cv::Mat disc(int radius) {
  cv::Mat mask = canvas();
  cv::circle(mask, {50, 50}, radius, cv::Scalar(255), cv::FILLED);
  return mask;
}

struct ShapeCase {
  const char* name;
  cv::Mat mask;
  const char* shape;
};

class Shapes : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(Shapes, TheOutlineWins) {
  const std::vector<float> scores = tk::shapeScores(GetParam().mask);
  ASSERT_EQ(scores.size(), kShapes.size());
  for (const float s : scores) EXPECT_TRUE(s >= 0.0f && s <= 1.0f) << s;
  EXPECT_EQ(winner(scores), GetParam().shape) << ::testing::PrintToString(scores);
}

cv::Mat rotatedBar() {
  const cv::RotatedRect bar({50, 50}, {80, 16}, 30);
  cv::Point2f corners[4];
  bar.points(corners);
  return polygon(std::vector<cv::Point>(corners, corners + 4));
}

cv::Mat flatEllipse() {
  cv::Mat mask = canvas();
  cv::ellipse(mask, {50, 50}, {40, 11}, 0, 0, 360, cv::Scalar(255), cv::FILLED);
  return mask;
}

INSTANTIATE_TEST_SUITE_P(
    Outlines, Shapes,
    ::testing::Values(
        ShapeCase{"disc", disc(30), "sphere"}, ShapeCase{"small_disc", disc(6), "sphere"},
        ShapeCase{"square", polygon({{20, 20}, {80, 20}, {80, 80}, {20, 80}}), "cube"},
        // A cube in perspective: its top face and two sides, six straight edges.
        ShapeCase{"cube_outline", polygon({{12, 30}, {45, 14}, {88, 26}, {86, 70}, {52, 88}, {14, 72}}), "cube"},
        ShapeCase{"cylinder_outline", cylinderOutline(), "cylinder"}, ShapeCase{"long_bar", rotatedBar(), "long"},
        ShapeCase{"flat_ellipse", flatEllipse(), "flat"}, ShapeCase{"bottle_outline", bottleOutline(), "bottle"},
        ShapeCase{"bowl_outline", bowlOutline(), "bowl"}, ShapeCase{"cup_outline", cupOutline(), "cup"},
        ShapeCase{"box_outline", boxOutline(), "box"}),
    [](const auto& info) { return std::string(info.param.name); });

// Too few pixels to tell: no shape at all, rather than a guess.
TEST(Shapes, ATinyOrEmptyMaskHasNone) {
  cv::Mat tiny = canvas();
  cv::rectangle(tiny, cv::Rect(10, 10, 3, 3), cv::Scalar(255), cv::FILLED);
  for (const cv::Mat& mask : {tiny, canvas(), cv::Mat()})
    for (const float s : tk::shapeScores(mask)) EXPECT_EQ(s, 0.0f);
}

// A ball found with its shadow: the mask takes in a dark patch of the floor's colour beside it.
// With the pixels, the shadow is taken off and the ball is a sphere again; a patch that does not
// fit the mask is not read.
TEST(Shapes, AShadowTakenInIsTakenOff) {
  const cv::Scalar floor(150, 160, 170), shadow(75, 80, 85), ball(40, 40, 200);
  cv::Mat patch(100, 100, CV_8UC3, floor), mask = canvas();
  cv::ellipse(patch, {62, 72}, {30, 14}, 20, 0, 360, shadow, cv::FILLED);
  cv::ellipse(mask, {62, 72}, {30, 14}, 20, 0, 360, cv::Scalar(255), cv::FILLED);
  cv::circle(patch, {45, 48}, 28, ball, cv::FILLED);
  cv::circle(mask, {45, 48}, 28, cv::Scalar(255), cv::FILLED);
  EXPECT_NE(winner(tk::shapeScores(mask)), "sphere") << "the outline with the shadow is no ball's";
  EXPECT_EQ(winner(tk::shapeScores(mask, patch)), "sphere") << ::testing::PrintToString(tk::shapeScores(mask, patch));
  EXPECT_EQ(tk::shapeScores(mask, patch(cv::Rect(0, 0, 50, 50))), tk::shapeScores(mask));
  EXPECT_EQ(tk::shapeScores(mask, cv::Mat(100, 100, CV_8UC1, cv::Scalar(90))), tk::shapeScores(mask));
}

velmori::core::DetectedObject discObject(cv::Point centre, int radius) {
  velmori::core::DetectedObject o;
  o.object.id = "object_" + std::to_string(centre.x);
  o.object.x = centre.x - radius;
  o.object.y = centre.y - radius;
  o.object.w = o.object.h = 2 * radius + 1;
  o.mask = cv::Mat(o.object.h, o.object.w, CV_8U, cv::Scalar(0));
  cv::circle(o.mask, {radius, radius}, radius, cv::Scalar(255), cv::FILLED);
  return o;
}

// Two sizes on one row: the larger are large; alike objects, or one alone, are neither.
TEST(Sizes, AreAgainstTheOtherObjects) {
  const std::vector<velmori::core::DetectedObject> mixed = {discObject({40, 200}, 20), discObject({100, 200}, 9),
                                                            discObject({160, 200}, 21), discObject({220, 200}, 10),
                                                            discObject({280, 200}, 19)};
  const std::vector<float> large = tk::largeScores(mixed, 240);
  for (std::size_t i = 0; i < mixed.size(); ++i) {
    if (i % 2 == 0) EXPECT_GT(large[i], 0.9f) << i;
    else EXPECT_LT(large[i], 0.1f) << i;
  }
  for (const float s : tk::largeScores({discObject({40, 200}, 15), discObject({120, 200}, 15)}, 240))
    EXPECT_NEAR(s, 0.5f, 0.05f);
  EXPECT_EQ(tk::largeScores({discObject({40, 200}, 15)}, 240), std::vector<float>{0.5f});
  EXPECT_TRUE(tk::largeScores({}, 240).empty());
}

// A far object stands higher in the picture and looks smaller: the far large object is drawn
// smaller than the near small one, and is large all the same.
TEST(Sizes, FartherObjectsAreCorrectedForTheirDistance) {
  const std::vector<velmori::core::DetectedObject> objects = {
      discObject({60, 420}, 30), discObject({160, 420}, 15),  // near: large, small
      discObject({260, 126}, 14), discObject({360, 133}, 7),  // far: large, small (contact row 140)
  };
  const std::vector<float> large = tk::largeScores(objects, 480);
  EXPECT_GT(large[0], 0.5f);
  EXPECT_LT(large[1], 0.5f);
  EXPECT_GT(large[2], 0.5f);
  EXPECT_LT(large[3], 0.5f);
}

// A cup seen from above at an angle (its rim's ellipse above straight sides and a round base),
// or a bowl (a shallow half-ellipse under its rim), `width` across with its base on `contact`.
velmori::core::DetectedObject vessel(bool cup, int left, int contact, int width) {
  const int height = cup ? width * 5 / 4 : width * 2 / 5;
  velmori::core::DetectedObject o;
  o.object.id = std::string(cup ? "cup_" : "bowl_") + std::to_string(left);
  o.object.x = left;
  o.object.y = contact - height;
  o.object.w = width;
  o.object.h = height;
  o.mask = cv::Mat(height, width, CV_8U, cv::Scalar(0));
  const int half = width / 2, rim = std::max(2, width / 8);
  cv::ellipse(o.mask, {half, rim}, {half, rim}, 0, 0, 360, cv::Scalar(255), cv::FILLED);
  if (cup) {
    cv::rectangle(o.mask, cv::Point(0, rim), cv::Point(width - 1, height - 1 - rim), cv::Scalar(255), cv::FILLED);
    cv::ellipse(o.mask, {half, height - 1 - rim}, {half, rim}, 0, 0, 360, cv::Scalar(255), cv::FILLED);
  } else {
    cv::ellipse(o.mask, {half, rim}, {half, height - 1 - rim}, 0, 0, 180, cv::Scalar(255), cv::FILLED);
  }
  return o;
}

// Cups and bowls of two size classes, near and far: a tall cup covers more than a bowl as wide
// across, and a far large bowl less than a near small cup; each is still of its class. Large
// objects are 1.6 times as wide as small ones of their kind; far ones 0.64 times as wide as near.
TEST(Sizes, CupsAndBowlsSortByTheirExtentAtTheirDepth) {
  struct Placed {
    bool cup, large;
    int left, contact, width;
  };
  const std::vector<Placed> placed = {
      {false, true, 20, 440, 80},   {true, false, 130, 440, 40},  {true, true, 200, 440, 64},
      {false, false, 300, 440, 50}, {false, true, 380, 180, 51},  {true, false, 460, 180, 26},
      {true, true, 520, 180, 41},   {false, false, 590, 180, 32},
  };
  std::vector<velmori::core::DetectedObject> objects;
  for (const Placed& p : placed) objects.push_back(vessel(p.cup, p.left, p.contact, p.width));
  const std::vector<float> large = tk::largeScores(objects, 480);
  for (std::size_t i = 0; i < placed.size(); ++i)
    EXPECT_EQ(large[i] > 0.5f, placed[i].large) << objects[i].object.id << " " << large[i];
}

// Lightness 0 to 255 along a broad ramp across an 80-pixel patch.
uchar ramp(double t, int from, int to) { return cv::saturate_cast<uchar>(from + (to - from) * t); }

// A disc of one colour with a broad, smooth lightness ramp (matte), and the same disc mirroring
// its surroundings: a graded sky above a curved horizon, the dark floor below it, a red object
// beside it, and white glints (metal).
cv::Mat patch(bool metal) {
  cv::Mat image(80, 80, CV_8UC3, cv::Scalar(128, 128, 128));
  for (int r = 0; r < 80; ++r)
    for (int c = 0; c < 80; ++c) {
      const double t = (r + c) / 160.0;
      cv::Vec3b& p = image.at<cv::Vec3b>(r, c);
      if (!metal) {
        p = cv::Vec3b(ramp(t, 60, 120), ramp(t, 80, 150), ramp(t, 150, 230));
        continue;
      }
      const double horizon = 34 + 8 * std::sin(c * 3.14159 / 80);
      const double below = (r - horizon) / 40.0;
      if (r < horizon) p = cv::Vec3b(ramp(r / 40.0, 235, 150), ramp(r / 40.0, 225, 140), ramp(r / 40.0, 215, 130));
      else if (c > 48 && c < 64 && r < 62)
        p = cv::Vec3b(ramp(below, 50, 20), ramp(below, 50, 20), ramp(below, 200, 90));
      else p = cv::Vec3b(ramp(below, 70, 25), ramp(below, 80, 30), ramp(below, 110, 45));
    }
  if (metal) {
    cv::circle(image, {30, 20}, 3, cv::Scalar(255, 255, 255), cv::FILLED);
    cv::circle(image, {52, 58}, 2, cv::Scalar(250, 250, 250), cv::FILLED);
  }
  return image;
}

// The matte patch in dim light (a quarter as bright), with the grain of a render or sensor: fine
// texture, no structure.
cv::Mat grainy(double deviation) {
  cv::Mat image = patch(false) / 4, noise(image.size(), CV_16SC3);
  cv::RNG rng(7);
  rng.fill(noise, cv::RNG::NORMAL, 0, deviation);
  cv::Mat out;
  image.convertTo(out, CV_16SC3);
  out += noise;
  out.convertTo(out, CV_8UC3);
  return out;
}

// Side by side, the mirror reads metal and the matte disc rubber, at either size; alone, the
// mirror still reads more metal than the matte disc.
TEST(Materials, MetalMirrorsAndRubberShadesSmoothly) {
  for (const int scale : {1, 4}) {
    cv::Mat scene;
    cv::hconcat(patch(false), patch(true), scene);
    cv::resize(scene, scene, cv::Size(), scale, scale, cv::INTER_LINEAR);
    const int radius = 34 * scale;
    const std::vector<float> metal = tk::metalScores(scene, {discObject({40 * scale, 40 * scale}, radius),
                                                             discObject({120 * scale, 40 * scale}, radius)});
    EXPECT_LT(metal[0], 0.2f) << scale;
    EXPECT_GT(metal[1], 0.8f) << scale;
  }
  const velmori::core::DetectedObject object = discObject({40, 40}, 34);
  EXPECT_GT(tk::metalScore(patch(true), object), tk::metalScore(patch(false), object) + 0.2f);
  // Too small to tell: neither.
  EXPECT_EQ(tk::metalScore(patch(true), discObject({40, 40}, 2)), 0.5f);
}

// Grain is no mirrored structure: a matte patch under strong noise stays rubber, alone and
// beside a metal one, and the metal one stays metal beside it.
TEST(Materials, GrainyMatteIsRubber) {
  const velmori::core::DetectedObject object = discObject({40, 40}, 34);
  for (const double deviation : {8.0, 12.0, 16.0})
    EXPECT_LT(tk::metalScore(grainy(deviation), object), 0.5f) << deviation;
  cv::Mat scene;
  cv::hconcat(grainy(12.0), patch(true), scene);
  const std::vector<float> metal = tk::metalScores(scene, {discObject({40, 40}, 34), discObject({120, 40}, 34)});
  EXPECT_LT(metal[0], 0.5f);
  EXPECT_GT(metal[1], 0.5f);
  EXPECT_EQ(tk::metalScores(scene, {}).size(), 0u);
}

// A ball of body colour `bgr` (0 to 1 per channel) on an 80 x 80 patch, lit from the upper left.
// Matte: Lambert shading, the body's colour throughout, and a broad soft white highlight.
// Metal: a mirror of its surroundings tinted by the body colour: a bright sky above a sharp,
// curved horizon, the dark floor below it, and a small sharp highlight, tinted too.
cv::Mat ball(cv::Vec3d bgr, bool metal) {
  cv::Mat image(80, 80, CV_8UC3, cv::Scalar(110, 110, 110));
  for (int r = 0; r < 80; ++r)
    for (int c = 0; c < 80; ++c) {
      const double x = (c - 40) / 34.0, y = (r - 40) / 34.0;
      if (x * x + y * y >= 1) continue;
      const double z = std::sqrt(1 - x * x - y * y);
      double light, white;
      if (!metal) {
        light = 0.15 + 0.85 * std::max(0.0, (-0.5 * x - 0.5 * y + 0.7 * z) / 1.0);
        white = 0.35 * std::exp(-((c - 26) * (c - 26) + (r - 24) * (r - 24)) / (2 * 12.0 * 12.0));
      } else {
        // The reflected ray's height: above the horizon the sky, below it the floor.
        const double up = -y * z * 2;
        light = up > 0.05 * std::sin(4 * x) ? 0.95 - 0.3 * up : 0.18 + 0.1 * (y > 0.6);
        white = (c - 28) * (c - 28) + (r - 22) * (r - 22) <= 9 ? 0.9 : 0.0;
      }
      cv::Vec3b& p = image.at<cv::Vec3b>(r, c);
      for (int k = 0; k < 3; ++k) {
        const double tint = metal ? bgr[k] : 1.0;  // a dielectric's highlight is the light's colour
        p[k] = cv::saturate_cast<uchar>(255 * (light * bgr[k] * (1 - white) + white * tint));
      }
    }
  return image;
}

struct BallCase {
  const char* name;
  cv::Vec3d bgr;
};

void PrintTo(const BallCase& c, std::ostream* os) { *os << c.name; }

class Balls : public ::testing::TestWithParam<BallCase> {};

// The metal ball and the matte one side by side, in grey and in colour: the mirror reads metal,
// the matte ball rubber; alone, the mirror still reads more metal.
TEST_P(Balls, TheMirrorWinsMetal) {
  const cv::Vec3d bgr = GetParam().bgr;
  cv::Mat scene;
  cv::hconcat(ball(bgr, false), ball(bgr, true), scene);
  const std::vector<float> metal = tk::metalScores(scene, {discObject({40, 40}, 33), discObject({120, 40}, 33)});
  EXPECT_LT(metal[0], 0.5f);
  EXPECT_GT(metal[1], 0.5f);
  const velmori::core::DetectedObject object = discObject({40, 40}, 33);
  EXPECT_GT(tk::metalScore(ball(bgr, true), object), tk::metalScore(ball(bgr, false), object));
}

INSTANTIATE_TEST_SUITE_P(Materials, Balls,
                         ::testing::Values(BallCase{"grey", {0.6, 0.6, 0.6}}, BallCase{"red", {0.15, 0.15, 0.8}},
                                           BallCase{"blue", {0.8, 0.35, 0.1}}, BallCase{"gold", {0.2, 0.7, 0.85}},
                                           BallCase{"dark", {0.25, 0.25, 0.25}}),
                         [](const auto& info) { return std::string(info.param.name); });

struct LookupCase {
  const char* text;
  const char* word;  // canonical, or "" for none
};

class Lookup : public ::testing::TestWithParam<LookupCase> {};

TEST_P(Lookup, FindsNamesSynonymsAndPlurals) {
  const tk::ObjectWord* word = tk::findObjectWord(GetParam().text);
  EXPECT_EQ(word ? word->name : "", GetParam().word);
}

INSTANTIATE_TEST_SUITE_P(
    Words, Lookup,
    ::testing::Values(LookupCase{"cube", "cube"}, LookupCase{"cubes", "cube"}, LookupCase{"boxes", "box"},
                      LookupCase{"mugs", "cup"}, LookupCase{"bowl", "bowl"}, LookupCase{"bottles", "bottle"},
                      LookupCase{"ball", "sphere"}, LookupCase{"balls", "sphere"}, LookupCase{"round", "sphere"},
                      LookupCase{"cans", "cylinder"}, LookupCase{"thin", "long"}, LookupCase{"tiny", "small"},
                      LookupCase{"huge", "large"}, LookupCase{"shiny", "metal"}, LookupCase{"matte", "rubber"},
                      LookupCase{"plastic", "rubber"}, LookupCase{"plate", ""}, LookupCase{"s", ""},
                      LookupCase{"", ""}),
    [](const auto& info) {
      const std::string text = info.param.text;
      return text.empty() ? std::string("empty") : text;
    });

TEST(ObjectWords, EveryFamilyScoresEveryObject) {
  const std::vector<tk::ObjectWord>& words = tk::objectWords();
  cv::Mat image(120, 200, CV_8UC3, cv::Scalar(90, 120, 140));
  const std::vector<velmori::core::DetectedObject> objects = {discObject({40, 60}, 25), discObject({140, 60}, 10)};
  const auto scores = tk::scoreObjectWords(image, objects);
  ASSERT_EQ(scores.size(), objects.size());
  for (const auto& row : scores) {
    ASSERT_EQ(row.size(), words.size());
    for (std::size_t k = 0; k < words.size(); ++k) EXPECT_TRUE(row[k] >= 0.0f && row[k] <= 1.0f) << words[k].name;
  }
  const auto at = [&](std::size_t i, const char* name) {
    const auto found =
        std::find_if(words.begin(), words.end(), [&](const tk::ObjectWord& w) { return w.name == name; });
    return scores[i][static_cast<std::size_t>(found - words.begin())];
  };
  EXPECT_GT(at(0, "large"), 0.9f);
  EXPECT_GT(at(1, "small"), 0.9f);
  EXPECT_FLOAT_EQ(at(0, "metal") + at(0, "rubber"), 1.0f);
  EXPECT_EQ(tk::scoreObjectWords(image, {}).size(), 0u);
}

TEST(ObjectWords, RefuseAnImageOrObjectTheyCannotRead) {
  const cv::Mat image(60, 60, CV_8UC3, cv::Scalar(0));
  EXPECT_THROW(tk::scoreObjectWords(cv::Mat(60, 60, CV_8SC3, cv::Scalar(0)), {discObject({30, 30}, 10)}),
               std::invalid_argument);
  EXPECT_THROW(tk::scoreObjectWords(cv::Mat(60, 60, CV_8UC2, cv::Scalar(0)), {discObject({30, 30}, 10)}),
               std::invalid_argument);
  EXPECT_THROW(tk::scoreObjectWords(image, {discObject({55, 30}, 10)}), std::invalid_argument);  // past the edge
  velmori::core::DetectedObject wrongMask = discObject({30, 30}, 10);
  wrongMask.mask = cv::Mat(3, 3, CV_8U, cv::Scalar(255));
  EXPECT_THROW(tk::scoreObjectWords(image, {wrongMask}), std::invalid_argument);
  EXPECT_NO_THROW(tk::scoreObjectWords(cv::Mat(60, 60, CV_8U, cv::Scalar(0)), {discObject({30, 30}, 10)}));
  // Float and 16-bit images are read as their 8-bit copies.
  cv::Mat eight(60, 60, CV_8UC3, cv::Scalar(235, 235, 235)), floating;
  cv::circle(eight, {30, 30}, 10, cv::Scalar(40, 30, 210), cv::FILLED);
  eight.convertTo(floating, CV_32F, 1.0 / 255);
  EXPECT_EQ(tk::scoreObjectWords(floating, {discObject({30, 30}, 10)}),
            tk::scoreObjectWords(eight, {discObject({30, 30}, 10)}));
}

}  // namespace
