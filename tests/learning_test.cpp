// Training samples, Gaussian learning, divergence and utils::apply.

#include <cmath>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <velmori/representation.hpp>
#include <velmori/space.hpp>
#include <velmori/utils.hpp>

#include "support.hpp"

namespace {

using velmori::core::Field;
using velmori::core::FieldSet;
using velmori::core::Identifier;
using velmori::core::Point;
using velmori::core::Space;
namespace rep = velmori::representation;
using velmori::test::CapturedTest;

// learnGaussian receives the concept's name but no name for the background samples, so the
// spelling "environment" matters: samples stored under this key are what the concept is compared
// with.
const Identifier kConcept("cup");
const Identifier kEnvironment("environment");
const Identifier kV("v");
const Identifier kW("w");

// The learned bell at standard score z, in double precision.
float bell(double z) { return static_cast<float>(std::exp(-z * z / 2.0) / (0.38 * std::sqrt(6.283))); }
// A few single-precision operations on values up to about 1.
constexpr float kFloatTol = 2e-6f;

// A Space over a 6x4 image (6 columns, 4 rows) with the dimensions v = 10 * row + col and
// w = -v, so samples show where they came from. Standard output is captured.
class Learning : public CapturedTest {
 protected:
  // The order counts: capture starts first, and the image must be set before the dimension is
  // added, because the generator sizes its maps from s.size.
  void SetUp() override {
    CapturedTest::SetUp();
    space.update(cv::Mat(4, 6, CV_8UC3, cv::Scalar::all(0)));
    space.addDimension([](Space& s) {
      cv::Mat v(s.size, CV_32F);
      for (int r = 0; r < v.rows; ++r) {
        // With only six columns no two pixels share a value, so a sample names its source: 23 can
        // only come from row 2, column 3.
        for (int c = 0; c < v.cols; ++c) v.at<float>(r, c) = static_cast<float>(10 * r + c);
      }
      return FieldSet{{"v", Field(v)}, {"w", Field(cv::Mat(-v))}};
    });
    // Drops whatever set-up printed, so that lines() in a test holds only what the test itself
    // caused.
    output();
  }

  // Reads through at(), so an id or dimension that was never trained throws instead of quietly
  // creating an empty entry, as operator[] would.
  const std::vector<float>& samples(const Identifier& id, const Identifier& dim) {
    return space.trainingData.at(id).at(dim);
  }

  // A clone of the model registered under `id` (null when there is none).
  std::unique_ptr<rep::Representation> model(const Identifier& id) {
    // The clone arrives as a raw pointer that the caller must free; the unique_ptr does so even
    // when an ASSERT leaves the test early.
    const auto got = space.representation(id);
    return std::unique_ptr<rep::Representation>(got.value_or(nullptr));
  }

  Space space;
};

// The lines one addTrainingData call prints. The total is what one dimension holds after the call,
// neither the number just added nor the sum over dimensions: 12 pixels sampled for both v and w
// print 12, and 24 more on top of 12 print 36. The space after the last full stop is part of the
// text.
std::vector<std::string> trainingLines(std::size_t total) {
  return {"Trying to get fields", "Got fields!!", "Trying to insert",
          "Inserted, up to " + std::to_string(total) + " elements. "};
}

// --- utils::apply ---

TEST(Apply, CallsInOrderAndKeepsOrder) {
  // Records the calls separately from the results, so calling out of order and storing out of
  // order would each show.
  std::vector<int> seen;
  const std::vector<std::string> result = velmori::utils::apply(std::vector<int>{3, 1, 2}, [&seen](int v) {
    seen.push_back(v);
    return std::string(static_cast<std::size_t>(v), '*');
  });
  EXPECT_EQ(seen, (std::vector<int>{3, 1, 2}));
  EXPECT_EQ(result, (std::vector<std::string>{"***", "*", "**"}));
  EXPECT_TRUE(velmori::utils::apply(std::vector<int>{}, [](int v) { return v; }).empty());
}

// apply is generic over the element type T and the result type R: both may be named, or R
// (or both) deduced from the callable; a named R converts what the callable returns.
TEST(Apply, TakesTheElementAndResultTypesOrDeducesThem) {
  const auto stars = [](int v) { return std::string(static_cast<std::size_t>(v), '*'); };
  // A braced list has no type from which T could be deduced, so the element type is named here;
  // only the result type can be left to the callable.
  const std::vector<std::string> named = velmori::utils::apply<int, std::string>({2, 1}, stars);
  EXPECT_EQ(named, (std::vector<std::string>{"**", "*"}));
  const std::vector<std::string> elementOnly = velmori::utils::apply<int>({1}, stars);
  EXPECT_EQ(elementOnly, std::vector<std::string>{"*"});
  // The callable returns float. 1.5 and 3.0 are exact in both types, so widening to double leaves
  // exact equality valid.
  const std::vector<double> widened = velmori::utils::apply<int, double>({1, 2}, [](int v) { return v * 1.5f; });
  EXPECT_EQ(widened, (std::vector<double>{1.5, 3.0}));

  const std::vector<cv::Mat> maps =
      velmori::utils::apply<Identifier, cv::Mat>({Identifier("a"), Identifier("bb")}, [](const Identifier& id) {
        return cv::Mat(1, static_cast<int>(id.str().size()), CV_8U);
      });
  ASSERT_EQ(maps.size(), 2u);
  EXPECT_EQ(maps[1].cols, 2);
  // Copying a cv::Mat shares its pixels, so equal data pointers show that the maps passed through
  // without a deep copy.
  const std::vector<cv::Mat> same = velmori::utils::apply<cv::Mat, cv::Mat>(maps, [](const cv::Mat& m) { return m; });
  EXPECT_EQ(same[0].data, maps[0].data);
}

// --- fields ---

TEST_F(Learning, FieldsWithoutRectAreTheCachedMapsInOrder) {
  // Asks for w before v, the reverse of their alphabetical order and of the order they were added
  // in, so only a result that follows the request passes.
  const std::vector<cv::Mat> mats = space.fields({kW, kV}, std::nullopt);
  ASSERT_EQ(mats.size(), 2u);
  EXPECT_EQ(mats[0].data, space.cached().at(kW).mat.data);
  EXPECT_EQ(mats[1].data, space.cached().at(kV).mat.data);
  EXPECT_EQ(mats[1].at<float>(3, 5), 35.0f);
}

TEST_F(Learning, FieldsWithRectAreIndependentCopies) {
  // cv::Rect takes x, y, width, height: columns 1 to 4 and rows 1 to 3. Element (0, 0) is
  // therefore field pixel (1, 1) = 11, and element (2, 3) is pixel (3, 4) = 34.
  std::vector<cv::Mat> mats = space.fields({kV}, cv::Rect(1, 1, 4, 3));
  ASSERT_EQ(mats.size(), 1u);
  ASSERT_EQ(mats[0].size(), cv::Size(4, 3));
  EXPECT_EQ(mats[0].at<float>(0, 0), 11.0f);
  EXPECT_EQ(mats[0].at<float>(2, 3), 34.0f);
  // Overwrites the returned map; if it were a view of the cached field, the two checks below would
  // read -100.
  mats[0].setTo(-100.0f);
  EXPECT_EQ(space.cached().at(kV).mat.at<float>(1, 1), 11.0f);
  EXPECT_EQ(space.field(kV).mat.at<float>(3, 4), 34.0f);
}

TEST_F(Learning, FieldsOfEmptyListIsEmpty) {
  EXPECT_TRUE(space.fields({}, std::nullopt).empty());
  EXPECT_TRUE(space.fields({}, cv::Rect(0, 0, 2, 2)).empty());
}

// --- addTrainingData ---

struct SampleCase {
  const char* name;
  std::optional<cv::Rect> roi;
  int pyrdowns;
  // Samples expected for each dimension, not for all of them together.
  std::size_t count;
  std::vector<float> values;  // the v samples in order; empty: only the count is checked
};

// Learning already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class Samples : public Learning, public ::testing::WithParamInterface<SampleCase> {};

TEST_P(Samples, AppendsEveryValueOfEachDimension) {
  const SampleCase& c = GetParam();
  space.addTrainingData(kConcept, {kV, kW}, c.roi, c.pyrdowns);
  EXPECT_EQ(lines(), trainingLines(c.count));
  ASSERT_EQ(samples(kConcept, kV).size(), c.count);
  ASSERT_EQ(samples(kConcept, kW).size(), c.count);
  if (!c.values.empty()) {
    EXPECT_EQ(samples(kConcept, kV), c.values);
    // Since w = -v at each pixel, this also shows that both dimensions are read in the same pixel
    // order, sample k of each coming from the same place.
    for (std::size_t k = 0; k < c.count; ++k) EXPECT_EQ(samples(kConcept, kW)[k], -c.values[k]);
  }
}

const std::vector<float> kBoxValues = {11, 12, 13, 14, 21, 22, 23, 24, 31, 32, 33, 34};

// Each pyrdown halves both sides, rounding up: the 4x3 box becomes 2x2, hence 4 samples. Pyrdowns
// also smooth, so those cases check the count alone.
INSTANTIATE_TEST_SUITE_P(
    Training, Samples,
    ::testing::Values(SampleCase{"box_4x3_row_major", cv::Rect(1, 1, 4, 3), 0, 12, kBoxValues},
                      SampleCase{"box_4x3_one_pyrdown", cv::Rect(1, 1, 4, 3), 1, 4, {}},
                      SampleCase{"negative_pyrdowns_as_zero", cv::Rect(1, 1, 4, 3), -2, 12, kBoxValues},
                      SampleCase{"whole_field", std::nullopt, 0, 24, {0,  1,  2,  3,  4,  5,  10, 11, 12, 13, 14, 15,
                                                                      20, 21, 22, 23, 24, 25, 30, 31, 32, 33, 34, 35}},
                      // 6x4 -> 3x2 -> 2x1.
                      SampleCase{"whole_field_two_pyrdowns", std::nullopt, 2, 2, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Learning, SamplesAccumulateAcrossCallsAndImages) {
  space.addTrainingData(kConcept, {kV}, cv::Rect(1, 1, 4, 3), 0);
  // The generator depends on the image's size alone, so v has the same values on the new image and
  // the second batch can be predicted.
  space.update(cv::Mat(4, 6, CV_8UC3, cv::Scalar::all(9)));  // the store survives a new image
  output();
  space.addTrainingData(kConcept, {kV}, std::nullopt, 0);
  EXPECT_EQ(lines(), trainingLines(36));
  const std::vector<float>& v = samples(kConcept, kV);
  ASSERT_EQ(v.size(), 36u);
  EXPECT_EQ(std::vector<float>(v.begin(), v.begin() + 12), kBoxValues);
  // The new samples follow the 12 old ones: index 12 is pixel (0, 0) of the whole field and index
  // 35 its last pixel, (3, 5).
  EXPECT_EQ(v[12], 0.0f);
  EXPECT_EQ(v[35], 35.0f);
}

TEST_F(Learning, DimensionListedTwiceIsSampledTwice) {
  space.addTrainingData(kConcept, {kV, kV}, cv::Rect(0, 0, 2, 1), 0);
  EXPECT_EQ(lines(), trainingLines(4));
  EXPECT_EQ(samples(kConcept, kV), (std::vector<float>{0, 1, 0, 1}));
}

TEST_F(Learning, RectOutsideFieldThrowsAndStoresNothing) {
  space.addTrainingData(kConcept, {kV, kW}, cv::Rect(1, 1, 4, 3), 0);
  output();
  // Columns 4 to 7 and rows 2 to 4 overlap the 6x4 field but run past its right and bottom edges.
  // Such a box is refused, not cropped.
  EXPECT_THROW(space.addTrainingData(kConcept, {kV, kW}, cv::Rect(4, 2, 4, 3), 0), cv::Exception);
  // Only the first progress line appears, so the failure comes before any insertion and no
  // dimension can end up with more samples than another.
  EXPECT_EQ(lines(), std::vector<std::string>{"Trying to get fields"});
  EXPECT_EQ(samples(kConcept, kV).size(), 12u);
  EXPECT_EQ(samples(kConcept, kW).size(), 12u);

  const Identifier other("plate");
  EXPECT_THROW(space.addTrainingData(other, {kV}, cv::Rect(-1, 0, 2, 2), 0), cv::Exception);
  // A failed first call must not leave an empty entry for the new concept either; count() checks
  // this without creating one.
  EXPECT_EQ(space.trainingData.count(other), 0u);
}

// --- divergence ---

struct DivergenceCase {
  const char* name;
  float mu_p, sigma_p, mu_q, sigma_q;
  float expected;
};

class Divergence : public ::testing::TestWithParam<DivergenceCase> {};

// Squares of small integers and halves: exact in single precision.
TEST_P(Divergence, IsSquaredDistanceOfMeans) {
  const DivergenceCase& c = GetParam();
  // The spreads are passed but must not affect the result: means 0 and 3 give 9 whatever the
  // sigmas are, and so do -1 and 2.
  EXPECT_EQ(velmori::core::divergence(c.mu_p, c.sigma_p, c.mu_q, c.sigma_q), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Learning, Divergence,
                         ::testing::Values(DivergenceCase{"unit_distance", 2.0f, 1.0f, 1.0f, 1.73205f, 1.0f},
                                           DivergenceCase{"spreads_ignored", 0.0f, 5.0f, 3.0f, 0.1f, 9.0f},
                                           DivergenceCase{"order_of_means_irrelevant", -1.0f, 0.0f, 2.0f, 0.0f, 9.0f},
                                           DivergenceCase{"equal_means", 1.5f, 2.0f, 1.5f, 0.0f, 0.0f}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- learnGaussian ---

// Concept 1, 3 against environment 0, 0, 0, 4: population spreads 1 and sqrt(3).
TEST_F(Learning, LearnsPopulationStatisticsAndSquaredMeanDistance) {
  // Dividing by the count, not the count less one: the concept has mean 2 and spread sqrt(2 / 2) =
  // 1; the environment has mean 1 and spread sqrt((1 + 1 + 1 + 9) / 4) = 1.73205. The weight is (2
  // - 1)^2 = 1.
  space.trainingData[kConcept][kV] = {1.0f, 3.0f};
  space.trainingData[kEnvironment][kV] = {0.0f, 0.0f, 0.0f, 4.0f};
  space.learnGaussian(kConcept, rep::Attribute);
  EXPECT_EQ(lines(), (std::vector<std::string>{"v:: N(2, 1) vs ENV(1, 1.73205)", "KL-divergence: 1"}));

  const auto learned = model(kConcept);
  const auto* g = dynamic_cast<const rep::Gaussian*>(learned.get());
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->type, rep::Attribute);
  EXPECT_EQ(g->n, 1);
  EXPECT_EQ(g->mus, (Point{{kV, 2.0f}}));
  EXPECT_EQ(g->sigmas, (Point{{kV, 1.0f}}));
  EXPECT_EQ(g->thetas, (Point{{kV, 1.0f}}));
  // The samples are read, not consumed.
  EXPECT_EQ(samples(kConcept, kV).size(), 2u);
}

// From example regions to a model that grounds the concept, replacing the model registered
// before. Concept: v at (1, 0) and (2, 0), i.e. 1 and 2: mean 1.5, spread 0.5.
TEST_F(Learning, LearnedModelGroundsTheConcept) {
  // A model of another kind and type is registered first, so the checks below can tell replacement
  // from a leftover.
  rep::Linear previous(rep::Object, Point{{kV, 1.0f}});
  space.addRepresentation(kConcept, &previous);
  space.addTrainingData(kConcept, {kV}, cv::Rect(1, 0, 2, 1), 0);
  space.addTrainingData(kEnvironment, {kV}, std::nullopt, 0);
  space.learnGaussian(kConcept, rep::Relation);

  ASSERT_EQ(space.representations.count(kConcept), 1u);
  EXPECT_EQ(space.representations.at(kConcept)->type, rep::Relation);
  EXPECT_NE(dynamic_cast<const rep::Gaussian*>(space.representations.at(kConcept).get()), nullptr);

  const cv::Mat m = space.field(kConcept).mat;
  ASSERT_EQ(m.type(), CV_32F);
  ASSERT_EQ(m.size(), cv::Size(6, 4));
  // The score is z = (v - 1.5) / 0.5, so v = 0, 1, 2 and 11 give -3, -1, 1 and 19. The
  // environment's mean is 17.5, which makes the weight 256, yet plain bell values are expected:
  // with a single dimension the size of its weight cancels out.
  EXPECT_NEAR(m.at<float>(0, 0), bell(-3.0), kFloatTol);
  EXPECT_NEAR(m.at<float>(0, 1), bell(-1.0), kFloatTol);
  EXPECT_NEAR(m.at<float>(0, 2), bell(1.0), kFloatTol);
  EXPECT_NEAR(m.at<float>(1, 1), bell(19.0), kFloatTol);
}

// w has the environment's mean: weight 0, so the model ignores it.
TEST_F(Learning, DimensionAtEnvironmentMeanGetsNoWeight) {
  space.trainingData[kConcept][kV] = {1.0f, 3.0f};
  space.trainingData[kConcept][kW] = {5.0f, 7.0f};
  space.trainingData[kEnvironment][kV] = {0.0f, 0.0f, 0.0f, 4.0f};
  space.trainingData[kEnvironment][kW] = {6.0f, 6.0f, 6.0f, 6.0f};
  space.learnGaussian(kConcept, rep::Attribute);
  EXPECT_EQ(lines(), (std::vector<std::string>{"v:: N(2, 1) vs ENV(1, 1.73205)", "KL-divergence: 1",
                                               "w:: N(6, 1) vs ENV(6, 0)", "KL-divergence: 0"}));

  const auto learned = model(kConcept);
  const auto* g = dynamic_cast<const rep::Gaussian*>(learned.get());
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->thetas.at(kW), 0.0f);
  // At v = 2 (pixel (0, 2)) the model peaks although w = -2 there lies 8 spreads off its mean.
  const cv::Mat m = space.field(kConcept).mat;
  EXPECT_NEAR(m.at<float>(0, 2), bell(0.0), kFloatTol);
  EXPECT_NEAR(m.at<float>(0, 3), bell(1.0), kFloatTol);
}

// Only the environment is required. A concept without samples raises nothing and prints nothing,
// but still registers a model, one with no dimensions.
TEST_F(Learning, NoConceptSamplesGiveConstantModel) {
  space.trainingData[kEnvironment][kV] = {0.0f, 4.0f};
  space.learnGaussian(kConcept, rep::Attribute);
  EXPECT_EQ(output(), "");

  const auto learned = model(kConcept);
  const auto* g = dynamic_cast<const rep::Gaussian*>(learned.get());
  ASSERT_NE(g, nullptr);
  EXPECT_TRUE(g->mus.empty());
  EXPECT_TRUE(g->sigmas.empty());
  EXPECT_TRUE(g->thetas.empty());
  const cv::Mat m = space.field(kConcept).mat;
  ASSERT_EQ(m.size(), cv::Size(6, 4));
  double lo = 0.0, hi = 0.0;
  cv::minMaxIdx(m, &lo, &hi);
  // This is bell(0) = 1 / (0.38 * sqrt(6.283)): with no dimension to add distance, each pixel
  // scores as if it lay on the mean. Equal minimum and maximum show that the map is constant.
  EXPECT_NEAR(lo, 1.0498636, kFloatTol);
  EXPECT_NEAR(hi, 1.0498636, kFloatTol);
}

struct NoEnvironmentCase {
  const char* name;
  // Fills the sample store for the case; a function, because the Space exists only once the
  // fixture is set up.
  std::function<void(Space&)> prepare;
};

class NoEnvironment : public Learning, public ::testing::WithParamInterface<NoEnvironmentCase> {};

TEST_P(NoEnvironment, ThrowsOwnedPointerAndKeepsRegistry) {
  rep::Linear previous(rep::Object, Point{{kV, 1.0f}});
  space.addRepresentation(kConcept, &previous);
  GetParam().prepare(space);

  std::runtime_error* raised = nullptr;
  try {
    space.learnGaussian(kConcept, rep::Attribute);
  } catch (std::runtime_error* e) {
    raised = e;
  }
  ASSERT_NE(raised, nullptr);
  // Whoever catches the pointer has to delete it.
  const std::unique_ptr<std::runtime_error> owned(raised);
  EXPECT_STREQ(owned->what(), "Environment empty");
  // No statistics are printed and the earlier Linear model stays registered, so the environment is
  // checked before anything is reported or replaced.
  EXPECT_EQ(output(), "");
  ASSERT_EQ(space.representations.size(), 1u);
  EXPECT_NE(dynamic_cast<const rep::Linear*>(space.representations.at(kConcept).get()), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Learning, NoEnvironment,
                         ::testing::Values(NoEnvironmentCase{"no_samples_at_all", [](Space&) {}},
                                           NoEnvironmentCase{"concept_samples_only",
                                                             [](Space& s) {
                                                               s.trainingData[kConcept][kV] = {1.0f, 3.0f};
                                                             }},
                                           NoEnvironmentCase{"environment_entry_without_dimensions",
                                                             [](Space& s) {
                                                               s.trainingData[kConcept][kV] = {1.0f, 3.0f};
                                                               // operator[] creates the entry with no dimensions in
                                                               // it; an environment that exists but is empty counts
                                                               // as missing.
                                                               s.trainingData[kEnvironment];
                                                             }}),
                         [](const auto& info) { return std::string(info.param.name); });

// w has concept samples but none in the environment: its statistics are 0/0.
TEST_F(Learning, DegenerateStatisticsBecomeNaN) {
  space.trainingData[kConcept][kV] = {1.0f, 3.0f};
  space.trainingData[kConcept][kW] = {1.0f, 2.0f};
  space.trainingData[kEnvironment][kV] = {0.0f, 0.0f, 0.0f, 4.0f};
  ASSERT_NO_THROW(space.learnGaussian(kConcept, rep::Attribute));

  const auto learned = model(kConcept);
  const auto* g = dynamic_cast<const rep::Gaussian*>(learned.get());
  ASSERT_NE(g, nullptr);
  // An environment mean of 0/0 makes w's weight NaN, while v keeps its ordinary weight of 1: the
  // damage stays within the dimension when learning.
  EXPECT_TRUE(std::isnan(g->thetas.at(kW)));
  EXPECT_EQ(g->thetas.at(kV), 1.0f);

  cv::Mat m;
  ASSERT_NO_THROW(m = space.field(kConcept).mat);
  ASSERT_EQ(m.size(), cv::Size(6, 4));
  // NaN is the one value unequal to itself, so m == m is zero exactly at NaN pixels. Grounding,
  // unlike learning, mixes the dimensions, so the one NaN weight spoils the whole map despite v's
  // valid statistics.
  EXPECT_EQ(cv::countNonZero(m == m), 0) << "every value is NaN";
}

}  // namespace
