// Object detection and the object cache, the vocabulary, and the scene description.

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include <velmori/dimensions.hpp>
#include <velmori/representation.hpp>
#include <velmori/space.hpp>
#include <velmori/structs.hpp>

#include "support.hpp"

namespace {

using velmori::core::Description;
using velmori::core::Field;
using velmori::core::FieldSet;
using velmori::core::Identifier;
using velmori::core::LocalizedObject;
using velmori::core::Space;
namespace rep = velmori::representation;
using velmori::test::addFixedModel;
using velmori::test::CapturedTest;
using velmori::test::object;
using velmori::test::objectMap;
using velmori::test::sameMap;

// Converting to cv::Rect lets a test compare position and size in one equality check and get the
// whole rectangle in the failure message.
cv::Rect boxOf(const LocalizedObject& o) { return {o.x, o.y, o.w, o.h}; }

// Keeps the order of the input, so comparing the result with a list of ids checks both the
// numbering and the order of the objects.
std::vector<std::string> idsOf(const std::vector<LocalizedObject>& objects) {
  std::vector<std::string> ids;
  for (const auto& o : objects) ids.push_back(o.id);
  return ids;
}

// A Space over a blank 640x480 image whose standard output is captured.
class Detection : public CapturedTest {
 protected:
  const cv::Size size{640, 480};
  Space space;

  // The base SetUp comes first because the fixture's output checks rely on the capturing it
  // provides. The blank image fixes the size that the object maps of these tests have to match.
  void SetUp() override {
    CapturedTest::SetUp();
    space.update(cv::Mat::zeros(size, CV_8UC3));
  }

  // A localized-object function answering `objects` and counting its calls.
  void addBoxes(std::vector<LocalizedObject> objects, std::shared_ptr<int> calls = std::make_shared<int>(0)) {
    space.addLocalizedObjects(
        [objects, calls](Space&) {
          ++*calls;
          return objects;
        },
        {});
  }
};

// The square covers pixels 100 to 119. Growing it by 6 on each side moves the corner to 100 - 6 =
// 94 and the side to 20 + 2 * 6 = 32. No localized-object function is registered, so the detection
// message is absent and the output stays empty.
TEST_F(Detection, SolidSquareGivesOneBoxGrownBySmoothing) {
  space.addObjects(objectMap("cup", size, {{100, 100, 20, 20}}));
  const auto found = space.detectObjects();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].id, "cup_1");
  EXPECT_EQ(found[0].bbox(), (std::vector<std::int32_t>{94, 94, 32, 32}));
  ASSERT_EQ(found[0].classes.size(), 1u);
  // 400 unit pixels spread over the 32x32 box; the box filter sums in float, hence the slack.
  EXPECT_NEAR(found[0].classes.at("cup"), 400.0f / 1024.0f, 1e-5f);
  EXPECT_EQ(output(), "");
}

// Smoothing grows a blob by 6 px per side; a box must exceed 30 px in width and in height.
struct SizeCase {
  const char* name;
  cv::Size blob;
  // Size of the expected box after smoothing; nullopt means that the blob is dropped.
  std::optional<cv::Size> box;
  // GoogleTest finds this overload through the argument type, so a failing case is reported by its
  // name instead of as a dump of the struct's bytes.
  friend void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }
};

class DetectionSize : public Detection, public ::testing::WithParamInterface<SizeCase> {};

// Each blob starts at (100, 100), so an accepted box starts at (94, 94) and the cases differ in
// size alone.
TEST_P(DetectionSize, KeepsOnlyBoxesLargerThan30Pixels) {
  const SizeCase& c = GetParam();
  space.addObjects(objectMap("cup", size, {cv::Rect(cv::Point(100, 100), c.blob)}));
  const auto found = space.detectObjects();
  if (!c.box) {
    EXPECT_TRUE(found.empty());
    return;
  }
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(boxOf(found[0]), cv::Rect(cv::Point(94, 94), *c.box));
}

// A side of 19 grows to 19 + 12 = 31 and passes, while 18 grows to 30 and fails because the limit
// is exclusive. The 100-pixel bars show that a long side doesn't make up for a short one: 112x30
// is dropped although its area is far above 900.
INSTANTIATE_TEST_SUITE_P(Thresholds, DetectionSize,
                         ::testing::Values(SizeCase{"square19_accepted", {19, 19}, cv::Size(31, 31)},
                                           SizeCase{"square18_area900_dropped", {18, 18}, std::nullopt},
                                           SizeCase{"bar100x19_accepted", {100, 19}, cv::Size(112, 31)},
                                           SizeCase{"bar100x18_height30_dropped", {100, 18}, std::nullopt},
                                           SizeCase{"column18x100_width30_dropped", {18, 100}, std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

// Two 20x20 squares in the same rows, `gap` empty columns apart.
struct GapCase {
  // Used as the suffix of the generated test name, so it has to be unique within the suite and
  // made of letters, digits and underscores.
  const char* name;
  int gap;
  std::vector<cv::Rect> boxes;
  friend void PrintTo(const GapCase& c, std::ostream* os) { *os << c.name; }
};

// Deriving from WithParamInterface as well gives the fixture GetParam() while it keeps the space
// and the helpers of Detection.
class DetectionGap : public Detection, public ::testing::WithParamInterface<GapCase> {};

TEST_P(DetectionGap, MergesBlobsWithinTheKernelReach) {
  const GapCase& c = GetParam();
  space.addObjects(objectMap("cup", size, {{100, 100, 20, 20}, {120 + c.gap, 100, 20, 20}}));
  std::vector<cv::Rect> boxes;
  for (const auto& o : space.detectObjects()) boxes.push_back(boxOf(o));
  // Sorting from left to right keeps the comparison independent of the order in which the blobs of
  // one map are reported.
  std::sort(boxes.begin(), boxes.end(), [](const cv::Rect& a, const cv::Rect& b) { return a.x < b.x; });
  EXPECT_EQ(boxes, c.boxes);
}

// The first square smears up to column 119 + 6 = 125. With a gap of 12 the second starts at 132
// and smears back to 126, so the two touch and form one box from 94 to 157, 64 wide. With a gap of
// 13 it reaches back to 127, column 126 stays zero and two boxes remain.
INSTANTIATE_TEST_SUITE_P(Gaps, DetectionGap,
                         ::testing::Values(GapCase{"gap12_one_box", 12, {{94, 94, 64, 32}}},
                                           GapCase{"gap13_two_boxes", 13, {{94, 94, 32, 32}, {127, 94, 32, 32}}}),
                         [](const auto& info) { return std::string(info.param.name); });

// One counter starting at 1 runs through all sources, so the number in an id is the object's
// position in the result and not a count per class. Object maps go first, sorted by name, and the
// localized function continues the numbering at 3.
TEST_F(Detection, NumbersObjectsAcrossMapsInKeyOrderThenLocalizedFunctions) {
  space.addObjects(objectMap("cup", size, {{300, 300, 20, 20}}));  // registered first, still second
  space.addObjects(objectMap("ball", size, {{100, 100, 20, 20}}));
  const auto calls = std::make_shared<int>(0);
  addBoxes({object({{"person", 0.8f}}, {10, 20, 30, 40})}, calls);

  const auto found = space.detectObjects();
  EXPECT_EQ(idsOf(found), (std::vector<std::string>{"ball_1", "cup_2", "person_3"}));
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[2].bbox(), (std::vector<std::int32_t>{10, 20, 30, 40}));
  EXPECT_EQ(found[2].classes, (std::map<std::string, float>{{"person", 0.8f}}));

  // The second call must give the same ids while the call count stays at 1 and the message appears
  // once.
  EXPECT_EQ(idsOf(space.detectObjects()), idsOf(found));  // cached: nothing runs again
  EXPECT_EQ(*calls, 1);
  EXPECT_EQ(output(), "Running bbox detection\n");
}

// A best class needs a score above zero. Neither an empty class map nor the scores 0 and -1
// provide one, so both records are kept under the name nil and still numbered.
TEST_F(Detection, RecordsWithoutPositiveScoreAreNil) {
  addBoxes({object({}), object({{"a", 0.0f}, {"b", -1.0f}})});
  EXPECT_EQ(idsOf(space.detectObjects()), (std::vector<std::string>{"nil_1", "nil_2"}));
}

TEST_F(Detection, NothingRegisteredFindsNothingSilently) {
  EXPECT_TRUE(space.detectObjects().empty());
  EXPECT_TRUE(space.detectObjects().empty());
  EXPECT_EQ(output(), "");
}

// An empty list can't be told from a cache that was not filled yet, so both calls run the function
// and print the message, giving two of each.
TEST_F(Detection, EmptyResultIsNotCachedSoTheNextCallDetectsAgain) {
  space.addObjects(objectMap("cup", size, {}));
  const auto calls = std::make_shared<int>(0);
  addBoxes({}, calls);
  EXPECT_TRUE(space.detectObjects().empty());
  EXPECT_TRUE(space.detectObjects().empty());
  EXPECT_EQ(*calls, 2);
  EXPECT_EQ(output(), "Running bbox detection\nRunning bbox detection\n");
}

// The map stored under "cup" must still be the hard-edged mask of ones after detection. Smoothing
// it in place would change what later readers of the field get.
TEST_F(Detection, LeavesTheCachedObjectFieldUnsmoothed) {
  space.addObjects(objectMap("cup", size, {{100, 100, 20, 20}}));
  ASSERT_EQ(space.detectObjects().size(), 1u);
  cv::Mat expected = cv::Mat::zeros(size, CV_32F);
  expected(cv::Rect(100, 100, 20, 20)).setTo(1.0);
  EXPECT_TRUE(sameMap(space.field(Identifier("cup")).mat, expected));
}

// Objects handed in replace detection altogether: the registered map and function are left alone
// until update supplies a new image. The ids also differ, as given objects are counted per class
// from 0 and detected ones in a single run from 1.
TEST_F(Detection, SetObjectCacheIsReturnedUntilTheNextImage) {
  space.addObjects(objectMap("cup", size, {{100, 100, 20, 20}}));
  const auto calls = std::make_shared<int>(0);
  addBoxes({object({{"person", 1.0f}})}, calls);

  space.setObjectCache({object({{"dog", 0.5f}}, {1, 2, 3, 4}), object({{"dog", 0.7f}}, {5, 6, 7, 8})});
  const auto given = space.detectObjects();
  EXPECT_EQ(idsOf(given), (std::vector<std::string>{"dog_0", "dog_1"}));
  ASSERT_EQ(given.size(), 2u);
  EXPECT_EQ(given[1].bbox(), (std::vector<std::int32_t>{5, 6, 7, 8}));
  EXPECT_EQ(given[1].classes, (std::map<std::string, float>{{"dog", 0.7f}}));
  EXPECT_EQ(*calls, 0);
  EXPECT_EQ(output(), "");

  space.update(cv::Mat::zeros(size, CV_8UC3));
  EXPECT_EQ(idsOf(space.detectObjects()), (std::vector<std::string>{"cup_1", "person_2"}));
  EXPECT_EQ(*calls, 1);
}

struct RenameCase {
  const char* name;
  std::vector<std::map<std::string, float>> classes;
  std::vector<std::string> ids;
  friend void PrintTo(const RenameCase& c, std::ostream* os) { *os << c.name; }
};

class SetObjectCacheIds : public Detection, public ::testing::WithParamInterface<RenameCase> {};

TEST_P(SetObjectCacheIds, CountsEachBestClassFromZero) {
  std::vector<LocalizedObject> objects;
  for (const auto& classes : GetParam().classes) objects.push_back(object(classes));
  space.setObjectCache(objects);
  EXPECT_EQ(idsOf(space.detectObjects()), GetParam().ids);
}

// The second record scores highest on cat and becomes cat_1, so dog is still unused and the third
// record becomes dog_0. A record without classes gets an empty name, hence "_0", where detection
// would write nil. In the tie the map yields "a" before "b", and an equal score doesn't displace
// it.
INSTANTIATE_TEST_SUITE_P(
    Renaming, SetObjectCacheIds,
    ::testing::Values(RenameCase{"per_class_counters",
                                 {{{"cat", 0.9f}}, {{"cat", 0.8f}, {"dog", 0.1f}}, {{"dog", 0.5f}}, {}},
                                 {"cat_0", "cat_1", "dog_0", "_0"}},
                      RenameCase{"tie_keeps_first_by_name", {{{"a", 0.5f}, {"b", 0.5f}}}, {"a_0"}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- vocabulary ---

TEST(Vocabulary, ListsGeneratorsObjectsAndModelsWithTheirKinds) {
  Space space;
  EXPECT_TRUE(space.vocabulary().empty());

  space.update(cv::Mat::zeros(4, 6, CV_8UC3));
  space.addDimension(velmori::dimensions::bias);
  space.addDimension(velmori::dimensions::color);
  using Entry = std::pair<std::string, rep::Type>;
  std::vector<Entry> words;
  for (const auto& [id, type] : space.vocabulary()) words.emplace_back(id.str(), type);
  EXPECT_EQ(words, (std::vector<Entry>{{"bias", rep::Dimension},
                                       {"blueyellow", rep::Dimension},
                                       {"greenred", rep::Dimension},
                                       {"lightness", rep::Dimension}}));
}

// The attribute is registered before the object map, yet the object entry comes first, so the
// order follows the kind and not the registration.
TEST(Vocabulary, NameWithTwoKindsIsListedOncePerKindObjectFirst) {
  Space space;
  space.update(cv::Mat::zeros(4, 6, CV_8UC3));
  addFixedModel(space, Identifier("cup"), rep::Attribute, cv::Mat::zeros(4, 6, CV_32F));
  // cv::Size takes width before height, so {6, 4} matches the 4 rows and 6 columns of the image
  // above.
  space.addObjects(objectMap("cup", {6, 4}, {}));
  using Entry = std::pair<std::string, rep::Type>;
  std::vector<Entry> words;
  for (const auto& [id, type] : space.vocabulary()) words.emplace_back(id.str(), type);
  EXPECT_EQ(words, (std::vector<Entry>{{"cup", rep::Object}, {"cup", rep::Attribute}}));
}

// --- scene description ---

// An 8x6 scene whose objects come from a localized-object function, with the dimension "x"
// holding each pixel's column and "red" holding col + 10 * row.
class Describe : public Detection {
 protected:
  const cv::Size small{8, 6};
  cv::Mat red{small, CV_32F};

  void SetUp() override {
    Detection::SetUp();
    // Replaces the 640x480 image set by the base fixture. It has to have the size of red, whose
    // values the fixed models return as their map.
    space.update(cv::Mat::zeros(small, CV_8UC3));
    for (int r = 0; r < small.height; ++r)
      for (int c = 0; c < small.width; ++c) red.at<float>(r, c) = static_cast<float>(c + 10 * r);
    // The generator reads the size from the space it is given, so it fits whichever image is
    // current when it runs.
    space.addDimension([](Space& s) {
      cv::Mat x(s.size, CV_32F);
      for (int c = 0; c < x.cols; ++c) x.col(c).setTo(c);
      return FieldSet{{"x", Field(x)}};
    });
  }

  void addModel(const Identifier& id, rep::Type type, std::shared_ptr<int> calls = std::make_shared<int>(0)) {
    addFixedModel(space, id, type, red, std::move(calls));
  }
};

// Without objects there is nothing to score, so describe returns before evaluating a model and
// sets no attention.
TEST_F(Describe, NoObjectsCallsNoModelAndKeepsTheFocus) {
  const auto calls = std::make_shared<int>(0);
  addModel(Identifier("red"), rep::Attribute, calls);
  addModel(Identifier("left"), rep::Relation, calls);
  EXPECT_TRUE(space.describe().empty());
  EXPECT_EQ(*calls, 0);
  EXPECT_FALSE(space.attention().has_value());
}

// The box covers columns 1 and 2 of rows 1 and 2. A lone object has no landmark to relate to, so
// the relation list stays empty.
TEST_F(Describe, OneObjectGetsTheAttributeMeanOverItsBox) {
  addModel(Identifier("red"), rep::Attribute);
  addBoxes({object({{"ball", 1.0f}}, {1, 1, 2, 2})});
  const auto scene = space.describe();
  ASSERT_EQ(scene.size(), 1u);
  EXPECT_EQ(scene[0].trajector_id, "ball_1");
  ASSERT_EQ(scene[0].attributes.size(), 1u);
  EXPECT_EQ(scene[0].attributes[0].attribute, "red");
  EXPECT_EQ(scene[0].attributes[0].value, 16.5f);  // (11 + 12 + 21 + 22) / 4, exact
  EXPECT_TRUE(scene[0].relations.empty());
}

// With a single object there is no landmark and with no attribute model there is no score, so the
// object is left out instead of appearing with empty lists.
TEST_F(Describe, OneObjectWithOnlyRelationsIsNotDescribed) {
  addModel(Identifier("left"), rep::Relation);
  addBoxes({object({{"ball", 1.0f}}, {1, 1, 2, 2})});
  EXPECT_TRUE(space.describe().empty());
}

TEST_F(Describe, RelationIsScoredUnderTheAttentionOnEachLandmark) {
  // left = mean column of the focus minus the column: positive left of the landmark.
  rep::Linear left(rep::Relation, {{Identifier("x", "diff"), -1.0f}});
  space.addRepresentation(Identifier("left"), &left);
  const cv::Rect ball{0, 0, 2, 2}, cup{4, 2, 3, 2};  // mean columns 0.5 and 5
  addBoxes({object({{"ball", 1.0f}}, ball), object({{"cup", 1.0f}}, cup)});

  const auto scene = space.describe();
  ASSERT_EQ(scene.size(), 2u);
  EXPECT_EQ(scene[0].trajector_id, "ball_1");
  EXPECT_EQ(scene[1].trajector_id, "cup_2");
  for (const Description& d : scene) {
    EXPECT_TRUE(d.attributes.empty());
    ASSERT_EQ(d.relations.size(), 1u);
    EXPECT_EQ(d.relations[0].relation, "left");
  }
  EXPECT_EQ(scene[0].relations[0].landmark_id, "cup_2");
  EXPECT_EQ(scene[0].relations[0].value, 4.5f);  // small integers and halves: exact
  EXPECT_EQ(scene[1].relations[0].landmark_id, "ball_1");
  EXPECT_EQ(scene[1].relations[0].value, -4.5f);

  // Scoring moves the attention from landmark to landmark and doesn't restore it, so it ends on
  // the box of the last one, cup.
  ASSERT_TRUE(space.attention().has_value());
  EXPECT_TRUE(sameMap(space.attention()->mat, space.roiField(cup.x, cup.y, cup.width, cup.height).mat));
}

// Ids are compared character by character, so "cup_10" sorts before "cup_2" because '1' comes
// before '2'. Ten objects are the fewest that show the difference from numeric order.
TEST_F(Describe, OrdersDescriptionsByIdAsText) {
  addModel(Identifier("red"), rep::Attribute);
  std::vector<LocalizedObject> cups(10, object({{"cup", 1.0f}}));
  addBoxes(cups);
  std::vector<std::string> ids;
  for (const auto& d : space.describe()) ids.push_back(d.trajector_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"cup_1", "cup_10", "cup_2", "cup_3", "cup_4", "cup_5", "cup_6", "cup_7",
                                           "cup_8", "cup_9"}));
}

TEST_F(Describe, RelationsAreNamedBareAttributesInFullTextForm) {
  const Identifier near("near", 0, 2);
  addBoxes({object({{"ball", 1.0f}}, {0, 0, 2, 2}), object({{"cup", 1.0f}}, {4, 2, 3, 2})});

  addModel(near, rep::Relation);
  auto scene = space.describe();
  ASSERT_EQ(scene.size(), 2u);
  ASSERT_EQ(scene[0].relations.size(), 1u);
  EXPECT_EQ(scene[0].relations[0].relation, "near");

  // Registering the same identifier again replaces the relation. That is why the relations are
  // empty below, although there are still two objects that could be related.
  addModel(near, rep::Attribute);
  space.update(cv::Mat::zeros(small, CV_8UC3));
  scene = space.describe();
  ASSERT_EQ(scene.size(), 2u);
  ASSERT_EQ(scene[0].attributes.size(), 1u);
  EXPECT_EQ(scene[0].attributes[0].attribute, "near_d2");
  EXPECT_TRUE(scene[0].relations.empty());
}

struct OutsideCase {
  const char* name;
  cv::Rect box;
  friend void PrintTo(const OutsideCase& c, std::ostream* os) { *os << c.name; }
};

class DescribeOutside : public Describe, public ::testing::WithParamInterface<OutsideCase> {};

TEST_P(DescribeOutside, BoxReachingOutsideTheImageRaises) {
  addModel(Identifier("red"), rep::Attribute);
  space.setObjectCache({object({{"cup", 1.0f}}, GetParam().box)});
  EXPECT_THROW(space.describe(), cv::Exception);
}

// The image is 8 wide and 6 high. The first box ends at column 5 + 4 = 9, the second at row 5 + 2
// = 7 and the third starts at -1, so each breaks one bound. describe lets the OpenCV error through
// instead of clipping the box.
INSTANTIATE_TEST_SUITE_P(Boxes, DescribeOutside,
                         ::testing::Values(OutsideCase{"past_right", {5, 0, 4, 2}},
                                           OutsideCase{"past_bottom", {0, 5, 2, 2}},
                                           OutsideCase{"negative_x", {-1, 0, 2, 2}}),
                         [](const auto& info) { return std::string(info.param.name); });

// describe visits the models in key order for each landmark: an error while scoring one stops the
// later ones from being evaluated, printed or cached, even when the relation models could all be
// evaluated in one pass over their shared inputs.
struct StopCase {
  const char* name;
  std::vector<LocalizedObject> objects;  // the first is the landmark when the error comes
  bool withAttribute;                    // "big", between "above" and "left" in key order
  friend void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }
};

class DescribeStops : public Describe, public ::testing::WithParamInterface<StopCase> {
 protected:
  // Two relation Gaussians over the column relative to the focus, whose base is cached.
  void addRelations(Space& s) {
    const Identifier dx("x", std::string("diff"));
    const rep::Gaussian above(rep::Relation, {{dx, 0.5f}}, {{dx, 2.0f}}, {{dx, 1.0f}}, 1);
    const rep::Gaussian left(rep::Relation, {{dx, -1.0f}}, {{dx, 3.0f}}, {{dx, 1.0f}}, 1);
    s.addRepresentation(Identifier("above"), const_cast<rep::Gaussian*>(&above));
    s.addRepresentation(Identifier("left"), const_cast<rep::Gaussian*>(&left));
    // Evaluating "x" here keeps its own output out of what describe prints later, which the test
    // compares text for text.
    s.field(Identifier("x"));
  }
};

TEST_P(DescribeStops, AtTheModelThatFailsAsTheLoopInKeyOrderWould) {
  const StopCase& c = GetParam();
  addRelations(space);
  if (c.withAttribute) {
    addModel(Identifier("big"), rep::Attribute);
    // Caching "big" in advance leaves "above" as the one model whose evaluation can print before
    // the failure.
    space.field(Identifier("big"));
  }
  space.setObjectCache(c.objects);
  // Discards what the setup printed, so that the next read holds the output of describe alone.
  output();
  EXPECT_THROW(space.describe(), cv::Exception);
  const std::string printed = output();
  // "above" comes first in key order and is complete when the error arises, so it must be cached.
  // "left" comes after the failing step and must not be, which rules out evaluating both relations
  // together up front.
  EXPECT_EQ(space.cached().count(Identifier("above")), 1u);
  EXPECT_EQ(space.cached().count(Identifier("left")), 0u) << "evaluated after the failure";

  // What "above" alone prints with the focus on the first landmark.
  Space alone;
  alone.update(cv::Mat::zeros(small, CV_8UC3));
  alone.addDimension(space.generators.at(Identifier("x")));
  addRelations(alone);
  const LocalizedObject& lm = c.objects.front();
  alone.attend(lm.x, lm.y, lm.w, lm.h);
  output();
  alone.field(Identifier("above"));
  EXPECT_EQ(printed, output());
}

// The cup box ends at column 6 + 3 = 9 in an image 8 wide. In the first case ball is the landmark,
// and averaging "above" over the cup box fails. In the second, cup is the landmark: "above" is
// averaged over ball without trouble, and then "big" fails on the landmark's own box, before
// "left" is reached.
INSTANTIATE_TEST_SUITE_P(
    Errors, DescribeStops,
    ::testing::Values(StopCase{"trajector_box_past_the_image",
                               {object({{"ball", 1.0f}}, {0, 0, 2, 2}), object({{"cup", 1.0f}}, {6, 2, 3, 2})},
                               false},
                      StopCase{"landmark_box_past_the_image_for_an_attribute",
                               {object({{"cup", 1.0f}}, {6, 2, 3, 2}), object({{"ball", 1.0f}}, {0, 0, 2, 2})},
                               true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
