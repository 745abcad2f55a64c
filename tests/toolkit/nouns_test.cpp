// Nouns: the words of a query that name the classes of objects (a detector's, a boxes file's), in
// the forms people write them, read into the classes; queries naming objects by class answered
// on a drawn scene; and what a query that names an unknown noun is told.

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include <velmori/space.hpp>
#include <velmori/toolkit/answers.hpp>
#include <velmori/toolkit/nouns.hpp>
#include <velmori/toolkit/query.hpp>
#include <velmori/toolkit/scene.hpp>

namespace {

namespace tk = velmori::toolkit;

// ---------------------------------------------------------------- one word

struct NounCase {
  const char* name;
  std::string word;
  std::set<std::string> classes;
  std::vector<std::string> named;
};

class NounForms : public ::testing::TestWithParam<NounCase> {};

TEST_P(NounForms, NameTheirClasses) {
  EXPECT_EQ(tk::nounClasses(GetParam().word, GetParam().classes), GetParam().named) << GetParam().word;
}

const std::set<std::string>& coco() { return tk::cocoClasses(); }

INSTANTIATE_TEST_SUITE_P(
    Nouns, NounForms,
    ::testing::Values(
        NounCase{"a_class", "dog", coco(), {"dog"}}, NounCase{"capitals", "Dog", coco(), {"dog"}},
        NounCase{"plural_s", "dogs", coco(), {"dog"}}, NounCase{"plural_es", "buses", coco(), {"bus"}},
        NounCase{"plural_ies", "ponies", coco(), {"horse"}}, NounCase{"plural_ves", "knives", coco(), {"knife"}},
        NounCase{"irregular_plural", "mice", coco(), {"mouse"}}, NounCase{"people", "people", coco(), {"person"}},
        NounCase{"irregular_plural_synonym", "women", coco(), {"person"}},
        NounCase{"synonym", "bike", coco(), {"bicycle"}}, NounCase{"plural_synonym", "mugs", coco(), {"cup"}},
        NounCase{"synonym_of_a_multi_word_class", "cellphone", coco(), {"cell phone"}},
        NounCase{"multi_word_synonym", "mobile phone", coco(), {"cell phone"}},
        NounCase{"multi_word_class", "dining table", coco(), {"dining table"}},
        NounCase{"multi_word_plural", "wine glasses", coco(), {"wine glass"}},
        NounCase{"plural_of_a_class_that_ends_in_s", "skis", coco(), {"skis"}},
        NounCase{"singular_of_it", "ski", coco(), {"skis"}}, NounCase{"tv", "television", coco(), {"tv"}},
        NounCase{"sofa", "sofa", coco(), {"couch"}}, NounCase{"motorbike", "motorbike", coco(), {"motorcycle"}},
        NounCase{"plane", "planes", coco(), {"airplane"}},
        // A word for several classes names those of them that are known.
        NounCase{"group", "animals", {"dog", "cat", "cup"}, {"cat", "dog"}},
        NounCase{"group_with_none_known", "vehicle", {"dog"}, {}},
        // A synonym names its class only when that class is known; a class's own name wins.
        NounCase{"synonym_of_an_unknown_class", "mug", {"bowl"}, {}},
        NounCase{"own_class_before_synonym", "man", {"man", "person"}, {"man"}},
        NounCase{"unknown", "zebr", coco(), {}}, NounCase{"not_a_plural", "glass", {"glas"}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- in queries

struct ResolveCase {
  const char* name;
  std::string query;
  std::string resolved;
};

class ResolvedQueries : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(ResolvedQueries, ReadTheirNounsAsClasses) {
  const std::set<std::string> concepts = {"red", "white", "blue", "left", "object"};
  EXPECT_EQ(tk::toString(tk::resolveNouns(tk::parseQuery(GetParam().query), coco(), concepts)), GetParam().resolved);
}

INSTANTIATE_TEST_SUITE_P(
    Nouns, ResolvedQueries,
    ::testing::Values(
        ResolveCase{"relation_of_two_nouns", "the dog left of the bicycle", "left(tr=dog, lm=bicycle)"},
        ResolveCase{"synonyms", "the men left of the bikes", "left(tr=person, lm=bicycle)"},
        ResolveCase{"colour_of_a_noun", "the white horse", "white(horse)"},
        ResolveCase{"in_a_colour", "the person in blue", "blue(person)"},
        ResolveCase{"synonym_in_a_colour", "the woman in red left of the dog", "left(tr=red(person), lm=dog)"},
        ResolveCase{"multi_word", "the cell phone", "cell phone"},
        ResolveCase{"multi_word_with_a_colour", "the red dining table", "red(dining table)"},
        ResolveCase{"multi_word_plural", "the traffic lights", "traffic light"},
        ResolveCase{"multi_word_synonym", "the mobile phone near the mug", "near(tr=cell phone, lm=cup)"},
        ResolveCase{"longest_class_first", "the brown teddy bear", "brown(teddy bear)"},
        ResolveCase{"a_class_and_its_word_apart", "the brown bear", "brown(bear)"},
        // A shape word whose class has another name stays as written, to be read as both.
        ResolveCase{"shape_word_of_another_class", "the red balls left of the mug", "left(tr=red(balls), lm=cup)"},
        ResolveCase{"in_brackets", "(the mug left of the plate) near the tv", "near(tr=left(tr=cup, lm=plate), lm=tv)"},
        // Concept names and words for any object are left as written; so are words for several
        // classes (scored on each) and words that name none.
        ResolveCase{"any_object", "the red object", "red(object)"},
        ResolveCase{"group", "the animal left of the zebra", "left(tr=animal, lm=zebra)"},
        ResolveCase{"unknown", "the zebr", "zebr"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- answered and refused

// BGR colours near the focal colours of their names.
const cv::Scalar kRed(40, 30, 210), kBlue(200, 60, 20);

// A scene of a red disc (left) and a blue one (right), with boxes of a detector's classes on
// them: "cup" on the red one, "bicycle" on the blue one; the detector knows "dog" as well.
class NamedScene : public ::testing::Test {
 protected:
  void SetUp() override {
    image = cv::Mat(240, 320, CV_8UC3, cv::Scalar(235, 235, 235));
    cv::circle(image, {80, 120}, 30, kRed, cv::FILLED, cv::LINE_AA);
    cv::circle(image, {240, 120}, 30, kBlue, cv::FILLED, cv::LINE_AA);
    auto inputs = std::make_shared<tk::SceneInputs>();
    inputs->boxes = {named("cup", 0.9f, {46, 86, 68, 68}), named("bicycle", 0.8f, {206, 86, 68, 68})};
    scene = std::make_unique<tk::Scene>(inputs);
    scene->load(image);
    // A box detector of the Space that knows more classes than it finds here.
    scene->space().addLocalizedObjects(
        [](velmori::core::Space&) { return std::vector<velmori::core::LocalizedObject>(); }, {"dog", "cell phone"});
  }

  static velmori::core::LocalizedObject named(const std::string& cls, float score, cv::Rect box) {
    velmori::core::LocalizedObject o;
    o.classes[cls] = score;
    o.x = box.x, o.y = box.y, o.w = box.width, o.h = box.height;
    return o;
  }

  // The ids of the answers, best first, or the error.
  std::string answer(const std::string& query) {
    try {
      std::string ids;
      for (const tk::Answer& a : tk::answerQuery(scene->space(), tk::parseQuery(query), scene->objects()))
        ids += (ids.empty() ? "" : " ") + scene->objects()[a.object].object.id;
      return ids;
    } catch (const tk::UnknownWordError& e) {
      return e.what();
    }
  }

  cv::Mat image;
  std::unique_ptr<tk::Scene> scene;
};

TEST_F(NamedScene, NounsInTheirFormsFindTheirObjects) {
  EXPECT_EQ(answer("the mug left of the bike"), "cup_0");
  EXPECT_EQ(answer("the bicycles"), "bicycle_0");
  EXPECT_EQ(answer("the blue bike"), "bicycle_0");
  EXPECT_EQ(answer("the bike in blue"), "bicycle_0");
  // A class the detector knows with no object of it here is no answer, and no error.
  EXPECT_EQ(answer("the dog"), "");
  EXPECT_EQ(answer("the mobile phone"), "");
}

TEST_F(NamedScene, AnswersSayHowTheQueryWasRead) {
  const std::string text = "the mugs left of the bike";
  const tk::ObjectAnswers answered = tk::answerObjects(scene->space(), tk::parseQuery(text), text, scene->objects());
  EXPECT_EQ(tk::toString(answered.result.parsed), "left(tr=cup, lm=bicycle)");
  EXPECT_EQ(tk::explain(answered.result.parsed, scene->space()),
            "left (relation)\n  trajector: cup (class of objects)\n  landmark: bicycle (class of objects)\n");
}

// An unknown noun is named with every noun known, apart from the other words.
TEST_F(NamedScene, AnUnknownNounListsTheNounsKnown) {
  EXPECT_EQ(
      answer("the zebra left of the mug"),
      "the query names 'zebra', which is unknown (nouns: bicycle, cell phone, cup, dog, object; other words: "
      "above, behind, below, bigger, black, blue, bottle, bowl, box, brown, cube, cyan, cylinder, far from, flat, "
      "green, grey, "
      "in front, large, larger, left, long, metal, near, orange, pink, purple, red, right, rubber, small, smaller, "
      "sphere, white, yellow)");
  // A noun where an attribute must stand is a mistake in the query, not an unknown word.
  EXPECT_EQ(answer("the dog cup"),
            "the query names 'dog', which is no attribute (known: black, blue, brown, cyan, green, grey, orange, pink, "
            "purple, red, white, yellow)");
  try {
    tk::answerQuery(scene->space(), tk::parseQuery("the zebra"), scene->objects());
    ADD_FAILURE() << "no error";
  } catch (const tk::UnknownWordError& e) {
    EXPECT_EQ(e.words, std::vector<std::string>{"zebra"});
    EXPECT_EQ(e.nouns, (std::set<std::string>{"bicycle", "cell phone", "cup", "dog", "object"}));
  }
}

}  // namespace
