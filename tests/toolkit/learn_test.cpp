// Learning a concept from example regions: the request it refuses, what it learns on the
// sample scene and on small drawn scenes (counter-examples that exclude a nearby colour, a flat
// region), and joint models that come back from the concepts file exactly.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <velmori/colour.hpp>
#include <velmori/dimensions.hpp>
#include <velmori/space.hpp>
#include <velmori/toolkit/concepts.hpp>
#include <velmori/toolkit/image.hpp>
#include <velmori/toolkit/learn.hpp>
#include <velmori/toolkit/vocabulary.hpp>

#include "temp_folder.hpp"
#include "../support.hpp"

namespace {

namespace tk = velmori::toolkit;
using velmori::core::Identifier;

// The sample scene is 480x360 pixels; the boxes given on it below are x, y, width, height.
const std::string kScene = std::string(VELMORI_DATA) + "/tabletop.png";

// An image path may hold colons of its own, here after the drive letter and inside the name, so
// only the last one separates the region. A missing region, an empty path and a region of three
// numbers are each refused.
TEST(Example, SplitsTheImageFromItsRegionAtTheLastColon) {
  const tk::Example e = tk::parseExample("c:/odd:name.png:1,2,3,4");
  EXPECT_EQ(e.image, "c:/odd:name.png");
  EXPECT_EQ(tk::toString(e.region), "1,2,3,4");
  EXPECT_THROW(tk::parseExample("photo.png"), tk::InputError);
  EXPECT_THROW(tk::parseExample(":1,2,3,4"), tk::InputError);
  EXPECT_THROW(tk::parseExample("photo.png:1,2,3"), tk::InputError);
}

struct RequestCase {
  const char* name;
  const char* concept;
  velmori::representation::Type type;
  // Part of the expected text, looked for anywhere in the error.
  const char* message;
};

// gtest prints a failing case through this, by its name and not as raw bytes.
void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

class BadRequest : public ::testing::TestWithParam<RequestCase> {};

TEST_P(BadRequest, IsRefusedBeforeAnyImageIsRead) {
  tk::LearnRequest request;
  request.concept = GetParam().concept;
  request.type = GetParam().type;
  // The path does not exist, so a check that opened the image would fail with a message about the
  // file and not the one expected.
  request.examples = {{"/nonexistent.png", {0, 0, 1, 1}}};
  try {
    tk::checkLearnRequest(request);
    FAIL();
  } catch (const tk::InputError& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
  }
}

// The type matters as much as the name: "left" is tried as an attribute and "near" as a relation,
// and "thing" is refused here as an attribute while the ReservedName test accepts it as an object.
// "The" is refused despite its capital.
INSTANTIATE_TEST_SUITE_P(
    Requests, BadRequest,
    ::testing::Values(RequestCase{"space_in_name", "a b", velmori::representation::Attribute, "concept name 'a b'"},
                      RequestCase{"modifier_name", "x_diff", velmori::representation::Attribute, "not ending in _diff"},
                      RequestCase{"kept_name", "environment", velmori::representation::Attribute,
                                  "'environment' is kept"},
                      RequestCase{"dimension_type", "d", velmori::representation::Dimension,
                                  "learning makes attribute, relation or object concepts"},
                      // Names a concept would be stored under and never used by.
                      RequestCase{"built_in_dimension", "lightness", velmori::representation::Attribute,
                                  "concept name 'lightness' is a built-in field of every image"},
                      RequestCase{"position_dimension", "x", velmori::representation::Relation,
                                  "concept name 'x' is a built-in field of every image"},
                      RequestCase{"the_image_itself", "current", velmori::representation::Object,
                                  "concept name 'current' is a built-in field of every image"},
                      RequestCase{"position_relation", "near", velmori::representation::Relation,
                                  "concept name 'near' is a relation that answers compute from the objects' boxes"},
                      RequestCase{"relation_word_as_attribute", "left", velmori::representation::Attribute,
                                  "concept name 'left' is a relation that answers compute"},
                      RequestCase{"word_read_as_a_relation", "beneath", velmori::representation::Relation,
                                  "concept name 'beneath' is a word of the query language"},
                      RequestCase{"article", "The", velmori::representation::Attribute,
                                  "concept name 'The' is a word of the query language"},
                      RequestCase{"keyword", "than", velmori::representation::Relation,
                                  "concept name 'than' is a word of the query language"},
                      RequestCase{"depth_relation", "behind", velmori::representation::Relation,
                                  "concept name 'behind' is a word of the query language"},
                      RequestCase{"superlative", "largest", velmori::representation::Attribute,
                                  "concept name 'largest' is a word of the query language"},
                      RequestCase{"ordinal", "second", velmori::representation::Attribute,
                                  "concept name 'second' is a word of the query language"},
                      RequestCase{"size_comparative", "bigger", velmori::representation::Attribute,
                                  "concept name 'bigger' is a comparative that answers compute from the objects' "
                                  "masks"},
                      RequestCase{"any_object_as_attribute", "thing", velmori::representation::Attribute,
                                  "concept name 'thing' names any object in queries"},
                      RequestCase{"any_object_as_relation", "item", velmori::representation::Relation,
                                  "concept name 'item' names any object in queries"}),
    [](const auto& info) { return std::string(info.param.name); });

// The capture of std::cout is a member, so it is in place for the whole of each test, and
// SendsTheLibraryLinesWhereTheRequestSays can ask it what was printed.
class Learning : public velmori::testing::TempFolder {
 protected:
  // A request with one example region, for a concept named "red". Tests change the returned copy
  // when they need counter-examples or another sink.
  static tk::LearnRequest request(const std::string& image, tk::Box region, std::vector<std::string> dims,
                                  tk::LearnModel model = tk::LearnModel::Gaussian) {
    tk::LearnRequest r;
    r.model = model;
    r.concept = "red";
    r.dimensions = std::move(dims);
    r.examples = {{image, region}};
    return r;
  }

  velmori::test::CoutCapture quiet;  // the library's progress lines
};

TEST_F(Learning, LearnsTheCupsRedness) {
  // The Gaussian model keeps one mean and one sigma for each dimension, looked up by the
  // dimension's name. On "greenred" higher values are redder.
  const tk::LearnResult learned = tk::learnConcept(request(kScene, {76, 228, 48, 48}, {"greenred"}));
  EXPECT_EQ(learned.regions, 1u);
  EXPECT_EQ(learned.images, 1u);
  EXPECT_EQ(learned.concept.model, tk::Concept::Model::Gaussian);
  EXPECT_GT(learned.concept.mus.at("greenred"), 0.5f);  // much redder than the wooden table
  EXPECT_GT(learned.concept.sigmas.at("greenred"), 0.0f);
}

// The request says where the library's lines of its Space go: to its sink (std::cout gets
// none), or, turned off, nowhere, and the sink is not called.
TEST_F(Learning, SendsTheLibraryLinesWhereTheRequestSays) {
  std::vector<std::string> lines;
  tk::LearnRequest toSink = request(kScene, {76, 228, 48, 48}, {"greenred"});
  // The sink holds a reference to `lines`, so `lines` must outlive each learning that uses this
  // request or a copy of it.
  toSink.progressSink = [&](const std::string& line) { lines.push_back(line); };
  const tk::LearnResult learned = tk::learnConcept(toSink);
  EXPECT_EQ(quiet.take(), "");
  ASSERT_GE(lines.size(), 6u);
  // 2304 is 48 * 48, one element for each pixel of the example box. Only the first four lines and
  // the start of the last are fixed; the lines between may vary.
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4),
            (std::vector<std::string>{"Trying to get fields", "Got fields!!", "Trying to insert",
                                      "Inserted, up to 2304 elements. "}));
  EXPECT_EQ(lines.back().rfind("KL-divergence: ", 0), 0u) << lines.back();

  // The copy keeps the sink, which still points to `lines`. That is why the list is cleared first:
  // an entry afterwards would mean that the sink was called although the lines are off.
  tk::LearnRequest off = toSink;
  off.progressLines = false;
  lines.clear();
  // Turning the lines off must leave the learned means exactly the same.
  EXPECT_EQ(tk::learnConcept(off).concept.mus, learned.concept.mus);
  EXPECT_EQ(lines, std::vector<std::string>{});
  EXPECT_EQ(quiet.take(), "");
}

TEST_F(Learning, SaysWhyGaussianExamplesGiveNoModel) {
  cv::imwrite(file("flat.png"), cv::Mat(40, 40, CV_8UC3, cv::Scalar(10, 200, 30)));
  // Gives an empty string when learning succeeds, so the searches below then fail, as they should.
  const auto message = [](const tk::LearnRequest& r) {
    try {
      tk::learnConcept(r);
      return std::string();
    } catch (const tk::InputError& e) {
      return std::string(e.what());
    }
  };
  EXPECT_NE(message(request(file("flat.png"), {5, 5, 20, 20}, {"greenred"})).find("the example regions are flat"),
            std::string::npos);
  EXPECT_NE(
      message(request(kScene, {470, 0, 20, 20}, {"greenred"})).find("box 470,0,20,20 lies outside the 480x360 image"),
      std::string::npos);
  EXPECT_NE(message(request(kScene, {0, 0, 20, 20}, {"purple"})).find("unknown dimension 'purple'"), std::string::npos);
  EXPECT_NE(message(request(file("none.png"), {0, 0, 2, 2}, {"greenred"})).find("no such file"), std::string::npos);
}

// ---------------------------------------------------------------- the joint model

// A grey table with 30-pixel patches: at (5,10) and (5,45) a red cloth whose colour runs from
// dark to light red across its columns and from crimson to orange-red down its rows; at (45,10)
// a flat orange-red just beyond the cloth's range; at (85,10) blue. Light noise everywhere.
cv::Mat patchScene() {
  // Built in floating point so that the noise is added before any rounding. Colours are in BGR
  // order.
  cv::Mat image(80, 120, CV_32FC3, cv::Scalar(128, 128, 128));
  // The same cloth twice. The test learns from the one at y = 10 only and keeps the one at y = 45
  // to see whether the model carries over to pixels it was not given.
  for (const int y : {10, 45}) {
    for (int r = 0; r < 30; ++r)
      for (int c = 0; c < 30; ++c) image.at<cv::Vec3f>(y + r, 5 + c) = {40, 20 + 50 * r / 29.0f, 170 + 60 * c / 29.0f};
  }
  // Green is 72 where the cloth's runs from 20 to 70, while red at 200 is in the middle of the
  // cloth's 170 to 230. Only a small step in one channel sets the two apart.
  image(cv::Rect(45, 10, 30, 30)).setTo(cv::Scalar(40, 72, 200));
  image(cv::Rect(85, 10, 30, 30)).setTo(cv::Scalar(200, 80, 40));
  cv::Mat noise(image.size(), CV_32FC3);
  // A fixed seed, so the thresholds in the test meet the same pixels on each run. The noise has
  // mean 0 and standard deviation 2.
  cv::RNG(1).fill(noise, cv::RNG::NORMAL, 0, 2);
  cv::Mat out;
  // convertTo rounds and clamps to 0 to 255.
  cv::Mat(image + noise).convertTo(out, CV_8UC3);
  return out;
}

// The mean of a concept's field over a region of `image`.
double meanScore(const tk::Concept& concept, const cv::Mat& image, const cv::Rect& region) {
  // Builds a Space of its own, so the score depends only on the concept and the image, not on the
  // state left by learning. The dimensions are added after the image and before the model is
  // evaluated, since the model reads its fields from the Space.
  velmori::core::Space space;
  space.update(image);
  space.addDimension(velmori::dimensions::bias);
  space.addDimension(velmori::dimensions::color);
  space.addDimension(velmori::dimensions::position);
  return cv::mean(tk::makeModel(concept)->evaluate(space).mat(region))[0];
}

TEST_F(Learning, CounterExamplesExcludeANearbyColour) {
  const cv::Mat scene = patchScene();
  cv::imwrite(file("scene.png"), scene);
  const cv::Rect otherRed(5, 45, 30, 30), orange(45, 10, 30, 30), blue(85, 10, 30, 30);
  tk::LearnRequest r =
      request(file("scene.png"), {5, 10, 30, 30}, {"lightness", "greenred", "blueyellow"}, tk::LearnModel::Joint);
  // Learned before the counter-examples are set on the same request, so the two results differ in
  // those alone.
  const tk::LearnResult alone = tk::learnConcept(r);
  r.counterExamples = {{file("scene.png"), {45, 10, 30, 30}}, {file("scene.png"), {85, 10, 30, 30}}};
  const tk::LearnResult bounded = tk::learnConcept(r);
  EXPECT_EQ(bounded.concept.model, tk::Concept::Model::Joint);
  EXPECT_EQ(bounded.counterRegions, 2u);
  // Three regions name one file, and it counts as one image.
  EXPECT_EQ(bounded.images, 1u);
  // Without counter-examples the orange-red lies inside the cloth's model and scores as red;
  // with them it falls below 0.5, and the cloth the model never saw still scores as red.
  EXPECT_GT(meanScore(alone.concept, scene, orange), 0.5);
  // The bounds leave a gap around 0.5: below 0.45 for the neighbouring colour and above 0.6 for
  // the unseen cloth, so a model that barely separates them does not pass.
  EXPECT_LT(meanScore(bounded.concept, scene, orange), 0.45);
  // Shares between 0 and 1, measured by the learning itself: counter-example samples that fall
  // outside the model, and example samples that stay inside.
  EXPECT_GE(bounded.counterOutside, 0.95);
  EXPECT_GT(bounded.examplesInside, 0.8);
  EXPECT_GT(meanScore(bounded.concept, scene, otherRed), 0.6);
  EXPECT_LT(meanScore(bounded.concept, scene, blue), 0.01);
}

TEST_F(Learning, AFlatRegionIsWidenedNotInvertedAsItIs) {
  // One colour, no spread at all: its covariance is singular.
  const cv::Mat flat(40, 40, CV_8UC3, cv::Scalar(10, 200, 30));
  cv::imwrite(file("flat.png"), flat);
  const tk::LearnResult learned = tk::learnConcept(
      request(file("flat.png"), {5, 5, 20, 20}, {"lightness", "greenred", "blueyellow"}, tk::LearnModel::Joint));
  const tk::Concept& c = learned.concept;
  // Three dimensions give a 3x3 covariance stored as nine numbers in a row.
  ASSERT_EQ(c.covariance.size(), 9u);
  for (int k = 0; k < 3; ++k) {
    EXPECT_TRUE(std::isfinite(c.mean[k]));
    // Index k * 4 walks the diagonal (0, 4, 8). Its square root is the standard deviation, which
    // for a region with no spread must be the least spread allowed, and not 0.
    EXPECT_NEAR(std::sqrt(c.covariance[k * 4]), velmori::representation::JointLearning{}.minSpread, 1e-4);
  }
  // Each pixel lies exactly at the mean, where the score is at its highest, 1.
  EXPECT_NEAR(meanScore(c, flat, {0, 0, 40, 40}), 1.0, 1e-5);
  // A green a little less saturated is another colour.
  const cv::Mat paler(40, 40, CV_8UC3, cv::Scalar(60, 200, 70));
  // Widening must stay narrow: the least spread may not be so large that a neighbouring colour
  // scores as the same one.
  EXPECT_LT(meanScore(c, paler, {0, 0, 40, 40}), 0.01);
}

TEST_F(Learning, JointModelsComeBackFromTheFileExactly) {
  // The library's own model, learned from the cup, against the one the file gives back.
  const std::vector<velmori::core::Identifier> dims = {velmori::core::Identifier("lightness"),
                                                       velmori::core::Identifier("greenred"),
                                                       velmori::core::Identifier("blueyellow")};
  velmori::core::Space space;
  space.update(cv::imread(kScene));
  space.addDimension(velmori::dimensions::color);
  // The third argument holds the samples of the cup, the fourth those of the counter-examples.
  // Both must be taken with the same `dims`, in the same order as the model's.
  const auto model = velmori::representation::learnJointGaussian(velmori::representation::Attribute, dims,
                                                                 tk::sampleExamples(space, dims, {76, 228, 48, 48}),
                                                                 tk::sampleExamples(space, dims, {210, 205, 70, 70}));
  tk::writeConcepts(file("c.json"), {{"red", tk::fromJoint("red", model)}});
  const std::string written = velmori::testing::readFile(file("c.json"));
  const tk::ConceptSet read = tk::readConcepts(file("c.json"));
  // Writing what was read must give the same text, which shows that no digits are lost on the way
  // through the file. The comparison of the two maps below then shows that the numbers also
  // evaluate the same.
  tk::writeConcepts(file("c.json"), read);
  EXPECT_EQ(velmori::testing::readFile(file("c.json")), written);
  const cv::Mat original = model.evaluate(space).mat;
  EXPECT_EQ(cv::norm(tk::makeModel(read.at("red"))->evaluate(space).mat, original, cv::NORM_INF), 0.0);
}

// A counter-example region may not overlap an example region of the same image.
struct OverlapCase {
  const char* name;
  const char* exampleImage;
  tk::Box example;
  const char* counterImage;
  tk::Box counter;
  // Whether checkLearnRequest must refuse the pair; when false, the request has to pass.
  bool refused;
};

void PrintTo(const OverlapCase& c, std::ostream* os) { *os << c.name; }

class CounterExampleOverlap : public ::testing::TestWithParam<OverlapCase> {};

TEST_P(CounterExampleOverlap, IsRefusedNamingBothBoxes) {
  const OverlapCase& c = GetParam();
  tk::LearnRequest request;
  request.concept = "red";
  // The first example is on another image and clear of the counter-example, so the error must pick
  // out the second one and not simply name the first in the list.
  request.examples = {{"a.png", {0, 0, 5, 5}}, {c.exampleImage, c.example}};
  request.counterExamples = {{c.counterImage, c.counter}};
  if (!c.refused) {
    EXPECT_NO_THROW(tk::checkLearnRequest(request));
    return;
  }
  try {
    tk::checkLearnRequest(request);
    FAIL() << "accepted";
  } catch (const tk::InputError& e) {
    // Both boxes are named as path:region, the form that parseExample takes.
    const std::string expected = std::string("counter-example ") + c.counterImage + ":" + tk::toString(c.counter) +
                                 " overlaps example " + c.exampleImage + ":" + tk::toString(c.example);
    EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
  }
}

// A box covers x up to but not including x + w. The box 10 + 40 ends at 50, so a counter-example
// starting at 49 shares one pixel and one starting at 50 only touches. "./b.png" must count as the
// same image as "b.png". In the 32-bit case 2147483000 + 1000 is above 2147483647, and in the
// 64-bit cases 9223372036854775000 + 10000 is above 9223372036854775807, so the ends cannot be
// found by plain addition in those types.
INSTANTIATE_TEST_SUITE_P(
    Boxes, CounterExampleOverlap,
    ::testing::Values(OverlapCase{"inside", "b.png", {10, 10, 40, 40}, "b.png", {20, 20, 5, 5}, true},
                      OverlapCase{"one_pixel_corner", "b.png", {10, 10, 40, 40}, "b.png", {49, 49, 10, 10}, true},
                      OverlapCase{"touching_edge", "b.png", {10, 10, 40, 40}, "b.png", {50, 10, 10, 40}, false},
                      OverlapCase{"other_image", "b.png", {10, 10, 40, 40}, "c.png", {10, 10, 40, 40}, false},
                      OverlapCase{
                          "same_image_spelled_twice", "b.png", {10, 10, 40, 40}, "./b.png", {0, 0, 11, 11}, true},
                      OverlapCase{"beyond_32_bits", "b.png", {2147483000, 0, 1000, 10}, "b.png", {0, 0, 1, 1}, false},
                      // x + w passes the 64-bit range: no wrap-around onto the other box.
                      OverlapCase{"beyond_64_bits",
                                  "b.png",
                                  {9223372036854775000, 0, 10000, 10},
                                  "b.png",
                                  {-9223372036854775000, 0, 10, 10},
                                  false},
                      OverlapCase{"far_corner_beyond_64_bits",
                                  "b.png",
                                  {9223372036854775000, 0, 10000, 10},
                                  "b.png",
                                  {9223372036854775800, 5, 1, 1},
                                  true}),
    [](const auto& info) { return std::string(info.param.name); });

struct ModelRequestCase {
  const char* name;
  // Edits a request that has a name and one example, so each case shows only the change that makes
  // it wrong.
  std::function<void(tk::LearnRequest&)> change;
  const char* message;
};

void PrintTo(const ModelRequestCase& c, std::ostream* os) { *os << c.name; }

class ModelRequest : public ::testing::TestWithParam<ModelRequestCase> {};

TEST_P(ModelRequest, IsRefusedSayingWhy) {
  tk::LearnRequest request;
  request.concept = "red";
  request.examples = {{"a.png", {0, 0, 5, 5}}};
  // Applied last, so a case can also take away the example set above.
  GetParam().change(request);
  try {
    tk::checkLearnRequest(request);
    FAIL() << "accepted";
  } catch (const tk::InputError& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
  }
}

// Each case keeps clear of the other rules so that its own message is the one given. The
// counter-example box does not overlap the example, and the cases for an unknown colour and for a
// relation clear the examples, which a basic colour may not have.
INSTANTIATE_TEST_SUITE_P(
    Requests, ModelRequest,
    ::testing::Values(
        ModelRequestCase{"counters_for_the_gaussian",
                         [](tk::LearnRequest& r) {
                           r.model = tk::LearnModel::Gaussian;
                           r.counterExamples = {{"a.png", {10, 10, 5, 5}}};
                         },
                         "counter-examples are taken by the joint model only"},
        ModelRequestCase{
            "unknown_colour_name",
            [](tk::LearnRequest& r) {
              r.examples.clear();
              r.colour = "mauve";
            },
            "unknown colour name 'mauve'; the known ones are red, orange, yellow, green, cyan, blue, purple, "
            "pink, brown, black, white, grey"},
        ModelRequestCase{"colour_with_examples", [](tk::LearnRequest& r) { r.colour = "red"; },
                         "a basic colour is defined without examples"},
        ModelRequestCase{"colour_as_relation",
                         [](tk::LearnRequest& r) {
                           r.examples.clear();
                           r.colour = "red";
                           r.type = velmori::representation::Relation;
                         },
                         "a basic colour makes a joint attribute or object concept"}),
    [](const auto& info) { return std::string(info.param.name); });

// Names that queries read back as themselves may be learned; "object" as an object concept is
// the map objects are found on (it replaces objectness).
TEST(ReservedName, LeavesEveryOtherNameFree) {
  // An empty answer means that the name is free. "Left" is free although "left" is refused, so
  // case counts for relation words. "object" and "thing" are free as objects, the type they stand
  // for in queries.
  for (const auto& [name, type] : std::vector<std::pair<std::string, velmori::representation::Type>>{
           {"object", velmori::representation::Object},
           {"thing", velmori::representation::Object},
           {"red", velmori::representation::Attribute},
           {"touching", velmori::representation::Relation},
           {"Left", velmori::representation::Attribute},
           {"next", velmori::representation::Attribute},
           {"cups", velmori::representation::Object}})
    EXPECT_EQ(tk::reservedName(name, type), "") << name;
}

// However many regions an example list has, they give at most kMaxSamples together: 1000 boxes
// of a whole 1280x960 image took 9.2 GB and 32 s to learn from. A few regions keep every pixel.
TEST(SampleShares, AllRegionsTogetherGiveAtMostTheCap) {
  const std::vector<tk::Example> few = {
      {"a.png", {0, 0, 40, 30}}, {"a.png", {5, 5, 1000, 1000}}, {"b.png", {0, 0, 0, 9}}};
  // 40 * 30 is 1200, below the cap of a region, so each pixel is kept. The box of 1000x1000 is cut
  // to the cap, and the one of width 0 gives 0 without an error.
  EXPECT_EQ(tk::sampleShares(few), (std::vector<std::uint64_t>{1200, tk::kMaxSamplesPerRegion, 0}));
  const std::vector<tk::Example> many(1000, tk::Example{"a.png", {0, 0, 1280, 960}});
  const std::vector<std::uint64_t> shares = tk::sampleShares(many);
  std::uint64_t total = 0;
  for (const std::uint64_t n : shares) {
    // Regions of equal size get equal shares, whatever their place in the list.
    EXPECT_EQ(n, shares.front());
    total += n;
  }
  EXPECT_LE(total, tk::kMaxSamples);
  // The total must also come close to the cap. The one percent leaves room for shares rounded down
  // to whole numbers.
  EXPECT_GT(total, tk::kMaxSamples * 99 / 100);
}

// A region gives about as many samples as it is allowed: a regular grid over it.
TEST(SampleExamples, AGridOfAboutTheSamplesAllowed) {
  // This test has no fixture, so it needs its own capture of the library's output.
  velmori::test::CoutCapture quiet;
  velmori::core::Space space;
  space.update(cv::imread(kScene));
  space.addDimension(velmori::dimensions::bias);
  space.addDimension(velmori::dimensions::color);
  const std::vector<velmori::core::Identifier> dims = {velmori::core::Identifier("lightness")};
  // The last value, 480 * 360 = 172800, allows each pixel of the scene.
  for (const std::uint64_t allowed : {std::uint64_t{100}, std::uint64_t{5000}, std::uint64_t{480 * 360}}) {
    // Each row is one sample. A regular grid cannot hit each count exactly, hence the loose
    // bounds: 100 allowed may give 50 to 165 rows, and 5000 may give 2500 to 6290.
    const int rows = tk::sampleExamples(space, dims, {0, 0, 480, 360}, allowed).rows;
    EXPECT_LE(rows, static_cast<int>(allowed + allowed / 4 + 40)) << allowed;
    EXPECT_GE(rows, static_cast<int>(allowed / 2)) << allowed;
  }
}

// Colours get the joint model unless asked otherwise; objects and relations, told apart from the
// whole images, the Gaussian unless they have counter-examples.
// ---------------------------------------------------------------- from the current image of a Space

struct FromImageCase {
  const char* name;
  tk::LearnModel model;
  velmori::representation::Type type;
  // Boxes without a path, since the same case is used with the scene's file and with the image
  // already in the Space.
  std::vector<tk::Box> examples, counters;
};

void PrintTo(const FromImageCase& c, std::ostream* os) { *os << c.name; }

class LearningFromImage : public ::testing::TestWithParam<FromImageCase> {
 protected:
  // The order matters: the image goes in before the dimensions that are computed from it. The
  // lines are turned off before both so that the library stays quiet from the start.
  void SetUp() override {
    space.setProgressLines(false);
    space.update(tk::loadImage(kScene));
    tk::addDimensions(space);
  }

  // The request, its regions on `image` ("" for the current image of a Space).
  static tk::LearnRequest request(const std::string& image) {
    tk::LearnRequest r;
    r.concept = "mine";
    r.model = GetParam().model;
    r.type = GetParam().type;
    r.progressLines = false;
    // The boxes keep their order, so both ways of learning see the same samples in the same
    // sequence.
    for (const tk::Box& box : GetParam().examples) r.examples.push_back({image, box});
    for (const tk::Box& box : GetParam().counters) r.counterExamples.push_back({image, box});
    return r;
  }

  velmori::core::Space space;
};

// The very concept learnConcept learns from the image's file: the Python module's learning is
// the command line's.
TEST_P(LearningFromImage, LearnsWhatLearnConceptLearnsFromTheFile) {
  const tk::LearnResult fromFile = tk::learnConcept(request(kScene));
  const tk::LearnResult here = tk::learnFromImage(space, request(""));
  // Compared as the text a concepts file would hold, which covers each stored number of whichever
  // model was learned. Both are put under the name "mine" so that only the concept can differ.
  EXPECT_EQ(tk::formatConcepts({{"mine", here.concept}}), tk::formatConcepts({{"mine", fromFile.concept}}));
  EXPECT_EQ(here.regions, fromFile.regions);
  EXPECT_EQ(here.counterRegions, fromFile.counterRegions);
  // Equal to the last bit, without a tolerance: the two paths must run the same computation on the
  // same samples.
  EXPECT_EQ(here.examplesInside, fromFile.examplesInside);
}

// The caller's samples and models of the same names are as they were, and nothing is registered.
TEST_P(LearningFromImage, LeavesTheSpacesSamplesAndModelsAsTheyWere) {
  // Samples are put in under the name of the concept to be learned and under "environment", the
  // name kept from concepts, so a learning that used the caller's lists and cleared or extended
  // them would show.
  const std::vector<Identifier> dims = {Identifier("greenred")};
  space.addTrainingData(Identifier("environment"), dims, cv::Rect(0, 0, 10, 10), 0);
  space.addTrainingData(Identifier("mine"), dims, cv::Rect(20, 20, 5, 5), 0);
  velmori::representation::Linear own(velmori::representation::Attribute, {{Identifier("greenred"), 3.0f}});
  space.addRepresentation(Identifier("mine"), &own);
  // Copies, not references, so that they hold the state from before the learning.
  const auto samples = space.trainingData;
  const auto vocabulary = space.vocabulary();
  tk::learnFromImage(space, request(""));
  EXPECT_EQ(space.trainingData, samples);
  EXPECT_EQ(space.vocabulary(), vocabulary);
  // The caller's model is an attribute. In the case that learns an object, a replaced model would
  // show by its type.
  EXPECT_EQ(space.representations.at(Identifier("mine"))->type, velmori::representation::Attribute);
}

// The first case covers counter-examples, the second a Gaussian over two regions, the third a type
// other than attribute.
INSTANTIATE_TEST_SUITE_P(
    Models, LearningFromImage,
    ::testing::Values(
        FromImageCase{"joint_with_counter_examples",
                      tk::LearnModel::Joint,
                      velmori::representation::Attribute,
                      {{76, 228, 48, 48}},
                      {{0, 0, 40, 40}}},
        FromImageCase{"gaussian_of_two_regions",
                      tk::LearnModel::Gaussian,
                      velmori::representation::Attribute,
                      {{76, 228, 48, 48}, {440, 320, 40, 40}},
                      {}},
        FromImageCase{
            "gaussian_object", tk::LearnModel::Gaussian, velmori::representation::Object, {{76, 228, 48, 48}}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LearningFromImageRefusals, AreLearnConceptsAndLeaveTheSamples) {
  velmori::core::Space space;
  space.setProgressLines(false);
  space.update(cv::Mat(40, 40, CV_8UC3, cv::Scalar(10, 200, 30)));  // flat: no Gaussian to learn
  tk::addDimensions(space);
  // One sample list that must survive the refusal.
  space.addTrainingData(Identifier("environment"), {Identifier("greenred")}, cv::Rect(0, 0, 4, 4), 0);
  const auto samples = space.trainingData;
  // Takes the request by value and gives the error's text, or an empty string when learning
  // succeeds.
  const auto refusal = [&](tk::LearnRequest r) {
    try {
      tk::learnFromImage(space, r);
      return std::string();
    } catch (const tk::InputError& e) {
      return std::string(e.what());
    }
  };
  tk::LearnRequest r;
  r.concept = "mine";
  r.model = tk::LearnModel::Gaussian;
  r.dimensions = {"greenred"};
  r.examples = {{"", {5, 5, 20, 20}}};
  EXPECT_NE(refusal(r).find("the example regions are flat"), std::string::npos) << refusal(r);
  // Flatness can be found only from the pixels, after the request itself has passed, so this is
  // the refusal where samples of a half-done learning could be left behind.
  EXPECT_EQ(space.trainingData, samples);
  // 30 + 20 = 50 is past the 40 pixels of the image. The text names no file because the region is
  // on the current image.
  r.examples = {{"", {30, 30, 20, 20}}};
  EXPECT_EQ(refusal(r), "example: box 30,30,20,20 lies outside the 40x40 image");
  // Counter-examples need the joint model; with the Gaussian left in place, that would be a reason
  // for refusal of its own.
  r.model = tk::LearnModel::Joint;
  r.examples = {{"", {5, 5, 20, 20}}};
  r.counterExamples = {{"", {10, 10, 5, 5}}};
  EXPECT_EQ(
      refusal(r),
      "counter-example 10,10,5,5 overlaps example 5,5,20,20 (a counter-example must show what the concept is not)");
  // The request is changed step by step, so each earlier reason must be taken away before the next
  // one is tried.
  r.counterExamples.clear();
  r.concept = "left";
  EXPECT_EQ(refusal(r).rfind("concept name 'left' is a relation", 0), 0u);
  r.concept = "mine";
  r.dimensions = {"hue"};
  EXPECT_EQ(refusal(r).rfind("unknown dimension 'hue' (known: ", 0), 0u);
}

TEST(LearnModelChoice, JointForColoursAndCounterExamplesGaussianForTheRest) {
  using velmori::representation::Type;
  // The order of precedence the table pins down: a model asked for wins, then counter-examples
  // lead to the joint one, then the type decides, with attributes joint and the others Gaussian.
  const struct {
    Type type;
    bool counters;
    std::optional<tk::LearnModel> asked;
    tk::LearnModel learned;
  } cases[] = {
      {velmori::representation::Attribute, false, std::nullopt, tk::LearnModel::Joint},
      {velmori::representation::Object, false, std::nullopt, tk::LearnModel::Gaussian},
      {velmori::representation::Relation, false, std::nullopt, tk::LearnModel::Gaussian},
      {velmori::representation::Object, true, std::nullopt, tk::LearnModel::Joint},
      {velmori::representation::Attribute, false, tk::LearnModel::Gaussian, tk::LearnModel::Gaussian},
      {velmori::representation::Object, false, tk::LearnModel::Joint, tk::LearnModel::Joint},
  };
  for (const auto& c : cases) {
    tk::LearnRequest request;
    request.type = c.type;
    // An empty optional means that no model was asked for, which is not the same as asking for the
    // default.
    request.model = c.asked;
    if (c.counters) request.counterExamples = {{"a.png", {0, 0, 1, 1}}};
    EXPECT_EQ(tk::modelFor(request), c.learned) << tk::typeName(c.type) << (c.counters ? " with counters" : "");
  }
}

TEST(LearnModelName, ParsesBothAndListsThemOtherwise) {
  EXPECT_EQ(tk::parseLearnModel("joint"), tk::LearnModel::Joint);
  EXPECT_EQ(tk::parseLearnModel("gaussian"), tk::LearnModel::Gaussian);
  // The inner catch checks the exact text and then throws the same exception on, so the outer
  // check still sees its type. If parsing threw nothing, the outer check would fail.
  EXPECT_THROW(
      {
        try {
          tk::parseLearnModel("mlp");
        } catch (const tk::InputError& e) {
          EXPECT_STREQ(e.what(), "unknown model 'mlp' (expected joint or gaussian)");
          throw;
        }
      },
      tk::InputError);
}

}  // namespace
