// The library's single-pass paths against the straightforward whole-map OpenCV computation,
// on seeded random maps with NaN, infinities (zero spreads) and zeros: the maps agree element
// for element and the printed range lines are the same.

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <velmori/dimensions.hpp>
#include <velmori/representation.hpp>
#include <velmori/space.hpp>

#include "support.hpp"

namespace {

using velmori::core::Field;
using velmori::core::FieldSet;
using velmori::core::Identifier;
using velmori::core::LocalizedObject;
using velmori::core::Point;
using velmori::core::Space;
namespace rep = velmori::representation;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The single-pass paths repeat the element-wise float steps of the whole-map computation in the
// same order, so most elements agree exactly. The one step done differently is the focus-weighted
// mean of "diff" under a box focus: the same double-precision sum in another order, which can
// move the float mean by an ulp. Inputs lie in [-2, 2], so 1e-6 of max(1, |value|) covers that.
constexpr double kRelTol = 1e-6;

::testing::AssertionResult sameMaps(const cv::Mat& got, const cv::Mat& want) {
  // The loop below reads through at<float>, which does not convert, so both maps must be CV_32F
  // and of one size before any element is touched.
  if (got.size() != want.size() || got.type() != want.type() || got.type() != CV_32F) {
    return ::testing::AssertionFailure() << "shape or type differs";
  }
  for (int r = 0; r < want.rows; ++r) {
    for (int c = 0; c < want.cols; ++c) {
      const float g = got.at<float>(r, c), w = want.at<float>(r, c);
      // NaN matches only NaN, and the plain equality covers infinities of the same sign and zeros
      // of either sign. The tolerance is limited to a finite w because an infinite w would make
      // both sides of the comparison infinite and accept any finite g. With w = 0.5 the allowance
      // is 1e-6; with w = 3 it is 3e-6.
      const bool same = (std::isnan(g) && std::isnan(w)) || g == w ||
                        (std::isfinite(w) && std::fabs(double(g) - w) <= kRelTol * std::max(1.0, std::fabs(double(w))));
      if (!same) return ::testing::AssertionFailure() << "at (" << r << ", " << c << "): " << g << " vs " << w;
    }
  }
  return ::testing::AssertionSuccess();
}

// --- the straightforward computations -----------------------------------------------------

void printRange(std::ostream& os, const std::string& label, const cv::Mat& m) {
  double lo = 0.0, hi = 0.0;
  cv::minMaxIdx(m, &lo, &hi);
  // The spelling "Genereted" has to stay as it is, because this text is compared character for
  // character with what the model prints. Term labels arrive with a trailing blank, so "a " gives
  // two blanks before "with range" while "mat" gives one.
  os << "Genereted " << label << " with range [ " << lo << " , " << hi << " ]" << std::endl;
}

struct Term {
  std::string dim;  // text form; the keys are visited in this order
  float mu, sigma, theta;
};

// Builds z as the sum of (x - mu) / sigma * theta / sumTheta over the terms, then returns exp(-z *
// z / 2) / (sqrt(6.283) * 0.38), which is about 1.05 where z is 0. The inputs run parallel to the
// terms, and both must already be in key order, since the printed lines and the float rounding
// follow that order.
cv::Mat gaussianByMaps(const std::vector<Term>& terms, const std::vector<cv::Mat>& inputs, cv::Size size,
                       std::ostream& os) {
  cv::Mat res = cv::Mat::zeros(size, CV_32F);
  float sumTheta = 0.0f;
  // The weights are summed before any term is scaled because each term needs its share of the
  // total. Weights that add up to 0 make that share 0/0 or an infinity; with all of them 0, every
  // element becomes NaN.
  for (const auto& t : terms) sumTheta += t.theta;
  for (std::size_t k = 0; k < terms.size(); ++k) {
    cv::Mat zs;
    cv::subtract(inputs[k], cv::Scalar::all(terms[k].mu), zs);
    cv::divide(zs, cv::Scalar::all(terms[k].sigma), zs);
    cv::multiply(zs, cv::Scalar::all(terms[k].theta / sumTheta), zs);
    // The range is printed after centring, dividing and weighting, but before the term joins the
    // sum, so it describes this term alone.
    printRange(os, terms[k].dim + " ", zs);
    cv::add(res, zs, res);
  }
  cv::multiply(res, res, res, 1.0);
  res.convertTo(res, -1, -0.5);
  // NaN is the one value that differs from itself, so this mask is 0 exactly at the NaN elements.
  // It is taken before cv::exp and used after it to put NaN back, which keeps the result
  // independent of what cv::exp returns for NaN. An infinite z needs no such care: it becomes
  // minus infinity here and then 0.
  cv::Mat defined;
  cv::compare(res, res, defined, cv::CMP_EQ);
  cv::exp(res, res);
  res.setTo(kNaN, ~defined);
  res.convertTo(res, -1, 1.0 / (std::sqrt(6.283) * 0.38));
  printRange(os, "mat", res);
  return res;
}

// Adds weight times input, term by term, onto a zero map. The weights are used as they are and not
// divided by their sum, unlike in gaussianByMaps, and the order of the terms decides the rounding.
cv::Mat linearByMaps(const std::vector<float>& weights, const std::vector<cv::Mat>& inputs, cv::Size size) {
  cv::Mat res = cv::Mat::zeros(size, CV_32F);
  for (std::size_t k = 0; k < weights.size(); ++k) cv::scaleAdd(inputs[k], double(weights[k]), res, res);
  return res;
}

// Subtracts the focus-weighted mean of the base from every element and squares the result if
// asked. The mean is taken over the whole map and not just where the focus is non-zero.
cv::Mat diffByMaps(const cv::Mat& focus, const cv::Mat& base, bool squared) {
  cv::Mat weighted;
  // A zero weight does not hide a NaN or an infinity: 0 times either is NaN, which spreads through
  // the sum to the mean and from there to every output element.
  cv::multiply(focus, base, weighted, 1.0, -1);
  // Both sums are accumulated in double and narrowed to float before the division, so the quotient
  // is a float one. A focus that sums to 0 gives 0/0, a NaN mean.
  const float mean = static_cast<float>(cv::sum(weighted)[0]) / static_cast<float>(cv::sum(focus)[0]);
  cv::Mat out;
  cv::subtract(base, cv::Scalar::all(double(mean)), out);
  if (squared) cv::pow(out, 2.0, out);
  return out;
}

// --- random scenes ------------------------------------------------------------------------

cv::Mat randomMap(cv::Size size, std::mt19937& rng) {
  cv::Mat m(size, CV_32F);
  // The elements are drawn row by row from the caller's generator, so a scene depends on the seed
  // and on the order of all earlier draws. Adding or moving a randomMap or sprinkle call changes
  // every map made after it.
  std::uniform_real_distribution<float> value(-2.0f, 2.0f);
  for (int r = 0; r < size.height; ++r)
    for (int c = 0; c < size.width; ++c) m.at<float>(r, c) = value(rng);
  return m;
}

// Sets `count` random elements of `m` to `v`.
void sprinkle(cv::Mat& m, float v, int count, std::mt19937& rng) {
  // Positions are drawn with replacement, so fewer than `count` distinct elements may change. A
  // count of 0 draws nothing and leaves the generator's state alone.
  std::uniform_int_distribution<int> at(0, static_cast<int>(m.total()) - 1);
  for (int k = 0; k < count; ++k) m.at<float>(at(rng)) = v;
}

// A Space over an image of `size` whose dimensions a, b, c, d, e, f are the given maps.
class Scene {
 public:
  Space space;
  std::vector<cv::Mat> maps;

  // The image comes first so that the space has one of the right size when the dimensions are
  // registered, which already runs the generator once. The image's colour does not reach the maps,
  // because the generator ignores its Space argument.
  Scene(cv::Size size, std::vector<cv::Mat> given) : maps(std::move(given)) {
    space.update(cv::Mat(size, CV_8UC3, cv::Scalar(40, 90, 160)));
    const auto shared = maps;
    space.addDimension([shared](Space&) {
      FieldSet set;
      // The position in the vector gives the name: map 0 is "a", map 2 is "c" and map 8 is "i".
      // The tests turn names back into positions the same way, so the two must change together.
      for (std::size_t k = 0; k < shared.size(); ++k) set.emplace(std::string(1, char('a' + k)), Field(shared[k]));
      return set;
    });
  }
};

class FastPathTest : public velmori::test::CapturedTest {
 protected:
  // The tests count on each call giving only the text printed since the call before. That is why a
  // bare takeOutput() is used to drop the lines of the set-up.
  std::string takeOutput() { return output(); }
};

// --- Gaussian ----------------------------------------------------------------------------------

struct GaussianCase {
  const char* name;
  // Width comes first: {1031, 5} means five rows of 1031 elements.
  cv::Size size;
  std::vector<Term> terms;  // dimension names: a..f, optionally with _diff / _diff_sq
  int nans;                 // NaN elements sprinkled into map a
  int atMean;               // elements of map b set to b's mean (0/0 where its spread is 0)
  bool boxFocus;            // attend to a box (else to a random weight map) before evaluating
};

// GoogleTest finds this by argument-dependent lookup and uses it to show the parameter, so a
// failure names its case instead of dumping the bytes of the struct.
void PrintTo(const GaussianCase& c, std::ostream* os) { *os << c.name; }

// Splits at the first underscore only, so "a" has no modifier, "a_diff" becomes a with "diff", and
// "c_diff_sq" becomes c with "diff_sq" and not "diff".
Identifier dimension(const std::string& text) {
  const auto cut = text.find('_');
  if (cut == std::string::npos) return Identifier(text);
  return Identifier(text.substr(0, cut), text.substr(cut + 1));
}

class GaussianFastPath : public FastPathTest, public ::testing::WithParamInterface<GaussianCase> {};

// Runs one case twice, through rep::Gaussian on a Space and through gaussianByMaps on the bare
// maps, and compares both the maps and the printed text. Everything random comes from one fixed
// seed, so a failing case fails again with the same numbers.
TEST_P(GaussianFastPath, MatchesWholeMapComputationAndLines) {
  const GaussianCase& tc = GetParam();
  std::mt19937 rng(1234);
  std::vector<cv::Mat> maps;
  // Nine maps are made for every case, since the largest case names dimensions up to "i". Smaller
  // cases draw the unused ones too, so the number of maps drawn does not depend on the terms.
  for (int k = 0; k < 9; ++k) maps.push_back(randomMap(tc.size, rng));
  sprinkle(maps[0], kNaN, tc.nans, rng);
  const auto bTerm = std::find_if(tc.terms.begin(), tc.terms.end(), [](const Term& t) { return t.dim == "b"; });
  // Elements equal to mu make the numerator 0. With a spread of 0 they become 0/0, NaN, while the
  // other elements of b become infinities, so one map exercises both.
  if (bTerm != tc.terms.end()) sprinkle(maps[1], bTerm->mu, tc.atMean, rng);
  Scene scene(tc.size, maps);

  cv::Mat focus;
  if (tc.boxFocus) {
    scene.space.attend(3, 2, tc.size.width / 2, tc.size.height / 2);
  } else {
    // The absolute value keeps the weights non-negative, so their sum cannot cancel out to nearly
    // 0 and blow up the weighted mean.
    scene.space.attend(Field(cv::abs(randomMap(tc.size, rng))));
  }
  // The focus is read back from the space, so the expected diffs use the very weights the model
  // sees instead of a second idea of how a box becomes a map.
  focus = scene.space.attention()->mat;

  Point mus, sigmas, thetas;
  std::vector<cv::Mat> inputs;
  std::vector<Term> ordered = tc.terms;
  // The model visits its keys in text order. The expected lines and the sums must follow the same
  // order, whatever order the case lists its terms in.
  std::sort(ordered.begin(), ordered.end(), [](const Term& x, const Term& y) { return x.dim < y.dim; });
  for (const Term& t : ordered) {
    mus.emplace(dimension(t.dim), t.mu);
    sigmas.emplace(dimension(t.dim), t.sigma);
    thetas.emplace(dimension(t.dim), t.theta);
    const Identifier id = dimension(t.dim);
    // The first letter picks the map, so "c_diff_sq" takes maps[2]; the modifier is then applied
    // here by diffByMaps and in the space by the model's own request.
    const cv::Mat base = maps[static_cast<std::size_t>(id.name[0] - 'a')];
    inputs.push_back(id.modifier.empty() ? base : diffByMaps(focus, base, id.modifier == "diff_sq"));
  }
  scene.space.field(Identifier("a"));  // the generator runs before the model, as in a frame
  takeOutput();

  const rep::Gaussian model(rep::Attribute, mus, sigmas, thetas, 1);
  const Field got = model.evaluate(scene.space);
  const std::string lines = takeOutput();

  std::ostringstream wantLines;
  const cv::Mat want = gaussianByMaps(ordered, inputs, tc.size, wantLines);
  EXPECT_TRUE(sameMaps(got.mat, want));
  // The text must match exactly even though the maps have a tolerance. The expected stream prints
  // at its default of six significant digits, so the formatting of both sides has to stay the
  // same.
  EXPECT_EQ(lines, wantLines.str());
}

// The weights add up to 3.5, so the shares are about 0.286, 0.571 and 0.143.
const std::vector<Term> kThree = {{"a", 0.1f, 0.7f, 1.0f}, {"b", -0.3f, 0.4f, 2.0f}, {"c", 0.5f, 1.3f, 0.5f}};
const std::vector<Term> kSix = {{"a", 0.1f, 0.7f, 1.0f}, {"b", -0.3f, 0.4f, 2.0f}, {"c", 0.5f, 1.3f, 0.5f},
                                {"d", 0.0f, 0.9f, 0.2f}, {"e", 1.0f, 0.5f, 0.7f},  {"f", -1.0f, 2.0f, 0.1f}};

// The cases vary one thing at a time: size, number of inputs, NaN, zero or negative parameters,
// and the kind of focus. In the negative case the weights 1, -2 and 0.5 sum to -0.5, so the shares
// are -2, 4 and -1, which shows that signs pass through the division unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, GaussianFastPath,
    ::testing::Values(
        GaussianCase{"ThreeInputsOddSize", {37, 23}, kThree, 0, 0, true},
        GaussianCase{"SixInputsRowsLongerThanABlock", {1031, 5}, kSix, 0, 0, true},
        GaussianCase{"NineInputsMoreThanOnePassHolds",
                     {61, 7},
                     {{"a", 0.1f, 0.7f, 1.0f},
                      {"b", -0.3f, 0.4f, 2.0f},
                      {"c", 0.5f, 1.3f, 0.5f},
                      {"d", 0.0f, 0.9f, 0.2f},
                      {"e", 1.0f, 0.5f, 0.7f},
                      {"f", -1.0f, 2.0f, 0.1f},
                      {"g", 0.3f, 0.3f, 0.3f},
                      {"h", -0.2f, 0.8f, 0.6f},
                      {"i", 0.0f, 1.1f, 0.9f}},
                     3,
                     0,
                     true},
        GaussianCase{"NaNInInput", {37, 23}, kThree, 9, 0, true},
        GaussianCase{"MapLargerThanTheCaches", {1100, 1000}, kThree, 5, 0, true},
        GaussianCase{"ZeroSpreadGivesInfinitiesAndNaN",
                     {37, 23},
                     {{"a", 0.1f, 0.7f, 1.0f}, {"b", -0.25f, 0.0f, 2.0f}, {"c", 0.5f, 1.3f, 0.5f}},
                     0,
                     7,
                     true},
        GaussianCase{"ZeroWeightsGiveNaN", {37, 23}, {{"a", 0.1f, 0.7f, 0.0f}, {"b", -0.3f, 0.4f, 0.0f}}, 0, 0, true},
        GaussianCase{"NegativeSpreadAndWeight",
                     {37, 23},
                     {{"a", 0.1f, -0.7f, 1.0f}, {"b", -0.3f, 0.4f, -2.0f}, {"c", 0.5f, 1.3f, 0.5f}},
                     0,
                     0,
                     true},
        GaussianCase{"DiffInputsUnderABox",
                     {64, 48},
                     {{"a_diff", 0.2f, 0.3f, 1.0f}, {"b_diff", -0.1f, 0.6f, 2.0f}, {"c_diff_sq", 0.5f, 0.8f, 0.5f}},
                     0,
                     0,
                     true},
        GaussianCase{"DiffInputsUnderAWeightMap",
                     {64, 48},
                     {{"a_diff", 0.2f, 0.3f, 1.0f}, {"b_diff", -0.1f, 0.6f, 2.0f}, {"c_diff_sq", 0.5f, 0.8f, 0.5f}},
                     0,
                     0,
                     false},
        GaussianCase{"DiffOfAMapWithNaNOutsideTheBox",
                     {64, 48},
                     {{"a_diff", 0.2f, 0.3f, 1.0f}, {"b_diff", -0.1f, 0.6f, 2.0f}},
                     40,
                     0,
                     true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FastPathTest, RangeLinesComeBeforeWhatALaterInputPrintsWhenItIsMade) {
  const cv::Size size(9, 4);
  std::mt19937 rng(8);
  Scene scene(size, {randomMap(size, rng)});
  const cv::Mat late = randomMap(size, rng);
  scene.space.addDimension([late](Space&) {
    // Registration runs this generator once without caching its field, so the line is printed then
    // and again when the model asks for z. The takeOutput() before the evaluation drops the first
    // one.
    std::cout << "making z" << std::endl;
    return FieldSet{{"z", Field(late)}};
  });
  scene.space.field(Identifier("a"));
  takeOutput();
  const std::vector<Term> terms = {{"a", 0.1f, 0.7f, 1.0f}, {"z", -0.3f, 0.4f, 2.0f}};
  Point mus, sigmas, thetas;
  for (const Term& t : terms) {
    mus.emplace(Identifier(t.dim), t.mu);
    sigmas.emplace(Identifier(t.dim), t.sigma);
    thetas.emplace(Identifier(t.dim), t.theta);
  }
  const rep::Gaussian model(rep::Attribute, mus, sigmas, thetas, 1);
  const Field got = model.evaluate(scene.space);
  const std::string lines = takeOutput();

  std::ostringstream want;
  const cv::Mat map = gaussianByMaps(terms, {scene.maps[0], late}, size, want);
  std::string expected = want.str();
  expected.insert(expected.find("Genereted z"), "making z\n");  // z is made after a's line
  EXPECT_EQ(lines, expected);
  EXPECT_TRUE(sameMaps(got.mat, map));
}

// --- Linear and the diff modifiers ----------------------------------------------------------------

struct LinearCase {
  const char* name;
  std::vector<std::pair<std::string, float>> weights;
  // Used twice: as the number of NaN draws into map b and as the number of infinity draws into map
  // c.
  int nans;
};

void PrintTo(const LinearCase& c, std::ostream* os) { *os << c.name; }

class LinearFastPath : public FastPathTest, public ::testing::WithParamInterface<LinearCase> {};

// Compares rep::Linear with repeated cv::scaleAdd on rows of 1031 elements, with plain and diff
// inputs under a box focus.
TEST_P(LinearFastPath, MatchesScaleAdd) {
  const LinearCase& tc = GetParam();
  const cv::Size size(1031, 3);
  std::mt19937 rng(99);
  std::vector<cv::Mat> maps;
  for (int k = 0; k < 6; ++k) maps.push_back(randomMap(size, rng));
  sprinkle(maps[1], kNaN, tc.nans, rng);
  sprinkle(maps[2], kInf, tc.nans, rng);
  Scene scene(size, maps);
  scene.space.attend(100, 0, 200, 2);
  const cv::Mat focus = scene.space.attention()->mat;

  Point thetas;
  auto weights = tc.weights;
  // Pairs sort by name first, which gives the key order in which the model adds its inputs; the
  // expected sum has to round in the same order.
  std::sort(weights.begin(), weights.end());
  std::vector<float> ws;
  std::vector<cv::Mat> inputs;
  for (const auto& [dim, w] : weights) {
    const Identifier id = dimension(dim);
    thetas.emplace(id, w);
    ws.push_back(w);
    const cv::Mat base = maps[static_cast<std::size_t>(id.name[0] - 'a')];
    inputs.push_back(id.modifier.empty() ? base : diffByMaps(focus, base, id.modifier == "diff_sq"));
  }
  const rep::Linear model(rep::Attribute, thetas);
  EXPECT_TRUE(sameMaps(model.evaluate(scene.space).mat, linearByMaps(ws, inputs, size)));
  // Nothing was dropped earlier in this test, so this also requires the set-up and the focus calls
  // to print nothing.
  EXPECT_EQ(takeOutput(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LinearFastPath,
    ::testing::Values(LinearCase{"ThreeInputs", {{"a", 0.3f}, {"b", -1.7f}, {"c", 2.5f}}, 0},
                      LinearCase{"SixInputsWithNaNAndInfinity",
                                 {{"a", 0.3f}, {"b", -1.7f}, {"c", 2.5f}, {"d", 1e-3f}, {"e", 7.0f}, {"f", -0.0f}},
                                 5},
                      LinearCase{"DiffInputs", {{"a_diff", 0.3f}, {"b_diff_sq", -1.7f}, {"c", 2.5f}}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A Linear input made at request time runs host code, which may write into the maps of the
// inputs before it: the sum must hold what those maps held when they were requested, as the
// whole-map sum that adds each input as it comes does.
TEST_F(FastPathTest, LinearAddsEachInputAsItWasWhenRequested) {
  const cv::Size size(1031, 3);
  std::mt19937 rng(31);
  Scene scene(size, {randomMap(size, rng), randomMap(size, rng)});
  const cv::Mat late = randomMap(size, rng);
  scene.space.addDimension([late](Space& s) {
    if (!s.cached().count(Identifier("a"))) return FieldSet{{"z", Field(late)}};  // registration
    s.field(Identifier("a")).mat.setTo(100.0f);  // the host writes into a field it holds
    return FieldSet{{"z", Field(late)}};
  });
  scene.space.field(Identifier("a"));
  scene.space.attend(100, 0, 200, 2);
  // These are deep copies taken before the evaluation, because z's generator overwrites a while
  // the model runs. Without them the expected sum could be built from the 100s instead of the
  // values a held when it was requested.
  const cv::Mat a = scene.maps[0].clone(), b = scene.maps[1].clone();
  const cv::Mat focus = scene.space.attention()->mat;

  const Identifier bDiff("b", std::string("diff"));
  // The keys are visited as a, b_diff, z, so the write made by z's generator comes after both
  // earlier inputs were requested.
  const rep::Linear model(rep::Attribute, {{Identifier("a"), 0.3f}, {bDiff, -1.7f}, {Identifier("z"), 2.5f}});
  const cv::Mat got = model.evaluate(scene.space).mat;
  EXPECT_TRUE(sameMaps(got, linearByMaps({0.3f, -1.7f, 2.5f}, {a, diffByMaps(focus, b, false), late}, size)));
  EXPECT_EQ(cv::countNonZero(scene.space.field(Identifier("a")).mat != 100.0f), 0);  // the write happened
}

TEST_F(FastPathTest, DiffModifiersMatchTheirDefinitionUnderBoxAndWeightFoci) {
  const cv::Size size(45, 31);
  std::mt19937 rng(5);
  cv::Mat base = randomMap(size, rng);
  Scene scene(size, {base});
  // Both foci are set on the same space, so the second pass would fail if a diff computed for the
  // first focus were still served after attend.
  for (const bool box : {true, false}) {
    if (box) {
      scene.space.attend(-4, 10, 20, 40);  // clipped to the image
    } else {
      scene.space.attend(Field(cv::abs(randomMap(size, rng))));
    }
    const cv::Mat focus = scene.space.attention()->mat;
    EXPECT_TRUE(sameMaps(scene.space.field(Identifier("a", std::string("diff"))).mat, diffByMaps(focus, base, false)));
    EXPECT_TRUE(sameMaps(scene.space.field(Identifier("a", std::string("diff_sq"))).mat,
                         diffByMaps(focus, base, true)));
  }
  // An empty box weighs nothing: the mean is 0/0 and every element NaN.
  scene.space.attend(0, 0, 0, 5);
  const cv::Mat diff = scene.space.field(Identifier("a", std::string("diff"))).mat;
  // NaN never equals itself, so a count of 0 means that every element is NaN.
  EXPECT_EQ(cv::countNonZero(diff == diff), 0);
}

TEST_F(FastPathTest, AnInfinityOutsideTheBoxMakesTheDiffNaNAsTheWeightedSumDoes) {
  const cv::Size size(16, 8);
  std::mt19937 rng(6);
  cv::Mat base = randomMap(size, rng);
  // This is the last element of the 16 by 8 map, far from the 4 by 4 box, so its weight is 0. The
  // product 0 times infinity is NaN and turns the mean into NaN; a sum over the box alone would
  // stay finite and miss it.
  base.at<float>(7, 15) = kInf;
  Scene scene(size, {base});
  scene.space.attend(0, 0, 4, 4);
  const cv::Mat got = scene.space.field(Identifier("a", std::string("diff"))).mat;
  EXPECT_TRUE(sameMaps(got, diffByMaps(scene.space.attention()->mat, base, false)));
  EXPECT_TRUE(std::isnan(got.at<float>(0, 0)));
}

// --- dimensions ------------------------------------------------------------------------------

class ColourFastPath : public FastPathTest, public ::testing::WithParamInterface<int> {};

TEST_P(ColourFastPath, PlanesEqualTheWholeImageConversion) {
  const int channels = GetParam();
  cv::Mat image(203, 157, CV_8UC(channels));
  cv::randu(image, 0, 256);
  Space space;
  space.update(image);
  const FieldSet got = velmori::dimensions::color(space);

  cv::Mat lab;
  cv::cvtColor(image, lab, cv::COLOR_BGR2Lab, 0);
  std::vector<cv::Mat> planes;
  cv::split(lab, planes);
  const char* names[] = {"lightness", "greenred", "blueyellow"};
  for (int k = 0; k < 3; ++k) {
    cv::Mat want;
    // The same three float steps in the same order as the fields need, since the comparison is
    // exact. A stored 128 goes to about 0.50196, then 0.00196, then 0.00588. Folding the steps
    // into one scale and offset could round differently.
    planes[k].convertTo(want, CV_32F, 1.0 / 255, 0);
    cv::subtract(want, cv::Scalar::all(0.5), want);
    want.convertTo(want, CV_32F, 3.0);
    EXPECT_EQ(cv::norm(got.at(names[k]).mat, want, cv::NORM_INF), 0.0) << names[k];  // exact
  }
}

INSTANTIATE_TEST_SUITE_P(Channels, ColourFastPath, ::testing::Values(3, 4));

TEST_F(FastPathTest, ColourPlanesLargerThanTheCachesAreTheSame) {
  cv::Mat image(1000, 1100, CV_8UC3);
  cv::randu(image, 0, 256);
  Space space;
  space.update(image);
  const cv::Mat got = velmori::dimensions::color(space).at("greenred").mat;
  cv::Mat lab;
  cv::cvtColor(image, lab, cv::COLOR_BGR2Lab, 0);
  cv::Mat want;
  cv::extractChannel(lab, want, 1);
  want.convertTo(want, CV_32F, 1.0 / 255, 0);
  cv::subtract(want, cv::Scalar::all(0.5), want);
  want.convertTo(want, CV_32F, 3.0);
  EXPECT_EQ(cv::norm(got, want, cv::NORM_INF), 0.0);
}

TEST_F(FastPathTest, BiasAndPositionEqualTheirDefinitions) {
  Space space;
  space.update(cv::Mat(7, 11, CV_8UC3, cv::Scalar::all(0)));
  EXPECT_EQ(cv::countNonZero(velmori::dimensions::bias(space).at("bias").mat != 1.0f), 0);
  const FieldSet xy = velmori::dimensions::position(space);
  for (int r = 0; r < 7; ++r) {
    for (int c = 0; c < 11; ++c) {
      // Both coordinates are divided by the larger side, 11, so the last row has y = 6/11, about
      // 0.545, and not 6/7. The comparison is exact, so the values must round as one float
      // division does.
      EXPECT_EQ(xy.at("x").mat.at<float>(r, c), float(c) / 11.0f);
      EXPECT_EQ(xy.at("y").mat.at<float>(r, c), float(r) / 11.0f);
    }
  }
}

// --- detection ---------------------------------------------------------------------------------

struct Blob {
  cv::Rect rect;
  // The level before jitter: the test multiplies it by a random factor between 0.5 and 1.5 at each
  // pixel.
  float value;
};

// Blurs a copy of the map, turns it into a mask, and keeps the bounding box of each outer contour
// that is large enough. The score is the mean of the blurred map over the whole box, including
// pixels inside it that are not part of the blob.
std::vector<LocalizedObject> detectByMaps(const cv::Mat& map, const std::string& name) {
  cv::Mat smoothed = map.clone();
  cv::blur(smoothed, smoothed, cv::Size(13, 13), cv::Point(-1, -1), cv::BORDER_REFLECT_101);
  cv::Mat mask;
  // The conversion rounds and saturates, and findContours treats anything non-zero as foreground.
  // Negative values and those below about 0.002 therefore become background, while even a faint
  // blurred edge counts. The 13 by 13 blur can widen a blob by up to 6 pixels on each side.
  smoothed.convertTo(mask, CV_8U, 255.0, 0.0);
  std::vector<std::vector<cv::Point>> contours;
  cv::findContours(mask, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE);
  std::vector<LocalizedObject> out;
  for (const auto& contour : contours) {
    const cv::Rect box = cv::boundingRect(contour);
    // The limits are strict: a 31 by 31 box (area 961) passes, while a 30 by 40 box has area
    // enough but fails on its width.
    if (float(box.width) * float(box.height) > 900.0f && box.width > 30 && box.height > 30) {
      LocalizedObject o;
      // The number counts kept boxes, not contours, so the first kept one is "cup_1" even if
      // smaller contours came before it. The ids thus depend on the order findContours returns.
      o.id = name + "_" + std::to_string(out.size() + 1);
      o.x = box.x, o.y = box.y, o.w = box.width, o.h = box.height;
      o.classes[name] = static_cast<float>(cv::mean(smoothed(box))[0]);
      out.push_back(o);
    }
  }
  return out;
}

void PrintTo(const Blob& b, std::ostream* os) { *os << b.rect << " of " << b.value; }

class DetectionFastPath : public FastPathTest, public ::testing::WithParamInterface<std::vector<Blob>> {};

TEST_P(DetectionFastPath, BoxesAndScoresEqualTheWholeMapBlur) {
  const cv::Size size(160, 120);
  cv::Mat map = cv::Mat::zeros(size, CV_32F);
  std::mt19937 rng(21);
  std::uniform_real_distribution<float> jitter(0.5f, 1.5f);
  for (const Blob& b : GetParam()) {
    // A view into the map, not a copy, so the writes below land in the map itself; the rectangle
    // must lie inside it.
    cv::Mat region = map(b.rect);
    for (int r = 0; r < region.rows; ++r)
      for (int c = 0; c < region.cols; ++c) region.at<float>(r, c) = b.value * jitter(rng);
  }
  Space space;
  space.update(cv::Mat(size, CV_8UC3, cv::Scalar::all(0)));
  space.addObjects([map](Space&) { return FieldSet{{"cup", Field(map)}}; });
  const auto got = space.detectObjects();
  const auto want = detectByMaps(map, "cup");
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t k = 0; k < got.size(); ++k) {
    EXPECT_EQ(got[k].id, want[k].id);
    EXPECT_EQ(got[k].bbox(), want[k].bbox());
    EXPECT_NEAR(got[k].classes.at("cup"), want[k].classes.at("cup"), kRelTol);
  }
  EXPECT_TRUE(sameMaps(space.field(Identifier("cup")).mat, map));  // the cached map is untouched
}

// In the last case the 30 by 30 blob passes only because the blur widens it to 42 by 42. The
// negative blob saturates to 0 in the mask, and the 2 by 2 one spreads to just 14 by 14 despite
// its high value, so neither gives an object.
INSTANTIATE_TEST_SUITE_P(
    Maps, DetectionFastPath,
    ::testing::Values(std::vector<Blob>{}, std::vector<Blob>{{{40, 30, 40, 35}, 0.9f}},
                      std::vector<Blob>{{{0, 0, 40, 35}, 0.7f}, {{120, 85, 40, 35}, 1.0f}},  // at the borders
                      std::vector<Blob>{{{10, 10, 30, 30}, 0.9f}, {{100, 60, 45, 40}, -0.4f}, {{60, 90, 2, 2}, 5.0f}}));

// --- describe ----------------------------------------------------------------------------------

// describe evaluates the relation Gaussians of a landmark together when it can; a Linear relation
// (which prints nothing) among them makes it evaluate them one by one. Both must print the same
// lines and give the same scores.
TEST_F(FastPathTest, DescribePrintsAndScoresTheSameWhetherRelationsAreEvaluatedTogetherOrNot) {
  const cv::Size size(120, 90);
  std::mt19937 rng(17);
  std::vector<cv::Mat> maps;
  for (int k = 0; k < 3; ++k) maps.push_back(randomMap(size, rng));
  const auto gauss = [](rep::Type type, const std::vector<Term>& terms) {
    Point mus, sigmas, thetas;
    for (const Term& t : terms) {
      mus.emplace(dimension(t.dim), t.mu);
      sigmas.emplace(dimension(t.dim), t.sigma);
      thetas.emplace(dimension(t.dim), t.theta);
    }
    return rep::Gaussian(type, mus, sigmas, thetas, 1);
  };
  const auto attribute = gauss(rep::Attribute, {{"a", 0.2f, 0.5f, 1.0f}, {"b", -0.1f, 0.9f, 0.5f}});
  const auto near = gauss(rep::Relation, {{"a_diff", 0.0f, 0.4f, 1.0f}, {"b_diff", 0.1f, 0.7f, 2.0f}});
  const auto similar = gauss(rep::Relation, {{"b_diff", 0.0f, 0.3f, 1.0f}, {"c_diff_sq", 0.2f, 0.6f, 1.0f}});
  const rep::Linear plain(rep::Relation, Point{{Identifier("a"), 1.0f}});

  std::vector<std::string> outputs;
  std::vector<std::vector<velmori::core::Description>> results;
  // Each pass builds a new Scene over the same maps, so nothing cached in the first pass can
  // affect the second.
  for (const bool withLinear : {false, true}) {
    Scene scene(size, maps);
    for (const cv::Rect& blob : {cv::Rect(10, 10, 35, 30), cv::Rect(70, 40, 40, 40)}) {
      cv::Mat object = cv::Mat::zeros(size, CV_32F);
      object(blob).setTo(1.0);
      const std::string name = blob.x == 10 ? "ball" : "cup";
      scene.space.addObjects([name, object](Space&) { return FieldSet{{name, Field(object)}}; });
    }
    // The space gets raw addresses of models that live in this function. They are declared outside
    // the loop so that they outlive each Scene, and since they are const objects nothing may write
    // through the pointers.
    scene.space.addRepresentation(Identifier("shiny"), const_cast<rep::Gaussian*>(&attribute));
    scene.space.addRepresentation(Identifier("near"), const_cast<rep::Gaussian*>(&near));
    scene.space.addRepresentation(Identifier("similar"), const_cast<rep::Gaussian*>(&similar));
    if (withLinear) scene.space.addRepresentation(Identifier("zzz"), const_cast<rep::Linear*>(&plain));
    // Evaluating the attribute and detecting the objects beforehand moves their lines into the
    // output dropped below, so the text compared is what describe itself prints.
    scene.space.field(Identifier("shiny"));
    scene.space.detectObjects();
    takeOutput();
    auto described = scene.space.describe();
    outputs.push_back(takeOutput());
    for (auto& d : described) {
      // The Linear relation exists in the second pass only. Its entries are removed so that the
      // two lists have the same length and can be compared index by index.
      d.relations.erase(std::remove_if(d.relations.begin(), d.relations.end(),
                                       [](const auto& r) { return r.relation == "zzz"; }),
                        d.relations.end());
    }
    results.push_back(described);
  }
  EXPECT_EQ(outputs[0], outputs[1]);
  ASSERT_EQ(results[0].size(), 2u);
  ASSERT_EQ(results[0].size(), results[1].size());
  for (std::size_t k = 0; k < results[0].size(); ++k) {
    ASSERT_EQ(results[0][k].relations.size(), results[1][k].relations.size());
    for (std::size_t r = 0; r < results[0][k].relations.size(); ++r) {
      EXPECT_EQ(results[0][k].relations[r].relation, results[1][k].relations[r].relation);
      EXPECT_EQ(results[0][k].relations[r].value, results[1][k].relations[r].value);  // same arithmetic
    }
  }
}

// --- the pool ----------------------------------------------------------------------------------

TEST_F(FastPathTest, AFieldAHostHoldsKeepsItsPixelsThroughLaterImagesAndTheSpacesEnd) {
  cv::Mat image(24, 32, CV_8UC3);
  cv::randu(image, 0, 256);
  // Declared outside the block below, so the field outlives the Space that made it.
  Field held;
  cv::Mat snapshot;
  {
    Space space;
    space.update(image);
    space.addDimension(velmori::dimensions::color);
    held = space.field(Identifier("lightness"));
    snapshot = held.mat.clone();
    for (int k = 0; k < 5; ++k) {
      // The image differs from the first one, so its lightness differs too and any reuse of the
      // held buffer would show up against the snapshot.
      space.update(255 - image);  // new images reuse every buffer nobody else holds
      space.field(Identifier("lightness"));
      space.roiField(0, 0, 32, 24);
      EXPECT_EQ(cv::norm(held.mat, snapshot, cv::NORM_INF), 0.0);
    }
  }
  EXPECT_EQ(cv::norm(held.mat, snapshot, cv::NORM_INF), 0.0);
}

TEST_F(FastPathTest, UpdateKeepsItsOwnCopyOfTheImage) {
  cv::Mat image(6, 4, CV_8UC3, cv::Scalar(1, 2, 3));
  Space space;
  space.update(image);
  image.setTo(cv::Scalar::all(9));
  // The last pixel is read after the caller's image was overwritten; if the space shared those
  // pixels, it would be (9, 9, 9).
  EXPECT_EQ(space.field(Identifier("current")).mat.at<cv::Vec3b>(5, 3), cv::Vec3b(1, 2, 3));
}

}  // namespace
