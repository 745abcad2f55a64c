// Answers per object on small rendered scenes with the default vocabulary: the landmark is one
// object, relation words people use, plural nouns, boxes from outside named in queries, and a
// photo with no concepts file still has its objects found and named.

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include <opencv2/imgproc.hpp>

#include <velmori/space.hpp>
#include <velmori/toolkit/answers.hpp>
#include <velmori/toolkit/concepts.hpp>
#include <velmori/toolkit/image.hpp>
#include <velmori/toolkit/relations.hpp>
#include <velmori/toolkit/report.hpp>
#include <velmori/toolkit/scene.hpp>
#include <velmori/toolkit/vocabulary.hpp>

#include "../support.hpp"

namespace {

namespace tk = velmori::toolkit;

// BGR colours near the focal colours of their names.
const cv::Scalar kBlue(200, 60, 20), kOrange(20, 130, 245), kGreen(40, 160, 30), kRed(40, 30, 210);

struct Disc {
  cv::Point centre;
  cv::Scalar colour;
};

cv::Mat draw(const std::vector<Disc>& discs, cv::Size size = {320, 240}) {
  cv::Mat image(size, CV_8UC3, cv::Scalar(235, 235, 235));
  for (const Disc& d : discs) cv::circle(image, d.centre, 22, d.colour, cv::FILLED, cv::LINE_AA);
  return image;
}

// Scene inputs with the default vocabulary and nothing else.
std::shared_ptr<tk::SceneInputs> defaults() {
  auto inputs = std::make_shared<tk::SceneInputs>();
  inputs->defaultVocabulary = true;
  return inputs;
}

class Answers : public ::testing::Test {
 protected:
  // The best answer's box centre, and the landmark's.
  std::pair<cv::Point, cv::Point> best(const cv::Mat& image, const std::string& query,
                                       std::shared_ptr<tk::SceneInputs> inputs = defaults()) {
    tk::Scene scene(inputs);
    scene.load(image);
    const auto& objects = scene.objects();
    const auto answers = tk::answerQuery(scene.space(), tk::parseQuery(query), objects);
    if (answers.empty()) return {{-1, -1}, {-1, -1}};
    const auto centre = [&](std::size_t k) {
      const auto& o = objects[k].object;
      return cv::Point(o.x + o.w / 2, o.y + o.h / 2);
    };
    const auto& a = answers.front();
    return {centre(a.object), a.landmark ? centre(*a.landmark) : cv::Point(-1, -1)};
  }

  // The box centres of the answers scoring at least `least`, best first.
  std::vector<cv::Point> answered(const cv::Mat& image, const std::string& query,
                                  std::shared_ptr<tk::SceneInputs> inputs, float least) {
    tk::Scene scene(inputs);
    scene.load(image);
    std::vector<cv::Point> centres;
    for (const tk::Answer& a : tk::answerQuery(scene.space(), tk::parseQuery(query), scene.objects()))
      if (a.score >= least) {
        const auto& o = scene.objects()[a.object].object;
        centres.emplace_back(o.x + o.w / 2, o.y + o.h / 2);
      }
    return centres;
  }

  static bool near(cv::Point a, cv::Point b) { return cv::norm(a - b) < 6; }

  velmori::test::CoutCapture quiet;  // the library's progress lines
};

// Two blue discs: "the blue object" is one of them, the best match, not all blue pixels at
// once; the orange disc above the first blue one is the answer, the green disc (above the
// midpoint of the two blue discs) is not.
TEST_F(Answers, LandmarkIsOneObject) {
  const cv::Mat image = draw({{{80, 170}, kBlue}, {{240, 170}, kBlue}, {{80, 60}, kOrange}, {{160, 60}, kGreen}});
  const auto [answer, landmark] = best(image, "the orange object above the blue object");
  EXPECT_TRUE(near(answer, {80, 60})) << answer;
  EXPECT_TRUE(near(landmark, {80, 170})) << landmark;
}

// A red disc between two blue ones: it is left of the right-hand blue disc, which the answer
// names as its landmark, not the left-hand one that a colour match alone would pick first.
TEST_F(Answers, LandmarkIsTheOneTheRelationHoldsFor) {
  const cv::Mat image = draw({{{60, 120}, kBlue}, {{160, 120}, kRed}, {{260, 120}, kBlue}});
  const auto [answer, landmark] = best(image, "the red object left of the blue object");
  EXPECT_TRUE(near(answer, {160, 120})) << answer;
  EXPECT_TRUE(near(landmark, {260, 120})) << landmark;
}

// A comparative concept of a concepts file ranks the objects by its field focused on the landmark.
TEST_F(Answers, ComparativeConceptsAnswerToo) {
  const cv::Mat image = draw({{{60, 120}, kBlue}, {{160, 120}, kRed}, {{260, 120}, kOrange}});
  auto inputs = defaults();
  inputs->concepts = tk::parseConcepts(
      R"({"version": 1, "concepts": {"lighter": {"type": "comparative", "model": "linear",
          "thetas": {"lightness_diff": 1}}}})");
  const auto [answer, landmark] = best(image, "the object lighter than the red object", inputs);
  EXPECT_TRUE(near(answer, {260, 120})) << answer;
  EXPECT_TRUE(near(landmark, {160, 120})) << landmark;
}

struct Phrasing {
  std::string query;
  cv::Point expected;
};

class Words : public Answers, public ::testing::WithParamInterface<Phrasing> {};

// A red disc left of a blue one, a green disc below the red one: each phrasing picks its disc.
TEST_P(Words, PickTheObject) {
  const cv::Mat image = draw({{{80, 80}, kRed}, {{240, 80}, kBlue}, {{80, 190}, kGreen}});
  EXPECT_TRUE(near(best(image, GetParam().query).first, GetParam().expected)) << GetParam().query;
}

INSTANTIATE_TEST_SUITE_P(Answers, Words,
                         ::testing::Values(Phrasing{"The object to the left of the blue object", {80, 80}},
                                           Phrasing{"the object to the right of the red object", {240, 80}},
                                           Phrasing{"the green object under the red object", {80, 190}},
                                           Phrasing{"the object on top of the green object", {80, 80}},
                                           Phrasing{"the blue object next to the red object", {240, 80}},
                                           Phrasing{"A green thing", {80, 190}},
                                           Phrasing{"the red objects", {80, 80}}));

// Boxes from outside replace detection and their class is a noun, plural or not.
TEST_F(Answers, BoxClassesAreNouns) {
  const cv::Mat image = draw({{{80, 80}, kRed}, {{240, 80}, kBlue}});
  auto inputs = defaults();
  velmori::core::LocalizedObject cup, bowl;
  cup.classes = {{"cup", 0.9f}};
  cup.x = cup.y = 58;
  cup.w = cup.h = 44;
  bowl.classes = {{"bowl", 0.8f}};
  bowl.x = 218, bowl.y = 58;
  bowl.w = bowl.h = 44;
  inputs->boxes = {cup, bowl};
  tk::Scene scene(inputs);
  scene.load(image);
  ASSERT_EQ(scene.objects().size(), 2u);
  const auto answers = tk::answerQuery(scene.space(), tk::parseQuery("the cups left of the bowl"), scene.objects());
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(scene.objects()[answers[0].object].object.type(), "cup");
  EXPECT_THROW(tk::answerQuery(scene.space(), tk::parseQuery("the plate"), scene.objects()), tk::InputError);
}

// Words nothing knows are named together, in the order written, with the words a user may
// write instead: concepts, the position relations, "object" and the boxes' classes, never the
// dimension names (bias, greenred, x) or the objects' ids (cup_0).
TEST_F(Answers, UnknownWordsAreNamedWithTheWordsKnown) {
  const cv::Mat image = draw({{{80, 80}, kRed}, {{240, 80}, kBlue}});
  auto inputs = defaults();
  velmori::core::LocalizedObject cup, bowl;
  cup.classes = {{"cup", 0.9f}};
  cup.x = cup.y = 58;
  cup.w = cup.h = 44;
  bowl.classes = {{"bowl", 0.8f}};
  bowl.x = 218, bowl.y = 58;
  bowl.w = bowl.h = 44;
  inputs->boxes = {cup, bowl};
  tk::Scene scene(inputs);
  scene.load(image);
  const auto refusal = [&](const std::string& query) -> std::string {
    try {
      tk::answerQuery(scene.space(), tk::parseQuery(query), scene.objects());
    } catch (const tk::UnknownWordError& e) {
      return e.what();
    }
    return "no error";
  };
  const std::string colours = "black, blue, brown, cyan, green, grey, orange, pink, purple, red, white, yellow";
  // The default vocabulary's words besides the nouns: relations, colours, shape, size and material words.
  const std::string words =
      "above, behind, below, bigger, black, blue, bottle, box, brown, cube, cyan, cylinder, far from, "
      "flat, green, grey, in front, large, larger, left, long, metal, near, orange, pink, purple, "
      "red, right, rubber, small, smaller, sphere, white, yellow";
  EXPECT_EQ(refusal("the mauve plate left of the mauve cup"),
            "the query names 'mauve' and 'plate', which are unknown (nouns: bowl, cup, object; other words: " + words +
                ")");
  EXPECT_EQ(
      refusal("the cup opposite of the bowl"),
      "the query names 'opposite', which is no relation (known: above, behind, below, bigger, far from, in front, "
      "larger, left, near, right, smaller)");
  // A word known as something else, used as an attribute.
  EXPECT_EQ(refusal("the cup bowl"), "the query names 'cup', which is no attribute (known: " + colours + ")");
  EXPECT_EQ(refusal("the red cup_0 left of the bowl"), "no error");  // ids are known, just not listed
  // An unknown word is named, never an article beside it.
  EXPECT_EQ(refusal("the cup opposite the bowl"),
            "the query names 'opposite', which is unknown (nouns: bowl, cup, object; other words: " + words + ")");
}

// With no concepts at all, describe finds the discs and names their colours over their masks.
TEST_F(Answers, DefaultVocabularyNamesColours) {
  const cv::Mat image = draw({{{60, 120}, kRed}, {{160, 120}, kGreen}, {{260, 120}, kBlue}});
  tk::Scene scene(defaults());
  scene.load(image);
  const tk::SceneReport report = tk::describeObjects(scene.space(), scene.objects(), "discs");
  ASSERT_EQ(report.objects.size(), 3u);
  const std::vector<std::string> expected = {"red", "green", "blue"};
  for (std::size_t k = 0; k < 3; ++k) {
    const auto& attributes = report.objects[k].attributes;
    const auto top = std::max_element(attributes.begin(), attributes.end(),
                                      [](const auto& a, const auto& b) { return a.value < b.value; });
    EXPECT_EQ(top->attribute, expected[k]);
    for (const auto& a : attributes) EXPECT_TRUE(a.value >= 0.0f && a.value <= 1.0f) << a.attribute;
    for (const auto& r : report.objects[k].relations) EXPECT_TRUE(r.value >= 0.0f && r.value <= 1.0f) << r.relation;
  }
}

// Object concepts' maps are read one at a time and let go: after detection none of them stays
// in the Space's cache, whether objects were found or not, so memory does not grow with their
// number; the objects are those the maps give.
TEST_F(Answers, ObjectConceptMapsAreNotHeldAfterDetection) {
  const cv::Mat image = draw({{{80, 120}, kRed}, {{240, 120}, kBlue}});
  for (const float weight : {1.0f, 0.0f}) {  // the discs are darker than the table; 0: no objects
    auto inputs = std::make_shared<tk::SceneInputs>();
    for (int k = 0; k < 20; ++k) {
      tk::Concept c;
      c.name = "dark" + std::to_string(k);
      c.type = velmori::representation::Object;
      c.thetas = {{"lightness", -weight}, {"bias", weight}};
      c.threshold = 0.2f;
      inputs->concepts[c.name] = c;
    }
    tk::Scene scene(inputs);
    scene.load(image);
    EXPECT_EQ(scene.objects().size(), weight > 0.0f ? 2u : 0u);
    for (const auto& entry : inputs->concepts)
      EXPECT_EQ(scene.space().cached().count(velmori::core::Identifier(entry.first)), 0u) << entry.first;
  }
}

}  // namespace

namespace {

// A relation concept that is no relation word is scored alike by describe and by a query: its
// field focused on the landmark, over the trajector's mask, clamped to [0, 1] (its field runs far
// beyond 1 here). Each answer's score is its best relation to another object in the report.
TEST_F(Answers, RelationConceptsScoreAlikeInDescribeAndQuery) {
  const cv::Mat image = draw({{{60, 120}, kBlue}, {{160, 120}, kRed}, {{260, 120}, kOrange}});
  auto inputs = defaults();
  inputs->concepts = tk::parseConcepts(
      R"({"version": 1, "concepts": {"brighter": {"type": "relation", "model": "linear",
          "thetas": {"lightness_diff": 6}}}})");
  tk::Scene scene(inputs);
  scene.load(image);
  const auto& objects = scene.objects();
  ASSERT_EQ(objects.size(), 3u);
  const tk::SceneReport report = tk::describeObjects(scene.space(), objects, "discs");
  std::vector<float> best(objects.size(), 0.0f);
  bool clamped = false;
  for (std::size_t i = 0; i < objects.size(); ++i)
    for (const auto& r : report.objects[i].relations) {
      if (r.relation != "brighter") continue;
      EXPECT_GE(r.value, 0.0f);
      EXPECT_LE(r.value, 1.0f);
      clamped = clamped || r.value == 1.0f;
      best[i] = std::max(best[i], r.value);
    }
  EXPECT_TRUE(clamped);
  const auto answers = tk::answerQuery(scene.space(), tk::parseQuery("the object brighter to the object"), objects);
  ASSERT_FALSE(answers.empty());
  for (const tk::Answer& a : answers) EXPECT_FLOAT_EQ(a.score, best[a.object]) << a.object;
}

// The relation words are one list: the default vocabulary holds each as a relation model.
TEST_F(Answers, EveryRelationWordIsInTheDefaultVocabulary) {
  velmori::core::Space space;
  tk::addDefaultVocabulary(space);
  for (const tk::RelationWord& word : tk::relationWords()) {
    const auto model = space.representations.find(velmori::core::Identifier(word.name));
    ASSERT_NE(model, space.representations.end()) << word.name;
    EXPECT_EQ(model->second->type, velmori::representation::Relation) << word.name;
  }
  EXPECT_EQ(tk::defaultRelations().size(), tk::relationWords().size());
}

}  // namespace

namespace {

struct Redefinition {
  const char* concepts;
  bool accepted;
};

class RelationWordConcepts : public ::testing::TestWithParam<Redefinition> {};

// A concept under a relation word's name is used as the word (scored from the boxes), so only the
// word's own model is accepted; anything else would be silently ignored, and is refused.
TEST_P(RelationWordConcepts, OnlyTheWordsOwnModelIsAccepted) {
  auto inputs = std::make_shared<tk::SceneInputs>();
  inputs->concepts = tk::parseConcepts(std::string(R"({"version": 1, "concepts": )") + GetParam().concepts + "}");
  if (GetParam().accepted) {
    EXPECT_NO_THROW(tk::checkRelationWords(inputs->concepts));
    EXPECT_NO_THROW(tk::Scene{inputs});
  } else {
    EXPECT_THROW(tk::checkRelationWords(inputs->concepts), tk::InputError);
    EXPECT_THROW(tk::Scene{inputs}, tk::InputError);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RelationWordConcepts,
    ::testing::Values(
        Redefinition{R"({"left": {"type": "relation", "model": "linear", "thetas": {"x_diff": -1.0}}})", true},
        Redefinition{R"({"near": {"type": "relation", "model": "linear",
                         "thetas": {"bias": 1.0, "x_diff_sq": -8.0, "y_diff_sq": -8.0}}})",
                     true},
        Redefinition{R"({"touching": {"type": "relation", "model": "linear", "thetas": {"x_diff": 1.0}}})", true},
        Redefinition{R"({"left": {"type": "relation", "model": "linear", "thetas": {"x_diff": -2.0}}})", false},
        Redefinition{R"({"near": {"type": "relation", "model": "gaussian", "thetas": {"x_diff": 1.0},
                         "mus": {"x_diff": 0.0}, "sigmas": {"x_diff": 0.1}}})",
                     false},
        Redefinition{R"({"above": {"type": "attribute", "model": "linear", "thetas": {"lightness": 1.0}}})", false},
        // Depth relations and size comparatives are scored from the objects, whatever the model.
        Redefinition{R"({"behind": {"type": "relation", "model": "linear", "thetas": {"y_diff": -1.0}}})", false},
        Redefinition{R"({"bigger": {"type": "comparative", "model": "linear", "thetas": {"x_diff": 1.0}}})", false}));

TEST(RelationWordConcepts, TheSampleConceptsFileIsAccepted) {
  EXPECT_NO_THROW(tk::readSceneInputs(std::string(VELMORI_DATA) + "/concepts.json", ""));
}

}  // namespace

namespace {

// The sample concepts add colours and relations but keep objectness: on a scene of their own
// and on one they were never made for, they find the objects the default vocabulary finds alone.
TEST_F(Answers, TheSampleConceptsKeepTheDefaultObjects) {
  auto sample = defaults();
  sample->concepts = tk::readConcepts(std::string(VELMORI_DATA) + "/concepts.json");
  const cv::Mat discs = draw({{{60, 120}, kBlue}, {{160, 60}, kRed}, {{260, 170}, kOrange}});
  for (const cv::Mat& image : {tk::loadImage(std::string(VELMORI_DATA) + "/tabletop.png"), discs}) {
    tk::Scene with(sample), without(defaults());
    with.load(image);
    without.load(image);
    ASSERT_EQ(with.objects().size(), without.objects().size());
    for (std::size_t k = 0; k < with.objects().size(); ++k)
      EXPECT_EQ(with.objects()[k].object.bbox(), without.objects()[k].object.bbox()) << k;
  }
}

}  // namespace

namespace {

// ---------------------------------------------------------------- superlatives, ordinals,
// comparatives and depth on drawn discs of several sizes

struct SizedDisc {
  cv::Point centre;
  int radius;
  cv::Scalar colour;
};

// Seen from above a table: a small blue disc nearest (lowest), a large blue one, a larger red
// one and a small green one farthest (highest). From the left: small blue, large blue, green, red.
cv::Mat tableOfDiscs() {
  cv::Mat image(240, 320, CV_8UC3, cv::Scalar(235, 235, 235));
  for (const SizedDisc& d : std::vector<SizedDisc>{
           {{35, 205}, 14, kBlue}, {{110, 150}, 28, kBlue}, {{250, 130}, 36, kRed}, {{170, 40}, 18, kGreen}})
    cv::circle(image, d.centre, d.radius, d.colour, cv::FILLED, cv::LINE_AA);
  return image;
}

const cv::Point kSmallBlue(35, 205), kLargeBlue(110, 150), kRedDisc(250, 130), kGreenDisc(170, 40);
const cv::Point kNone(-1, -1);  // no landmark

struct RankedCase {
  const char* name;
  const char* query;
  cv::Point answer;
  cv::Point landmark;  // (-1, -1): none
};

void PrintTo(const RankedCase& c, std::ostream* os) { *os << c.query; }

class Ranked : public Answers, public ::testing::WithParamInterface<RankedCase> {};

TEST_P(Ranked, PickTheObject) {
  const auto [answer, landmark] = best(tableOfDiscs(), GetParam().query);
  EXPECT_TRUE(near(answer, GetParam().answer)) << answer;
  EXPECT_TRUE(GetParam().landmark.x < 0 ? landmark.x < 0 : near(landmark, GetParam().landmark)) << landmark;
}


INSTANTIATE_TEST_SUITE_P(
    Discs, Ranked,
    ::testing::Values(
        RankedCase{"largest", "the largest object", kRedDisc, kNone},
        RankedCase{"largest_of_a_colour", "the largest blue object", kLargeBlue, kNone},
        RankedCase{"biggest_plural", "the biggest blue objects", kLargeBlue, kNone},
        RankedCase{"smallest", "the smallest object", kSmallBlue, kNone},
        RankedCase{"leftmost", "the leftmost object", kSmallBlue, kNone},
        RankedCase{"rightmost_of_a_colour", "the rightmost blue object", kLargeBlue, kNone},
        RankedCase{"topmost", "the topmost object", kGreenDisc, kNone},
        RankedCase{"bottommost", "the lowest object", kSmallBlue, kNone},
        RankedCase{"nearest", "the closest object", kSmallBlue, kNone},
        RankedCase{"farthest", "the farthest object", kGreenDisc, kNone},
        RankedCase{"second_from_the_left", "the second object from the left", kLargeBlue, kNone},
        RankedCase{"second_from_the_right", "the second object from the right", kGreenDisc, kNone},
        RankedCase{"third_from_the_left", "the third thing from the left", kGreenDisc, kNone},
        RankedCase{"second_blue_from_the_left", "the second blue object from the left", kLargeBlue, kNone},
        RankedCase{"second_from_the_front", "the second object from the front", kLargeBlue, kNone},
        RankedCase{"second_largest", "the second largest object", kLargeBlue, kNone},
        RankedCase{"second_smallest", "the 2nd smallest object", kGreenDisc, kNone},
        RankedCase{"superlative_over_relation", "the largest object left of the red object", kLargeBlue, kRedDisc},
        RankedCase{"superlative_in_landmark", "the object above the largest blue object", kGreenDisc, kLargeBlue},
        RankedCase{"closest_to", "the blue object closest to the red object", kLargeBlue, kRedDisc},
        RankedCase{"second_closest_to", "the second object closest to the red object", kLargeBlue, kRedDisc},
        RankedCase{"farthest_from", "the blue object farthest from the red object", kSmallBlue, kRedDisc},
        RankedCase{"far_from", "the object far away from the red object", kSmallBlue, kRedDisc},
        RankedCase{"larger_than", "the blue object larger than the green object", kLargeBlue, kGreenDisc},
        RankedCase{"smaller_than", "the blue object smaller than the green object", kSmallBlue, kGreenDisc},
        RankedCase{"bigger_than", "the object bigger than the largest blue object", kRedDisc, kLargeBlue},
        RankedCase{"behind", "the object behind the red object", kGreenDisc, kRedDisc},
        RankedCase{"in_front_of", "the object in front of the largest blue object", kSmallBlue, kLargeBlue}),
    [](const auto& info) { return std::string(info.param.name); });

// Seen obliquely, the ground running up to a horizon above the picture: a large red disc far
// back (drawn 30 pixels across), a small blue one at the front (28), a large green one between
// them (36) and a small orange one far back (18). Sizes are read on the ground, as a person
// reads them: the far red disc is the largest, the near blue one the smallest.
cv::Mat groundOfDiscs() {
  cv::Mat image(240, 320, CV_8UC3, cv::Scalar(235, 235, 235));
  for (const SizedDisc& d : std::vector<SizedDisc>{
           {{60, 65}, 15, kRed}, {{250, 216}, 14, kBlue}, {{160, 132}, 18, kGreen}, {{260, 51}, 9, kOrange}})
    cv::circle(image, d.centre, d.radius, d.colour, cv::FILLED, cv::LINE_AA);
  return image;
}

class OnTheGround : public Answers, public ::testing::WithParamInterface<RankedCase> {};

TEST_P(OnTheGround, SizesAreReadAtTheirDepth) {
  const auto [answer, landmark] = best(groundOfDiscs(), GetParam().query);
  EXPECT_TRUE(near(answer, GetParam().answer)) << answer;
  EXPECT_TRUE(GetParam().landmark.x < 0 ? landmark.x < 0 : near(landmark, GetParam().landmark)) << landmark;
}

INSTANTIATE_TEST_SUITE_P(
    Discs, OnTheGround,
    ::testing::Values(RankedCase{"largest", "the largest object", {60, 65}, kNone},
                      RankedCase{"smallest", "the smallest object", {250, 216}, kNone},
                      RankedCase{"smaller_than", "the object smaller than the red object", {250, 216}, {60, 65}}),
    [](const auto& info) { return std::string(info.param.name); });

// With nouns that name objects or not, one object answers a superlative, and an ordinal past
// the objects that match answers nothing.
TEST_F(Answers, AnOrdinalPastTheObjectsAnswersNothing) {
  tk::Scene scene(defaults());
  scene.load(tableOfDiscs());
  ASSERT_EQ(scene.objects().size(), 4u);
  const auto fifth = tk::answerQuery(scene.space(), tk::parseQuery("the fifth object from the left"), scene.objects());
  EXPECT_TRUE(fifth.empty());
  const auto largest = tk::answerQuery(scene.space(), tk::parseQuery("the largest object"), scene.objects());
  ASSERT_EQ(largest.size(), 1u);
  EXPECT_FLOAT_EQ(largest[0].score, 1.0f);
}

// Boxes of an outside detector place the objects exactly: where the picture shows no ground
// under two of them, depth words say so instead of answering.
class NoDepthCue : public Answers {
 protected:
  static velmori::core::LocalizedObject box(const char* type, int x, int y, int w, int h) {
    velmori::core::LocalizedObject o;
    o.classes = {{type, 0.9f}};
    o.x = x, o.y = y, o.w = w, o.h = h;
    return o;
  }

  // The error of `query` over these boxes on a plain image, or "answers: ..." with the classes.
  std::string outcome(const std::vector<velmori::core::LocalizedObject>& boxes, const std::string& query) {
    auto inputs = defaults();
    inputs->boxes = boxes;
    tk::Scene scene(inputs);
    scene.load(draw({}));
    try {
      std::string text = "answers:";
      for (const tk::Answer& a : tk::answerQuery(scene.space(), tk::parseQuery(query), scene.objects()))
        text += " " + scene.objects()[a.object].object.type();
      return text;
    } catch (const tk::InputError& e) {
      return e.what();
    }
  }
};

TEST_F(NoDepthCue, IsRefusedWithTheReason) {
  // Both reach the bottom edge of the 240-row image.
  const std::vector<velmori::core::LocalizedObject> cut = {box("cup", 20, 150, 60, 90), box("bowl", 200, 170, 80, 70)};
  for (const char* query : {"the cup behind the bowl", "the bowl in front of the cup", "the nearest object"}) {
    const std::string text = outcome(cut, query);
    EXPECT_NE(text.find("no depth cue between '"), std::string::npos) << query << ": " << text;
    EXPECT_NE(text.find("both reach the image's bottom edge"), std::string::npos) << query << ": " << text;
  }
  // A cup within a box's outline, its base higher, stands on it: not behind it.
  const std::vector<velmori::core::LocalizedObject> on = {box("box", 60, 40, 200, 160), box("cup", 120, 60, 40, 40)};
  EXPECT_NE(outcome(on, "the cup behind the box").find("'cup_0' lies within the outline of 'box_0'"), std::string::npos)
      << outcome(on, "the cup behind the box");
  // With a ball resting behind the box, the pairs that give a cue answer; the cup is no answer.
  std::vector<velmori::core::LocalizedObject> three = on;
  three.push_back(box("ball", 270, 20, 40, 40));
  EXPECT_EQ(outcome(three, "the object behind the box"), "answers: ball");
  // Left and right need no depth cue.
  EXPECT_EQ(outcome(cut, "the cup left of the bowl"), "answers: cup");
}

// A detected table under the things on it is no "object": not the largest one, not in the depth
// reasoning between the things (where its base would give no cue), yet still the table a query names.
TEST_F(NoDepthCue, ASupportingSurfaceIsNoObject) {
  const std::vector<velmori::core::LocalizedObject> tabletop = {
      box("dining table", 0, 60, 320, 170), box("cup", 60, 100, 40, 50), box("bowl", 200, 160, 70, 40)};
  const struct {
    const char* query;
    const char* expected;
  } cases[] = {
      {"the largest object", "answers: bowl"},        {"the object behind the bowl", "answers: cup"},
      {"the farthest object", "answers: cup"},        {"the cup above the table", "answers: cup"},
      {"the largest table", "answers: dining table"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(tabletop, c.query), c.expected) << c.query;
  // A table with nothing on it is an object like any other.
  EXPECT_EQ(outcome({box("dining table", 0, 60, 200, 100), box("cup", 240, 100, 40, 50)}, "the largest object"),
            "answers: dining table");
}

// describe gives the depth relations of the pairs that give a cue, and leaves out the others
// rather than scoring them.
TEST_F(NoDepthCue, DescribeLeavesOutThePairsWithoutOne) {
  const auto depthOf = [&](const std::vector<velmori::core::LocalizedObject>& boxes) {
    auto inputs = defaults();
    inputs->boxes = boxes;
    tk::Scene scene(inputs);
    scene.load(draw({}));
    std::string text;
    const tk::SceneReport report = tk::describeObjects(scene.space(), scene.objects(), "plain");
    for (const tk::ObjectReport& o : report.objects)
      for (const auto& r : o.relations)
        if (tk::isDepthRelation(r.relation))
          text += o.object.id + " " + r.relation + " " + r.landmark_id + (r.value > 0.5f ? " holds; " : " not; ");
    return text;
  };
  EXPECT_EQ(depthOf({box("cup", 20, 150, 60, 90), box("bowl", 200, 170, 80, 70)}), "");
  EXPECT_EQ(
      depthOf({box("cup", 20, 150, 60, 60), box("ball", 200, 20, 40, 40)}),
      "cup_0 behind ball_0 not; cup_0 in_front ball_0 holds; ball_0 behind cup_0 holds; ball_0 in_front cup_0 not; ");
}

}  // namespace

namespace {

// A large and a small red square, a large and a small red disc, on one row.
cv::Mat solids() {
  cv::Mat image(240, 400, CV_8UC3, cv::Scalar(235, 235, 235));
  cv::rectangle(image, cv::Rect(20, 90, 60, 60), kRed, cv::FILLED);
  cv::rectangle(image, cv::Rect(120, 120, 30, 30), kRed, cv::FILLED);
  cv::circle(image, {230, 120}, 30, kRed, cv::FILLED, cv::LINE_AA);
  cv::circle(image, {330, 135}, 15, kRed, cv::FILLED, cv::LINE_AA);
  return image;
}

}  // namespace

struct SolidCase {
  std::string query;
  cv::Point expected;  // the best answer's centre
};

class ObjectWordAnswers : public Answers, public ::testing::WithParamInterface<SolidCase> {};

// Shape and size words no concept defines are scored per object; a shape word is a noun too.
TEST_P(ObjectWordAnswers, PickTheSolid) {
  EXPECT_TRUE(near(best(solids(), GetParam().query).first, GetParam().expected)) << GetParam().query;
}

INSTANTIATE_TEST_SUITE_P(Answers, ObjectWordAnswers,
                         ::testing::Values(SolidCase{"the small cube", {135, 135}}, SolidCase{"the big box", {50, 120}},
                                           SolidCase{"the large red sphere", {230, 120}},
                                           SolidCase{"the tiny balls", {330, 135}},
                                           SolidCase{"the small round object", {330, 135}},
                                           SolidCase{"the small cube left of the large ball", {135, 135}}));

// Every answer to "the cubes" is a square, best first, before any disc.
TEST_F(Answers, AShapeWordNamesItsObjects) {
  tk::Scene scene(defaults());
  scene.load(solids());
  const auto& objects = scene.objects();
  ASSERT_EQ(objects.size(), 4u);
  const auto answers = tk::answerQuery(scene.space(), tk::parseQuery("the cubes"), objects);
  ASSERT_GE(answers.size(), 2u);
  for (std::size_t k = 0; k < 2; ++k) EXPECT_LT(objects[answers[k].object].object.x, 200) << k;
  for (std::size_t k = 2; k < answers.size(); ++k) EXPECT_LT(answers[k].score, 0.1f) << k;
}

// A concept the user made under a word's name replaces the word, as an attribute and as a noun;
// a box's class of that name is the noun.
TEST_F(Answers, AConceptOrAClassOfTheSameNameWins) {
  cv::Mat image = solids();
  cv::circle(image, {230, 120}, 30, kBlue, cv::FILLED, cv::LINE_AA);  // the large disc is blue
  auto inputs = defaults();
  inputs->concepts = tk::parseConcepts(
      R"({"version": 1, "concepts": {"cube": {"type": "attribute", "model": "linear",
          "thetas": {"blueyellow": -1}}, "small": {"type": "attribute", "model": "linear",
          "thetas": {"blueyellow": -1}}}})");
  EXPECT_TRUE(near(best(image, "the cube", inputs).first, {230, 120}));
  EXPECT_TRUE(near(best(image, "the small object", inputs).first, {230, 120}));
  EXPECT_TRUE(near(best(image, "the tiny block", inputs).first, {230, 120})) << "synonyms name the concepts";

  auto boxed = defaults();
  velmori::core::LocalizedObject box, other;
  box.classes = {{"cube", 0.9f}};
  box.x = 195, box.y = 85, box.w = box.h = 70;
  other.classes = {{"cup", 0.9f}};
  other.x = 15, other.y = 85, other.w = other.h = 70;
  boxed->boxes = {box, other};
  EXPECT_TRUE(near(best(image, "the cube", boxed).first, {230, 120}));
}

// A noun is read in one order: a learned concept of its name, else a class of the objects (a
// detector's, the boxes'), else the default shape word. Three objects: a red bottle, a red disc
// and a blue disc; "the bottle" is the bottle's outline, the disc boxed as a bottle, or the blue
// disc the concept "bottle" (learned as blue) names.
TEST_F(Answers, ANounIsAConceptThenAClassAndAShape) {
  cv::Mat image(240, 400, CV_8UC3, cv::Scalar(235, 235, 235));
  const std::vector<cv::Point> bottle = {{50, 200}, {50, 110}, {62, 90},  {62, 40},
                                         {78, 40},  {78, 90},  {90, 110}, {90, 200}};
  cv::fillPoly(image, std::vector<std::vector<cv::Point>>{bottle}, kRed, cv::LINE_AA);
  cv::circle(image, {200, 140}, 35, kRed, cv::FILLED, cv::LINE_AA);
  cv::circle(image, {320, 140}, 35, kBlue, cv::FILLED, cv::LINE_AA);
  EXPECT_TRUE(near(best(image, "the bottle").first, {70, 120})) << "the shape word";

  auto boxed = defaults();
  velmori::core::LocalizedObject outline, disc, blue;
  outline.classes = {{"thing", 0.9f}};
  outline.x = 40, outline.y = 30, outline.w = 60, outline.h = 180;
  disc.classes = {{"bottle", 0.9f}};
  disc.x = 155, disc.y = 95, disc.w = disc.h = 90;
  blue.classes = {{"thing", 0.9f}};
  blue.x = 275, blue.y = 95, blue.w = blue.h = 90;
  boxed->boxes = {outline, disc, blue};
  // The disc given as a bottle is one by its class; the drawn bottle, found with its outline and
  // of no such class, is one by its shape; the blue disc is neither.
  for (const char* query : {"the bottle", "the bottles"}) {
    const std::vector<cv::Point> found = answered(image, query, boxed, 0.5f);
    const auto has = [&](cv::Point p) {
      return std::any_of(found.begin(), found.end(), [&](cv::Point c) { return near(c, p); });
    };
    EXPECT_TRUE(has({200, 140})) << query << ": the class";
    EXPECT_TRUE(std::any_of(found.begin(), found.end(), [](cv::Point c) { return c.x < 100; }))
        << query << ": the shape";
    EXPECT_FALSE(has({320, 140})) << query;
  }

  boxed->concepts = tk::parseConcepts(
      R"({"version": 1, "concepts": {"bottle": {"type": "attribute", "model": "linear",
          "thetas": {"blueyellow": -1}}}})");
  EXPECT_TRUE(near(best(image, "the bottle", boxed).first, {320, 140})) << "the concept";
}

namespace {

// A cyan and a purple disc on white: the colour synonyms people write name them.
cv::Mat synonymDiscs() {
  cv::Mat image(160, 280, CV_8UC3, cv::Scalar(245, 245, 245));
  cv::circle(image, {70, 80}, 30, cv::Scalar(200, 190, 20), cv::FILLED, cv::LINE_AA);   // cyan
  cv::circle(image, {200, 80}, 30, cv::Scalar(150, 40, 120), cv::FILLED, cv::LINE_AA);  // purple
  return image;
}

struct SynonymCase {
  std::string query;
  cv::Point expected;
};

class ColourSynonyms : public Answers, public ::testing::WithParamInterface<SynonymCase> {};

TEST_P(ColourSynonyms, NameTheirColour) {
  EXPECT_TRUE(near(best(synonymDiscs(), GetParam().query).first, GetParam().expected)) << GetParam().query;
}

INSTANTIATE_TEST_SUITE_P(Answers, ColourSynonyms,
                         ::testing::Values(SynonymCase{"the teal object", {70, 80}},
                                           SynonymCase{"the turquoise", {70, 80}},
                                           SynonymCase{"the violet object", {200, 80}},
                                           SynonymCase{"the teal object left of the violet object", {70, 80}}));

}  // namespace
