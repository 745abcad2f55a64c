// A Session decides over a live Space as a Scene decides over its own: object concepts replace
// the default object map in whichever order they come and lower detection's threshold, concepts
// override the default words whenever they were added, a refused concepts set adds nothing, and
// the objects come from the box detectors (clipped, masked as the Session says) or detection, or
// those kept for the image.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include <velmori/space.hpp>
#include <velmori/toolkit/concepts.hpp>
#include <velmori/toolkit/error.hpp>
#include <velmori/toolkit/session.hpp>
#include <velmori/toolkit/vocabulary.hpp>

#include "../support.hpp"

namespace {

namespace tk = velmori::toolkit;
using velmori::core::Identifier;

// Two discs on a light table: red at (60, 60), blue at (180, 80), 20 pixels in radius.
cv::Mat discs() {
  cv::Mat image(160, 240, CV_8UC3, cv::Scalar(235, 235, 235));
  cv::circle(image, {60, 60}, 20, cv::Scalar(40, 30, 210), cv::FILLED);
  cv::circle(image, {180, 80}, 20, cv::Scalar(200, 60, 20), cv::FILLED);
  return image;
}

tk::ConceptSet concepts(const std::string& members) { return tk::parseConcepts(R"({"concepts": {)" + members + "}}"); }

const char* const kRedThing = R"("thing": {"type": "object", "model": "linear", "thetas": {"greenred": 1},
                                 "threshold": 0.2})";
const char* const kWarmRed = R"("red": {"type": "attribute", "model": "linear", "thetas": {"greenred": 2}})";

class Sessions : public ::testing::Test {
 protected:
  void SetUp() override {
    space.setProgressLines(false);
    session.update(discs());
    tk::addDimensions(space);
  }

  bool hasObjectMap(const std::string& name) const { return space.objects.count(Identifier(name)) > 0; }

  velmori::core::Space space;
  tk::Session session{space};
};

TEST_F(Sessions, ObjectConceptsReplaceTheDefaultObjectMapInEitherOrder) {
  session.addDefaultVocabulary();
  EXPECT_TRUE(hasObjectMap(tk::kDefaultObject));
  session.addConcepts(concepts(kRedThing));
  EXPECT_FALSE(hasObjectMap(tk::kDefaultObject));
  EXPECT_TRUE(hasObjectMap("thing"));

  velmori::core::Space other;
  other.setProgressLines(false);
  tk::Session later(other);
  later.update(discs());
  tk::addDimensions(other);
  later.addConcepts(concepts(kRedThing));
  later.addDefaultVocabulary();
  EXPECT_EQ(other.objects.count(Identifier(tk::kDefaultObject)), 0u);
  EXPECT_EQ(other.representations.count(Identifier("blue")), 1u);  // the colours come all the same
}

TEST_F(Sessions, ConceptsAddedFirstKeepTheirDefaultWords) {
  session.addConcepts(concepts(kWarmRed));
  const cv::Mat own = space.field(Identifier("red")).mat.clone();
  session.update(discs());
  session.addDefaultVocabulary();
  EXPECT_EQ(cv::norm(space.field(Identifier("red")).mat, own, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(own, 2 * space.field(Identifier("greenred")).mat, cv::NORM_INF), 0.0);
}

struct RefusalCase {
  const char* name;
  const char* concepts;
  const char* message;  // its start
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class Refusals : public Sessions, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusals, NameTheSourceAndAddNothing) {
  session.addDefaultVocabulary();
  const auto before = space.vocabulary();
  try {
    session.addConcepts(concepts(GetParam().concepts), "concepts file 'c.json'");
    FAIL() << "added";
  } catch (const tk::InputError& e) {
    EXPECT_EQ(std::string(e.what()).rfind(GetParam().message, 0), 0u) << e.what();
  }
  EXPECT_EQ(space.vocabulary(), before);
  EXPECT_TRUE(session.concepts().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Concepts, Refusals,
    ::testing::Values(RefusalCase{"relation_word_redefined", R"("left": {"type": "relation", "model": "linear",
                    "thetas": {"x_diff": 1}})",
                                  "concepts file 'c.json': concept 'left' redefines the relation word 'left'"},
                      RefusalCase{"unknown_name",
                                  R"("teal": {"type": "attribute", "model": "linear", "thetas": {"hue": 1}})",
                                  "concepts file 'c.json': concept 'teal' is made of 'hue', which nothing grounds"},
                      // Its object concepts replace the default object map, so none of them may build on it.
                      RefusalCase{"built_on_the_replaced_map", R"("big": {"type": "object", "model": "linear",
                    "thetas": {"object": 1}})",
                                  "concepts file 'c.json': concept 'big' is made of 'object', which nothing grounds"}),
    [](const auto& info) { return std::string(info.param.name); });

struct ThresholdCase {
  const char* name;
  std::vector<float> thresholds;  // of object concepts thing_0, thing_1, ...
  bool conceptThresholds;
  float expected;
};

void PrintTo(const ThresholdCase& c, std::ostream* os) { *os << c.name; }

class Thresholds : public Sessions, public ::testing::WithParamInterface<ThresholdCase> {};

TEST_P(Thresholds, AreTheLowestOfTheObjectConceptsUnlessOneIsGiven) {
  tk::ConceptSet set;
  for (std::size_t k = 0; k < GetParam().thresholds.size(); ++k) {
    tk::Concept c = concepts(kRedThing).at("thing");
    c.name = "thing_" + std::to_string(k);
    c.threshold = GetParam().thresholds[k];
    set.emplace(c.name, c);
  }
  session.addConcepts(set);
  tk::ObjectOptions options;
  options.conceptThresholds = GetParam().conceptThresholds;
  EXPECT_EQ(session.detectionOptions(options).threshold, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    ObjectConcepts, Thresholds,
    ::testing::Values(
        ThresholdCase{"none", {}, true, 0.5f}, ThresholdCase{"the_lowest", {0.3f, 0.2f}, true, 0.2f},
        ThresholdCase{"never_raised", {0.7f}, true, 0.5f}, ThresholdCase{"negative_as_zero", {-1.0f}, true, 0.0f},
        ThresholdCase{"not_a_number_ignored", {std::numeric_limits<float>::quiet_NaN(), 0.4f}, true, 0.4f},
        ThresholdCase{"given_threshold_kept", {0.2f}, false, 0.5f}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Sessions, AConceptReplacedByAnAttributeNoLongerLowersTheThreshold) {
  session.addConcepts(concepts(kRedThing));
  session.addConcepts(concepts(R"("thing": {"type": "attribute", "model": "linear", "thetas": {"greenred": 1}})"));
  EXPECT_EQ(session.detectionOptions({}).threshold, 0.5f);
}

// A box detector's boxes, clipped to the image; replacing detection unless asked to detect too.
TEST_F(Sessions, ObjectsAreTheDetectorsBoxesClippedOrDetection) {
  session.addDefaultVocabulary();
  const auto detection = session.objects();
  ASSERT_EQ(detection.size(), 2u);
  EXPECT_TRUE(session.findsObjects());

  std::vector<velmori::core::LocalizedObject> boxes = {velmori::test::object({{"cup", 0.9f}}, {200, 140, 80, 40}),
                                                       velmori::test::object({{"cup", 0.9f}}, {300, 0, 10, 10})};
  space.addLocalizedObjects([boxes](velmori::core::Space&) { return boxes; }, {"cup"});
  const auto fromBoxes = session.objects();
  ASSERT_EQ(fromBoxes.size(), 1u);  // the second box lies wholly outside the 240x160 image
  const auto& cup = fromBoxes.front().object;
  EXPECT_EQ(cv::Rect(cup.x, cup.y, cup.w, cup.h), cv::Rect(200, 140, 40, 20));
  EXPECT_EQ(cup.id, "cup_0");
  EXPECT_EQ(fromBoxes.front().mask.size(), cv::Size(40, 20));

  tk::ObjectOptions both;
  both.detectWithBoxes = true;
  EXPECT_EQ(session.objects(both).size(), 3u);
}

// The box detectors' boxes get the Session's masks with no detector, as a Scene's boxes file's
// do: a box around the red disc (1257 pixels) holds the table in its corners.
struct MaskCase {
  const char* name;
  std::optional<tk::MaskMethod> method;  // none: the Session's default
  int fewest, most;                      // pixels of the mask (of the box's 3600): the disc, within 5%
};
class BoxMasks : public Sessions, public ::testing::WithParamInterface<MaskCase> {};

TEST_P(BoxMasks, AreTheSessionsWithoutADetector) {
  if (GetParam().method) {
    tk::MaskOptions masks;
    masks.method = *GetParam().method;
    session.setMasks(masks);
  }
  const std::vector<velmori::core::LocalizedObject> boxes = {velmori::test::object({{"cup", 0.9f}}, {30, 30, 60, 60})};
  space.addLocalizedObjects([boxes](velmori::core::Space&) { return boxes; }, {"cup"});
  const auto objects = session.objects();
  ASSERT_EQ(objects.size(), 1u);
  const int on = cv::countNonZero(objects.front().mask);
  EXPECT_GE(on, GetParam().fewest);
  EXPECT_LE(on, GetParam().most);
}

INSTANTIATE_TEST_SUITE_P(Methods, BoxMasks,
                         ::testing::Values(MaskCase{"default_grabcut", std::nullopt, 1200, 1320},
                                           MaskCase{"border", tk::MaskMethod::Border, 1200, 1320},
                                           MaskCase{"whole_box", tk::MaskMethod::Box, 3600, 3600}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Sessions, KeptObjectsAnswerUntilTheNextImage) {
  session.addDefaultVocabulary();
  std::vector<velmori::core::DetectedObject> one = {session.objects().front()};
  session.keepObjects(one);
  EXPECT_EQ(session.objects().size(), 1u);
  EXPECT_EQ(session.foundObjects().size(), 2u);  // found again, whatever is kept
  EXPECT_EQ(space.detectObjects().size(), 1u);   // in the Space's object cache too
  session.update(discs());
  EXPECT_FALSE(session.keptObjects());
  EXPECT_EQ(session.objects().size(), 2u);
}

TEST(ObjectCount, IsRefusedBeyondTheLimitAsTheToolSaysIt) {
  tk::SceneLimits limits;
  limits.maxObjects = 3;
  EXPECT_NO_THROW(tk::checkObjectCount(3, limits));
  try {
    tk::checkObjectCount(4, limits);
    FAIL() << "passed";
  } catch (const tk::LimitError& e) {
    EXPECT_EQ(std::string(e.what()), "the image holds 4 objects, more than the limit of 3");
    EXPECT_EQ(e.limit, "max-objects");
  }
}

TEST(Session, FindsNoObjectsWithNothingToFindThemWith) {
  velmori::core::Space space;
  tk::Session session(space);
  EXPECT_FALSE(session.findsObjects());
}

}  // namespace
