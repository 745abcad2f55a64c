// How an unknown word of a query is taught, in the tool's terms and in the Python module's: a
// noun by an object concept, boxes of its class or a detector (the default one when it knows the
// class), an attribute or a relation by a concept of that kind.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include <opencv2/imgproc.hpp>

#include <velmori/toolkit/answers.hpp>
#include <velmori/toolkit/query.hpp>
#include <velmori/toolkit/scene.hpp>
#include <velmori/toolkit/teaching.hpp>

namespace {

namespace tk = velmori::toolkit;

struct TeachingCase {
  const char* name;
  std::string query;
  std::string tool;
  std::string python;
};

class Teaching : public ::testing::TestWithParam<TeachingCase> {};

// The hints for the first unknown word of the query, in both hosts' terms, over a red and a blue
// disc grounded with the default vocabulary; "no error" when the query is answered.
std::pair<std::string, std::string> hints(const std::string& query) {
  cv::Mat image(120, 160, CV_8UC3, cv::Scalar(235, 235, 235));
  cv::circle(image, {40, 60}, 20, cv::Scalar(40, 30, 210), cv::FILLED);
  cv::circle(image, {120, 60}, 20, cv::Scalar(200, 60, 20), cv::FILLED);
  tk::Scene scene(std::make_shared<tk::SceneInputs>());
  scene.load(image);
  try {
    tk::answerObjects(scene.space(), tk::parseQuery(query), query, scene.objects());
  } catch (const tk::UnknownWordError& e) {
    return {tk::howToTeach(e, tk::Host::Tool), tk::howToTeach(e, tk::Host::Python)};
  }
  return {"no error", "no error"};
}

TEST_P(Teaching, SaysHowToTeachTheWordAsWhatItStandsFor) {
  const auto [tool, python] = hints(GetParam().query);
  EXPECT_EQ(tool, GetParam().tool);
  EXPECT_EQ(python, GetParam().python);
}

INSTANTIATE_TEST_SUITE_P(
    Words, Teaching,
    ::testing::Values(
        TeachingCase{"noun_of_a_class_of_the_default_detector", "the zebra left of the red object",
                     "learn it (velmori learn --concept zebra --type object --example IMAGE:x,y,w,h --concepts FILE) "
                     "and give --concepts FILE, give boxes of class 'zebra' with --boxes FILE, or give --detector "
                     "default (facebook/detr-resnet-50, which finds objects of class 'zebra')",
                     "learn it (space.learn('zebra', [(x, y, w, h)], kind='object')), register a box detector whose "
                     "boxes have class 'zebra' (space.add_box_detector), or make the Space with detector='default' "
                     "(facebook/detr-resnet-50, which finds objects of class 'zebra')"},
        TeachingCase{"plural_of_such_a_class", "the red dogs",
                     "learn it (velmori learn --concept dogs --type object --example IMAGE:x,y,w,h --concepts FILE) "
                     "and give --concepts FILE, give boxes of class 'dogs' with --boxes FILE, or give --detector "
                     "default (facebook/detr-resnet-50, which finds objects of class 'dog')",
                     "learn it (space.learn('dogs', [(x, y, w, h)], kind='object')), register a box detector whose "
                     "boxes have class 'dogs' (space.add_box_detector), or make the Space with detector='default' "
                     "(facebook/detr-resnet-50, which finds objects of class 'dog')"},
        TeachingCase{"noun_no_class_of_it", "the teapot",
                     "learn it (velmori learn --concept teapot --type object --example IMAGE:x,y,w,h --concepts FILE) "
                     "and give --concepts FILE, give boxes of class 'teapot' with --boxes FILE, or give --detector "
                     "NAME, a detector that knows it",
                     "learn it (space.learn('teapot', [(x, y, w, h)], kind='object')), register a box detector whose "
                     "boxes have class 'teapot' (space.add_box_detector), or make the Space with "
                     "detector='ORG/NAME', a detector that knows it"},
        TeachingCase{"attribute", "the mauve object",
                     "learn it (velmori learn --concept mauve --type attribute --example IMAGE:x,y,w,h --concepts "
                     "FILE) and give --concepts FILE",
                     "learn it (space.learn('mauve', [(x, y, w, h)], kind='attribute'))"},
        TeachingCase{"relation", "the red object opposite of the blue object",
                     "learn it (velmori learn --concept opposite --type relation --example IMAGE:x,y,w,h --concepts "
                     "FILE) and give --concepts FILE",
                     "learn it (space.learn('opposite', [(x, y, w, h)], kind='relation'))"},
        // A known word where an attribute must stand is a mistake in the query: nothing to teach.
        TeachingCase{"known_word_misused", "the left object", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
