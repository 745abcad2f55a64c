// Masks of the objects in boxes, on drawn scenes: a disc in its box gets a disc, not the box;
// colour is measured over the mask; a box with nothing to cut out keeps its whole box; the same
// box always gives the same mask; boxes outside the image and options out of range are refused.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include <opencv2/imgproc.hpp>

#include <velmori/space.hpp>
#include <velmori/toolkit/masks.hpp>
#include <velmori/toolkit/report.hpp>
#include <velmori/toolkit/scene.hpp>

namespace {

namespace tk = velmori::toolkit;

const cv::Scalar kRed(40, 30, 210), kGreen(40, 160, 30), kGrey(235, 235, 235);

// A disc of `colour` in the middle of `box`, filling it edge to edge, on a `ground` image with
// some texture (a real background is never flat), and the disc's own mask, box-sized.
struct DrawnDisc {
  cv::Mat image;
  cv::Rect box;
  cv::Mat truth;
};

DrawnDisc drawDisc(cv::Size size, cv::Rect box, const cv::Scalar& colour, const cv::Scalar& ground) {
  DrawnDisc d{cv::Mat(size, CV_8UC3, ground), box, cv::Mat(box.size(), CV_8U, cv::Scalar(0))};
  cv::RNG rng(7);
  cv::Mat noise(size, CV_8UC3);
  rng.fill(noise, cv::RNG::NORMAL, 0, 6);
  d.image += noise;
  const cv::Point centre(box.x + box.width / 2, box.y + box.height / 2);
  const int radius = std::min(box.width, box.height) / 2;
  cv::circle(d.image, centre, radius, colour, cv::FILLED, cv::LINE_8);
  cv::circle(d.truth, centre - box.tl(), radius, cv::Scalar(255), cv::FILLED, cv::LINE_8);
  return d;
}

double iou(const cv::Mat& a, const cv::Mat& b) {
  cv::Mat both, either;
  cv::bitwise_and(a, b, both);
  cv::bitwise_or(a, b, either);
  return static_cast<double>(cv::countNonZero(both)) / cv::countNonZero(either);
}

// ---------------------------------------------------------------- a disc in a box

struct DiscCase {
  const char* name;
  tk::MaskMethod method;
  cv::Size image;
  cv::Rect box;
};

class DiscMasks : public ::testing::TestWithParam<DiscCase> {};

// The disc fills pi/4 of its box: a mask of the box would overlap it by 0.785 at most.
TEST_P(DiscMasks, AreDiscsNotBoxes) {
  const DiscCase& c = GetParam();
  const DrawnDisc d = drawDisc(c.image, c.box, kRed, kGrey);
  tk::MaskOptions options;
  options.method = c.method;
  const cv::Mat mask = tk::boxMask(d.image, c.box, options);
  ASSERT_EQ(mask.size(), c.box.size());
  ASSERT_EQ(mask.type(), CV_8U);
  EXPECT_GT(iou(mask, d.truth), 0.9) << "filled " << cv::countNonZero(mask) << " of " << c.box.area();
}

INSTANTIATE_TEST_SUITE_P(
    Masks, DiscMasks,
    ::testing::Values(DiscCase{"grabcut", tk::MaskMethod::GrabCut, {320, 240}, {100, 60, 120, 120}},
                      DiscCase{"grabcut_shrunk", tk::MaskMethod::GrabCut, {1280, 960}, {400, 240, 480, 480}},
                      DiscCase{"grabcut_small", tk::MaskMethod::GrabCut, {320, 240}, {150, 100, 24, 24}},
                      // A box at the image's edges: no background around it but its own border.
                      DiscCase{"grabcut_whole_image", tk::MaskMethod::GrabCut, {200, 200}, {0, 0, 200, 200}},
                      DiscCase{"grabcut_at_a_corner", tk::MaskMethod::GrabCut, {320, 240}, {0, 0, 100, 100}},
                      DiscCase{"border", tk::MaskMethod::Border, {320, 240}, {100, 60, 120, 120}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Masks, BoxMethodAndTinyBoxesKeepTheWholeBox) {
  const DrawnDisc d = drawDisc({320, 240}, {100, 60, 120, 120}, kRed, kGrey);
  tk::MaskOptions box;
  box.method = tk::MaskMethod::Box;
  EXPECT_EQ(cv::countNonZero(tk::boxMask(d.image, d.box, box)), d.box.area());
  EXPECT_EQ(cv::countNonZero(tk::boxMask(d.image, {150, 100, 6, 20})), 6 * 20);  // under 8 pixels a side
}

// Nothing in the box differs from around it: whatever sliver a cut would give, the box is kept.
TEST(Masks, ADegenerateMaskGivesTheBox) {
  cv::Mat flat(240, 320, CV_8UC3, kGrey);
  cv::RNG rng(3);
  cv::Mat noise(flat.size(), CV_8UC3);
  rng.fill(noise, cv::RNG::NORMAL, 0, 6);
  flat += noise;
  for (const tk::MaskMethod method : {tk::MaskMethod::GrabCut, tk::MaskMethod::Border}) {
    tk::MaskOptions options;
    options.method = method;
    const cv::Mat mask = tk::boxMask(flat, {100, 60, 120, 120}, options);
    const double fill = static_cast<double>(cv::countNonZero(mask)) / (120 * 120);
    EXPECT_TRUE(fill == 1.0 || fill >= options.minFill) << static_cast<int>(method) << ": " << fill;
  }
  tk::MaskOptions strict;
  strict.minFill = 1.0f;  // nothing short of the whole box will do
  const DrawnDisc d = drawDisc({320, 240}, {100, 60, 120, 120}, kRed, kGrey);
  EXPECT_EQ(cv::countNonZero(tk::boxMask(d.image, d.box, strict)), d.box.area());
}

// grabCut starts from k-means on cv::theRNG(): the mask must not depend on what the thread drew
// before, and the thread's generator is left as it was.
TEST(Masks, AreTheSameWhateverTheThreadDrewBefore) {
  const DrawnDisc d = drawDisc({320, 240}, {100, 60, 120, 120}, kRed, kGreen);
  const cv::Mat first = tk::boxMask(d.image, d.box);
  cv::theRNG() = cv::RNG(12345);
  for (int k = 0; k < 17; ++k) cv::theRNG().next();
  const std::uint64_t before = cv::theRNG().state;
  const cv::Mat second = tk::boxMask(d.image, d.box);
  EXPECT_EQ(cv::theRNG().state, before);
  EXPECT_EQ(cv::countNonZero(first != second), 0);
}

TEST(Masks, EveryImageTypeAndParallelBoxesGiveTheSameMasks) {
  const DrawnDisc d = drawDisc({320, 240}, {100, 60, 120, 120}, kRed, kGreen);
  cv::Mat bgra;
  cv::cvtColor(d.image, bgra, cv::COLOR_BGR2BGRA);
  EXPECT_EQ(cv::countNonZero(tk::boxMask(bgra, d.box) != tk::boxMask(d.image, d.box)), 0);
  cv::Mat grey;
  cv::cvtColor(d.image, grey, cv::COLOR_BGR2GRAY);
  EXPECT_GT(iou(tk::boxMask(grey, d.box), d.truth), 0.9);

  std::vector<velmori::core::LocalizedObject> boxes(5);
  for (auto& b : boxes) b.x = 100, b.y = 60, b.w = 120, b.h = 120;
  const auto objects = tk::maskedObjects(d.image, boxes);
  ASSERT_EQ(objects.size(), boxes.size());
  for (const auto& o : objects) EXPECT_EQ(cv::countNonZero(o.mask != tk::boxMask(d.image, d.box)), 0);
}

struct RefusedCase {
  const char* name;
  cv::Rect box;
  tk::MaskOptions options;
  int type;
};

tk::MaskOptions with(void (*change)(tk::MaskOptions&)) {
  tk::MaskOptions o;
  change(o);
  return o;
}

class RefusedMasks : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedMasks, AreInvalidArguments) {
  const cv::Mat image(240, 320, CV_MAKETYPE(GetParam().type, 3), cv::Scalar::all(0));
  EXPECT_THROW(tk::boxMask(image, GetParam().box, GetParam().options), std::invalid_argument);
}

INSTANTIATE_TEST_SUITE_P(
    Masks, RefusedMasks,
    ::testing::Values(
        RefusedCase{"box_outside", {300, 0, 40, 40}, {}, CV_8U}, RefusedCase{"box_empty", {10, 10, 0, 40}, {}, CV_8U},
        RefusedCase{"box_far_outside", {2147483000, 0, 600, 10}, {}, CV_8U},
        RefusedCase{"float_image", {10, 10, 40, 40}, {}, CV_32F},
        RefusedCase{"working_side", {10, 10, 40, 40}, with([](tk::MaskOptions& o) { o.workingSide = 8; }), CV_8U},
        RefusedCase{"iterations", {10, 10, 40, 40}, with([](tk::MaskOptions& o) { o.iterations = 0; }), CV_8U},
        RefusedCase{"margin_nan", {10, 10, 40, 40}, with([](tk::MaskOptions& o) { o.margin = std::nanf(""); }), CV_8U},
        RefusedCase{"min_fill", {10, 10, 40, 40}, with([](tk::MaskOptions& o) { o.minFill = 1.5f; }), CV_8U}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- overlap

TEST(Masks, OverlapIsIntersectionOverUnionOfThePlacedMasks) {
  const auto object = [](int x, int y, int w, int h, cv::Rect on) {
    velmori::core::DetectedObject o;
    o.object.x = x, o.object.y = y, o.object.w = w, o.object.h = h;
    o.mask = cv::Mat(h, w, CV_8U, cv::Scalar(0));
    o.mask(on).setTo(255);
    return o;
  };
  const auto a = object(0, 0, 10, 10, {0, 0, 10, 10});
  EXPECT_DOUBLE_EQ(tk::maskOverlap(a, a), 1.0);
  EXPECT_DOUBLE_EQ(tk::maskOverlap(a, object(5, 0, 10, 10, {0, 0, 10, 10})), 50.0 / 150.0);
  EXPECT_DOUBLE_EQ(tk::maskOverlap(a, object(10, 0, 10, 10, {0, 0, 10, 10})), 0.0);
  // The boxes overlap, the masks do not: only the masks count.
  EXPECT_DOUBLE_EQ(tk::maskOverlap(object(0, 0, 10, 10, {0, 0, 4, 10}), object(5, 0, 10, 10, {5, 0, 5, 10})), 0.0);
  EXPECT_DOUBLE_EQ(tk::maskOverlap(a, object(0, 0, 10, 10, {0, 0, 0, 0})), 0.0);
}

// ---------------------------------------------------------------- colour over the mask

// A red disc in its box on green: over the mask the object is red; over the box, a fifth of it
// is green.
TEST(Masks, ColourIsMeasuredOnTheMaskNotTheBox) {
  const DrawnDisc d = drawDisc({320, 240}, {100, 60, 120, 120}, kRed, kGreen);
  const auto scores = [&](tk::MaskMethod method) {
    auto inputs = std::make_shared<tk::SceneInputs>();
    velmori::core::LocalizedObject box;
    box.classes["ball"] = 0.9f;
    box.x = d.box.x, box.y = d.box.y, box.w = d.box.width, box.h = d.box.height;
    inputs->boxes = {box};
    inputs->masks.method = method;
    tk::Scene scene(inputs);
    scene.load(d.image);
    const tk::SceneReport report = tk::describeObjects(scene.space(), scene.objects(), "disc");
    std::map<std::string, float> byName;
    for (const auto& a : report.objects.at(0).attributes) byName[a.attribute] = a.value;
    return byName;
  };
  const auto overMask = scores(tk::MaskMethod::GrabCut), overBox = scores(tk::MaskMethod::Box);
  EXPECT_GT(overMask.at("red"), 0.9f);
  EXPECT_LT(overMask.at("green"), 0.05f);
  EXPECT_LT(overBox.at("red"), 0.85f);
  EXPECT_GT(overBox.at("green"), 0.1f);
}

}  // namespace
