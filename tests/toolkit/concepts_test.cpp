// The concepts file: what it accepts, how it names the fault in what it refuses, its limits, its
// round trip, how it is written (locked, whole, through links, keeping mode and owner), and how
// its concepts are registered with a Space.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include <velmori/dimensions.hpp>
#include <velmori/space.hpp>
#include <velmori/toolkit/concepts.hpp>

#include "temp_folder.hpp"
#include "../support.hpp"

namespace {

namespace fs = std::filesystem;
using velmori::testing::listing;
using velmori::testing::readFile;
using velmori::testing::TempFolder;
using velmori::testing::writeFile;
using velmori::toolkit::Concept;
using velmori::toolkit::ConceptLimits;
using velmori::toolkit::ConceptSet;
using velmori::toolkit::InputError;
using velmori::toolkit::LimitError;
using velmori::toolkit::parseConcepts;

// The tests below count on this exact content. It holds four concepts, so adding one here shifts
// the sizes 4, 5, 24 and 4 + 40 expected further down, and "left" is the entry that the writer
// tests copy to make new concepts.
const char* kSample = R"({
  "version": 1,
  "concepts": {
    "left": {"type": "relation", "model": "linear", "thetas": {"x_diff": -1.0}},
    "near": {"type": "relation", "model": "linear", "thetas": {"bias": 1, "x_diff_sq": -8, "y_diff_sq": -8}},
    "red": {"type": "attribute", "model": "gaussian", "n": 1,
            "mus": {"greenred": 1.2}, "sigmas": {"greenred": 0.1}, "thetas": {"greenred": 0.8}},
    "thing": {"type": "object", "model": "linear", "thetas": {"lightness": 1}, "threshold": 0.25}
  }
})";

TEST(ConceptsFile, ReadsLinearGaussianAndObjectConcepts) {
  const ConceptSet set = parseConcepts(kSample);
  ASSERT_EQ(set.size(), 4u);
  EXPECT_EQ(set.at("left").type, velmori::representation::Relation);
  EXPECT_EQ(set.at("left").model, Concept::Model::Linear);
  // The text holds -8 without a decimal point, so this also covers an integer read as a float
  // weight. The comparisons are exact: a parsed value has to be the very float that the literal
  // gives.
  EXPECT_EQ(set.at("near").thetas.at("y_diff_sq"), -8.0f);
  const Concept& red = set.at("red");
  EXPECT_EQ(red.model, Concept::Model::Gaussian);
  EXPECT_EQ(red.mus.at("greenred"), 1.2f);
  EXPECT_EQ(red.sigmas.at("greenred"), 0.1f);
  EXPECT_EQ(set.at("thing").type, velmori::representation::Object);
  EXPECT_EQ(set.at("thing").threshold, 0.25f);
}

// The concepts go from text to a set, to text and to a set again. Equal texts show that the
// written form is stable, but a field the writer dropped would be absent from both texts, so two
// fields are also compared with the first set.
TEST(ConceptsFile, RoundTripKeepsEveryParameter) {
  const ConceptSet set = parseConcepts(kSample);
  const std::string text = velmori::toolkit::formatConcepts(set);
  const ConceptSet again = parseConcepts(text);
  EXPECT_EQ(velmori::toolkit::formatConcepts(again), text);
  EXPECT_EQ(again.at("red").thetas, set.at("red").thetas);
  EXPECT_EQ(again.at("thing").threshold, set.at("thing").threshold);
}

// A joint attribute over the three colour dimensions and a joint object concept over one.
const char* kJoint = R"({
  "version": 1,
  "concepts": {
    "teal": {"type": "attribute", "model": "joint", "dimensions": ["lightness", "greenred", "blueyellow"],
             "mean": [0.25, -0.5, -0.125],
             "covariance": [[0.04, 0.01, 0], [0.01, 0.02, 0.005], [0, 0.005, 0.03]]},
    "bright": {"type": "object", "model": "joint", "dimensions": ["lightness"], "mean": [1.5],
               "covariance": [[0.09]], "threshold": 0.3}
  }
})";

TEST(ConceptsFile, ReadsJointModelsAndRoundTripsThemExactly) {
  const ConceptSet set = parseConcepts(kJoint);
  const Concept& teal = set.at("teal");
  EXPECT_EQ(teal.model, Concept::Model::Joint);
  EXPECT_EQ(teal.dimensions, (std::vector<std::string>{"lightness", "greenred", "blueyellow"}));
  EXPECT_EQ(teal.mean, (std::vector<float>{0.25f, -0.5f, -0.125f}));
  // The nested rows of the JSON end up in one flat vector, row after row: the element at row i,
  // column j of this 3x3 matrix is at i * 3 + j, so the 0.005 at row 1, column 2 is element 5.
  EXPECT_EQ(teal.covariance, (std::vector<float>{0.04f, 0.01f, 0, 0.01f, 0.02f, 0.005f, 0, 0.005f, 0.03f}));
  EXPECT_EQ(set.at("bright").threshold, 0.3f);
  // Written, read and written again: the same text and the same values (floats written as text
  // and read back lose nothing).
  const std::string text = velmori::toolkit::formatConcepts(set);
  const ConceptSet again = parseConcepts(text);
  EXPECT_EQ(velmori::toolkit::formatConcepts(again), text);
  EXPECT_EQ(again.at("teal").covariance, teal.covariance);
  EXPECT_EQ(again.at("teal").mean, teal.mean);
  EXPECT_EQ(again.at("bright").threshold, 0.3f);
}

// The shipped file has to be, byte for byte, what formatConcepts writes for its own content. A
// change to the writer's layout or number format, or an edit of the file by hand in another style,
// fails the last check here.
TEST(ConceptsFile, FilesWrittenBeforeJointModelsLoadUnchanged) {
  // Binary mode keeps line ends as they are for the comparison of bytes. If the file cannot be
  // opened the text stays empty, and parseConcepts then throws for malformed JSON, so a wrong data
  // folder fails the test instead of passing unnoticed.
  std::ifstream in(std::string(VELMORI_DATA) + "/concepts.json", std::ios::binary);
  std::ostringstream shipped;
  shipped << in.rdbuf();
  const ConceptSet set = parseConcepts(shipped.str());
  EXPECT_EQ(set.at("red").model, Concept::Model::Gaussian);
  EXPECT_EQ(set.at("left").model, Concept::Model::Linear);
  EXPECT_EQ(velmori::toolkit::formatConcepts(set), shipped.str());
}

// One refused text. The message is a part of the expected error, not the whole of it, so it can
// leave out the wording that follows, and the name becomes the last part of the test's name, which
// has to be unique among the cases.
struct BadCase {
  const char* name;
  const char* text;
  const char* message;
};

// GoogleTest finds this overload through the namespace of its argument and uses it to show the
// parameter. Without it a failing case would be shown as the raw bytes of the struct.
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class BadConcepts : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadConcepts, NamesTheConceptAndField) {
  try {
    parseConcepts(GetParam().text);
    FAIL() << "accepted " << GetParam().text;
  } catch (const InputError& e) {
    // Only InputError is caught, so a text that makes the parser throw something else, such as an
    // exception of the JSON library, fails the test as well.
    EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
  }
}

// 1e39 is a valid double but lies beyond the largest float, about 3.4e38, so the range check has
// to be made against float. The case with 17 names (a to q) has an empty mean and covariance, so
// the count of dimensions must be checked before the lengths that depend on it. The singular case
// has the determinant 1 * 1 - 1 * 1 = 0 although it is symmetric.
INSTANTIATE_TEST_SUITE_P(
    Errors, BadConcepts,
    ::testing::Values(
        BadCase{"empty", "", "malformed JSON: parse error at line 1, column 1"},
        BadCase{"truncated", R"({"concepts": {"left": {"type": "rel)", "malformed JSON: parse error at line 1"},
        BadCase{"not_an_object", "[1, 2]", "expected a JSON object"},
        BadCase{"no_concepts", "{}", "missing the object 'concepts'"},
        BadCase{"unknown_top_level", R"({"concepts": {}, "extra": 1})", "unknown top-level field 'extra'"},
        BadCase{"wrong_version", R"({"version": 2, "concepts": {}})", "unsupported version 2"},
        BadCase{"unknown_type", R"({"concepts": {"c": {"type": "colour", "model": "linear", "thetas": {}}}})",
                "concept 'c', field 'type': unknown concept type 'colour'"},
        BadCase{"missing_type", R"({"concepts": {"c": {"model": "linear", "thetas": {}}}})",
                "concept 'c', field 'type': missing"},
        BadCase{"unknown_model", R"({"concepts": {"c": {"type": "attribute", "model": "mlp", "thetas": {}}}})",
                "concept 'c', field 'model': unknown model 'mlp'"},
        BadCase{"missing_thetas", R"({"concepts": {"c": {"type": "attribute", "model": "linear"}}})",
                "concept 'c', field 'thetas': missing"},
        BadCase{"weight_not_a_number",
                R"({"concepts": {"left": {"type": "relation", "model": "linear", "thetas": {"x_diff": "-1"}}}})",
                "concept 'left', field 'thetas.x_diff': expected a number"},
        BadCase{
            "missing_sigmas",
            R"({"concepts": {"red": {"type": "attribute", "model": "gaussian", "mus": {"a": 1}, "thetas": {"a": 1}}}})",
            "concept 'red', field 'sigmas': missing"},
        BadCase{"sigma_key_missing", R"({"concepts": {"red": {"type": "attribute", "model": "gaussian",
                "mus": {"a": 1}, "sigmas": {"b": 1}, "thetas": {"a": 1}}}})",
                "concept 'red', field 'sigmas': no entry for 'a'"},
        BadCase{"zero_sigma", R"({"concepts": {"red": {"type": "attribute", "model": "gaussian",
                "mus": {"a": 1}, "sigmas": {"a": 0}, "thetas": {"a": 1}}}})",
                "concept 'red', field 'sigmas.a': a spread must be positive"},
        BadCase{"gaussian_field_on_linear", R"({"concepts": {"c": {"type": "attribute", "model": "linear",
                "thetas": {}, "mus": {}}}})",
                "concept 'c', field 'mus': only a gaussian model"},
        BadCase{"unknown_field", R"({"concepts": {"c": {"type": "attribute", "model": "linear", "thetas": {},
                "sigma": 1}}})",
                "concept 'c', field 'sigma': unknown field"},
        BadCase{"threshold_on_attribute", R"({"concepts": {"c": {"type": "attribute", "model": "linear",
                "thetas": {}, "threshold": 1}}})",
                "concept 'c', field 'threshold': only an object concept"},
        BadCase{"bad_name", R"({"concepts": {"a b": {"type": "attribute", "model": "linear", "thetas": {}}}})",
                "concept 'a b'"},
        BadCase{"modifier_name", R"({"concepts": {"x_diff": {"type": "attribute", "model": "linear", "thetas": {}}}})",
                "may not end in '_diff'"},
        BadCase{"huge_number",
                R"({"concepts": {"c": {"type": "attribute", "model": "linear", "thetas": {"a": 1e39}}}})",
                "concept 'c', field 'thetas.a': number out of range"},
        // Joint models: shapes, numbers and a covariance that can be inverted.
        BadCase{"joint_missing_covariance", R"({"concepts": {"j": {"type": "attribute", "model": "joint",
                "dimensions": ["a"], "mean": [0]}}})",
                "concept 'j', field 'covariance': missing"},
        BadCase{"joint_with_thetas", R"({"concepts": {"j": {"type": "attribute", "model": "joint", "thetas": {},
                "dimensions": ["a"], "mean": [0], "covariance": [[1]]}}})",
                "concept 'j', field 'thetas': a joint model has no such field"},
        BadCase{"joint_field_on_gaussian", R"({"concepts": {"g": {"type": "attribute", "model": "gaussian",
                "mus": {}, "sigmas": {}, "thetas": {}, "mean": [0]}}})",
                "concept 'g', field 'mean': only a joint model"},
        BadCase{"joint_no_dimensions", R"({"concepts": {"j": {"type": "attribute", "model": "joint",
                "dimensions": [], "mean": [], "covariance": []}}})",
                "concept 'j', field 'dimensions': a joint model needs at least one"},
        BadCase{"joint_dimension_not_a_name", R"({"concepts": {"j": {"type": "attribute", "model": "joint",
                "dimensions": [3], "mean": [0], "covariance": [[1]]}}})",
                "concept 'j', field 'dimensions': expected dimension names"},
        BadCase{"joint_dimension_twice", R"({"concepts": {"j": {"type": "attribute", "model": "joint",
                "dimensions": ["a", "a"], "mean": [0, 0], "covariance": [[1, 0], [0, 1]]}}})",
                "names 'a' twice"},
        BadCase{"joint_too_many_dimensions", R"({"concepts": {"j": {"type": "attribute", "model": "joint",
                "dimensions": ["a","b","c","d","e","f","g","h","i","j","k","l","m","n","o","p","q"], "mean": [],
                "covariance": []}}})",
                "17 dimensions, more than the 16"},
        BadCase{"joint_mean_too_short", R"({"concepts": {"j": {"type": "attribute", "model": "joint",
                "dimensions": ["a", "b"], "mean": [0], "covariance": [[1, 0], [0, 1]]}}})",
                "concept 'j', field 'mean': expected 2 values (one per dimension), found 1"},
        BadCase{"joint_covariance_missing_a_row", R"({"concepts": {"j": {"type": "attribute", "model": "joint",
                "dimensions": ["a", "b"], "mean": [0, 0], "covariance": [[1, 0]]}}})",
                "concept 'j', field 'covariance': expected 2 rows (one per dimension), found 1"},
        BadCase{"joint_covariance_short_row", R"({"concepts": {"j": {"type": "attribute", "model": "joint",
                "dimensions": ["a", "b"], "mean": [0, 0], "covariance": [[1, 0], [0]]}}})",
                "concept 'j', field 'covariance[1]': expected 2 values, found 1"},
        BadCase{"joint_covariance_flat", R"({"concepts": {"j": {"type": "attribute", "model": "joint",
                "dimensions": ["a", "b"], "mean": [0, 0], "covariance": [1, 0, 0, 1]}}})",
                "concept 'j', field 'covariance': expected an array of rows"},
        BadCase{"joint_mean_not_a_number", R"({"concepts": {"j": {"type": "attribute", "model": "joint",
                "dimensions": ["a"], "mean": ["0"], "covariance": [[1]]}}})",
                "concept 'j', field 'mean[0]': expected a number"},
        BadCase{"joint_huge_variance", R"({"concepts": {"j": {"type": "attribute", "model": "joint",
                "dimensions": ["a"], "mean": [0], "covariance": [[1e39]]}}})",
                "concept 'j', field 'covariance[0][0]': number out of range"},
        BadCase{"joint_not_symmetric", R"({"concepts": {"j": {"type": "attribute", "model": "joint",
                "dimensions": ["a", "b"], "mean": [0, 0], "covariance": [[1, 0.5], [0.2, 1]]}}})",
                "concept 'j', field 'covariance': not symmetric: covariance[0][1] is 0.5 but covariance[1][0] is 0.2"},
        BadCase{"joint_singular", R"({"concepts": {"j": {"type": "attribute", "model": "joint",
                "dimensions": ["a", "b"], "mean": [0, 0], "covariance": [[1, 1], [1, 1]]}}})",
                "concept 'j', field 'covariance': not positive definite"},
        BadCase{
            "joint_negative_variance", R"({"concepts": {"j": {"type": "attribute", "model": "joint",
                "dimensions": ["a"], "mean": [0], "covariance": [[-0.5]]}}})",
            "concept 'j', field 'covariance': not positive definite (its smallest variance along an axis is -0.5)"}),
    [](const auto& info) { return std::string(info.param.name); });

// formatConcepts (so writeConcepts) refuses, naming the concept, what parseConcepts would refuse:
// before, a NaN was written as null and the file no longer loaded.
struct UnwritableCase {
  // The key of the concept to spoil, which must exist in one of the two samples. It also starts
  // the test's name, and since "teal" is used three times the name generator adds the case's index
  // to keep the names apart.
  const char* name;
  // Changes a parsed concept in memory, which reaches states that no accepted file could hold,
  // such as a NaN or a covariance with an element too few.
  std::function<void(Concept&)> spoil;
  const char* message;
};

void PrintTo(const UnwritableCase& c, std::ostream* os) { *os << c.name; }

class UnwritableConcept : public ::testing::TestWithParam<UnwritableCase> {};

TEST_P(UnwritableConcept, IsRefusedNamingTheConcept) {
  ConceptSet set = parseConcepts(kSample);
  const ConceptSet joint = parseConcepts(kJoint);
  // The two samples share no name, so the merged set holds 4 + 2 = 6 concepts, of which one is
  // spoiled. The other five stay valid, so the error has to pick out the right one.
  set.insert(joint.begin(), joint.end());
  GetParam().spoil(set.at(GetParam().name));
  try {
    velmori::toolkit::formatConcepts(set);
    FAIL();
  } catch (const InputError& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
  }
}

// JSON has no way to write these two values. They are at namespace scope so that the lambdas in
// the cases can use them without a capture.
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInfinity = std::numeric_limits<float>::infinity();

// An index into the flat covariance comes back in the message as a row and a column: element 4 of
// the 3x3 matrix is row 4 / 3 = 1, column 4 % 3 = 1. The pop_back leaves 8 of 9 values, which is a
// fault of shape, while the 0 in the 1x1 matrix is finite and symmetric and fails only as not
// positive definite.
INSTANTIATE_TEST_SUITE_P(
    Values, UnwritableConcept,
    ::testing::Values(
        UnwritableCase{"left", [](Concept& c) { c.thetas["x_diff"] = kNaN; },
                       "concept 'left', field 'thetas.x_diff': not a finite number"},
        UnwritableCase{"red", [](Concept& c) { c.mus["greenred"] = kInfinity; },
                       "concept 'red', field 'mus.greenred': not a finite number"},
        UnwritableCase{"thing", [](Concept& c) { c.threshold = kNaN; }, "concept 'thing', field 'threshold'"},
        UnwritableCase{"teal", [](Concept& c) { c.mean[1] = kNaN; }, "concept 'teal', field 'mean[1]'"},
        UnwritableCase{"teal", [](Concept& c) { c.covariance[4] = -kInfinity; },
                       "concept 'teal', field 'covariance[1][1]'"},
        UnwritableCase{"teal", [](Concept& c) { c.covariance.pop_back(); }, "concept 'teal', field 'covariance'"},
        UnwritableCase{"bright", [](Concept& c) { c.covariance[0] = 0; },
                       "concept 'bright', field 'covariance': not positive definite"}),
    [](const auto& info) { return std::string(info.param.name) + "_" + std::to_string(info.index); });

// ---------------------------------------------------------------- limits and readers

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Builds a valid file of independent concepts c0 to c<count-1>, none made of another, so that the
// number of concepts is the one limit it can reach. A count of 0 gives an empty but valid
// "concepts" object.
std::string manyConcepts(std::size_t count) {
  std::string text = R"({"concepts": {)";
  for (std::size_t k = 0; k < count; ++k)
    text += (k ? "," : "") + std::string("\"c") + std::to_string(k) +
            R"(": {"type": "attribute", "model": "linear", "thetas": {"lightness": 1}})";
  return text + "}}";
}

// Concepts c0 .. c<count-1>, each over the next (through `suffix`, such as "_diff"), the last over
// lightness.
std::string chained(std::size_t count, const std::string& suffix = "") {
  std::string text = R"({"concepts": {)";
  for (std::size_t k = 0; k < count; ++k) {
    // The suffix goes on names of concepts and not on the final lightness. With a count of 3 and
    // "_diff", c0 reads c1_diff, c1 reads c2_diff and c2 reads lightness, so c0 is made of count -
    // 1 = 2 others.
    const std::string input = k + 1 < count ? "c" + std::to_string(k + 1) + suffix : "lightness";
    text += (k ? ",\"c" : "\"c") + std::to_string(k) + R"(": {"type": "attribute", "model": "linear", "thetas": {")" +
            input + R"(": 1}})";
  }
  return text + "}}";
}

// One Gaussian concept over `count` others, each over lightness.
std::string fannedIn(std::size_t count) {
  // The same list of weights serves as mus, sigmas and thetas of "w". That gives the three maps
  // the same keys, as a Gaussian concept needs, and the value 1 is also valid as a spread, which
  // must be positive.
  std::string weights, others;
  for (std::size_t k = 0; k < count; ++k) {
    weights += (k ? ",\"v" : "\"v") + std::to_string(k) + "\": 1";
    // Each entry starts with a comma, the first one too, because the text is put right after "w"
    // in the same object.
    others += ",\"v" + std::to_string(k) + R"(": {"type": "attribute", "model": "linear", "thetas": {"lightness": 1}})";
  }
  return R"({"concepts": {"w": {"type": "attribute", "model": "gaussian", "n": 1, "mus": {)" + weights +
         R"(}, "sigmas": {)" + weights + R"(}, "thetas": {)" + weights + "}}" + others + "}}";
}

ConceptLimits fewConceptInputs() {
  ConceptLimits limits;
  // The other limits keep their defaults, so a text refused under this set but accepted under the
  // default one is refused for its concept inputs.
  limits.maxConceptInputs = 2;
  return limits;
}

// The text is a std::string and not a pointer because the cases build it with functions: a pointer
// into such a temporary string would dangle by the time the test runs.
struct LimitCase {
  const char* name;
  std::string text;
  ConceptLimits limits;
  const char* message;
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

// The plain tests further down use the same suite name. They do not clash, since the cases of this
// class are registered under the prefix "Limits/", but a filter such as ConceptLimit.* picks the
// plain ones alone.
class ConceptLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(ConceptLimit, RefusedWithItsOwnMessage) {
  try {
    parseConcepts(GetParam().text, GetParam().limits);
    FAIL() << "accepted";
  } catch (const InputError& e) {
    // The same call that has to throw a LimitError in a test below is caught here as an
    // InputError, so LimitError must stay derived from InputError for both to pass.
    EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
  }
}

ConceptLimits fewConcepts() {
  ConceptLimits limits;
  limits.maxConcepts = 3;
  return limits;
}

// The numbers sit just past the limits. The 33rd bracket is the first beyond 32 levels, hence
// column 33. In chained(10) c0 is made of c1 to c9, nine others against a limit of 8, and
// fannedIn(9) reaches the same nine in a single step. With the limit lowered to 2, chained(4)
// gives c0 three others, and the message names these three without the "..." that stands for
// further ones.
INSTANTIATE_TEST_SUITE_P(
    Limits, ConceptLimit,
    ::testing::Values(
        // Nested 70,000 deep: refused before any parser recursion, without a stack overflow.
        LimitCase{"deep_array", nested(70000), {}, "JSON nested deeper than 32 levels (line 1, column 33)"},
        LimitCase{"deep_inside_concepts",
                  R"({"concepts": {"c": )" + nested(40) + "}}",
                  {},
                  "JSON nested deeper than 32 levels"},
        LimitCase{"brackets_in_strings_do_not_count",
                  R"({"concepts": {"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[": 1}})",
                  {},
                  "concept '[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[': a concept name"},
        LimitCase{"too_many_concepts", manyConcepts(4), fewConcepts(), "holds 4 concepts, more than the limit of 3"},
        // 999 concepts, each over the next, took 4.7 GB at 1280x960: one cached map per concept.
        LimitCase{"made_of_a_chain_of_concepts",
                  chained(10),
                  {},
                  "concept 'c0' is made of more than 8 other concepts, directly or through others ('c1', 'c2', 'c3', "
                  "...): each keeps a map of the image's size while it is evaluated"},
        LimitCase{"made_of_a_chain_of_relative_fields",
                  chained(10, "_diff"),
                  {},
                  "concept 'c0' is made of more than 8 other concepts"},
        LimitCase{"made_of_many_concepts_at_once",
                  fannedIn(9),
                  {},
                  "concept 'w' is made of more than 8 other concepts, directly or through others ('v0', 'v1', 'v2', "
                  "...)"},
        LimitCase{"made_of_more_than_a_lowered_limit", chained(4), fewConceptInputs(),
                  "concept 'c0' is made of more than 2 other concepts, directly or through others ('c1', 'c2', 'c3')"}),
    [](const auto& info) { return std::string(info.param.name); });

// Checks both sides of the boundary: three concepts under a limit of three are accepted, four are
// not. The limit field is compared exactly, since it identifies the limit apart from the wording
// of the message.
TEST(ConceptLimit, TooManyConceptsIsALimitNamedForItsFlag) {
  EXPECT_NO_THROW(parseConcepts(manyConcepts(3), fewConcepts()));
  try {
    parseConcepts(manyConcepts(4), fewConcepts());
    FAIL();
  } catch (const LimitError& e) {
    EXPECT_EQ(e.limit, "max-concepts");
  }
}

TEST(ConceptLimit, MadeOfTooManyConceptsIsALimitNamedForItsFlag) {
  EXPECT_NO_THROW(parseConcepts(chained(9)));  // c0 is made of 8 others, the limit
  try {
    parseConcepts(chained(10));
    FAIL();
  } catch (const LimitError& e) {
    // This run uses the default limits, so the test depends on the default for concept inputs
    // being 8: nine others are refused here and eight are accepted above.
    EXPECT_EQ(e.limit, "max-concept-inputs");
  }
}

class ConceptsReader : public TempFolder {};

// What the reader refuses among the files that are not what they seem; none of them may block.
TEST_F(ConceptsReader, RefusesWhatIsNoRegularFileWithoutWaiting) {
  // Nothing opens the other end of this pipe. A plain blocking open for reading would wait for a
  // writer that never comes, so a reader that does not look at the kind of file first would hang
  // the test instead of failing it.
  ASSERT_EQ(::mkfifo(file("fifo.json").c_str(), 0600), 0);
  fs::create_directories(dir / "folder.json");
  // The expected messages cover what follows the path. /dev/zero is in the list because it opens
  // without trouble but never ends, so reading it to its end would not finish.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {file("fifo.json"), "it is a FIFO (named pipe), not a regular file"},
      {file("folder.json"), "it is a folder"},
      {"/dev/zero", "it is a device, not a regular file"},
      {file("missing.json"), "no such file"},
  };
  for (const auto& [path, message] : cases) {
    try {
      velmori::toolkit::readConcepts(path);
      // ADD_FAILURE records the failure and goes on, so the remaining paths are still tried; FAIL
      // would leave the test at the first one.
      ADD_FAILURE() << "read " << path;
    } catch (const InputError& e) {
      // The whole message is compared here, including the path as the caller gave it, so a change
      // of wording in the reader has to be made in this test too.
      EXPECT_EQ(std::string(e.what()), "cannot read concepts file '" + path + "': " + message);
    }
  }
}

TEST_F(ConceptsReader, RefusesAFileOverTheSizeLimit) {
  // The document itself is 16 characters, so the file has 2000 + 16 = 2016 bytes. The leading
  // spaces are legal JSON, which means that size is the sole reason to refuse it.
  writeFile(dir / "big.json", std::string(2000, ' ') + R"({"concepts": {}})");
  ConceptLimits limits;
  limits.maxBytes = 1000;
  try {
    velmori::toolkit::readConcepts(file("big.json"), limits);
    FAIL();
  } catch (const InputError& e) {
    EXPECT_NE(std::string(e.what()).find("is 2016 bytes, more than the limit of 1000"), std::string::npos) << e.what();
  }
  // The limit is inclusive: a file of exactly maxBytes is read, and the one parsed here holds no
  // concepts.
  limits.maxBytes = 2016;
  EXPECT_TRUE(velmori::toolkit::readConcepts(file("big.json"), limits).empty());
}

struct IdCase {
  const char* text;
  const char* name;
  const char* modifier;
};

void PrintTo(const IdCase& c, std::ostream* os) { *os << c.text; }

class IdentifierText : public ::testing::TestWithParam<IdCase> {};

TEST_P(IdentifierText, SplitsOffTheModifier) {
  const auto id = velmori::toolkit::parseIdentifier(GetParam().text);
  EXPECT_EQ(id.name, GetParam().name);
  EXPECT_EQ(id.modifier, GetParam().modifier);
  EXPECT_EQ(id.str(), GetParam().text);  // the text form reads back as written
}

// The longer modifier has to win, since "x_diff_sq" gives "diff_sq". An underscore alone does not
// make a modifier, as "cup_1" shows, and "_diff" stays a whole name because nothing would be left
// in front of the modifier.
INSTANTIATE_TEST_SUITE_P(Keys, IdentifierText,
                         ::testing::Values(IdCase{"lightness", "lightness", ""}, IdCase{"x_diff", "x", "diff"},
                                           IdCase{"x_diff_sq", "x", "diff_sq"}, IdCase{"cup_1", "cup_1", ""},
                                           IdCase{"_diff", "_diff", ""}));

// Registering: models for attributes and relations, object generators for object concepts.
class Registration : public ::testing::Test {
 protected:
  // The scene is a light rectangle over columns 10 to 49 and rows 12 to 47 of a dark 64x64 image.
  // The expected box, the object counts and the mean column in the tests below follow from these
  // numbers, so they have to change together. The dimensions added here supply the inputs that the
  // sample concepts name.
  void SetUp() override {
    cv::Mat image(64, 64, CV_8UC3, cv::Scalar(20, 20, 20));
    image(cv::Rect(10, 12, 40, 36)).setTo(cv::Scalar(230, 230, 230));
    space.update(image);
    space.addDimension(velmori::dimensions::bias);
    space.addDimension(velmori::dimensions::color);
    space.addDimension(velmori::dimensions::position);
  }

  // Declared before the space on purpose: members are constructed in order and destroyed in
  // reverse, so the capture is in place for the whole life of the space.
  velmori::test::CoutCapture quiet;  // the library's progress lines
  velmori::core::Space space;
};

TEST_F(Registration, ObjectConceptsBecomeObjectMapsForDetection) {
  // lightness is 1.5 on the square and about -1.2 on the table: the threshold keeps the square.
  velmori::toolkit::registerConcepts(space, parseConcepts(kSample));
  EXPECT_EQ(space.representations.count(velmori::core::Identifier("left")), 1u);
  EXPECT_EQ(space.representations.count(velmori::core::Identifier("red")), 1u);
  // An object concept is not stored among the representations as the others are. It shows up
  // through detectObjects instead, so looking it up by name as a field is not the way to check it.
  EXPECT_EQ(space.representations.count(velmori::core::Identifier("thing")), 0u);
  // A kernel 13 wide reaches (13 - 1) / 2 = 6 pixels past an edge. The box at 10, 12 of size 40x36
  // therefore becomes 10 - 6 = 4, 12 - 6 = 6, 40 + 12 = 52 and 36 + 12 = 48, which still lies
  // inside the image and is not cut off.
  const auto objects = space.detectObjects();
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0].id, "thing_1");
  // The 13x13 blur grows the 40x36 square by 6 pixels on every side.
  EXPECT_EQ(objects[0].bbox(), (std::vector<std::int32_t>{4, 6, 52, 48}));
}

TEST_F(Registration, JointModelsGiveTheFieldOfTheModelTheyStore) {
  const ConceptSet set = parseConcepts(kJoint);
  velmori::toolkit::registerConcepts(space, set);
  const Concept& teal = set.at("teal");
  // Built by hand from the parsed values, in the order of dimensions that the file gives. The mean
  // and the rows of the covariance follow that order, so swapping two names here would describe
  // another model.
  const velmori::representation::JointGaussian direct(velmori::representation::Attribute,
                                                      {velmori::core::Identifier("lightness"),
                                                       velmori::core::Identifier("greenred"),
                                                       velmori::core::Identifier("blueyellow")},
                                                      teal.mean, teal.covariance);
  const cv::Mat stored = space.field(velmori::core::Identifier("teal")).mat;
  // NORM_INF is the largest absolute difference of any pixel. Requiring exactly 0 means that
  // registering may not round, rescale or otherwise alter the stored parameters.
  EXPECT_EQ(cv::norm(stored, direct.evaluate(space).mat, cv::NORM_INF), 0.0);
  // The joint object concept (1 at lightness 1.5, the square) becomes an object map.
  const auto objects = space.detectObjects();
  // "teal" is an attribute and adds no object, so "bright" alone can give one. Its variance of
  // 0.09 is a standard deviation of 0.3, and the dark table, at about -1.2, is 2.7 / 0.3 = 9
  // deviations from the mean of 1.5, far below the threshold.
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0].id, "bright_1");
}

TEST_F(Registration, RelationsReadTheModifiedPositionFields) {
  velmori::toolkit::registerConcepts(space, parseConcepts(kSample));
  // Sets the box that the modified fields are measured from: x_diff is x less the mean x of the
  // box. The columns 10 to 49 have the mean (10 + 49) / 2 = 29.5.
  space.attend(10, 12, 40, 36);
  const cv::Mat left = space.field(velmori::core::Identifier("left")).mat;
  // x is column / 64; the box's mean column is 29.5, so left at column 0 is 29.5 / 64.
  EXPECT_NEAR(left.at<float>(0, 0), 29.5f / 64, 1e-5f);  // single-precision weighted mean
  // "left" weighs x_diff by -1, so it falls from left to right and is negative past the box's
  // middle: at column 63 it is -(63 - 29.5) / 64, about -0.52. The row does not matter, because
  // the concept has no input in y.
  EXPECT_LT(left.at<float>(0, 63), 0.0f);
}

// ---------------------------------------------------------------- writing

class ConceptsWriter : public TempFolder {
 protected:
  // The sample plus one concept named `name`.
  static ConceptSet withConcept(const std::string& name) {
    ConceptSet set = parseConcepts(kSample);
    Concept c = set.at("left");
    // The copy still carries the name "left". The map's key and the concept's own name are
    // separate, so both are set to keep them in agreement.
    c.name = name;
    set[name] = c;
    return set;
  }
  static bool holds(const std::string& path, const std::string& name) {
    // Reads the file anew through the real reader, so a damaged or missing file throws here and is
    // not mistaken for a file that lacks the concept.
    return velmori::toolkit::readConcepts(path).count(name) > 0;
  }
};

TEST_F(ConceptsWriter, WritesThroughASymbolicLinkToItsTarget) {
  writeFile(dir / "real.json", kSample);
  // The target is relative and is resolved from the folder of the link, not from the working
  // folder of the test.
  fs::create_symlink("real.json", dir / "link.json");
  velmori::toolkit::writeConcepts(file("link.json"), withConcept("extra"));
  // Renaming a new file over the given path would put a regular file in place of the link and
  // leave the target with its old content; this check and the next one exclude both.
  EXPECT_TRUE(fs::is_symlink(dir / "link.json"));
  EXPECT_TRUE(holds(file("real.json"), "extra"));
  // No lock file and no temporary file is left: the lock is on the file itself.
  EXPECT_EQ(listing(dir), "link.json real.json");
}

TEST_F(ConceptsWriter, KeepsHardLinks) {
  writeFile(dir / "a.json", kSample);
  fs::create_hard_link(dir / "a.json", dir / "b.json");
  // A hard link is kept only if the content is written into the existing file. Replacing a.json by
  // a renamed file would give it a new inode and leave b.json behind with the old concepts, which
  // the checks below would show.
  velmori::toolkit::writeConcepts(file("a.json"), withConcept("extra"));
  EXPECT_TRUE(holds(file("b.json"), "extra"));
  EXPECT_EQ(fs::hard_link_count(dir / "a.json"), 2u);
  EXPECT_TRUE(fs::equivalent(dir / "a.json", dir / "b.json"));
  EXPECT_EQ(listing(dir), "a.json b.json");
}

// The fixture already brings GoogleTest's Test class with it, so the parameter comes from
// WithParamInterface: TestWithParam would add that base a second time.
class ConceptsMode : public ConceptsWriter, public ::testing::WithParamInterface<mode_t> {};

TEST_P(ConceptsMode, KeepsTheModeOfTheFile) {
  writeFile(dir / "c.json", kSample);
  // Set explicitly, because the mode of a file just created also depends on the umask of whoever
  // runs the suite.
  ASSERT_EQ(::chmod(file("c.json").c_str(), GetParam()), 0);
  velmori::toolkit::writeConcepts(file("c.json"), withConcept("extra"));
  struct stat info {};
  ASSERT_EQ(::stat(file("c.json").c_str(), &info), 0);
  // The mask removes the bits for the file's type and keeps the permissions along with setuid,
  // setgid and sticky. With 0444 the file has no write permission at all, yet the update must
  // succeed and leave it that way.
  EXPECT_EQ(info.st_mode & 07777, GetParam());
  EXPECT_TRUE(holds(file("c.json"), "extra"));
}

INSTANTIATE_TEST_SUITE_P(Modes, ConceptsMode, ::testing::Values(0600, 0640, 0664, 0444));

TEST_F(ConceptsWriter, KeepsTheOwnerOfTheFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another owner needs root";
  writeFile(dir / "c.json", kSample);
  // These are plain numbers and need not belong to an existing user or group. They differ from
  // root's, so a replacement file left with the owner of the writing process would be noticed.
  ASSERT_EQ(::chown(file("c.json").c_str(), 1234, 2345), 0);
  velmori::toolkit::writeConcepts(file("c.json"), withConcept("extra"));
  struct stat info {};
  ASSERT_EQ(::stat(file("c.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 1234u);
  EXPECT_EQ(info.st_gid, 2345u);
  EXPECT_TRUE(holds(file("c.json"), "extra"));
}

TEST_F(ConceptsWriter, ANewFileFollowsTheUmask) {
  // The umask belongs to the whole process, so it is put back right after the write and before the
  // assertions, one of which can leave the test early.
  const mode_t saved = ::umask(027);
  velmori::toolkit::writeConcepts(file("new.json"), withConcept("extra"));
  ::umask(saved);
  struct stat info {};
  ASSERT_EQ(::stat(file("new.json").c_str(), &info), 0);
  // A new file asks for 0666, and the umask 027 takes away writing for the group and everything
  // for others: 0666 & ~0027 = 0640.
  EXPECT_EQ(info.st_mode & 07777, 0640u);
}

TEST_F(ConceptsWriter, ParallelUpdatesKeepEveryConcept) {
  writeFile(dir / "c.json", kSample);
  std::vector<std::thread> writers;
  for (int k = 0; k < 20; ++k)
    writers.emplace_back([this, k] {
      // Reading, changing and writing have to happen as one step under the lock. If two threads
      // started from the same content, the later write would drop the concept of the earlier one,
      // and the count below would fall short of 4 + 20 = 24.
      velmori::toolkit::updateConcepts(file("c.json"), [k](ConceptSet& set) {
        Concept c = set.at("left");
        c.name = "added" + std::to_string(k);
        set[c.name] = c;
      });
    });
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(velmori::toolkit::readConcepts(file("c.json")).size(), 24u);
  EXPECT_EQ(listing(dir), "c.json");
}

// Writers that name one file differently (a hard link, a symbolic link, another spelling of the
// path) take one lock: each name used to lock "<name>.lock" of its own, and a third of the
// concepts were lost.
TEST_F(ConceptsWriter, ParallelUpdatesThroughEveryNameOfTheFileKeepEveryConcept) {
  writeFile(dir / "c.json", kSample);
  fs::create_hard_link(dir / "c.json", dir / "hard.json");
  fs::create_symlink("c.json", dir / "soft.json");
  // Four spellings that lead to one file. The loop deals them out in turn by k % 4, so the 40
  // threads give ten writers to each name. The threads hold this vector by reference, which works
  // because they are joined before it goes out of scope.
  const std::vector<std::string> names = {file("c.json"), file("hard.json"), file("soft.json"),
                                          (dir / "." / "c.json").string()};
  std::vector<std::thread> writers;
  for (std::size_t k = 0; k < 10 * names.size(); ++k)
    writers.emplace_back([&names, k] {
      velmori::toolkit::updateConcepts(names[k % names.size()], [k](ConceptSet& set) {
        Concept c = set.at("left");
        c.name = "added" + std::to_string(k);
        set[c.name] = c;
      });
    });
  for (auto& writer : writers) writer.join();
  // The sample's 4 concepts and 40 added ones make 44. They are read through the hard link, so the
  // count would also be wrong if some writer had replaced c.json and separated the two names.
  EXPECT_EQ(velmori::toolkit::readConcepts(file("hard.json")).size(), 4u + 10 * names.size());
  EXPECT_TRUE(fs::equivalent(dir / "c.json", dir / "hard.json"));
  EXPECT_EQ(listing(dir), "c.json hard.json soft.json");
}

// Writers of a file that does not exist yet have nothing to lock: the file appears whole, once,
// and a writer that finds it made meanwhile starts again from it.
TEST_F(ConceptsWriter, ParallelUpdatesOfAMissingFileKeepEveryConcept) {
  std::vector<std::thread> writers;
  for (int k = 0; k < 20; ++k)
    writers.emplace_back([this, k] {
      velmori::toolkit::updateConcepts(file("new.json"), [k](ConceptSet& set) {
        // A missing file starts as an empty set, so there is no "left" in it to copy and the
        // concept is taken from the sample. For the same reason the final count is 20, without the
        // sample's four.
        Concept c = parseConcepts(kSample).at("left");
        c.name = "added" + std::to_string(k);
        set[c.name] = c;
      });
    });
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(velmori::toolkit::readConcepts(file("new.json")).size(), 20u);
  EXPECT_EQ(listing(dir), "new.json");
}

TEST_F(ConceptsWriter, AFailedChangeWritesNothing) {
  writeFile(dir / "c.json", kSample);
  // The exception thrown by the change has to come out of updateConcepts to the caller, who would
  // otherwise take the update for done.
  EXPECT_THROW(velmori::toolkit::updateConcepts(file("c.json"), [](ConceptSet&) { throw InputError("no"); }),
               InputError);
  // Compared as bytes and not as parsed concepts, so that even rewriting the same concepts in
  // another layout would count as a write.
  EXPECT_EQ(readFile(dir / "c.json"), kSample);
  EXPECT_EQ(listing(dir), "c.json");
}

TEST_F(ConceptsWriter, AWriteIntoAMissingFolderFailsCleanly) {
  EXPECT_THROW(velmori::toolkit::writeConcepts(file("missing/c.json"), parseConcepts(kSample)), InputError);
  // An empty listing shows two things: the missing folder was not created for the caller, and no
  // temporary file stayed in its parent.
  EXPECT_EQ(listing(dir), "");
}

// A signal that arrives while the file is being replaced acts only once the file is whole: the
// process dies by it, and leaves the new file and no temporary one.
class ConceptsSignal : public ConceptsWriter, public ::testing::WithParamInterface<int> {};

TEST_P(ConceptsSignal, ArrivingMidUpdateLeavesAWholeFileAndNoTemporary) {
  writeFile(dir / "c.json", kSample);
  const std::string path = file("c.json");
  // The signal is meant to end the process, so the update runs in a child and the parent examines
  // how it died and what it left on disk.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The signal's own action, whatever the shell that started the suite chose (nohup ignores
    // SIGHUP, a background job SIGINT): an ignored signal would let the child exit normally.
    ::signal(GetParam(), SIG_DFL);
    velmori::toolkit::updateConcepts(path, [](ConceptSet& set) {
      ::raise(GetParam());  // delivered to this thread, the one holding the lock
      // These lines run only if raise returns, which needs the signal to be held back during the
      // update. Were it to act at once, the child would also die by the signal, but "added" would
      // not be in the file; that is why the parent checks both.
      Concept c = set.at("left");
      c.name = "added";
      set[c.name] = c;
    });
    ::_exit(0);  // not reached: the held signal ends the process once the file is written
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child that gets past the update exits with 0 and was not ended by a signal. This fails when
  // the held signal is lost instead of being delivered after the write.
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << status;
  EXPECT_EQ(WTERMSIG(status), GetParam());
  EXPECT_TRUE(holds(path, "added"));
  EXPECT_EQ(listing(dir), "c.json");
}

INSTANTIATE_TEST_SUITE_P(Signals, ConceptsSignal, ::testing::Values(SIGTERM, SIGINT, SIGHUP), [](const auto& info) {
  // The last branch takes whatever is neither SIGTERM nor SIGINT. A fourth signal needs a name of
  // its own here, or it would be called SIGHUP too, and GoogleTest does not accept duplicate
  // names.
  return std::string(info.param == SIGTERM ? "SIGTERM" : info.param == SIGINT ? "SIGINT" : "SIGHUP");
});

TEST(ConceptsMerge, AddsAndReplacesByName) {
  ConceptSet into = parseConcepts(kSample);
  ConceptSet from;
  Concept left = into.at("left");
  left.thetas["x_diff"] = -2.0f;
  from["left"] = left;
  Concept far = left;
  far.name = "far";
  from["far"] = far;
  // The result lists the names that were replaced and not those that were added: "left" was in
  // both sets, while "far" is new and is missing from the list. The size then grows by one, from 4
  // to 5.
  EXPECT_EQ(velmori::toolkit::mergeConcepts(into, from), std::vector<std::string>{"left"});
  EXPECT_EQ(into.size(), 5u);
  EXPECT_EQ(into.at("left").thetas.at("x_diff"), -2.0f);
}

}  // namespace
