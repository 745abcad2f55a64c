// Superlatives and ordinals: the ranking weighed by the phrase's scores, the measures each
// superlative ranks by, and the depth cue nearest and farthest need.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include <velmori/toolkit/error.hpp>
#include <velmori/toolkit/superlatives.hpp>

namespace {

namespace tk = velmori::toolkit;
using velmori::core::DetectedObject;

DetectedObject object(const std::string& id, int x, int y, int w, int h) {
  DetectedObject o;
  o.object.id = id;
  o.object.x = x, o.object.y = y, o.object.w = w, o.object.h = h;
  o.mask = cv::Mat(h, w, CV_8U, cv::Scalar(255));
  return o;
}

struct RankCase {
  const char* name;
  std::vector<float> phrase;
  std::vector<double> measure;
  std::size_t rank;
  std::vector<float> scores;
};

void PrintTo(const RankCase& c, std::ostream* os) { *os << c.name; }

class Rank : public ::testing::TestWithParam<RankCase> {};

TEST_P(Rank, WeighsTheMeasureByThePhrase) {
  const RankCase& c = GetParam();
  const std::vector<float> scores = tk::rankScores(c.phrase, c.measure, c.rank);
  ASSERT_EQ(scores.size(), c.scores.size());
  for (std::size_t i = 0; i < scores.size(); ++i) EXPECT_NEAR(scores[i], c.scores[i], 1e-6f) << "object " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Scores, Rank,
    ::testing::Values(
        // Nouns that name objects or not: the k-th named object by the measure, nothing else.
        RankCase{"first_of_named", {1, 0, 1, 1}, {3, 9, 1, 2}, 1, {1, 0, 0, 0}},
        RankCase{"second_of_named", {1, 0, 1, 1}, {3, 9, 1, 2}, 2, {0, 0, 0, 1}},
        RankCase{"third_of_named", {1, 0, 1, 1}, {3, 9, 1, 2}, 3, {0, 0, 1, 0}},
        RankCase{"more_places_than_named", {1, 0, 1, 1}, {3, 9, 1, 2}, 4, {0, 0, 0, 0}},
        RankCase{"more_places_than_objects", {1, 1}, {1, 2}, 3, {0, 0}},
        // A large object that hardly matches does not take the place of one that matches well:
        // 0.9 x (1 - 0.05 / 0.9) against 0.05.
        RankCase{"weak_match_measures_more", {0.9f, 0.05f}, {1, 5}, 1, {0.85f, 0.05f}},
        // The best match (0.6) matches for sure: what measures less than it scores 0; what
        // measures more keeps its own score, and the best match keeps what that one leaves.
        RankCase{"soft_matches", {0.6f, 0.6f, 0.3f}, {1, 2, 3}, 1, {0.0f, 0.6f * 0.5f, 0.3f}},
        RankCase{"soft_matches_second", {0.6f, 0.6f, 0.3f}, {1, 2, 3}, 2, {0.6f * 0.5f, 0.6f * 0.5f, 0.0f}},
        RankCase{"equal_measures_in_object_order", {1, 1}, {2, 2}, 1, {1, 0}},
        RankCase{"nothing_matches", {0, 0}, {1, 2}, 1, {0, 0}}, RankCase{"no_objects", {}, {}, 1, {}}),
    [](const auto& info) { return std::string(info.param.name); });

struct MeasureCase {
  const char* name;
  std::size_t first;  // the object that measures most
};

void PrintTo(const MeasureCase& c, std::ostream* os) { *os << c.name; }

class Measure : public ::testing::TestWithParam<MeasureCase> {};

// Three boxes: a large one at the left and low, a small one at the top right, a middle one in
// the middle, resting lowest; the phrase scores the middle one best.
TEST_P(Measure, RanksTheRightObjectFirst) {
  const std::vector<DetectedObject> objects = {object("large", 10, 100, 80, 80), object("small", 250, 10, 20, 20),
                                               object("middle", 130, 160, 40, 40)};
  const std::vector<double> values = tk::superlativeMeasure(GetParam().name, objects, {0.2f, 0.1f, 0.9f}, 240);
  ASSERT_EQ(values.size(), objects.size());
  const auto top = std::max_element(values.begin(), values.end()) - values.begin();
  EXPECT_EQ(objects[top].object.id, objects[GetParam().first].object.id);
}

INSTANTIATE_TEST_SUITE_P(Superlatives, Measure,
                         ::testing::Values(MeasureCase{"largest", 0}, MeasureCase{"smallest", 1},
                                           MeasureCase{"leftmost", 0}, MeasureCase{"rightmost", 1},
                                           MeasureCase{"topmost", 1}, MeasureCase{"bottommost", 2},
                                           MeasureCase{"nearest", 2}, MeasureCase{"farthest", 1},
                                           MeasureCase{"closest", 2}),  // the phrase's best score
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Measure, EveryNameHasOneAndOthersAreRefused) {
  for (const std::string& name : tk::superlativeNames())
    EXPECT_NO_THROW(tk::superlativeMeasure(name, {object("a", 0, 0, 4, 4)}, {1.0f}, 240)) << name;
  EXPECT_THROW(tk::superlativeMeasure("largestest", {}, {}, 240), tk::InputError);
}

// On the ground of a 480-row picture: a large object far back drawn smaller (44 pixels) than a
// small one near the camera (48), and a large one between them drawn larger than both (54).
// Largest and smallest read the size an object has, not the size it looks: the far one is the
// largest, the near one the smallest.
TEST(Measure, LargestAndSmallestReadTheSizeOnTheGround) {
  const std::vector<DetectedObject> objects = {object("far_large", 300, 80, 44, 44),
                                               object("near_small", 60, 420, 48, 48),
                                               object("middle_large", 450, 200, 54, 54)};
  for (const auto& [name, first] : {std::make_pair("largest", "far_large"), std::make_pair("smallest", "near_small")}) {
    const std::vector<double> values = tk::superlativeMeasure(name, objects, {1, 1, 1}, 480);
    const std::vector<float> scores = tk::rankScores({1, 1, 1}, values, 1);
    const auto top = std::max_element(scores.begin(), scores.end()) - scores.begin();
    EXPECT_EQ(objects[top].object.id, first) << name;
  }
}

TEST(DepthCues, AreNeededBetweenTheObjectsThatMatch) {
  // Two boxes reaching the bottom edge of a 240-row image: their bases are not seen.
  const std::vector<DetectedObject> objects = {object("a", 0, 180, 40, 60), object("b", 100, 200, 40, 40),
                                               object("c", 200, 50, 40, 40)};
  try {
    tk::requireDepthCues({1.0f, 0.8f, 1.0f}, objects, 240);
    FAIL() << "no error";
  } catch (const tk::InputError& e) {
    EXPECT_NE(std::string(e.what()).find("no depth cue between 'a' and 'b'"), std::string::npos) << e.what();
  }
  // One of the two hardly matches (under half the best match): the others can be ranked.
  EXPECT_NO_THROW(tk::requireDepthCues({1.0f, 0.4f, 1.0f}, objects, 240));
  EXPECT_NO_THROW(tk::requireDepthCues({0.0f, 0.0f, 0.0f}, objects, 240));
}

}  // namespace
