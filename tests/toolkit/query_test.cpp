// The query language: which graph each valid form gives, where each error is reported, and
// what a query finds on the sample scene.

#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <velmori/representation.hpp>
#include <velmori/space.hpp>
#include <velmori/toolkit/image.hpp>
#include <velmori/toolkit/query.hpp>
#include <velmori/toolkit/query_words.hpp>
#include <velmori/toolkit/scene.hpp>

#include "../support.hpp"

namespace {

using velmori::toolkit::parseQuery;
using velmori::toolkit::QueryError;
using velmori::toolkit::toString;

// Checks the query parser by comparing text with text: a query goes through parseQuery, and
// toString writes the resulting graph in a canonical form that a table row spells out. A second
// table holds malformed queries and checks the column and wording of the QueryError each one
// throws. The tests after the tables take a parsed query further: to its list of names, to a node
// graph through buildGraph, and to a field or an explanation on a loaded scene. Those last tests
// share a fixture that builds a new scene for each test, since evaluation needs the concepts and
// the detected objects in the scene's space.
struct ValidCase {
  // Becomes part of the GoogleTest test name, so it must be unique within its table and hold only
  // letters, digits and underscores.
  const char* name;
  const char* query;
  // The expected toString text. An attribute wraps what it describes, a relation shows its
  // trajector as tr and its landmark as lm, and an absent trajector is written "-". In these rows
  // a rank appears only from 2 up: "the first cup from the front" gives nearest(cup), "the third
  // cube from the right" gives rightmost(cube, rank=3).
  const char* graph;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ValidCase. Without it a failing row would be shown as the raw bytes of the struct.
void PrintTo(const ValidCase& c, std::ostream* os) { *os << c.query; }

// Needs no members, but the name must match the one given to TEST_P and to the instantiation,
// which is how the rows reach the test.
class ValidQuery : public ::testing::TestWithParam<ValidCase> {};

// The whole text is compared, so an extra, missing or misplaced node fails the row. A query that
// throws fails it too, because GoogleTest reports an escaped exception as a failure.
TEST_P(ValidQuery, BuildsTheGraph) { EXPECT_EQ(toString(parseQuery(GetParam().query)), GetParam().graph); }

// Several rows guard a boundary between two readings, so change them together. "the closest red
// ball to the cube" is a distance to a landmark, closest(near(...)), while "the closest ball left
// of the cube" stays nearest(left(...)). In "the second ball from the left left of the cube" the
// first "left" ends the order and the second is the relation, giving rank 2 among the balls left
// of the cube. Known attributes are sorted, so "metal red large round" becomes
// large(round(red(metal(...)))), but an unlisted word such as "old" keeps its place.
INSTANTIATE_TEST_SUITE_P(
    Forms, ValidQuery,
    ::testing::Values(
        ValidCase{"object", "cup", "cup"}, ValidCase{"object_id", "cup_1", "cup_1"},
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
        ValidCase{"modified_name_kept", "x_diff", "x_diff"}, ValidCase{"spaces_and_tabs", "  red\tcup  ", "red(cup)"},
        // The words people use for the relations, in any case.
        ValidCase{"to_the_left_of", "the cup to the left of the bowl", "left(tr=cup, lm=bowl)"},
        ValidCase{"to_the_right_of_capitalised", "The cup To The Right Of A bowl", "right(tr=cup, lm=bowl)"},
        ValidCase{"on_the_left_of", "cup on the left of bowl", "left(tr=cup, lm=bowl)"},
        ValidCase{"next_to", "the cup next to the bowl", "near(tr=cup, lm=bowl)"},
        ValidCase{"beside", "cup beside bowl", "near(tr=cup, lm=bowl)"},
        ValidCase{"on_top_of", "the ball on top of the box", "above(tr=ball, lm=box)"},
        ValidCase{"on", "the cup on the table", "above(tr=cup, lm=table)"},
        ValidCase{"on_the_left_of_is_left", "the cup on the left of the bowl", "left(tr=cup, lm=bowl)"},
        ValidCase{"under", "the ball under the table", "below(tr=ball, lm=table)"},
        ValidCase{"beneath_nested", "cup beneath bowl to the left of ball", "below(tr=cup, lm=left(tr=bowl, lm=ball))"},
        ValidCase{"relation_words_as_names_elsewhere", "top left of under_shelf", "left(tr=top, lm=under_shelf)"},
        // Depth relations, with "of" or without.
        ValidCase{"behind", "the cylinder behind the cyan ball", "behind(tr=cylinder, lm=cyan(ball))"},
        ValidCase{"behind_capitalised_without_trajector", "Behind the box", "behind(tr=-, lm=box)"},
        ValidCase{"in_front_of", "the cube in front of the ball", "in_front(tr=cube, lm=ball)"},
        ValidCase{"in_front", "the cube in front the ball", "in_front(tr=cube, lm=ball)"},
        ValidCase{"in_back_of", "the cube in back of the ball", "behind(tr=cube, lm=ball)"},
        ValidCase{"in_still_reads_attributes", "the person in blue in front of the car",
                  "in_front(tr=blue(person), lm=car)"},
        // Articles anywhere in a noun phrase, plurals as written, attribute words in one order.
        ValidCase{"article_forms", "all the red objects", "red(objects)"},
        ValidCase{"indefinite_article", "a ball near an object", "near(tr=ball, lm=object)"},
        ValidCase{"attributes_in_any_order", "the red small cube", "small(red(cube))"},
        ValidCase{"attributes_in_any_order_four", "the metal red large round cube", "large(round(red(metal(cube))))"},
        ValidCase{"other_words_keep_their_place", "the red old small cup", "small(old(red(cup)))"},
        ValidCase{"attributes_on_both_sides", "the small metal cube left of the large red sphere",
                  "left(tr=small(metal(cube)), lm=large(red(sphere)))"},
        // Superlatives and ordinals rank their noun phrase with its link.
        ValidCase{"superlative", "the largest grey object", "largest(grey(object))"},
        ValidCase{"superlative_synonym", "the biggest ball", "largest(ball)"},
        ValidCase{"superlative_among_attributes", "the red leftmost sphere", "leftmost(red(sphere))"},
        ValidCase{"superlative_alone", "the Closest", "nearest(object)"},
        ValidCase{"superlative_over_link", "the largest object left of the bowl", "largest(left(tr=object, lm=bowl))"},
        ValidCase{"superlative_in_landmark", "the cup left of the furthest bowl", "left(tr=cup, lm=farthest(bowl))"},
        ValidCase{"superlative_over_group", "the lowest (cup near bowl)", "bottommost(near(tr=cup, lm=bowl))"},
        ValidCase{"ordinal_from_the_left", "the second ball from the left", "leftmost(ball, rank=2)"},
        ValidCase{"ordinal_from_the_right", "the third cube from the right", "rightmost(cube, rank=3)"},
        ValidCase{"first_from_the_front", "the first cup from the front", "nearest(cup)"},
        ValidCase{"order_without_ordinal", "the cup from the back", "farthest(cup)"},
        ValidCase{"ordinal_superlative", "the 2nd largest red ball", "largest(red(ball), rank=2)"},
        ValidCase{"ordinal_of_any_object", "the tenth from the top", "topmost(object, rank=10)"},
        ValidCase{"order_after_in", "the second person in blue from the left", "leftmost(blue(person), rank=2)"},
        ValidCase{"order_then_link", "the second ball from the left left of the cube",
                  "leftmost(left(tr=ball, lm=cube), rank=2)"},
        ValidCase{"closest_to", "the ball closest to the cube", "closest(near(tr=ball, lm=cube))"},
        ValidCase{"ordinal_closest_to", "the second ball closest to the cube",
                  "closest(near(tr=ball, lm=cube), rank=2)"},
        ValidCase{"farthest_from", "the ball farthest from the cube", "closest(far(tr=ball, lm=cube))"},
        ValidCase{"furthest_away_from", "the third ball furthest away from the red cube",
                  "closest(far(tr=ball, lm=red(cube)), rank=3)"},
        ValidCase{"closest_to_of_any_object", "the closest to the cube", "closest(near(tr=-, lm=cube))"},
        ValidCase{"farthest_from_of_any_object", "The farthest from the cube", "closest(far(tr=-, lm=cube))"},
        ValidCase{"closest_before_the_noun", "the closest red ball to the cube",
                  "closest(near(tr=red(ball), lm=cube))"},
        ValidCase{"second_nearest_before_the_noun", "the second nearest ball to the cube",
                  "closest(near(tr=ball, lm=cube), rank=2)"},
        ValidCase{"farthest_before_the_noun", "the furthest cube from the small ball",
                  "closest(far(tr=cube, lm=small(ball)))"},
        ValidCase{"closest_over_a_relation_stays", "the closest ball left of the cube",
                  "nearest(left(tr=ball, lm=cube))"},
        ValidCase{"far_from", "the cup far from the bowl", "far(tr=cup, lm=bowl)"},
        ValidCase{"nearest_to_in_landmark", "the cup left of the ball nearest to the cube",
                  "left(tr=cup, lm=closest(near(tr=ball, lm=cube)))"},
        // Comparatives.
        ValidCase{"larger_than", "the cup larger than the bowl", "larger(tr=cup, lm=bowl)"},
        ValidCase{"smaller_than", "the ball smaller than the red cube", "smaller(tr=ball, lm=red(cube))"}),
    [](const auto& info) { return std::string(info.param.name); });

struct ErrorCase {
  // Used both as the test name and as the text printed for a failing row, with the same limits on
  // characters as in the valid table.
  const char* name;
  const char* query;
  // Counted from 1 in the query as written, spaces included. An error at the end of the query lies
  // one past the last character: "red cup left of" has 15 characters, so its missing landmark is
  // reported at 16.
  std::size_t column;
  // A fragment searched for inside the error text, so a row may quote just the part that matters
  // to it.
  const char* message;
};

// Prints the name, not the query: a query in this table may be empty or hold a control byte, which
// would be unreadable in a failure report.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

// The parameterised tests run under the prefixed name Errors/BadQuery. The plain TEST(BadQuery,
// ...) further down is a separate suite that does not use this class, so a filter for one does not
// select the other.
class BadQuery : public ::testing::TestWithParam<ErrorCase> {};

// Catches the error by hand because its column and text are both inspected. An exception of
// another type is not caught here and fails the test by escaping.
TEST_P(BadQuery, SaysWhereAndWhat) {
  try {
    parseQuery(GetParam().query);
    // Reached only if parseQuery returned normally; FAIL records the failure and leaves the test.
    FAIL() << "no error for '" << GetParam().query << "'";
  } catch (const QueryError& e) {
    // The column is checked twice, here as a field for callers and below in the text for readers,
    // so the two cannot disagree.
    EXPECT_EQ(e.column, GetParam().column);
    const std::string text = e.what();
    // The colon after the number makes the match exact. The unclosed group's message itself
    // mentions "at column 1" for the opening bracket, but the error's own position must read "at
    // column 18: ".
    EXPECT_NE(text.find("at column " + std::to_string(GetParam().column) + ": "), std::string::npos) << text;
    EXPECT_NE(text.find(GetParam().message), std::string::npos) << text;
  }
}

// The column points at the word to blame, which is not always where parsing stopped. "the ball
// from the middle" is reported at 10, the "from", rather than at "middle". Of two superlatives or
// two ordinals the second is blamed: in "the largest leftmost ball" that is column 13. A
// superlative that clashes with a later "from the left" is blamed itself, at column 5.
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
        ErrorCase{"two_phrases", "(cup) (bowl)", 7, "expected a relation"},
        ErrorCase{"behind_without_landmark", "the cube behind", 16, "expected a landmark after 'behind'"},
        ErrorCase{"in_front_without_landmark", "the cube in front", 18, "expected a landmark after 'in front'"},
        ErrorCase{"ordinal_without_order", "the second ball", 5, "'second' needs an order"},
        ErrorCase{"from_without_order", "the ball from the middle", 10,
                  "expected 'left', 'right', 'top', 'bottom', 'front' or 'back' after 'from'"},
        ErrorCase{"from_not_last", "the ball from the left red", 10, "after 'from'"},
        ErrorCase{"two_superlatives", "the largest leftmost ball", 13,
                  "one superlative at a time: 'largest' and 'leftmost'"},
        ErrorCase{"two_ordinals", "the second 3rd ball from the left", 12, "one ordinal at a time"},
        ErrorCase{"superlative_and_order", "the largest ball from the left", 5, "two orders"},
        ErrorCase{"ordinal_too_large", "the 5000th ball from the left", 5,
                  "ordinal '5000th' is too large (at most 1000)"},
        ErrorCase{"ordinal_zero", "the 0th ball from the left", 5, "names no place"},
        ErrorCase{"superlative_and_closest_to", "the largest ball closest to the cube", 18,
                  "'closest to' and 'largest' are two orders"},
        ErrorCase{"order_and_farthest_from", "the ball from the left farthest from the cube", 24,
                  "'farthest from' and 'leftmost' are two orders"},
        ErrorCase{"farthest_from_an_order_stays_an_order", "the farthest ball from the back", 5, "two orders"},
        ErrorCase{"farthest_from_without_landmark", "the ball farthest from", 23,
                  "expected a landmark after 'farthest from'"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BadQuery, RefusesVeryLongQueriesInsteadOfRecursingDeeply) {
  // The groups are never closed; the point is that the parser answers with a QueryError instead of
  // exhausting the stack on 5000 nested levels.
  std::string deep;
  for (int k = 0; k < 5000; ++k) deep += "(";
  EXPECT_THROW(parseQuery(deep + "cup"), QueryError);
  // Each "red " is valid by itself, so only the length, 20003 characters with the final "cup", can
  // be the reason for refusal.
  std::string chain;
  for (int k = 0; k < 5000; ++k) chain += "red ";
  EXPECT_THROW(parseQuery(chain + "cup"), QueryError);
}

// The words the vocabulary lists as the query language's own parse as the words they are, and
// each synonym as its word: the list and the parser cannot drift apart.
TEST(QueryWords, ParseAsListed) {
  // Puts a word into a query where it can parse. A one-word superlative goes before the noun, as
  // in "the largest cup"; everything else goes between two nouns, as in "the cup left of the
  // bowl". A new kind of word that fits neither frame needs its own branch here.
  const auto written = [](const velmori::toolkit::QueryWord& word, const std::string& as) {
    return word.kind == "superlative" && as.find(' ') == std::string::npos ? "the " + as + " cup"
                                                                           : "the cup " + as + " the bowl";
  };
  // Runs over whatever queryWords() returns, so a newly listed word is tested without touching
  // this test.
  for (const velmori::toolkit::QueryWord& word : velmori::toolkit::queryWords()) {
    const std::string graph = toString(parseQuery(written(word, word.name)));
    // The outermost node's name. With no bracket in the text, find returns npos and substr keeps
    // the whole string, so a graph that is just "cup" gives the head "cup" and is rejected below.
    const std::string head = graph.substr(0, graph.find('('));
    EXPECT_TRUE(head != "cup" && graph.find("cup") != std::string::npos) << word.name << ": " << graph;
    // Each synonym is framed by its own spelling. For a superlative the graphs can match only if
    // the name and its synonyms are all single words or all contain a space, since otherwise just
    // one of the two queries mentions a bowl.
    for (const std::string& synonym : word.synonyms)
      EXPECT_EQ(toString(parseQuery(written(word, synonym))), graph) << synonym << " for " << word.name;
  }
}

// The relation is the parent of both sides in the graph but is listed between them, as it is read.
// Words come out in canonical form, "in front of" as in_front, and an ordinal such as "second"
// adds no name because it only sets the rank.
TEST(QueryNames, FollowTheWrittenOrderWithoutArticles) {
  EXPECT_EQ(velmori::toolkit::queryNames(parseQuery("the second largest red cup behind the bowl")),
            (std::vector<std::string>{"largest", "red", "cup", "behind", "bowl"}));
  EXPECT_EQ(velmori::toolkit::queryNames(parseQuery("the cup in front of the leftmost bowl")),
            (std::vector<std::string>{"cup", "in_front", "leftmost", "bowl"}));
}

TEST(QueryGraph, EvaluatesAsTheLibraryNodes) {
  // The graph of a comparative transforms its landmark; its trajector is joined in.
  const auto graph = velmori::toolkit::buildGraph(parseQuery("red cup bigger than bowl"));
  // Fatal on purpose, as is the check on "field" below: the lines that follow dereference what was
  // just checked.
  ASSERT_NE(graph, nullptr);
  EXPECT_EQ(graph->name.str(), "bigger");
  ASSERT_TRUE(graph->prop("field").has_value());
  EXPECT_EQ((*graph->prop("field"))->name.str(), "bowl");
  // Field and lm must be equal, both naming bowl, while tr holds red. If the two sides were
  // swapped, field would name red instead.
  EXPECT_EQ(*graph->prop("field"), *graph->prop("lm"));
  EXPECT_EQ((*graph->prop("tr"))->name.str(), "red");
}

// ---------------------------------------------------------------- evaluation

const std::string kData = VELMORI_DATA;

// The sample scene with the sample concepts; the library's progress lines are swallowed.
class SampleScene : public ::testing::Test {
 protected:
  // Runs before each test, so a test may add concepts to the space without affecting the others.
  // The concepts are read first and the image is loaded into the finished scene, before any test
  // asks for its space.
  void SetUp() override {
    scene = std::make_unique<velmori::toolkit::Scene>(std::make_shared<velmori::toolkit::SceneInputs>(
        velmori::toolkit::readSceneInputs(kData + "/concepts.json", "")));
    scene->load(velmori::toolkit::loadImage(kData + "/tabletop.png"));
  }

  // The id of the detected object whose box holds (x, y).
  std::string objectAt(int x, int y) {
    // If boxes overlap, the first in detection order wins. A cv::Rect contains its left and top
    // edges but not its right and bottom ones: a box with x = 10 and w = 20 holds x from 10 to 29.
    for (const auto& o : scene->space().detectObjects())
      if (cv::Rect(o.x, o.y, o.w, o.h).contains({x, y})) return o.id;
    return "";
  }

  // Declared before the scene so that it is constructed first and destroyed last; output is
  // therefore still captured while the scene is being torn down.
  velmori::test::CoutCapture quiet;  // the library's progress lines
  std::unique_ptr<velmori::toolkit::Scene> scene;
};

// Both queries use the same two descriptions and differ only in the relation, so the peak must
// move from one red object to the other. A field that ignored the relation would peak in the same
// place twice and fail one of the checks.
TEST_F(SampleScene, RelationQueriesPeakOnTheRightObject) {
  // The cup (red) is left of the bowl (blue); the apple (red) right of it.
  const auto left = velmori::toolkit::evaluateQuery(scene->space(), "the red object left of the blue object");
  EXPECT_EQ(toString(left.parsed), "left(tr=red(object), lm=blue(object))");
  EXPECT_FALSE(left.flat);
  EXPECT_EQ(left.peakObject, objectAt(100, 252));
  // cv::Size takes the width first: the field has 480 columns and 360 rows.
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
    // The full text is compared, so a change to the sample concepts that alters the known words
    // also changes this string and the similar one in the per-object test below.
    EXPECT_EQ(std::string(e.what()), "the query names 'mauve' and 'violet', which are unknown (known: above, below, "
                                     "black, blue, brown, cyan, green, grey, left, near, object, orange, pink, purple, "
                                     "red, right, white, yellow)");
    EXPECT_EQ(e.words, (std::vector<std::string>{"mauve", "violet"}));
  }
  // A detected id and a name relative to the focus are known.
  EXPECT_NO_THROW(velmori::toolkit::evaluateQuery(scene->space(), "x_diff"));
  const auto detected = scene->space().detectObjects();
  // back() on an empty list is undefined, so the test stops here if nothing was detected.
  ASSERT_FALSE(detected.empty());
  EXPECT_NO_THROW(velmori::toolkit::evaluateQuery(scene->space(), "red " + detected.back().id));
}

// Superlatives, depth relations and the size comparatives rank or compare objects: the field
// path says so, naming the word, rather than answering with a zero field.
TEST_F(SampleScene, PerObjectWordsAreRefusedOnTheFieldPath) {
  // Returns the refusal's text, or "no error" so that a query which evaluates shows up as a
  // readable mismatch. The explicit std::string return type matters: it copies the text before the
  // exception that owns what() is destroyed. Unknown-word errors are caught here as well, being
  // InputErrors.
  const auto refusal = [&](const std::string& query) -> std::string {
    try {
      velmori::toolkit::evaluateQuery(scene->space(), query);
    } catch (const velmori::toolkit::InputError& e) {
      return e.what();
    }
    return "no error";
  };
  const std::string perObject = " and is answered per object only (velmori query, answerObjects), not as a field";
  EXPECT_EQ(refusal("the largest red object"), "'largest' ranks objects" + perObject);
  // The message uses the canonical order, not the user's words: "second ... from the left" is
  // reported as '2nd leftmost'.
  EXPECT_EQ(refusal("the second object from the left"), "'2nd leftmost' ranks objects" + perObject);
  // The ranking word sits inside the landmark here, so looking at the outermost node alone would
  // not be enough to refuse the query.
  EXPECT_EQ(refusal("the red object left of the nearest blue object"), "'nearest' ranks objects" + perObject);
  EXPECT_EQ(refusal("the red object in front of the blue object"),
            "'in front of' reads depth from objects" + perObject);
  EXPECT_EQ(refusal("the red object bigger than the blue object"), "'bigger' compares objects' sizes" + perObject);
  // buildGraph refuses by itself, with no scene involved.
  EXPECT_THROW(velmori::toolkit::buildGraph(parseQuery("the largest cup")), velmori::toolkit::InputError);
  // Unknown words are still named as such, never an article.
  EXPECT_EQ(
      refusal("the mauve object left of the red object"),
      "the query names 'mauve', which is unknown (known: above, below, black, blue, brown, cyan, green, grey, left, "
      "near, object, orange, pink, purple, red, right, white, yellow)");
}

// A comparative concept is evaluated as the library's Comparative node, also under a size word's
// name (a host may register one directly; concepts files may not).
TEST_F(SampleScene, ComparativeConceptsStayOnTheFieldPath) {
  // One definition, declared outside the loop so that it outlives both registrations and the
  // evaluations that use them.
  velmori::representation::Linear comparative(velmori::representation::Comparative,
                                              {{velmori::core::Identifier("lightness"), 1.0f}});
  // "bigger than" is refused in the test above, where the space holds no such concept. Once a
  // Comparative is registered under that name the same wording gives a field, so the registered
  // concept takes precedence over the built-in size word.
  for (const char* name : {"lighter", "bigger"}) {
    scene->space().addRepresentation(velmori::core::Identifier(name), &comparative);
    const std::string query = std::string("red object ") + name + " than blue object";
    const auto found = velmori::toolkit::evaluateQuery(scene->space(), query);
    EXPECT_EQ(toString(found.parsed), std::string(name) + "(tr=red(object), lm=blue(object))");
    EXPECT_EQ(found.field.mat.size(), cv::Size(480, 360));
  }
}

TEST_F(SampleScene, ExplainsEachNodeWithItsKind) {
  // Each level is indented by two spaces, and a label gives the child's role: "among" for what is
  // ranked, "of" for what an attribute describes. A rank above 1 changes the first line to "2nd
  // (ordinal, ...)". Unlike evaluateQuery, explain accepts words that are answered per object.
  EXPECT_EQ(velmori::toolkit::explain(parseQuery("the second largest red object behind the object"), scene->space()),
            "largest, 2nd (ordinal, per object)\n"
            "  among: behind (depth relation, per object)\n"
            "    trajector: red (attribute)\n"
            "      of: object (object)\n"
            "    landmark: object (object)\n");
  // With no ordinal the same kind of node is called a superlative, and no rank is printed.
  EXPECT_EQ(velmori::toolkit::explain(parseQuery("the leftmost object smaller than the red object"), scene->space()),
            "leftmost (superlative, per object)\n"
            "  among: smaller (size comparative, per object)\n"
            "    trajector: object (object)\n"
            "    landmark: red (attribute)\n"
            "      of: object (object)\n");
  // x_diff is not a detected object, yet it is explained as a dimension rather than refused, in
  // line with evaluateQuery accepting it above.
  EXPECT_EQ(velmori::toolkit::explain(parseQuery("red object left of x_diff"), scene->space()),
            "left (relation)\n"
            "  trajector: red (attribute)\n"
            "    of: object (object)\n"
            "  landmark: x_diff (dimension relative to the focus)\n");
  // Words scored per object, by a synonym or a plural, are named by their canonical word.
  EXPECT_EQ(velmori::toolkit::explain(parseQuery("small balls"), scene->space()),
            "small (size word 'small', scored per object)\n"
            "  of: balls (shape word 'sphere', scored per object)\n");
}

}  // namespace
