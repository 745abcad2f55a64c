// Heat maps: the picture's size for maps of every shape (never much larger than the map), the
// statistics they are drawn from, and the object overlay.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <velmori/toolkit/render.hpp>

namespace {

struct SizeCase {
  const char* name;
  cv::Size map;
  cv::Size picture;  // the map's part, before the 110-pixel legend
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

class HeatmapSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(HeatmapSize, EnlargesSmallMapsButNeverPastAFewThousandPixels) {
  cv::Mat map(GetParam().map, CV_32F);
  cv::randu(map, 0.0f, 1.0f);
  const cv::Mat canvas = velmori::toolkit::renderHeatmap(map, "title");
  const cv::Size want = GetParam().picture;
  EXPECT_EQ(canvas.cols, want.width + 110);
  EXPECT_EQ(canvas.rows, std::max(want.height, 200));  // the legend needs 200 rows
  EXPECT_EQ(canvas.type(), CV_8UC3);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, HeatmapSize,
    ::testing::Values(SizeCase{"photo", {640, 480}, {640, 480}},
                      SizeCase{"small_enlarged_by_a_whole_factor", {30, 20}, {300, 200}},
                      SizeCase{"odd_height_rounds_the_factor_up", {10, 3}, {670, 201}},
                      // 1 x 60000 would be enlarged 200 times (7 GB): shrunk along its length instead.
                      SizeCase{"long_thin_row", {60000, 1}, {4096, 1}},
                      SizeCase{"long_thin_column", {1, 60000}, {1, 4096}},
                      SizeCase{"wide_strip_shrinks", {5000, 150}, {4096, 123}},
                      SizeCase{"wide_but_tall_enough_stays", {5000, 300}, {5000, 300}},
                      SizeCase{"enlarging_stops_at_4096", {2000, 2}, {4000, 4}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Heatmap, MarksThePeakWhereItIsAfterEnlarging) {
  cv::Mat map(10, 10, CV_32F, cv::Scalar(0.0f));
  map.at<float>(2, 7) = 1.0f;
  const cv::Mat plain = velmori::toolkit::renderHeatmap(map, "t");
  const cv::Mat ringed = velmori::toolkit::renderHeatmap(map, "t", {7, 2});
  // Enlarged 20 times: the ring is drawn around (150, 50), not elsewhere.
  cv::Mat changed;
  cv::absdiff(plain, ringed, changed);
  cv::Mat mask;
  cv::cvtColor(changed, mask, cv::COLOR_BGR2GRAY);
  const cv::Rect where = cv::boundingRect(mask);
  EXPECT_NEAR(where.x + where.width / 2.0, 150, 2);
  EXPECT_NEAR(where.y + where.height / 2.0, 50, 2);
}

TEST(FieldStats, CountsNonFiniteValuesApart) {
  cv::Mat map = (cv::Mat_<float>(2, 3) << 1, std::numeric_limits<float>::quiet_NaN(), -2, 4,
                 std::numeric_limits<float>::infinity(), 0);
  const auto stats = velmori::toolkit::fieldStats(map);
  EXPECT_EQ(stats.min, -2);
  EXPECT_EQ(stats.max, 4);
  EXPECT_EQ(stats.mean, 0.75);
  EXPECT_EQ(stats.peak, cv::Point(0, 1));
  EXPECT_EQ(stats.nonFinite, 2);
  const auto none = velmori::toolkit::fieldStats(cv::Mat(2, 2, CV_32F, cv::Scalar(std::nan(""))));
  EXPECT_EQ(none.peak, cv::Point(-1, -1));
  EXPECT_NO_THROW(velmori::toolkit::renderHeatmap(cv::Mat(2, 2, CV_32F, cv::Scalar(std::nan(""))), "nan"));
}

TEST(DrawObjects, DrawsEachBoxOnACopy) {
  const cv::Mat image(60, 80, CV_8UC3, cv::Scalar(0, 0, 0));
  velmori::core::LocalizedObject cup;
  cup.id = "cup_1";
  cup.x = 10, cup.y = 30, cup.w = 20, cup.h = 20;
  const cv::Mat drawn = velmori::toolkit::drawObjects(image, {cup});
  EXPECT_EQ(cv::countNonZero(image.reshape(1)), 0);  // the image itself is untouched
  EXPECT_EQ(drawn.at<cv::Vec3b>(40, 10), cv::Vec3b(0, 255, 0));
  EXPECT_EQ(drawn.at<cv::Vec3b>(40, 20), cv::Vec3b(0, 0, 0));  // inside the box: not filled
}

}  // namespace
