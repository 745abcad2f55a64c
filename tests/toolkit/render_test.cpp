// Pictures: the heat map's size for maps of every shape (never much larger than the map), the
// statistics and the scale they are drawn on, the photo under the colours, the legend's numbers,
// the object overlay and the marks of a query's answers, on images from 1x1 to 4000x3000.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <velmori/toolkit/answers.hpp>
#include <velmori/toolkit/render.hpp>
#include <velmori/toolkit/report.hpp>
#include <velmori/toolkit/scene.hpp>

namespace {

namespace tk = velmori::toolkit;
using velmori::core::DetectedObject;
using velmori::core::LocalizedObject;

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// The mean grey level of `region` of a BGR picture.
double brightness(const cv::Mat& picture, const cv::Rect& region) {
  cv::Mat grey;
  cv::cvtColor(picture(region), grey, cv::COLOR_BGR2GRAY);
  return cv::mean(grey)[0];
}

// Vertical stripes, 8 pixels black then 8 white: structure to recognise under a map.
cv::Mat stripes(cv::Size size) {
  cv::Mat photo(size, CV_8UC3, cv::Scalar(0, 0, 0));
  for (int x = 8; x < size.width; x += 16) photo(cv::Rect(x, 0, std::min(8, size.width - x), size.height)).setTo(255);
  return photo;
}

DetectedObject detected(const std::string& id, cv::Rect box, cv::Mat mask = {}) {
  DetectedObject o;
  o.object.id = id;
  o.object.x = box.x, o.object.y = box.y, o.object.w = box.width, o.object.h = box.height;
  o.mask = mask.empty() ? cv::Mat(box.size(), CV_8U, cv::Scalar(255)) : mask;
  return o;
}

// The answers to a query over `objects`, with their heat map, as answerObjects gives them.
tk::ObjectAnswers answered(const std::vector<tk::Answer>& answers, const std::vector<DetectedObject>& objects,
                           cv::Size size, const std::string& text = "the red cup left of the bowl") {
  tk::ObjectAnswers found;
  found.answers = answers;
  found.result.text = text;
  found.result.field = velmori::core::Field(tk::answerMap(answers, objects, size));
  found.result.stats = tk::fieldStats(found.result.field.mat);
  found.result.flat = answers.empty();
  return found;
}

// ---------------------------------------------------------------- layout

struct SizeCase {
  const char* name;
  cv::Size map;
  cv::Size picture;  // the map's part, without the title and the legend
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

class HeatmapSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(HeatmapSize, EnlargesSmallMapsButNeverPastAFewThousandPixels) {
  cv::Mat map(GetParam().map, CV_32F);
  cv::randu(map, 0.0f, 1.0f);
  const cv::Mat canvas = tk::renderHeatmap(map, {"title"});
  const tk::HeatmapLayout layout = tk::heatmapLayout(map.size());
  EXPECT_EQ(layout.map.size(), GetParam().picture);
  EXPECT_EQ(canvas.size(), layout.canvas);
  EXPECT_EQ(canvas.type(), CV_8UC3);
  EXPECT_GT(layout.map.y, 0);                  // the title above the map
  EXPECT_GT(canvas.cols, layout.map.width);    // the legend right of it
  EXPECT_GE(canvas.rows, layout.map.y + 200);  // the colour bar needs 200 rows
  EXPECT_LE(canvas.rows, layout.map.y + std::max(200, layout.map.height));
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, HeatmapSize,
    ::testing::Values(SizeCase{"photo", {640, 480}, {640, 480}},
                      SizeCase{"small_enlarged_by_a_whole_factor", {30, 20}, {300, 200}},
                      SizeCase{"odd_height_rounds_the_factor_up", {10, 3}, {670, 201}},
                      SizeCase{"one_pixel", {1, 1}, {200, 200}}, SizeCase{"two_by_two", {2, 2}, {200, 200}},
                      // 1 x 60000 would be enlarged 200 times (7 GB): shrunk along its length instead.
                      SizeCase{"long_thin_row", {60000, 1}, {4096, 1}},
                      SizeCase{"long_thin_column", {1, 60000}, {1, 4096}},
                      SizeCase{"wide_strip_shrinks", {5000, 150}, {4096, 123}},
                      SizeCase{"wide_but_tall_enough_stays", {5000, 300}, {5000, 300}},
                      SizeCase{"enlarging_stops_at_4096", {2000, 2}, {4000, 4}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HeatmapLayout, TitleAndLegendGrowWithTheMap) {
  // Text that kept its size would be unreadable at half an image's size or lost at twice it.
  const tk::HeatmapLayout half = tk::heatmapLayout({320, 240}), one = tk::heatmapLayout({640, 480}),
                          twice = tk::heatmapLayout({1280, 960});
  EXPECT_GT(twice.map.y, 1.6 * one.map.y);
  EXPECT_GT(one.canvas.width - one.map.width, 1.3 * (half.canvas.width - half.map.width));
  EXPECT_GT(twice.canvas.width - twice.map.width, 1.6 * (one.canvas.width - one.map.width));
}

TEST(Heatmap, MarksThePeakWhereItIsAfterEnlarging) {
  cv::Mat map(10, 10, CV_32F, cv::Scalar(0.0f));
  map.at<float>(2, 7) = 1.0f;
  const cv::Mat plain = tk::renderHeatmap(map, {"t"});
  const cv::Mat ringed = tk::renderHeatmap(map, {"t", {}, std::nullopt, std::nullopt, cv::Point(7, 2)});
  // Enlarged 20 times: the ring is drawn around (150, 50) of the map, not elsewhere.
  cv::Mat changed;
  cv::absdiff(plain, ringed, changed);
  cv::Mat mask;
  cv::cvtColor(changed, mask, cv::COLOR_BGR2GRAY);
  const cv::Rect where = cv::boundingRect(mask);
  const cv::Point map0 = tk::heatmapLayout(map.size()).map.tl();
  EXPECT_NEAR(where.x + where.width / 2.0, map0.x + 150, 2);
  EXPECT_NEAR(where.y + where.height / 2.0, map0.y + 50, 2);
  // A marker outside the field draws nothing.
  const cv::Mat outside = tk::renderHeatmap(map, {"t", {}, std::nullopt, std::nullopt, cv::Point(10, 2)});
  EXPECT_EQ(cv::norm(plain, outside, cv::NORM_INF), 0.0);
}

TEST(FieldStats, CountsNonFiniteValuesApart) {
  cv::Mat map = (cv::Mat_<float>(2, 3) << 1, kNaN, -2, 4, std::numeric_limits<float>::infinity(), 0);
  const auto stats = tk::fieldStats(map);
  EXPECT_EQ(stats.min, -2);
  EXPECT_EQ(stats.max, 4);
  EXPECT_EQ(stats.mean, 0.75);
  EXPECT_EQ(stats.peak, cv::Point(0, 1));
  EXPECT_EQ(stats.nonFinite, 2);
  const auto none = tk::fieldStats(cv::Mat(2, 2, CV_32F, cv::Scalar(kNaN)));
  EXPECT_EQ(none.peak, cv::Point(-1, -1));
  EXPECT_NO_THROW(tk::renderHeatmap(cv::Mat(2, 2, CV_32F, cv::Scalar(kNaN)), {"nan"}));
}

// ---------------------------------------------------------------- the photo under the map

TEST(HeatmapOverPhoto, ThePhotoShowsWhereNothingScores) {
  const cv::Size size(240, 200);  // tall enough not to be enlarged
  const cv::Mat photo = stripes(size);
  cv::Mat map(size, CV_32F, cv::Scalar(0.0f));
  map(cv::Rect(192, 0, 48, 48)).setTo(1.0f);  // one answer in the top right corner
  const cv::Mat over = tk::renderHeatmap(map, {"t", photo});
  const cv::Mat alone = tk::renderHeatmap(map, {"t"});
  const cv::Point at = tk::heatmapLayout(size).map.tl();
  // Far from the answer, under the bottom left, the stripes are there over the photo only.
  const cv::Rect dark(at.x + 0, at.y + 100, 8, 100), light(at.x + 8, at.y + 100, 8, 100);
  EXPECT_GT(brightness(over, light) - brightness(over, dark), 80.0);
  EXPECT_LT(std::abs(brightness(alone, light) - brightness(alone, dark)), 1.0);
  // On the answer the colour all but hides them, and is brighter than any photo pixel around.
  const cv::Rect answerDark(at.x + 192, at.y + 8, 8, 32), answerLight(at.x + 200, at.y + 8, 8, 32);
  EXPECT_LT(std::abs(brightness(over, answerLight) - brightness(over, answerDark)), 20.0);
  EXPECT_GT(brightness(over, answerDark), brightness(over, light) + 40.0);
}

TEST(HeatmapOverPhoto, RefusesAPhotoOfAnotherSize) {
  const cv::Mat map(20, 30, CV_32F, cv::Scalar(0.5f));
  EXPECT_THROW(tk::renderHeatmap(map, {"t", cv::Mat(20, 31, CV_8UC3)}), cv::Exception);
  EXPECT_THROW(tk::renderHeatmap(map, {"t", cv::Mat(20, 30, CV_16UC3)}), cv::Exception);
  EXPECT_NO_THROW(tk::renderHeatmap(map, {"t", cv::Mat(20, 30, CV_8UC1, cv::Scalar(90))}));  // grey is fine
  EXPECT_NO_THROW(tk::renderHeatmap(map, {"t", cv::Mat(20, 30, CV_8UC4, cv::Scalar(90))}));
}

// ---------------------------------------------------------------- the scale

struct PhotoCase {
  const char* name;
  cv::Scalar photo;  // a flat photo of this colour; negative: none
};

void PrintTo(const PhotoCase& c, std::ostream* os) { *os << c.name; }

class FixedScale : public ::testing::TestWithParam<PhotoCase> {
 protected:
  cv::Mat photo(cv::Size size) const {
    return GetParam().photo[0] < 0 ? cv::Mat() : cv::Mat(size, CV_8UC3, GetParam().photo);
  }
};

TEST_P(FixedScale, HigherScoresLookBrighterWhateverTheMapsMaximum) {
  // Each map is flat: stretched to its own maximum, every one of them would look alike.
  const cv::Size size(40, 200);
  const cv::Rect middle = tk::heatmapLayout(size).map;
  double previous = -1.0;
  for (const float score : {0.15f, 0.5f, 1.0f}) {
    const cv::Mat picture = tk::renderHeatmap(cv::Mat(size, CV_32F, cv::Scalar(score)), {"t", photo(size)});
    const double level = brightness(picture, middle);
    EXPECT_GT(level, previous + 10.0) << "score " << score;
    previous = level;
  }
}

TEST_P(FixedScale, AScoreLooksTheSameWhateverElseTheMapHolds) {
  const cv::Size size(80, 200);
  cv::Mat low(size, CV_32F, cv::Scalar(0.0f)), high(size, CV_32F, cv::Scalar(1.0f));
  low(cv::Rect(0, 0, 40, 200)).setTo(0.15f);
  high(cv::Rect(0, 0, 40, 200)).setTo(0.15f);
  const cv::Rect left = tk::heatmapLayout(size).map & cv::Rect(0, 0, 40, 10000);
  const cv::Mat a = tk::renderHeatmap(low, {"t", photo(size)}), b = tk::renderHeatmap(high, {"t", photo(size)});
  EXPECT_EQ(cv::norm(a(left), b(left), cv::NORM_INF), 0.0);
}

INSTANTIATE_TEST_SUITE_P(Photos, FixedScale,
                         ::testing::Values(PhotoCase{"no_photo", cv::Scalar(-1, -1, -1)},
                                           PhotoCase{"black_photo", cv::Scalar(0, 0, 0)},
                                           PhotoCase{"white_photo", cv::Scalar(255, 255, 255)},
                                           PhotoCase{"wood_photo", cv::Scalar(40, 70, 110)}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FixedScale, ScoresAboveOneAreDrawnAsOne) {
  // A Gaussian concept's field rises a little above 1; as a score it is 1.
  const cv::Size size(40, 200);
  const tk::HeatmapStyle scores("t", {}, tk::HeatScale::Scores);
  const cv::Mat one = tk::renderHeatmap(cv::Mat(size, CV_32F, cv::Scalar(1.0f)), scores);
  const cv::Mat over = tk::renderHeatmap(cv::Mat(size, CV_32F, cv::Scalar(1.05f)), scores);
  const cv::Rect map = tk::heatmapLayout(size).map;
  EXPECT_EQ(cv::norm(one(map), over(map), cv::NORM_INF), 0.0);
}

TEST(RangeScale, RawValuesSpanTheColours) {
  // x runs from -3 to 5: not a score, so its own range is drawn from dark to bright.
  cv::Mat map(200, 81, CV_32F);
  for (int c = 0; c < map.cols; ++c) map.col(c).setTo(-3.0f + 0.1f * c);
  const cv::Mat picture = tk::renderHeatmap(map, {"x"});
  const cv::Rect at = tk::heatmapLayout(map.size()).map;
  const double low = brightness(picture, {at.x, at.y, 4, 200}), high = brightness(picture, {at.x + 77, at.y, 4, 200});
  EXPECT_GT(high - low, 150.0);
  EXPECT_EQ(tk::heatScale(tk::fieldStats(map)), tk::HeatScale::Range);
}

struct ScaleCase {
  const char* name;
  double min, max;
  tk::HeatScale scale;
};

void PrintTo(const ScaleCase& c, std::ostream* os) { *os << c.name; }

class ScaleByValues : public ::testing::TestWithParam<ScaleCase> {};

TEST_P(ScaleByValues, ScoresOnlyWhenEveryValueIsBetweenZeroAndOne) {
  tk::FieldStats stats;
  stats.min = GetParam().min, stats.max = GetParam().max;
  EXPECT_EQ(tk::heatScale(stats), GetParam().scale);
}

INSTANTIATE_TEST_SUITE_P(Ranges, ScaleByValues,
                         ::testing::Values(ScaleCase{"scores", 0.0, 1.0, tk::HeatScale::Scores},
                                           ScaleCase{"low_scores", 0.0, 0.15, tk::HeatScale::Scores},
                                           ScaleCase{"above_one", 0.0, 1.05, tk::HeatScale::Range},
                                           ScaleCase{"below_zero", -0.01, 0.5, tk::HeatScale::Range},
                                           ScaleCase{"relative_position", -0.51, 0.49, tk::HeatScale::Range}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ScaleByName, ConceptsAreScoresAndDimensionsRawValues) {
  auto inputs = std::make_shared<tk::SceneInputs>();
  inputs->defaultVocabulary = true;
  tk::Scene scene(inputs);
  scene.load(cv::Mat(40, 60, CV_8UC3, cv::Scalar(30, 60, 200)));
  EXPECT_EQ(tk::heatScale(scene.space(), "red"), tk::HeatScale::Scores);     // an attribute
  EXPECT_EQ(tk::heatScale(scene.space(), "object"), tk::HeatScale::Scores);  // the object map
  EXPECT_EQ(tk::heatScale(scene.space(), "lightness"), tk::HeatScale::Range);
  EXPECT_EQ(tk::heatScale(scene.space(), "x_diff"), tk::HeatScale::Range);  // relative to a focus
  EXPECT_EQ(tk::heatScale(scene.space(), "red_diff"), tk::HeatScale::Range);
  EXPECT_EQ(tk::heatScale(scene.space(), "violet"), tk::HeatScale::Range);  // unknown
}

// ---------------------------------------------------------------- the legend's numbers

struct LegendCase {
  const char* name;
  double min, max;
  tk::HeatScale scale;
  std::vector<std::string> labels;
};

void PrintTo(const LegendCase& c, std::ostream* os) { *os << c.name; }

class Legend : public ::testing::TestWithParam<LegendCase> {};

TEST_P(Legend, ReadsAsPlainNumbers) {
  tk::FieldStats stats;
  stats.min = GetParam().min, stats.max = GetParam().max;
  EXPECT_EQ(tk::legendLabels(stats, GetParam().scale), GetParam().labels);
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, Legend,
    ::testing::Values(
        // The fixed scale whatever the map holds: a low map is not stretched to look perfect.
        LegendCase{"scores", 3.68e-09, 0.15, tk::HeatScale::Scores, {"1", "0.5", "0"}},
        LegendCase{"a_tiny_minimum_reads_zero", -3.68e-09, 2.0, tk::HeatScale::Range, {"2", "1", "0"}},
        LegendCase{"three_digits_of_the_range", -0.5, 0.25, tk::HeatScale::Range, {"0.25", "-0.125", "-0.5"}},
        LegendCase{
            "a_narrow_range_keeps_its_digits", 1.0001, 1.0003, tk::HeatScale::Range, {"1.0003", "1.0002", "1.0001"}},
        LegendCase{"tiny_values_without_exponents", -1e-5, 1e-5, tk::HeatScale::Range, {"0.00001", "0", "-0.00001"}},
        LegendCase{
            "large_values_without_exponents", 1000.0, 123456.0, tk::HeatScale::Range, {"123456", "62228", "1000"}},
        LegendCase{"millions_with_exponents", -2e7, 3e7, tk::HeatScale::Range, {"3e+07", "5e+06", "-2e+07"}},
        LegendCase{"a_flat_range_gives_its_value", 5.0, 5.0, tk::HeatScale::Range, {"5"}},
        LegendCase{"a_flat_small_value", -0.00368, -0.00368, tk::HeatScale::Range, {"-0.00368"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- object overlays

TEST(DrawObjects, DrawsEachBoxOnACopy) {
  const cv::Mat image(60, 80, CV_8UC3, cv::Scalar(0, 0, 0));
  LocalizedObject cup;
  cup.id = "cup_1";
  cup.x = 10, cup.y = 30, cup.w = 20, cup.h = 20;
  const cv::Mat drawn = tk::drawObjects(image, {cup});
  EXPECT_EQ(cv::countNonZero(image.reshape(1)), 0);  // the image itself is untouched
  // Under 200 rows the picture is enlarged 4 times: the box's left edge lies at x = 40.
  ASSERT_EQ(drawn.size(), cv::Size(320, 240));
  EXPECT_NE(drawn.at<cv::Vec3b>(160, 40), cv::Vec3b(0, 0, 0));
  EXPECT_EQ(drawn.at<cv::Vec3b>(160, 80), cv::Vec3b(0, 0, 0));  // inside the box: not filled
}

TEST(DrawObjects, GivesEachObjectAColourOfItsOwn) {
  const cv::Mat image(300, 400, CV_8UC3, cv::Scalar(0, 0, 0));
  std::vector<LocalizedObject> objects(3);
  for (int k = 0; k < 3; ++k) {
    objects[k].id = "object_" + std::to_string(k);
    objects[k].x = 20 + 120 * k, objects[k].y = 150, objects[k].w = 100, objects[k].h = 100;
  }
  const cv::Mat drawn = tk::drawObjects(image, objects);
  // The middle of each box's bottom edge: lines, not labels, are there.
  const auto edge = [&](int k) { return drawn.at<cv::Vec3b>(249, 70 + 120 * k); };
  EXPECT_NE(edge(0), edge(1));
  EXPECT_NE(edge(1), edge(2));
  EXPECT_NE(edge(0), edge(2));
}

TEST(DrawObjects, LabelsNameTheBestAttribute) {
  // The label of a described object is longer than its id alone: it draws more ink.
  const cv::Mat image(300, 400, CV_8UC3, cv::Scalar(0, 0, 0));
  tk::SceneReport report;
  tk::ObjectReport cup;
  cup.object.id = "cup_0";
  cup.object.x = 100, cup.object.y = 100, cup.object.w = 80, cup.object.h = 80;
  report.objects = {cup};
  const cv::Mat bare = tk::drawObjects(image, report);
  EXPECT_EQ(cv::norm(bare, tk::drawObjects(image, {cup.object}), cv::NORM_INF), 0.0);  // no attribute: the id
  report.objects[0].attributes = {{"blue", 0.1f}, {"red", 0.93f}, {"green", kNaN}};
  const cv::Mat named = tk::drawObjects(image, report);
  EXPECT_GT(cv::countNonZero(named.reshape(1)), cv::countNonZero(bare.reshape(1)));
}

TEST(DrawObjects, LinesAndTextGrowWithTheImage) {
  // The same scene at three sizes: drawn with fixed sizes, the ink's share of the picture would
  // fall four times with each doubling.
  std::vector<double> share;
  for (const int scale : {1, 2, 4}) {
    const cv::Mat image(240 * scale, 320 * scale, CV_8UC3, cv::Scalar(0, 0, 0));
    LocalizedObject cup;
    cup.id = "cup_0";
    cup.x = 100 * scale, cup.y = 100 * scale, cup.w = 60 * scale, cup.h = 60 * scale;
    const cv::Mat drawn = tk::drawObjects(image, {cup});
    cv::Mat grey;
    cv::cvtColor(drawn, grey, cv::COLOR_BGR2GRAY);
    share.push_back(static_cast<double>(cv::countNonZero(grey)) / grey.total());
  }
  EXPECT_GT(share[1], 0.6 * share[0]);
  EXPECT_GT(share[2], 0.6 * share[1]);
}

struct OddImage {
  const char* name;
  cv::Size size;
};

void PrintTo(const OddImage& c, std::ostream* os) { *os << c.name; }

class OddLabels : public ::testing::TestWithParam<OddImage> {};

TEST_P(OddLabels, NeverFailForNamesOrBoxesOfAnyKind) {
  const cv::Size size = GetParam().size;
  const cv::Mat image(size, CV_8UC3, cv::Scalar(90, 120, 150));
  const std::vector<std::string> names = {
      "", " ", "tasse_caf\xc3\xa9", "line\nbreak", std::string(1000, 'x'), "object_0", "far_0", "huge_0"};
  const int most = std::numeric_limits<int>::max();
  const std::vector<cv::Rect> boxes = {{0, 0, size.width, size.height},
                                       {-50, -50, 20, 20},
                                       {size.width - 1, size.height - 1, 500, 500},
                                       {0, 0, 0, 0},
                                       {size.width / 2, size.height / 2, 1, 1},
                                       {3, 2, -5, -5},
                                       {2147483000, 0, 1000, 10},
                                       {0, 0, most, most}};
  tk::SceneReport report;
  for (std::size_t k = 0; k < names.size(); ++k) {
    tk::ObjectReport o;
    o.object.id = names[k];
    o.object.x = boxes[k].x, o.object.y = boxes[k].y, o.object.w = boxes[k].width, o.object.h = boxes[k].height;
    o.attributes = {{names[(k + 1) % names.size()], k % 2 ? kNaN : 0.5f}};
    report.objects.push_back(o);
  }
  cv::Mat drawn;
  ASSERT_NO_THROW(drawn = tk::drawObjects(image, report));
  const cv::Size picture = tk::heatmapLayout(size).map.size();  // enlarged as a heat map's field is
  EXPECT_EQ(drawn.size(), picture);
  EXPECT_EQ(drawn.type(), CV_8UC3);
}

TEST_P(OddLabels, MarkAnswersOnImagesOfAnySize) {
  const cv::Size size = GetParam().size;
  const std::vector<DetectedObject> objects = {detected("", {0, 0, size.width, size.height}),
                                               detected(std::string(300, 'y'), {0, 0, 1, 1})};
  const tk::ObjectAnswers found = answered({{0, 0.6f, std::size_t{1}}, {1, 0.2f, std::size_t{0}}}, objects, size,
                                           std::string(5000, 'q'));  // a very long query
  cv::Mat picture;
  ASSERT_NO_THROW(picture = tk::renderAnswers(cv::Mat(size, CV_8UC3, cv::Scalar(200, 200, 200)), found, objects));
  EXPECT_EQ(picture.size(), tk::heatmapLayout(size).canvas);
}

INSTANTIATE_TEST_SUITE_P(Sizes, OddLabels,
                         ::testing::Values(OddImage{"one_pixel", {1, 1}}, OddImage{"two_by_two", {2, 2}},
                                           OddImage{"a_row", {3, 1}}, OddImage{"photo", {640, 480}},
                                           OddImage{"large", {4000, 3000}}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- the marks of a query's answers

struct MaskCase {
  const char* name;
  cv::Size box;
  std::vector<cv::Rect> parts;  // filled parts of the mask; none: an empty mask
};

void PrintTo(const MaskCase& c, std::ostream* os) { *os << c.name; }

class AnswerMarker : public ::testing::TestWithParam<MaskCase> {};

TEST_P(AnswerMarker, LiesOnTheBestAnswer) {
  const cv::Rect box(cv::Point(30, 20), GetParam().box);
  cv::Mat mask(box.size(), CV_8U, cv::Scalar(0));
  for (const cv::Rect& part : GetParam().parts) mask(part).setTo(255);
  // A second answer elsewhere: the marker goes on the first, the best.
  const std::vector<DetectedObject> objects = {detected("other", {0, 0, 10, 10}), detected("cup_0", box, mask)};
  const tk::ObjectAnswers found = answered({{1, 0.45f, std::nullopt}, {0, 0.2f, std::nullopt}}, objects, {120, 100});
  const std::optional<cv::Point> marker = tk::answerMarker(found, objects);
  ASSERT_TRUE(marker);
  ASSERT_TRUE(box.contains(*marker)) << *marker;
  const cv::Point inside = *marker - box.tl();
  if (GetParam().parts.empty()) {
    EXPECT_EQ(inside, cv::Point(box.width / 2, box.height / 2));  // the box's centre
    return;
  }
  EXPECT_EQ(mask.at<unsigned char>(inside), 255) << "off the object at " << inside;
  // Never the mask's first pixel, where the answers' map first peaks, unless it has one pixel.
  std::vector<cv::Point> on;
  cv::findNonZero(mask, on);
  if (on.size() > 1) {
    EXPECT_NE(inside, on.front());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Masks, AnswerMarker,
    ::testing::Values(MaskCase{"square", {40, 40}, {{0, 0, 40, 40}}},
                      MaskCase{"disc_like", {41, 41}, {{10, 0, 21, 41}, {0, 10, 41, 21}}},
                      // An L: its centroid lies off the object, in the corner it leaves out.
                      MaskCase{"l_shape", {60, 60}, {{0, 0, 12, 60}, {0, 48, 60, 12}}},
                      // A ring: its centroid lies in the hole.
                      MaskCase{"ring", {50, 50}, {{0, 0, 50, 8}, {0, 42, 50, 8}, {0, 0, 8, 50}, {42, 0, 8, 50}}},
                      MaskCase{"thin_line", {50, 1}, {{0, 0, 50, 1}}}, MaskCase{"one_pixel", {1, 1}, {{0, 0, 1, 1}}},
                      MaskCase{"empty_mask", {20, 10}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AnswerMarker, SitsNearTheMiddleOfARoundObject) {
  const cv::Rect box(10, 10, 41, 41);
  cv::Mat mask(box.size(), CV_8U, cv::Scalar(0));
  cv::circle(mask, {20, 20}, 20, cv::Scalar(255), cv::FILLED);
  const std::vector<DetectedObject> objects = {detected("ball_0", box, mask)};
  const auto marker = tk::answerMarker(answered({{0, 0.9f, std::nullopt}}, objects, {80, 80}), objects);
  ASSERT_TRUE(marker);
  EXPECT_LE(cv::norm(*marker - cv::Point(30, 30)), 1.5);
  EXPECT_FALSE(tk::answerMarker(answered({}, objects, {80, 80}), objects));  // no answer, no marker
}

class AnswerPicture : public ::testing::Test {
 protected:
  // A 60x40 photo (enlarged 5 times): an L-shaped cup answers, a bowl is its landmark.
  const cv::Size size{60, 40};
  const cv::Mat photo = stripes(size);
  const cv::Rect cupBox{4, 10, 20, 20}, bowlBox{34, 8, 22, 22};
  std::vector<DetectedObject> objects() const {
    cv::Mat l(cupBox.size(), CV_8U, cv::Scalar(0));
    l(cv::Rect(0, 0, 6, 20)).setTo(255);
    l(cv::Rect(0, 14, 20, 6)).setTo(255);
    return {detected("cup_0", cupBox, l), detected("bowl_0", bowlBox)};
  }
};

TEST_F(AnswerPicture, WithoutAnswersItIsTheHeatMapAlone) {
  const tk::ObjectAnswers none = answered({}, objects(), size);
  const cv::Mat picture = tk::renderAnswers(photo, none, objects());
  const cv::Mat map = tk::renderHeatmap(none.result.field.mat, {none.result.text, photo, tk::HeatScale::Scores});
  EXPECT_EQ(cv::norm(picture, map, cv::NORM_INF), 0.0);
}

TEST_F(AnswerPicture, RingsTheBestAnswerOnTheObjectAfterEnlarging) {
  const auto all = objects();
  const tk::ObjectAnswers found = answered({{0, 0.45f, std::size_t{1}}}, all, size);
  const cv::Mat picture = tk::renderAnswers(photo, found, all);
  const tk::HeatmapLayout layout = tk::heatmapLayout(size);
  ASSERT_EQ(layout.map.width, 300);
  // The ring is the only pure white on the map: the photo under it is dimmed, labels are coloured.
  cv::Mat white;
  cv::inRange(picture(layout.map), cv::Scalar(255, 255, 255), cv::Scalar(255, 255, 255), white);
  ASSERT_GT(cv::countNonZero(white), 0);
  const cv::Rect ring = cv::boundingRect(white);
  const cv::Point centre = layout.map.tl() + cv::Point(ring.x + ring.width / 2, ring.y + ring.height / 2);
  EXPECT_TRUE(layout.at(cupBox).contains(centre)) << centre;
  // On the L's pixels, not in the corner it leaves out, nor on the mask's first pixel.
  const cv::Point field((centre.x - layout.map.x) / 5, (centre.y - layout.map.y) / 5);
  EXPECT_EQ(all[0].mask.at<unsigned char>(field - cupBox.tl()), 255) << field;
  EXPECT_NE(field, cupBox.tl());
}

TEST_F(AnswerPicture, MarksTheAnswerAndTheLandmarkInColoursOfTheirOwn) {
  const auto all = objects();
  const tk::ObjectAnswers found = answered({{0, 0.45f, std::size_t{1}}}, all, size);
  const cv::Mat picture = tk::renderAnswers(photo, found, all);
  const cv::Mat plain = tk::renderHeatmap(found.result.field.mat, {found.result.text, photo, tk::HeatScale::Scores});
  const tk::HeatmapLayout layout = tk::heatmapLayout(size);
  // The hue drawn along each box's left edge (the median over its bright, saturated pixels
  // that the plain heat map lacks), in OpenCV's degrees (0 to 180).
  cv::Mat hsv;
  cv::cvtColor(picture, hsv, cv::COLOR_BGR2HSV);
  const auto edgeHue = [&](const cv::Rect& box) {
    const cv::Rect r = layout.at(box);
    std::vector<int> hues;
    for (int y = r.y + 2; y < r.y + r.height - 2; ++y) {
      const cv::Vec3b p = hsv.at<cv::Vec3b>(y, r.x);
      if (picture.at<cv::Vec3b>(y, r.x) != plain.at<cv::Vec3b>(y, r.x) && p[1] > 100 && p[2] > 100)
        hues.push_back(p[0]);
    }
    std::sort(hues.begin(), hues.end());
    return hues.empty() ? -1 : hues[hues.size() / 2];
  };
  const int answer = edgeHue(cupBox), landmark = edgeHue(bowlBox);
  ASSERT_GE(answer, 0);
  ASSERT_GE(landmark, 0);
  EXPECT_GT(std::abs(answer - landmark), 15) << answer << " " << landmark;
}

TEST_F(AnswerPicture, RefusesAnswersThatNameNoObject) {
  const auto all = objects();
  EXPECT_THROW(tk::renderAnswers(photo, answered({{0, 0.5f, std::size_t{7}}}, all, size), all), cv::Exception);
}

}  // namespace
