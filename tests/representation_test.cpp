// Concept kinds, the Linear and Gaussian models, their clones and their failures.

#include <velmori/representation.hpp>

#include <cmath>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <velmori/space.hpp>

#include "support.hpp"

namespace {

using velmori::core::Field;
using velmori::core::FieldSet;
using velmori::core::Identifier;
using velmori::core::Point;
using velmori::core::Space;
namespace rep = velmori::representation;
using velmori::test::CapturedTest;

// The bell's peak, 1 / (0.38 * sqrt(6.283)) = 1.0498635880..., rounded to float.
constexpr float kPeak = 1.0498636f;
// Results pass through a handful of single-precision operations (score, weight, square, exp,
// scale): a few float ulps near 1.
constexpr float kFloatTol = 2e-6f;

// The bell at summed weighted score s, in double precision.
float bell(double s) { return static_cast<float>(std::exp(-s * s / 2.0) / (0.38 * std::sqrt(6.283))); }

Point point(const std::vector<std::pair<const char*, float>>& values) {
  Point p;
  for (const auto& [name, value] : values) p.emplace(Identifier(name), value);
  return p;
}

// One dimension of a Gaussian: mean, spread, weight.
struct Dim {
  const char* name;
  float mu, sigma, theta;
};

std::unique_ptr<rep::Gaussian> gaussian(rep::Type type, const std::vector<Dim>& dims, int n = 1) {
  Point mus, sigmas, thetas;
  for (const Dim& d : dims) {
    mus.emplace(Identifier(d.name), d.mu);
    sigmas.emplace(Identifier(d.name), d.sigma);
    thetas.emplace(Identifier(d.name), d.theta);
  }
  return std::make_unique<rep::Gaussian>(type, mus, sigmas, thetas, n);
}

// A Space over a 1x3 image whose dimensions are fixed maps:
//   a = 1 2 4, b = 0.5 3 -1, c = 0.25 everywhere, d = -3 everywhere,
//   small = a 2x2 map (wrong size), bytes = an 8-bit 1x3 map (wrong type).
// Standard output is captured so the models' range lines can be checked.
class Models : public CapturedTest {
 protected:
  void SetUp() override {
    CapturedTest::SetUp();
    space.update(cv::Mat(1, 3, CV_8UC3, cv::Scalar::all(0)));
    provide("a", (cv::Mat_<float>(1, 3) << 1.0f, 2.0f, 4.0f));
    provide("b", (cv::Mat_<float>(1, 3) << 0.5f, 3.0f, -1.0f));
    provide("c", cv::Mat(1, 3, CV_32F, cv::Scalar::all(0.25)));
    provide("d", cv::Mat(1, 3, CV_32F, cv::Scalar::all(-3.0)));
    provide("small", cv::Mat(2, 2, CV_32F, cv::Scalar::all(1.0)));
    provide("bytes", cv::Mat(1, 3, CV_8U, cv::Scalar::all(1.0)));
    output();
  }

  void provide(const std::string& name, cv::Mat m) {
    space.addDimension([name, m](Space&) { return FieldSet{{name, Field(m)}}; });
  }

  Space space;
};

void expectMap(const cv::Mat& m, const std::vector<float>& expected, float tol) {
  ASSERT_EQ(m.type(), CV_32F);
  ASSERT_EQ(m.size(), cv::Size(static_cast<int>(expected.size()), 1));
  for (int i = 0; i < m.cols; ++i) EXPECT_NEAR(m.at<float>(0, i), expected[i], tol) << "pixel " << i;
}

TEST(ConceptKinds, EnumeratorsCountFromZeroInDeclarationOrder) {
  EXPECT_EQ(static_cast<int>(rep::Dimension), 0);
  EXPECT_EQ(static_cast<int>(rep::Object), 1);
  EXPECT_EQ(static_cast<int>(rep::Attribute), 2);
  EXPECT_EQ(static_cast<int>(rep::Relation), 3);
  EXPECT_EQ(static_cast<int>(rep::Comparative), 4);
}

// --- Linear ---

struct LinearCase {
  const char* name;
  std::vector<std::pair<const char*, float>> weights;
  std::vector<float> expected;
};

class LinearSum : public Models, public ::testing::WithParamInterface<LinearCase> {};

// The inputs are small dyadic numbers, so the weighted sums are exact.
TEST_P(LinearSum, UsesWeightsAsGiven) {
  const rep::Linear model(rep::Attribute, point(GetParam().weights));
  expectMap(model.evaluate(space).mat, GetParam().expected, 0.0f);
}

INSTANTIATE_TEST_SUITE_P(
    Linear, LinearSum,
    ::testing::Values(LinearCase{"no_weights_zero_map", {}, {0.0f, 0.0f, 0.0f}},
                      LinearCase{"one_minus_one_difference", {{"a", 1.0f}, {"b", -1.0f}}, {0.5f, -1.0f, 5.0f}},
                      LinearCase{"negative_weight", {{"a", -2.0f}}, {-2.0f, -4.0f, -8.0f}},
                      // 1.5 + 1 = 2.5: a rescaled sum would be 2.5 times smaller.
                      LinearCase{"sum_above_one_not_rescaled", {{"a", 1.5f}, {"b", 1.0f}}, {2.0f, 6.0f, 5.0f}},
                      LinearCase{"unresolved_input_adds_zero", {{"a", 1.0f}, {"nothing", 5.0f}}, {1.0f, 2.0f, 4.0f}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Gaussian ---

struct GaussianCase {
  const char* name;
  std::vector<Dim> dims;
  std::vector<double> scores;  // expected summed weighted score per pixel
  std::vector<std::string> lines;
};

class GaussianBell : public Models, public ::testing::WithParamInterface<GaussianCase> {};

TEST_P(GaussianBell, ScoresPixelsAndPrintsRanges) {
  const auto model = gaussian(rep::Attribute, GetParam().dims);
  std::vector<float> expected;
  for (double s : GetParam().scores) expected.push_back(bell(s));
  expectMap(model->evaluate(space).mat, expected, kFloatTol);
  EXPECT_EQ(lines(), GetParam().lines);
}

INSTANTIATE_TEST_SUITE_P(
    Gaussian, GaussianBell,
    ::testing::Values(
        GaussianCase{"empty_maps_constant_peak", {}, {0, 0, 0}, {"Genereted mat with range [ 1.04986 , 1.04986 ]"}},
        GaussianCase{"inputs_at_means_peak",
                     {{"c", 0.25f, 0.5f, 1.0f}, {"d", -3.0f, 2.0f, 3.0f}},
                     {0, 0, 0},
                     {"Genereted c  with range [ 0 , 0 ]", "Genereted d  with range [ 0 , 0 ]",
                      "Genereted mat with range [ 1.04986 , 1.04986 ]"}},
        // Each score is weighted by theta / sum(theta) = 1/2 before it is printed and summed.
        GaussianCase{"weighted_scores",
                     {{"a", 2.0f, 0.5f, 1.0f}, {"b", 0.5f, 1.0f, 1.0f}},
                     {-1.0, 1.25, 1.25},
                     {"Genereted a  with range [ -1 , 2 ]", "Genereted b  with range [ -0.75 , 1.25 ]",
                      "Genereted mat with range [ 0.480663 , 0.636774 ]"}},
        // Scores +1 and -1 at the first pixel cancel before squaring.
        GaussianCase{"opposite_scores_cancel",
                     {{"a", 0.0f, 1.0f, 1.0f}, {"b", 1.5f, 1.0f, 1.0f}},
                     {0.0, 1.75, 0.75},
                     {"Genereted a  with range [ 0.5 , 2 ]", "Genereted b  with range [ -1.25 , 0.75 ]",
                      "Genereted mat with range [ 0.227049 , 1.04986 ]"}},
        GaussianCase{"uneven_weights",
                     {{"a", 0.0f, 1.0f, 1.0f}, {"b", 1.5f, 1.0f, 3.0f}},
                     {-0.5, 1.625, -0.875},
                     {"Genereted a  with range [ 0.25 , 1 ]", "Genereted b  with range [ -1.875 , 1.125 ]",
                      "Genereted mat with range [ 0.280368 , 0.926501 ]"}},
        // Only the ratios of the weights matter.
        GaussianCase{"uneven_weights_scaled",
                     {{"a", 0.0f, 1.0f, 100.0f}, {"b", 1.5f, 1.0f, 300.0f}},
                     {-0.5, 1.625, -0.875},
                     {"Genereted a  with range [ 0.25 , 1 ]", "Genereted b  with range [ -1.875 , 1.125 ]",
                      "Genereted mat with range [ 0.280368 , 0.926501 ]"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Models, GaussianPeakIsTheDocumentedConstant) {
  const cv::Mat m = gaussian(rep::Attribute, {})->evaluate(space).mat;
  EXPECT_NEAR(m.at<float>(0, 0), kPeak, kFloatTol);
}

// a = 1 2 4 around mean 2 with spread 0: scores -inf, 0/0, +inf.
TEST_F(Models, GaussianZeroSpreadFollowsIeee) {
  const auto model = gaussian(rep::Attribute, {{"a", 2.0f, 0.0f, 1.0f}});
  cv::Mat m;
  ASSERT_NO_THROW(m = model->evaluate(space).mat);
  EXPECT_EQ(m.at<float>(0, 0), 0.0f);  // exp(-inf)
  EXPECT_TRUE(std::isnan(m.at<float>(0, 1)));
  EXPECT_EQ(m.at<float>(0, 2), 0.0f);
}

// Weights summing to 0 make every weighted score 0/0; a map wide enough for OpenCV's
// vectorised paths must still carry NaN at every pixel.
TEST_F(Models, GaussianZeroWeightSumIsNaNEverywhere) {
  space.update(cv::Mat(4, 16, CV_8UC3, cv::Scalar::all(0)));
  space.addDimension([](Space& s) { return FieldSet{{"ones", Field(cv::Mat(s.size, CV_32F, cv::Scalar::all(1.0)))}}; });
  const auto model = gaussian(rep::Attribute, {{"ones", 0.0f, 1.0f, 0.0f}});
  cv::Mat m;
  ASSERT_NO_THROW(m = model->evaluate(space).mat);
  ASSERT_EQ(m.size(), cv::Size(16, 4));
  EXPECT_EQ(cv::countNonZero(m == m), 0) << "NaN compares unequal to itself";
}

// --- clones ---

struct CloneCase {
  const char* name;
  std::function<std::unique_ptr<rep::Representation>()> make;
};

class Clones : public Models, public ::testing::WithParamInterface<CloneCase> {};

TEST_P(Clones, SameClassKindAndField) {
  auto model = GetParam().make();
  const std::unique_ptr<rep::Representation> copy(model->clone());
  ASSERT_NE(copy.get(), model.get());
  const rep::Representation& original = *model;
  const rep::Representation& cloned = *copy;
  EXPECT_EQ(typeid(cloned), typeid(original));
  EXPECT_EQ(cloned.type, original.type);
  const cv::Mat expected = original.evaluate(space).mat;
  model.reset();  // the clone owns its parameters
  EXPECT_EQ(cv::norm(cloned.evaluate(space).mat, expected, cv::NORM_INF), 0.0);
}

TEST_P(Clones, RegistryRoundTripKeepsClassAndKind) {
  auto model = GetParam().make();
  space.addRepresentation(Identifier("concept"), model.get());
  const auto back = space.representation(Identifier("concept"));
  ASSERT_TRUE(back.has_value());
  const std::unique_ptr<rep::Representation> owned(*back);
  const rep::Representation& original = *model;
  const rep::Representation& read = *owned;
  EXPECT_EQ(typeid(read), typeid(original));
  EXPECT_EQ(read.type, original.type);
}

INSTANTIATE_TEST_SUITE_P(
    Models, Clones,
    ::testing::Values(
        CloneCase{"linear",
                  [] {
                    return std::make_unique<rep::Linear>(rep::Comparative, point({{"a", 0.5f}, {"b", -2.0f}}));
                  }},
        CloneCase{"gaussian",
                  [] {
                    return gaussian(rep::Relation, {{"a", 2.0f, 1.5f, 1.0f}, {"b", 0.0f, 2.0f, 3.0f}});
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Models, GaussianCloneKeepsParameters) {
  const auto model = gaussian(rep::Object, {{"a", 2.0f, 1.5f, 0.5f}}, 7);
  const std::unique_ptr<rep::Representation> copy(model->clone());
  const auto* g = dynamic_cast<const rep::Gaussian*>(copy.get());
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->n, 7);
  EXPECT_EQ(g->mus, model->mus);
  EXPECT_EQ(g->sigmas, model->sigmas);
  EXPECT_EQ(g->thetas, model->thetas);
}

// --- host models ---

// The model interface may be written with or without const: a host model declares evaluate and
// clone either way, and the Space registers, evaluates and clones it all the same.
class MutableHostModel : public rep::Representation {
 public:
  explicit MutableHostModel(float value) : Representation(rep::Attribute), value(value) {}
  Field evaluate(Space& space) override {
    ++evaluations;  // a host model may keep state of its own
    return Field(cv::Mat(space.size, CV_32F, cv::Scalar(value)));
  }
  Representation* clone() override { return new MutableHostModel(value); }

  float value;
  int evaluations = 0;
};

class ConstHostModel : public rep::Representation {
 public:
  explicit ConstHostModel(float value) : Representation(rep::Attribute), value(value) {}
  Field evaluate(Space& space) const override { return Field(cv::Mat(space.size, CV_32F, cv::Scalar(value))); }
  Representation* clone() const override { return new ConstHostModel(value); }

  float value;
};

template <class Model>
class HostModel : public Models {};

using HostModelKinds = ::testing::Types<MutableHostModel, ConstHostModel>;
TYPED_TEST_SUITE(HostModel, HostModelKinds);

TYPED_TEST(HostModel, IsRegisteredEvaluatedAndClonedThroughTheInterface) {
  TypeParam model(0.75f);
  this->space.addRepresentation(Identifier("warm"), &model);
  expectMap(this->space.field(Identifier("warm")).mat, {0.75f, 0.75f, 0.75f}, 0.0f);

  const std::unique_ptr<rep::Representation> copy(this->space.representation(Identifier("warm")).value());
  ASSERT_NE(dynamic_cast<TypeParam*>(copy.get()), nullptr);
  expectMap(copy->evaluate(this->space).mat, {0.75f, 0.75f, 0.75f}, 0.0f);
  const rep::Representation& asConst = model;
  expectMap(asConst.evaluate(this->space).mat, {0.75f, 0.75f, 0.75f}, 0.0f);
  const std::unique_ptr<rep::Representation> constCopy(asConst.clone());
  ASSERT_NE(dynamic_cast<TypeParam*>(constCopy.get()), nullptr);
}

// A model that overrides neither form of evaluate or clone cannot answer: it says so.
TEST_F(Models, ModelOverridingNeitherFormRaisesALogicError) {
  struct Silent : rep::Representation {
    Silent() : Representation(rep::Attribute) {}
  } silent;
  EXPECT_THROW(silent.evaluate(space), std::logic_error);
  EXPECT_THROW(static_cast<const rep::Representation&>(silent).evaluate(space), std::logic_error);
  EXPECT_THROW(silent.clone(), std::logic_error);
  EXPECT_THROW(static_cast<const rep::Representation&>(silent).clone(), std::logic_error);
}

// --- empty maps ---

// The standard scores and the weighted sums are matrix arithmetic, which refuses an empty
// operand: a model over an empty map (an empty frame, or a generator that answers nothing) fails
// with OpenCV's exception after the lines printed before that input.
struct EmptyMapCase {
  const char* name;
  bool emptyFrame;
  std::function<std::unique_ptr<rep::Representation>()> make;
  std::vector<std::string> lines;
  friend void PrintTo(const EmptyMapCase& c, std::ostream* os) { *os << c.name; }
};

class EmptyMap : public Models, public ::testing::WithParamInterface<EmptyMapCase> {};

TEST_P(EmptyMap, RaisesAfterTheLinesBeforeTheEmptyInput) {
  if (GetParam().emptyFrame) space.update(cv::Mat());
  // An empty float map, as the ready-made generators give for an empty frame.
  space.addDimension([](Space&) { return FieldSet{{"warm", Field(cv::Mat(0, 0, CV_32F))}}; });
  output();
  const auto model = GetParam().make();
  EXPECT_THROW(model->evaluate(space), cv::Exception);
  EXPECT_EQ(lines(), GetParam().lines);
  space.addRepresentation(Identifier("concept"), model.get());
  EXPECT_THROW(space.field(Identifier("concept")), cv::Exception);
  EXPECT_EQ(space.cached().count(Identifier("concept")), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Models, EmptyMap,
    ::testing::Values(
        EmptyMapCase{"gaussian_on_an_empty_frame",
                     true,
                     [] {
                       return gaussian(rep::Attribute, {{"warm", 0.0f, 1.0f, 1.0f}});
                     },
                     {}},
        // No input to fail on: the bell's own arithmetic meets the empty map and prints nothing.
        EmptyMapCase{
            "gaussian_without_inputs_on_an_empty_frame", true, [] { return gaussian(rep::Attribute, {}); }, {}},
        EmptyMapCase{"gaussian_empty_second_input",
                     false,
                     [] {
                       return gaussian(rep::Attribute, {{"a", 2.0f, 0.5f, 1.0f}, {"warm", 0.0f, 1.0f, 1.0f}});
                     },
                     {"Genereted a  with range [ -1 , 2 ]"}},
        EmptyMapCase{"linear_on_an_empty_frame",
                     true,
                     [] {
                       return std::make_unique<rep::Linear>(rep::Attribute, point({{"warm", 1.0f}}));
                     },
                     {}},
        EmptyMapCase{"linear_empty_second_input",
                     false,
                     [] {
                       return std::make_unique<rep::Linear>(rep::Attribute, point({{"a", 1.0f}, {"warm", 2.0f}}));
                     },
                     {}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- inputs of the wrong shape ---

struct BadInputCase {
  const char* name;
  std::function<std::unique_ptr<rep::Representation>(const char*)> make;
  const char* input;
};

class BadInput : public Models, public ::testing::WithParamInterface<BadInputCase> {};

TEST_P(BadInput, ThrowsAndCachesNothingForTheConcept) {
  const auto model = GetParam().make(GetParam().input);
  const Identifier id("concept");
  space.addRepresentation(id, model.get());
  EXPECT_THROW(space.field(id), cv::Exception);
  EXPECT_EQ(space.cached().count(id), 0u);
}

const auto makeLinear = [](const char* input) {
  return std::unique_ptr<rep::Representation>(new rep::Linear(rep::Attribute, point({{input, 1.0f}})));
};
const auto makeGaussian = [](const char* input) {
  return std::unique_ptr<rep::Representation>(gaussian(rep::Attribute, {{input, 0.0f, 1.0f, 1.0f}}));
};

INSTANTIATE_TEST_SUITE_P(Models, BadInput,
                         ::testing::Values(BadInputCase{"linear_wrong_size", makeLinear, "small"},
                                           BadInputCase{"linear_wrong_type", makeLinear, "bytes"},
                                           BadInputCase{"gaussian_wrong_size", makeGaussian, "small"},
                                           BadInputCase{"gaussian_wrong_type", makeGaussian, "bytes"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
