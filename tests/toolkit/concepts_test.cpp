// The concepts file: what it accepts, how it names the fault in what it refuses, its round
// trip, and how its concepts are registered with a Space.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <opencv2/core.hpp>

#include <velmori/dimensions.hpp>
#include <velmori/space.hpp>

#include <velmori/toolkit/concepts.hpp>

namespace {

namespace fs = std::filesystem;
using velmori::toolkit::Concept;
using velmori::toolkit::ConceptSet;
using velmori::toolkit::InputError;
using velmori::toolkit::parseConcepts;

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
  EXPECT_EQ(set.at("near").thetas.at("y_diff_sq"), -8.0f);
  const Concept& red = set.at("red");
  EXPECT_EQ(red.model, Concept::Model::Gaussian);
  EXPECT_EQ(red.mus.at("greenred"), 1.2f);
  EXPECT_EQ(red.sigmas.at("greenred"), 0.1f);
  EXPECT_EQ(set.at("thing").type, velmori::representation::Object);
  EXPECT_EQ(set.at("thing").threshold, 0.25f);
}

TEST(ConceptsFile, RoundTripKeepsEveryParameter) {
  const ConceptSet set = parseConcepts(kSample);
  const std::string text = velmori::toolkit::formatConcepts(set);
  const ConceptSet again = parseConcepts(text);
  EXPECT_EQ(velmori::toolkit::formatConcepts(again), text);
  EXPECT_EQ(again.at("red").thetas, set.at("red").thetas);
  EXPECT_EQ(again.at("thing").threshold, set.at("thing").threshold);
}

TEST(ConceptsFile, WritesAtomicallyAndLeavesNoTemporaryFile) {
  const fs::path dir = fs::temp_directory_path() / ("velmori-concepts-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string path = (dir / "concepts.json").string();
  velmori::toolkit::writeConcepts(path, parseConcepts(kSample));
  velmori::toolkit::writeConcepts(path, parseConcepts(kSample));  // replaces the existing file
  EXPECT_EQ(velmori::toolkit::readConcepts(path).size(), 4u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  EXPECT_THROW(velmori::toolkit::writeConcepts((dir / "missing" / "c.json").string(), {}), InputError);
  fs::remove_all(dir);
}

struct BadCase {
  const char* name;
  const char* text;
  const char* message;
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class BadConcepts : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadConcepts, NamesTheConceptAndField) {
  try {
    parseConcepts(GetParam().text);
    FAIL() << "accepted " << GetParam().text;
  } catch (const InputError& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
  }
}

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
        BadCase{"missing_sigmas",
                R"({"concepts": {"red": {"type": "attribute", "model": "gaussian", "mus": {"a": 1}, "thetas": {"a": 1}}}})",
                "concept 'red', field 'sigmas': missing"},
        BadCase{"sigma_key_missing", R"({"concepts": {"red": {"type": "attribute", "model": "gaussian",
                "mus": {"a": 1}, "sigmas": {"b": 1}, "thetas": {"a": 1}}}})",
                "concept 'red', field 'sigmas': no entry for 'a'"},
        BadCase{"zero_sigma", R"({"concepts": {"red": {"type": "attribute", "model": "gaussian",
                "mus": {"a": 1}, "sigmas": {"a": 0}, "thetas": {"a": 1}}}})",
                "concept 'red', field 'sigmas.a': a spread must be positive"},
        BadCase{"gaussian_field_on_linear", R"({"concepts": {"c": {"type": "attribute", "model": "linear",
                "thetas": {}, "mus": {}}}})", "concept 'c', field 'mus': only a gaussian model"},
        BadCase{"unknown_field", R"({"concepts": {"c": {"type": "attribute", "model": "linear", "thetas": {},
                "sigma": 1}}})", "concept 'c', field 'sigma': unknown field"},
        BadCase{"threshold_on_attribute", R"({"concepts": {"c": {"type": "attribute", "model": "linear",
                "thetas": {}, "threshold": 1}}})", "concept 'c', field 'threshold': only an object concept"},
        BadCase{"bad_name", R"({"concepts": {"a b": {"type": "attribute", "model": "linear", "thetas": {}}}})",
                "concept 'a b'"},
        BadCase{"modifier_name", R"({"concepts": {"x_diff": {"type": "attribute", "model": "linear", "thetas": {}}}})",
                "may not end in '_diff'"},
        BadCase{"huge_number", R"({"concepts": {"c": {"type": "attribute", "model": "linear", "thetas": {"a": 1e39}}}})",
                "concept 'c', field 'thetas.a': number out of range"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConceptsFile, MissingFileIsAnInputError) {
  try {
    velmori::toolkit::readConcepts("/nonexistent/concepts.json");
    FAIL();
  } catch (const InputError& e) {
    EXPECT_STREQ(e.what(), "cannot read concepts file '/nonexistent/concepts.json'");
  }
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

INSTANTIATE_TEST_SUITE_P(Keys, IdentifierText,
                         ::testing::Values(IdCase{"lightness", "lightness", ""}, IdCase{"x_diff", "x", "diff"},
                                           IdCase{"x_diff_sq", "x", "diff_sq"}, IdCase{"cup_1", "cup_1", ""},
                                           IdCase{"_diff", "_diff", ""}));

// Registering: models for attributes and relations, object generators for object concepts.
class Registration : public ::testing::Test {
 protected:
  void SetUp() override {
    saved = std::cout.rdbuf(quiet.rdbuf());
    cv::Mat image(64, 64, CV_8UC3, cv::Scalar(20, 20, 20));
    image(cv::Rect(10, 12, 40, 36)).setTo(cv::Scalar(230, 230, 230));
    space.update(image);
    space.addDimension(velmori::dimensions::bias);
    space.addDimension(velmori::dimensions::color);
    space.addDimension(velmori::dimensions::position);
  }
  void TearDown() override { std::cout.rdbuf(saved); }

  std::stringstream quiet;
  std::streambuf* saved = nullptr;
  velmori::core::Space space;
};

TEST_F(Registration, ObjectConceptsBecomeObjectMapsForDetection) {
  // lightness is 1.5 on the square and about -1.2 on the table: the threshold keeps the square.
  velmori::toolkit::registerConcepts(space, parseConcepts(kSample));
  EXPECT_EQ(space.representations.count(velmori::core::Identifier("left")), 1u);
  EXPECT_EQ(space.representations.count(velmori::core::Identifier("red")), 1u);
  EXPECT_EQ(space.representations.count(velmori::core::Identifier("thing")), 0u);
  const auto objects = space.detectObjects();
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0].id, "thing_1");
  // The 13x13 blur grows the 40x36 square by 6 pixels on every side.
  EXPECT_EQ(objects[0].bbox(), (std::vector<std::int32_t>{4, 6, 52, 48}));
}

TEST_F(Registration, RelationsReadTheModifiedPositionFields) {
  velmori::toolkit::registerConcepts(space, parseConcepts(kSample));
  space.attend(10, 12, 40, 36);
  const cv::Mat left = space.field(velmori::core::Identifier("left")).mat;
  // x is column / 64; the box's mean column is 29.5, so left at column 0 is 29.5 / 64.
  EXPECT_NEAR(left.at<float>(0, 0), 29.5f / 64, 1e-5f);  // single-precision weighted mean
  EXPECT_LT(left.at<float>(0, 63), 0.0f);
}

}  // namespace
