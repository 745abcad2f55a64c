// The query language: which graph each valid form gives, where each error is reported, and
// what a query finds on the sample scene.

#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <velmori/toolkit/image.hpp>
#include <velmori/toolkit/query.hpp>
#include <velmori/toolkit/scene.hpp>

#include "../support.hpp"

namespace {

using velmori::toolkit::parseQuery;
using velmori::toolkit::QueryError;
using velmori::toolkit::toString;

struct ValidCase {
  const char* name;
  const char* query;
  const char* graph;
};

void PrintTo(const ValidCase& c, std::ostream* os) { *os << c.query; }

class ValidQuery : public ::testing::TestWithParam<ValidCase> {};

TEST_P(ValidQuery, BuildsTheGraph) { EXPECT_EQ(toString(parseQuery(GetParam().query)), GetParam().graph); }

INSTANTIATE_TEST_SUITE_P(
    Forms, ValidQuery,
    ::testing::Values(
        ValidCase{"object", "cup", "cup"},
        ValidCase{"object_id", "cup_1", "cup_1"},
        ValidCase{"attribute", "red cup", "red(cup)"},
        ValidCase{"attributes_nest_innermost_last", "small red cup", "small(red(cup))"},
        ValidCase{"articles_ignored", "the red cup", "red(cup)"},
        ValidCase{"relation_with_of", "red cup left of the blue bowl", "left(tr=red(cup), lm=blue(bowl))"},
        ValidCase{"relation_with_to", "cup adjacent to bowl", "adjacent(tr=cup, lm=bowl)"},
        ValidCase{"bare_preposition", "ball above cup", "above(tr=ball, lm=cup)"},
        ValidCase{"bare_preposition_with_to", "ball near to cup", "near(tr=ball, lm=cup)"},
        ValidCase{"relation_without_trajector", "left of bowl", "left(tr=-, lm=bowl)"},
        ValidCase{"comparative", "cup bigger than bowl", "bigger(tr=cup, lm=bowl)"},
        ValidCase{"comparative_without_trajector", "redder than the bowl", "redder(tr=-, lm=bowl)"},
        ValidCase{"links_nest_to_the_right", "cup left of bowl above ball", "left(tr=cup, lm=above(tr=bowl, lm=ball))"},
        ValidCase{"group_as_trajector", "(cup left of bowl) near ball", "near(tr=left(tr=cup, lm=bowl), lm=ball)"},
        ValidCase{"attribute_on_group", "red (cup left of bowl)", "red(left(tr=cup, lm=bowl))"},
        ValidCase{"modified_name_kept", "x_diff", "x_diff"},
        ValidCase{"spaces_and_tabs", "  red\tcup  ", "red(cup)"},
        // The words people use for the relations, in any case.
        ValidCase{"to_the_left_of", "the cup to the left of the bowl", "left(tr=cup, lm=bowl)"},
        ValidCase{"to_the_right_of_capitalised", "The cup To The Right Of A bowl", "right(tr=cup, lm=bowl)"},
        ValidCase{"on_the_left_of", "cup on the left of bowl", "left(tr=cup, lm=bowl)"},
        ValidCase{"next_to", "the cup next to the bowl", "near(tr=cup, lm=bowl)"},
        ValidCase{"beside", "cup beside bowl", "near(tr=cup, lm=bowl)"},
        ValidCase{"on_top_of", "the ball on top of the box", "above(tr=ball, lm=box)"},
        ValidCase{"under", "the ball under the table", "below(tr=ball, lm=table)"},
        ValidCase{"beneath_nested", "cup beneath bowl to the left of ball",
                  "below(tr=cup, lm=left(tr=bowl, lm=ball))"},
        ValidCase{"relation_words_as_names_elsewhere", "top left of under_shelf", "left(tr=top, lm=under_shelf)"}),
    [](const auto& info) { return std::string(info.param.name); });

struct ErrorCase {
  const char* name;
  const char* query;
  std::size_t column;
  const char* message;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class BadQuery : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(BadQuery, SaysWhereAndWhat) {
  try {
    parseQuery(GetParam().query);
    FAIL() << "no error for '" << GetParam().query << "'";
  } catch (const QueryError& e) {
    EXPECT_EQ(e.column, GetParam().column);
    const std::string text = e.what();
    EXPECT_NE(text.find("at column " + std::to_string(GetParam().column) + ": "), std::string::npos) << text;
    EXPECT_NE(text.find(GetParam().message), std::string::npos) << text;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Errors, BadQuery,
    ::testing::Values(
        ErrorCase{"empty", "", 1, "expected an object, found the end of the query"},
        ErrorCase{"only_article", "the", 4, "expected an object"},
        ErrorCase{"missing_landmark", "red cup left of", 16, "expected a landmark after 'left of'"},
        ErrorCase{"missing_landmark_bare", "cup near", 9, "expected a landmark after 'near'"},
        ErrorCase{"of_without_relation", "of bowl", 1, "'of' must follow a relation name"},
        ErrorCase{"stray_close", "cup )", 5, "')' without a matching '('"},
        ErrorCase{"unclosed_group", "(cup left of bowl", 18, "expected ')' to close the '(' at column 1"},
        ErrorCase{"empty_group", "red ()", 6, "expected an object, found ')'"},
        ErrorCase{"landmark_is_close", "(cup left of) near ball", 13, "expected a landmark after 'left of', found ')'"},
        ErrorCase{"bad_character", "red cup, bowl", 8, "unexpected character ','"},
        ErrorCase{"control_byte", "cup\x01", 4, "unexpected byte 1"},
        ErrorCase{"two_phrases", "(cup) (bowl)", 7, "expected a relation"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BadQuery, RefusesVeryLongQueriesInsteadOfRecursingDeeply) {
  std::string deep;
  for (int k = 0; k < 5000; ++k) deep += "(";
  EXPECT_THROW(parseQuery(deep + "cup"), QueryError);
  std::string chain;
  for (int k = 0; k < 5000; ++k) chain += "red ";
  EXPECT_THROW(parseQuery(chain + "cup"), QueryError);
}

TEST(QueryGraph, EvaluatesAsTheLibraryNodes) {
  // The graph of a comparative transforms its landmark; its trajector is joined in.
  const auto graph = velmori::toolkit::buildGraph(parseQuery("red cup bigger than bowl"));
  ASSERT_NE(graph, nullptr);
  EXPECT_EQ(graph->name.str(), "bigger");
  ASSERT_TRUE(graph->prop("field").has_value());
  EXPECT_EQ((*graph->prop("field"))->name.str(), "bowl");
  EXPECT_EQ(*graph->prop("field"), *graph->prop("lm"));
  EXPECT_EQ((*graph->prop("tr"))->name.str(), "red");
}

// ---------------------------------------------------------------- evaluation

const std::string kData = VELMORI_DATA;

// The sample scene with the sample concepts; the library's progress lines are swallowed.
class SampleScene : public ::testing::Test {
 protected:
  void SetUp() override {
    scene = std::make_unique<velmori::toolkit::Scene>(std::make_shared<velmori::toolkit::SceneInputs>(
        velmori::toolkit::readSceneInputs(kData + "/concepts.json", "")));
    scene->load(velmori::toolkit::loadImage(kData + "/tabletop.png"));
  }

  // The id of the detected object whose box holds (x, y).
  std::string objectAt(int x, int y) {
    for (const auto& o : scene->space().detectObjects())
      if (cv::Rect(o.x, o.y, o.w, o.h).contains({x, y})) return o.id;
    return "";
  }

  velmori::test::CoutCapture quiet;  // the library's progress lines
  std::unique_ptr<velmori::toolkit::Scene> scene;
};

TEST_F(SampleScene, RelationQueriesPeakOnTheRightObject) {
  // The cup (red) is left of the bowl (blue); the apple (red) right of it.
  const auto left = velmori::toolkit::evaluateQuery(scene->space(), "the red object left of the blue object");
  EXPECT_EQ(toString(left.parsed), "left(tr=red(object), lm=blue(object))");
  EXPECT_FALSE(left.flat);
  EXPECT_EQ(left.peakObject, objectAt(100, 252));
  EXPECT_EQ(left.field.mat.size(), cv::Size(480, 360));
  const auto right = velmori::toolkit::evaluateQuery(scene->space(), "red object right of blue object");
  EXPECT_EQ(right.peakObject, objectAt(402, 262));
}

TEST_F(SampleScene, UnknownNamesAreRefusedWithWhatIsKnown) {
  // Every unknown name in the order written; the known words are the concepts a user writes,
  // not the dimensions (bias, greenred, x) nor the detected ids.
  try {
    velmori::toolkit::evaluateQuery(scene->space(), "mauve object left of violet object");
    FAIL();
  } catch (const velmori::toolkit::UnknownWordError& e) {
    EXPECT_EQ(std::string(e.what()), "the query names 'mauve' and 'violet', which are unknown (known: above, below, "
                                     "black, blue, brown, cyan, green, grey, left, near, object, orange, pink, purple, "
                                     "red, right, white, yellow)");
    EXPECT_EQ(e.words, (std::vector<std::string>{"mauve", "violet"}));
  }
  // A detected id and a name relative to the focus are known.
  EXPECT_NO_THROW(velmori::toolkit::evaluateQuery(scene->space(), "x_diff"));
  const auto detected = scene->space().detectObjects();
  ASSERT_FALSE(detected.empty());
  EXPECT_NO_THROW(velmori::toolkit::evaluateQuery(scene->space(), "red " + detected.back().id));
}

TEST_F(SampleScene, ExplainsEachNodeWithItsKind) {
  EXPECT_EQ(velmori::toolkit::explain(parseQuery("red object left of x_diff"), scene->space()),
            "left (relation)\n"
            "  trajector: red (attribute)\n"
            "    of: object (object)\n"
            "  landmark: x_diff (dimension relative to the focus)\n");
}

}  // namespace
