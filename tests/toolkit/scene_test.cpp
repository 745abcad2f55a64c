// A Scene's inputs: a concept made of names nothing grounds is refused when the Scene is made,
// naming them, before any image (900 such concepts of 300 names each took 40 s on one 1280x960
// image); names grounded anywhere (dimensions, other concepts, the default vocabulary) pass.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <velmori/toolkit/concepts.hpp>
#include <velmori/toolkit/error.hpp>
#include <velmori/toolkit/scene.hpp>

namespace {

namespace tk = velmori::toolkit;

struct NamesCase {
  const char* name;
  const char* concepts;  // the object under "concepts"
  bool defaultVocabulary;
  // Only the start is compared, so a case may leave out the end of the message.
  const char* refusal;  // the message's start, or "" when the Scene is made
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the struct's namespace.
// Without it a failure would print the parameter as raw bytes.
void PrintTo(const NamesCase& c, std::ostream* os) { *os << c.name; }

class ConceptNames : public ::testing::TestWithParam<NamesCase> {};

TEST_P(ConceptNames, AreRefusedUnlessSomethingGroundsThem) {
  tk::SceneInputs inputs;
  // The cases give only the members, and the braces are added here. Parsing happens outside the
  // try, so a concept set that fails to parse fails the test instead of passing as a refusal.
  inputs.concepts = tk::parseConcepts(std::string(R"({"concepts": {)") + GetParam().concepts + "}}");
  inputs.conceptsSource = "concepts file 'c.json'";
  inputs.defaultVocabulary = GetParam().defaultVocabulary;
  inputs.progressLines = false;
  // The box gives the inputs a class, "cup", so that the last case can show that a class grounds
  // no concept.
  velmori::core::LocalizedObject box;
  box.classes = {{"cup", 0.9f}};
  inputs.boxes = {box};
  const std::string refusal = GetParam().refusal;
  try {
    tk::Scene scene(std::make_shared<tk::SceneInputs>(inputs));
    // Reaching this line means the Scene was made, which is right only for cases with an empty
    // refusal.
    EXPECT_EQ(refusal, "") << "made";
  } catch (const tk::InputError& e) {
    // This check is needed beside the next one: every text starts with the empty string, so an
    // unexpected refusal would pass the prefix test alone.
    EXPECT_NE(refusal, "") << e.what();
    EXPECT_EQ(std::string(e.what()).rfind(refusal, 0), 0u) << e.what();
  }
}

// Only the names that lack a ground are listed: greenred is left out of the first message. A
// modifier is taken off before the lookup, so z_diff is reported as 'z', while x_diff and
// y_diff_sq pass, as does bias. Of seven unknown names five are shown and the rest counted, "and 2
// more". The two dark_red cases differ only in the default vocabulary, which is what grounds
// 'red'. reddish_light passes without it because reddish is defined in the same set.
INSTANTIATE_TEST_SUITE_P(
    Concepts, ConceptNames,
    ::testing::Values(
        NamesCase{"linear_weights", R"("teal": {"type": "attribute", "model": "linear",
                  "thetas": {"greenred": -1, "hue": 1, "saturation": 1}})",
                  true, "concepts file 'c.json': concept 'teal' is made of 'hue', 'saturation', which nothing grounds"},
        NamesCase{"gaussian_parameters", R"("warm": {"type": "attribute", "model": "gaussian",
                  "mus": {"heat": 1}, "sigmas": {"heat": 1}, "thetas": {"heat": 1}})",
                  true, "concepts file 'c.json': concept 'warm' is made of 'heat'"},
        NamesCase{"joint_dimensions", R"("teal": {"type": "attribute", "model": "joint",
                  "dimensions": ["greenred", "hue"], "mean": [0, 0], "covariance": [[1, 0], [0, 1]]})",
                  true, "concepts file 'c.json': concept 'teal' is made of 'hue'"},
        NamesCase{"relative_name_of_nothing", R"("beside": {"type": "relation", "model": "linear",
                  "thetas": {"z_diff": -1}})",
                  true, "concepts file 'c.json': concept 'beside' is made of 'z'"},
        NamesCase{"many_names_shown_few",
                  R"("wide": {"type": "attribute", "model": "linear", "thetas": {"a": 1, "b": 1, "c": 1, "d": 1,
                  "e": 1, "f": 1, "g": 1}})",
                  true, "concepts file 'c.json': concept 'wide' is made of 'a', 'b', 'c', 'd', 'e' and 2 more"},
        NamesCase{"a_default_colour_without_the_defaults", R"("dark_red": {"type": "attribute", "model": "linear",
                  "thetas": {"red": 1, "lightness": -1}})",
                  false, "concepts file 'c.json': concept 'dark_red' is made of 'red'"},
        NamesCase{"dimensions_and_their_modifiers", R"("leftish": {"type": "relation", "model": "linear",
                  "thetas": {"x_diff": -1, "y_diff_sq": 0.1, "bias": 0}})",
                  false, ""},
        NamesCase{"another_concept_of_the_file", R"("reddish": {"type": "attribute", "model": "linear",
                  "thetas": {"greenred": 1}}, "reddish_light": {"type": "attribute", "model": "linear",
                  "thetas": {"reddish": 1, "lightness": 1}})",
                  false, ""},
        NamesCase{"a_default_colour", R"("dark_red": {"type": "attribute", "model": "linear",
                  "thetas": {"red": 1, "lightness": -1}})",
                  true, ""},
        // A class of the boxes is a noun of queries, not a field.
        NamesCase{"a_class_of_the_boxes", R"("cupness": {"type": "attribute", "model": "linear",
                  "thetas": {"cup": 1}})",
                  true, "concepts file 'c.json': concept 'cupness' is made of 'cup'"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
