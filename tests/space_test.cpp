// Tests of the Space: store, registries and frame update; field resolution; focus and
// combination; progress lines and their sink.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <iomanip>
#include <iostream>
#include <limits>
#include <locale>
#include <map>
#include <memory>
#include <opencv2/core.hpp>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>
#include <velmori/graph.hpp>
#include <velmori/representation.hpp>
#include <velmori/space.hpp>

#include "support.hpp"

namespace {

namespace repr = velmori::representation;
using velmori::core::CycleError;
using velmori::core::Field;
using velmori::core::FieldSet;
using velmori::core::Generator;
using velmori::core::Identifier;
using velmori::core::LocalizedObject;
using velmori::core::LocalizedObjectFn;
using velmori::core::Point;
using velmori::core::ProgressSink;
using velmori::core::Space;
using velmori::test::addConstantModel;
using velmori::test::addModel;
using velmori::test::CapturedTest;
using velmori::test::constants;
using velmori::test::FnModel;
using velmori::test::sameMap;

// The column and row counts differ so that a swapped width and height shows up. Several expected
// numbers rest on 6 x 4: the ramp runs from 0 to 23, the focus box holds 7, 8, 13 and 14, the
// pixel at (3, 5) is the last one, and the learning lines speak of 24 elements. Changing either
// constant means working those out again.
constexpr int kCols = 6;
constexpr int kRows = 4;

// A small 8-bit colour image with distinct pixels.
cv::Mat colourImage(int cols = kCols, int rows = kRows) {
  // cv::Mat takes rows first, the reverse of this helper's parameters, so colourImage(5, 3) is 5
  // wide and 3 high.
  cv::Mat m(rows, cols, CV_8UC3);
  // Row and column go into separate channels in steps of 10, so pixel (2, 3) is (20, 30, 200) and
  // no two pixels are equal. The channels are 8 bits wide, so this holds up to row or column 25.
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) m.at<cv::Vec3b>(r, c) = cv::Vec3b(r * 10, c * 10, 200);
  return m;
}

// A float map holding r * cols + c at row r, column c.
cv::Mat ramp(int cols = kCols, int rows = kRows) {
  // With the default size, row 1 column 1 holds 1 * 6 + 1 = 7 and the last pixel holds 23. The
  // values change along both axes, so a transposed or shifted result cannot match.
  cv::Mat m(rows, cols, CV_32F);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) m.at<float>(r, c) = static_cast<float>(r * cols + c);
  return m;
}

// Columns come first here, as in the other helpers, and are swapped for cv::Mat::zeros, which
// wants rows first.
cv::Mat zeros(int cols = kCols, int rows = kRows) { return cv::Mat::zeros(rows, cols, CV_32F); }

bool allNaN(const cv::Mat& m) {
  for (auto it = m.begin<float>(); it != m.end<float>(); ++it)
    if (!std::isnan(*it)) return false;
  // An empty map has no element that fails the loop, so it has to be turned down here. Otherwise a
  // modifier that returned no map would pass as "NaN everywhere".
  return !m.empty();
}

// Turns the keys of a registry or cache into their text forms through operator<<, in the
// container's own iteration order. The expected lists in the tests are therefore written in sorted
// order. Because text forms are compared, an identifier with a modifier and a plain one spelled
// the same look alike here; StoredKey checks the difference.
template <class Map>
std::vector<std::string> keysOf(const Map& map) {
  std::vector<std::string> keys;
  for (const auto& entry : map) {
    // A new stream for each key, since a shared one would still hold the text of the keys before
    // it.
    std::ostringstream os;
    os << entry.first;
    keys.push_back(os.str());
  }
  return keys;
}

using Names = std::vector<std::string>;

// Captures standard output for the exact lines the Space writes.
class SpaceTest : public CapturedTest {
 protected:
  // Gives the Space its 6 x 4 image. An update also empties the caches, so tests call this again
  // to begin a new frame of the same size.
  void start() { space.update(colourImage()); }

  // GoogleTest builds a new fixture object for each test, so registrations, focus and caches do
  // not carry over from one test to the next.
  Space space;
};

// The base already derives from the GoogleTest fixture through CapturedTest, so the parameter
// comes in through WithParamInterface. TestWithParam would bring in a second ::testing::Test base.
template <class Param>
class SpaceParamTest : public SpaceTest, public ::testing::WithParamInterface<Param> {};

// GoogleTest accepts only letters, digits and underscores in these names and wants them unique
// within a suite, so the labels must keep to that. It works for both const char* and std::string
// labels.
template <class Case>
std::string caseName(const ::testing::TestParamInfo<Case>& info) {
  return info.param.label;
}

// ============================================================================================
// Store, registries and frame update
// ============================================================================================

TEST_F(SpaceTest, NewSpaceIsEmptyWithTheTwoModifiers) {
  EXPECT_EQ(space.size, cv::Size(0, 0));
  EXPECT_TRUE(space.cached().empty());
  EXPECT_FALSE(space.attention().has_value());
  EXPECT_EQ(keysOf(space.modifiers), (Names{"diff", "diff_sq"}));
  EXPECT_TRUE(space.generators.empty());
  EXPECT_TRUE(space.objects.empty());
  EXPECT_TRUE(space.localizedObjectFns.empty());
  EXPECT_TRUE(space.localizedObjects.empty());
  EXPECT_TRUE(space.representations.empty());
  EXPECT_TRUE(space.trainingData.empty());
}

// The focus lm is 1 on the 2x2 box of columns 1-2, rows 1-2; the base holds 1, 2, 3, 4 there
// and r * 6 + c elsewhere, so the focus-weighted mean is 2.5 and every result below is exact.
struct ModifierCase {
  const char* label;
  std::string modifier;
  // A plain function pointer, so only lambdas without captures fit. It maps one base value to the
  // expected result, with the mean 2.5 written into it.
  float (*expected)(float base);
};
// GoogleTest finds this overload by argument-dependent lookup when it describes a parameter, so it
// has to live in the namespace of the type. It prints the label in place of the raw bytes of the
// struct. The same goes for the PrintTo functions further down.
void PrintTo(const ModifierCase& c, std::ostream* os) { *os << c.label; }

class BuiltInModifier : public ::testing::TestWithParam<ModifierCase> {
 protected:
  // Builds a new map on each call, so a test can pass one to the modifier and compare it
  // afterwards with another that the modifier could not have touched.
  static cv::Mat base() {
    cv::Mat m = ramp();
    m.at<float>(1, 1) = 1.0f;
    m.at<float>(1, 2) = 2.0f;
    m.at<float>(2, 1) = 3.0f;
    m.at<float>(2, 2) = 4.0f;
    return m;
  }
  Space space;
};

// Takes the modifier straight from the registry and calls it, so neither the cache nor field
// resolution plays a part. At (0, 0) the base is 0, which gives -2.5 for "diff" and 6.25 for
// "diff_sq"; at (1, 1) it is 1, which gives -1.5 and 2.25.
TEST_P(BuiltInModifier, RelativeToTheFocusWeightedMean) {
  const ModifierCase& c = GetParam();
  space.update(colourImage());
  // The focus and the field are named variables because a modifier takes both by non-const
  // reference. That would let it write into them, so both are compared with new copies at the end.
  Field lm = space.roiField(1, 1, 2, 2);
  Field field(base());
  const Field result = space.modifiers.at(c.modifier)(lm, field);

  cv::Mat expected = base();
  for (auto it = expected.begin<float>(); it != expected.end<float>(); ++it) *it = c.expected(*it);
  EXPECT_TRUE(sameMap(result.mat, expected));
  EXPECT_TRUE(sameMap(field.mat, base())) << "the base field was written into";
  EXPECT_TRUE(sameMap(lm.mat, space.roiField(1, 1, 2, 2).mat)) << "the focus was written into";
}

// With no weight at all the weighted mean is 0 / 0, which is NaN, and subtracting NaN spreads it
// to each pixel. The Space has had no image here, so the modifier has just its two arguments to
// work from.
TEST_P(BuiltInModifier, ZeroFocusGivesNaNEverywhere) {
  Field lm(zeros());
  Field field(base());
  EXPECT_TRUE(allNaN(space.modifiers.at(GetParam().modifier)(lm, field).mat));
}

INSTANTIATE_TEST_SUITE_P(Modifiers, BuiltInModifier,
                         ::testing::Values(ModifierCase{"Diff", "diff", [](float v) { return v - 2.5f; }},
                                           ModifierCase{"DiffSq", "diff_sq",
                                                        [](float v) { return (v - 2.5f) * (v - 2.5f); }}),
                         caseName<ModifierCase>);

// Before the first update the current size is 0 x 0 and the map is empty. Afterwards the map is a
// float one of 4 rows and 6 columns.
TEST_F(SpaceTest, EmptyIsZerosOfTheCurrentSize) {
  EXPECT_TRUE(space.empty().mat.empty());
  start();
  EXPECT_TRUE(sameMap(space.empty().mat, zeros()));
}

TEST_F(SpaceTest, UpdateStoresADeepCopyOfTheImageUnconverted) {
  cv::Mat image = colourImage();
  // The copy is taken before the caller's image is wiped. If the Space only shared the caller's
  // pixels, "current" would read as zeros and differ from it.
  const cv::Mat original = image.clone();
  space.update(image);
  image.setTo(cv::Scalar::all(0));

  EXPECT_EQ(space.size, cv::Size(kCols, kRows));
  EXPECT_EQ(keysOf(space.cached()), Names{"current"});
  EXPECT_TRUE(sameMap(space.field(Identifier("current")).mat, original));
  EXPECT_EQ(output(), "");
}

TEST_F(SpaceTest, UpdateEmptiesTheCachesAndKeepsFocusAndRegistries) {
  start();
  space.addDimension(constants({{"a", 1.0f}}));
  // Puts "a" into the cache so that the update has a field to drop. The later check expects
  // "current" alone to be left, while the generator of "a" stays registered.
  space.field(Identifier("a"));
  space.attend(1, 1, 2, 2);
  LocalizedObject cup;
  cup.classes["cup"] = 0.9f;
  space.setObjectCache({cup});
  ASSERT_EQ(space.detectObjects().size(), 1u);
  // The address of the focus buffer is kept, not its values. Finding the same address after the
  // update shows that the focus is still the same map, neither copied nor built again.
  const uchar* focusPixels = space.attention()->mat.data;

  space.update(colourImage());  // the same size: the caches are emptied all the same

  EXPECT_EQ(keysOf(space.cached()), Names{"current"});
  EXPECT_TRUE(space.detectObjects().empty());
  ASSERT_TRUE(space.attention().has_value());
  EXPECT_EQ(space.attention()->mat.data, focusPixels);
  EXPECT_EQ(keysOf(space.generators), Names{"a"});
  EXPECT_EQ(keysOf(space.modifiers), (Names{"diff", "diff_sq"}));
}

// roiField on the 6x4 image: the box is clipped to the image, whatever the rectangle.
struct RoiCase {
  const char* label;
  // Full 32-bit values, so that the cases can reach both ends of the range, where x + w no longer
  // fits in 32 bits.
  std::int32_t x, y, w, h;
  cv::Rect ones;  // where the mask must be 1.0; empty for all zeros
};
void PrintTo(const RoiCase& c, std::ostream* os) { *os << c.label; }

class RoiField : public ::testing::TestWithParam<RoiCase> {};

TEST_P(RoiField, OnesExactlyOnTheClippedBox) {
  const RoiCase& c = GetParam();
  Space space;
  space.update(colourImage());
  cv::Mat expected = zeros();
  // A default rectangle has no area and stands for "outside the image", so the expected mask stays
  // all zeros.
  if (!c.ones.empty()) expected(c.ones).setTo(1.0);
  EXPECT_TRUE(sameMap(space.roiField(c.x, c.y, c.w, c.h).mat, expected));
}

constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();

// A box covers columns x to x + w - 1. PartlyRight asks for columns 4 to 8 and keeps 4 and 5;
// NegativeOrigin asks for columns -2 to 1 and rows -1 to 1 and keeps 0 and 1 of each. In HugeSize
// the sum 1 + kMax overflows a 32-bit integer, yet the mask must still reach the last column and
// row. In MostNegativeOrigin the box ends at kMin + kMax = -1, left of and above the image. Zero
// and negative sizes give no ones.
INSTANTIATE_TEST_SUITE_P(
    Boxes, RoiField,
    ::testing::Values(
        RoiCase{"Inside", 2, 1, 3, 2, {2, 1, 3, 2}}, RoiCase{"WholeImage", 0, 0, kCols, kRows, {0, 0, kCols, kRows}},
        RoiCase{"ZeroWidth", 1, 1, 0, 5, {}}, RoiCase{"NegativeHeight", 1, 3, 2, -2, {}},
        RoiCase{"PartlyRight", 4, 1, 5, 2, {4, 1, 2, 2}}, RoiCase{"PartlyBelow", 1, 3, 2, 5, {1, 3, 2, 1}},
        RoiCase{"NegativeOrigin", -2, -1, 4, 3, {0, 0, 2, 2}},
        RoiCase{"CoversTheImage", -10, -10, 100, 100, {0, 0, kCols, kRows}}, RoiCase{"WhollyRight", kCols, 0, 2, 2, {}},
        RoiCase{"WhollyBelow", 0, kRows, 2, 2, {}}, RoiCase{"WhollyLeft", -5, 0, 3, 4, {}},
        RoiCase{"HugeSize", 1, 1, kMax, kMax, {1, 1, kCols - 1, kRows - 1}},
        RoiCase{"HugeOrigin", kMax, kMax, kMax, kMax, {}}, RoiCase{"MostNegativeOrigin", kMin, kMin, kMax, kMax, {}},
        RoiCase{"MostNegativeSize", 3, 2, kMin, kMin, {}}),
    caseName<RoiCase>);

// With no image the size is 0 x 0, so even a box with a positive size gives an empty map.
TEST(RoiFieldBeforeUpdate, IsEmpty) {
  Space space;
  EXPECT_TRUE(space.roiField(0, 0, 5, 5).mat.empty());
}

// The result stays empty both for a registered name and for an identifier that carries tags and a
// modifier, so callers cannot read values out of it.
TEST_F(SpaceTest, PointIsAlwaysEmpty) {
  start();
  space.addDimension(constants({{"x", 1.0f}}));
  EXPECT_TRUE(space.point(Identifier("x")).empty());
  EXPECT_TRUE(space.point(Identifier("x", 7, 2, "diff")).empty());
}

// addDimension and addObjects behave alike, each on its own registry.
struct RegistryCase {
  const char* label;
  // Pointers to members let one set of tests drive both methods. Each registry has the same type,
  // so a case that paired a method with the wrong one would compile and show up only when the
  // tests run.
  void (Space::*add)(const Generator&);
  std::map<Identifier, Generator> Space::*registry;
  std::map<Identifier, Generator> Space::*other;
};
void PrintTo(const RegistryCase& c, std::ostream* os) { *os << c.label; }

class Registration : public SpaceParamTest<RegistryCase> {};

TEST_P(Registration, RegistersEveryNameAndReplacesOnlyThoseProducedAgain) {
  const RegistryCase& c = GetParam();
  start();
  // The counters are shared pointers because the generators are stored in the Space and keep
  // counting whenever they run. Registration itself is a run, since that is how the produced names
  // are found out.
  const auto firstRuns = std::make_shared<int>(0);
  const auto secondRuns = std::make_shared<int>(0);

  (space.*c.add)(constants({{"a", 1.0f}, {"b", 2.0f}}, firstRuns));
  EXPECT_EQ(*firstRuns, 1);
  EXPECT_EQ(keysOf(space.*c.registry), (Names{"a", "b"}));
  // The fields made while registering are not kept, so the first request for "a" has to run the
  // generator again.
  EXPECT_EQ(keysOf(space.cached()), Names{"current"});

  (space.*c.add)(constants({{"b", 3.0f}, {"c", 4.0f}}, secondRuns));
  EXPECT_EQ(keysOf(space.*c.registry), (Names{"a", "b", "c"}));
  EXPECT_TRUE((space.*c.other).empty());

  (space.*c.registry).at(Identifier("a"))(space);
  // Calling the stored entries shows which generator each name belongs to. "a" still leads to the
  // first one, which reaches 2. "b" and "c" both lead to the second, which had run once at
  // registration and reaches 3.
  EXPECT_EQ(*firstRuns, 2);
  (space.*c.registry).at(Identifier("b"))(space);
  (space.*c.registry).at(Identifier("c"))(space);
  EXPECT_EQ(*firstRuns, 2);
  EXPECT_EQ(*secondRuns, 3);
}

// The names are known only after the generator has returned, so an exception leaves the registry
// as it was, and the caller sees the original exception.
TEST_P(Registration, GeneratorErrorRegistersNothing) {
  const RegistryCase& c = GetParam();
  start();
  EXPECT_THROW((space.*c.add)([](Space&) -> FieldSet { throw std::runtime_error("no image"); }), std::runtime_error);
  EXPECT_TRUE((space.*c.registry).empty());
}

// A generator that, run for a request, does not produce the requested name: the request ends
// as not found after one run of the generator.
TEST_P(Registration, GeneratorThatOmitsTheRequestedNameRunsOnceAndIsNotFound) {
  const RegistryCase& c = GetParam();
  start();
  const auto runs = std::make_shared<int>(0);
  (space.*c.add)([runs](Space& s) {
    FieldSet set;
    set["a"] = Field(cv::Mat(s.size, CV_32F, cv::Scalar(1.0)));
    // Run 1 is the registration and produces "b", which puts the name in the registry. Run 2
    // answers the request and leaves "b" out, so the name leads to a generator that does not
    // deliver.
    if (++*runs == 1) set["b"] = Field(cv::Mat(s.size, CV_32F, cv::Scalar(2.0)));  // only at registration
    return set;
  });
  ASSERT_EQ(keysOf(space.*c.registry), (Names{"a", "b"}));

  const Field b = space.field(Identifier("b"));
  EXPECT_EQ(output(), "DID NOT FIND b!!\n");
  EXPECT_TRUE(sameMap(b.mat, zeros()));
  EXPECT_EQ(*runs, 2);
  // The failed request still keeps what the run did produce: "a" is cached, "b" is not, and no
  // zero field is stored under its name.
  EXPECT_EQ(keysOf(space.cached()), (Names{"a", "current"}));

  // A generator that produces nothing at all ends the same way.
  const auto silentRuns = std::make_shared<int>(0);
  (space.*c.add)([silentRuns](Space& s) {
    FieldSet set;
    // The name comes from the first run alone. On the second the set is empty, and the request
    // must end after that one run instead of trying again.
    if (++*silentRuns == 1) set["quiet"] = Field(cv::Mat(s.size, CV_32F, cv::Scalar(1.0)));
    return set;
  });
  EXPECT_TRUE(sameMap(space.field(Identifier("quiet")).mat, zeros()));
  EXPECT_EQ(output(), "DID NOT FIND quiet!!\n");
  EXPECT_EQ(*silentRuns, 2);
}

INSTANTIATE_TEST_SUITE_P(
    Generators, Registration,
    ::testing::Values(RegistryCase{"Dimension", &Space::addDimension, &Space::generators, &Space::objects},
                      RegistryCase{"Objects", &Space::addObjects, &Space::objects, &Space::generators}),
    caseName<RegistryCase>);

// Names and functions are kept apart. A function gets the next number, starting at 0, even when it
// comes with no names, and the names already there stay. Unlike addDimension, registering does not
// run the function, so the call count is still 0 at the end.
TEST_F(SpaceTest, AddLocalizedObjectsRegistersNamesAndNumbersFunctions) {
  int calls = 0;
  const LocalizedObjectFn fn = [&calls](Space&) {
    ++calls;
    return std::vector<LocalizedObject>{};
  };
  space.addLocalizedObjects(fn, {"p", "q"});
  EXPECT_EQ(keysOf(space.localizedObjects), (Names{"p", "q"}));
  EXPECT_EQ(keysOf(space.localizedObjectFns), Names{"0"});

  space.addLocalizedObjects(fn, {});
  EXPECT_EQ(keysOf(space.localizedObjects), (Names{"p", "q"}));
  EXPECT_EQ(keysOf(space.localizedObjectFns), (Names{"0", "1"}));
  EXPECT_EQ(calls, 0);
}

TEST_F(SpaceTest, AddRepresentationStoresItsOwnClone) {
  start();
  const auto evaluations = std::make_shared<int>(0);
  // A raw pointer, because the test deletes the original by hand before the first request. If the
  // Space had stored this pointer instead of a clone, the request below would use a dead object.
  // The counter is shared, so it also counts the evaluation made through the clone.
  auto* model = new FnModel(
      repr::Attribute, [](Space& s) { return Field(cv::Mat(s.size, CV_32F, cv::Scalar(0.5))); }, evaluations);
  space.addRepresentation(Identifier("warm"), model);
  ASSERT_EQ(space.representations.count(Identifier("warm")), 1u);
  EXPECT_NE(space.representations.at(Identifier("warm")).get(), model);
  delete model;  // the caller keeps ownership of what it passed in

  EXPECT_TRUE(sameMap(space.field(Identifier("warm")).mat, cv::Mat(kRows, kCols, CV_32F, cv::Scalar(0.5))));
  EXPECT_EQ(*evaluations, 1);

  // A second registration under the same name takes the place of the first. The size stays 1 and
  // the stored type becomes Relation.
  addConstantModel(space, Identifier("warm"), repr::Relation, 0.25f);  // replaces the entry
  EXPECT_EQ(space.representations.size(), 1u);
  EXPECT_EQ(space.representations.at(Identifier("warm"))->type, repr::Relation);
}

TEST_F(SpaceTest, RepresentationHandsOutANewCloneEachCall) {
  addConstantModel(space, Identifier("left"), repr::Relation, 0.25f);
  // The returned pointer belongs to the caller, so it goes straight into a unique_ptr. Each call
  // allocates another clone, and dropping the pointer would leak it.
  const std::unique_ptr<repr::Representation> first(space.representation(Identifier("left")).value());
  const std::unique_ptr<repr::Representation> second(space.representation(Identifier("left")).value());
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first.get(), second.get());
  EXPECT_NE(first.get(), space.representations.at(Identifier("left")).get());
  EXPECT_EQ(first->type, repr::Relation);
  // The clone keeps its dynamic type, so a caller gets a working model and not a bare base object.
  EXPECT_NE(dynamic_cast<FnModel*>(second.get()), nullptr);

  // An unknown name gives an empty optional and writes no line, unlike field, which reports what
  // it did not find.
  EXPECT_FALSE(space.representation(Identifier("right")).has_value());
  EXPECT_EQ(output(), "");
}

// ============================================================================================
// Field resolution
// ============================================================================================

TEST_F(SpaceTest, CurrentBeforeAnyImageIsNotFound) {
  // "current" enters the cache with the first update. Until then it is resolved like any unknown
  // name and ends with the not-found line and an empty map.
  EXPECT_TRUE(space.field(Identifier("current")).mat.empty());
  EXPECT_EQ(output(), "DID NOT FIND current!!\n");
}

TEST_F(SpaceTest, CacheHitWritesNothingAndSharesPixels) {
  start();
  const Field first = space.field(Identifier("current"));
  const Field second = space.field(Identifier("current"));
  EXPECT_EQ(output(), "");
  // Equal data addresses show that a returned Field shares the pixels of the cached one. A caller
  // who writes into it changes the answer to later requests, which the SharedPixels tests build
  // on.
  EXPECT_EQ(first.mat.data, space.cached().at(Identifier("current")).mat.data);
  EXPECT_EQ(second.mat.data, first.mat.data);
}

// The zero field for an unknown name is not cached, so each request goes through the whole
// resolution again and writes its own line. A name registered later can then still be found. Each
// output() call here returns just the text written since the one before.
TEST_F(SpaceTest, UnknownIdentifierPrintsItsFullTextFormEachTime) {
  start();
  EXPECT_TRUE(sameMap(space.field(Identifier("cup", 7)).mat, zeros()));
  EXPECT_EQ(output(), "DID NOT FIND cup_7l!!\n");
  EXPECT_TRUE(sameMap(space.field(Identifier("cup", 7)).mat, zeros()));
  EXPECT_EQ(output(), "DID NOT FIND cup_7l!!\n");
  EXPECT_EQ(keysOf(space.cached()), Names{"current"});
}

// The count goes 1 at registration, then 2 for the request of "b", which stores the fields of that
// run for all three names. "a" and "c" are then cache hits. The update empties the cache, and the
// request for "c" brings the count to 3.
TEST_F(SpaceTest, GeneratorRunsOnceForAllItsNamesPerImage) {
  start();
  const auto runs = std::make_shared<int>(0);
  space.addDimension(constants({{"a", 1.0f}, {"b", 2.0f}, {"c", 3.0f}}, runs));
  ASSERT_EQ(*runs, 1);

  EXPECT_TRUE(sameMap(space.field(Identifier("b")).mat, cv::Mat(kRows, kCols, CV_32F, cv::Scalar(2.0))));
  EXPECT_EQ(*runs, 2);
  EXPECT_EQ(keysOf(space.cached()), (Names{"a", "b", "c", "current"}));
  space.field(Identifier("a"));
  space.field(Identifier("c"));
  EXPECT_EQ(*runs, 2);

  space.update(colourImage());
  space.field(Identifier("c"));
  EXPECT_EQ(*runs, 3);
  EXPECT_EQ(output(), "");
}

TEST_F(SpaceTest, GeneratedFieldsAreStoredAsCopies) {
  start();
  const auto held = std::make_shared<cv::Mat>(ramp());
  space.addDimension([held](Space&) {
    Field shared;
    shared.mat = *held;  // hands out pixels the generator keeps writing to
    return FieldSet{{"x", shared}};
  });
  space.field(Identifier("x"));
  // Overwrites the very buffer the generator handed out. The cached field must still hold the
  // ramp, so the Space has to copy pixels when it stores a generated field.
  held->setTo(cv::Scalar(-1.0));
  EXPECT_TRUE(sameMap(space.field(Identifier("x")).mat, ramp()));
}

TEST_F(SpaceTest, ModelIsEvaluatedOnceAndItsInputsStayCached) {
  start();
  const auto runs = std::make_shared<int>(0);
  const auto evaluations = std::make_shared<int>(0);
  space.addDimension(constants({{"a", 1.0f}}, runs));
  addModel(
      space, Identifier("twice"), repr::Attribute,
      [](Space& s) {
        // The model asks the Space for its input twice. The first request runs the generator and
        // caches "a", the second reads the cache, which is why the generator count below is 2 and
        // not 3.
        cv::Mat doubled;
        cv::add(s.field(Identifier("a")).mat, s.field(Identifier("a")).mat, doubled);
        return Field(doubled);
      },
      evaluations);

  EXPECT_TRUE(sameMap(space.field(Identifier("twice")).mat, cv::Mat(kRows, kCols, CV_32F, cv::Scalar(2.0))));
  space.field(Identifier("twice"));
  EXPECT_EQ(*evaluations, 1);
  EXPECT_EQ(*runs, 2);  // registration and one run for this image
  EXPECT_EQ(keysOf(space.cached()), (Names{"a", "current", "twice"}));
}

// The value tells which source answered. "x" exists in all three and gives 1 from the generator;
// "y" exists as an object map and a model and gives 2; only "z" is left to its model and gives 3.
// The shared counter shows that the models for "x" and "y" were not evaluated at all.
TEST_F(SpaceTest, GeneratorBeatsObjectGeneratorBeatsModel) {
  start();
  const auto modelRuns = std::make_shared<int>(0);
  space.addDimension(constants({{"x", 1.0f}}));
  space.addObjects(constants({{"x", 2.0f}, {"y", 2.0f}}));
  addConstantModel(space, Identifier("x"), repr::Attribute, 3.0f, modelRuns);
  addConstantModel(space, Identifier("y"), repr::Attribute, 3.0f, modelRuns);
  addConstantModel(space, Identifier("z"), repr::Attribute, 3.0f, modelRuns);

  EXPECT_EQ(space.field(Identifier("x")).mat.at<float>(0, 0), 1.0f);
  EXPECT_EQ(space.field(Identifier("y")).mat.at<float>(0, 0), 2.0f);
  EXPECT_EQ(*modelRuns, 0);
  EXPECT_EQ(space.field(Identifier("z")).mat.at<float>(0, 0), 3.0f);
  EXPECT_EQ(*modelRuns, 1);
}

// The cache is looked up before the registries, and registering a model drops nothing from it. An
// answer already given for a frame therefore stays until the field leaves the cache.
TEST_F(SpaceTest, CachedFieldShadowsLaterRegistrations) {
  start();
  space.addDimension(constants({{"x", 1.0f}}));
  space.field(Identifier("x"));
  const auto modelRuns = std::make_shared<int>(0);
  addConstantModel(space, Identifier("x"), repr::Attribute, 3.0f, modelRuns);
  EXPECT_EQ(space.field(Identifier("x")).mat.at<float>(0, 0), 1.0f);
  EXPECT_EQ(*modelRuns, 0);
}

// The second argument of an identifier shows in its text form as "_7l" and the third as "_d2".
// Such an identifier is a name of its own: a request for it does not fall back to "x", and the
// generator count stays at the one run of the registration.
TEST_F(SpaceTest, TagsAreNeverStrippedFromARequest) {
  start();
  const auto runs = std::make_shared<int>(0);
  space.addDimension(constants({{"x", 1.0f}}, runs));
  EXPECT_TRUE(sameMap(space.field(Identifier("x", 7)).mat, zeros()));
  EXPECT_TRUE(sameMap(space.field(Identifier("x", 0, 2)).mat, zeros()));
  EXPECT_EQ(output(), "DID NOT FIND x_7l!!\nDID NOT FIND x_d2!!\n");
  EXPECT_EQ(*runs, 1);
}

// With the focus on the 2x2 box of columns 1-2, rows 1-2, the base "x" (ramp values 7, 8, 13
// and 14 there) has the focus-weighted mean 10.5.
TEST_F(SpaceTest, ModifiedRequestAppliesTheModifierEachTimeAndCachesOnlyTheBase) {
  start();
  space.addDimension([](Space&) { return FieldSet{{"x", Field(ramp())}}; });
  int calls = 0;
  // A copy of the built-in function, so that the new entry can count calls and check its arguments
  // before passing them on.
  const auto diff = space.modifiers.at("diff");
  // The lambda holds references to locals of this test, so it may be called only while the test
  // body is running.
  space.modifiers["counted"] = [&](Field& lm, Field& base) {
    ++calls;
    EXPECT_EQ(lm.mat.data, space.attention()->mat.data);  // a copy of the focus
    EXPECT_EQ(base.mat.data, space.cached().at(Identifier("x")).mat.data);
    return diff(lm, base);
  };
  space.attend(1, 1, 2, 2);

  // At (0, 0) this gives -10.5 and at (1, 1) it gives 7 - 10.5 = -3.5. Both requests return the
  // same values, but the count of 2 shows that the modified field was computed each time and not
  // cached.
  cv::Mat expected = ramp() - 10.5;
  EXPECT_TRUE(sameMap(space.field(Identifier("x", "counted")).mat, expected));
  EXPECT_TRUE(sameMap(space.field(Identifier("x", "counted")).mat, expected));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(keysOf(space.cached()), (Names{"current", "x"}));

  // The only focused pixel is now (0, 0), where the ramp is 0. Taking away a mean of 0 leaves the
  // ramp itself for "diff" and its square for "diff_sq".
  space.attend(0, 0, 1, 1);  // the focus of the moment decides: mean 0
  EXPECT_TRUE(sameMap(space.field(Identifier("x", "diff")).mat, ramp()));
  EXPECT_TRUE(sameMap(space.field(Identifier("x", "diff_sq")).mat, ramp().mul(ramp())));
  EXPECT_EQ(output(), "");
}

struct UnresolvedModifiedCase {
  const char* label;
  Identifier request;
  bool withFocus;
  std::string line;
};
void PrintTo(const UnresolvedModifiedCase& c, std::ostream* os) { *os << c.label; }

class UnresolvedModified : public SpaceParamTest<UnresolvedModifiedCase> {};

// Requests that look modified but take no modifier path: the not-found line for the full text
// form, the zero field, and the base is not even resolved.
TEST_P(UnresolvedModified, IsNotFound) {
  const UnresolvedModifiedCase& c = GetParam();
  start();
  const auto runs = std::make_shared<int>(0);
  space.addDimension(constants({{"x", 1.0f}}, runs));
  if (c.withFocus) space.attend(1, 1, 2, 2);

  EXPECT_TRUE(sameMap(space.field(c.request).mat, zeros()));
  EXPECT_EQ(output(), c.line);
  // The single run is the one at registration. A Space that resolved the base before checking the
  // focus and the modifier would reach 2 and leave "x" in the cache.
  EXPECT_EQ(*runs, 1);
  EXPECT_EQ(keysOf(space.cached()), Names{"current"});
}

// NoFocus has a known modifier but nothing to weight the mean with. UnknownModifier has a focus
// but no such entry in the registry. PlainSpelling has both, but its identifier is one plain name
// whose text merely looks like a modified one, and it is not split at the underscore.
INSTANTIATE_TEST_SUITE_P(
    Requests, UnresolvedModified,
    ::testing::Values(UnresolvedModifiedCase{"NoFocus", Identifier("x", "diff"), false, "DID NOT FIND x_diff!!\n"},
                      UnresolvedModifiedCase{"UnknownModifier", Identifier("x", "nope"), true,
                                             "DID NOT FIND x_nope!!\n"},
                      UnresolvedModifiedCase{"PlainSpelling", Identifier("x_diff"), true, "DID NOT FIND x_diff!!\n"}),
    caseName<UnresolvedModifiedCase>);

// A name registered whole ("x_diff" made by a registry) is answered by that registry, never by the
// modifier over its base: by field, and by the models' single passes, which read their inputs on
// their own (a Linear one; a Gaussian's constant input gives a constant field).
struct WholeNameCase {
  const char* label;
  std::function<void(Space&)> registerWhole;
};
void PrintTo(const WholeNameCase& c, std::ostream* os) { *os << c.label; }

class WholeName : public SpaceParamTest<WholeNameCase> {};

TEST_P(WholeName, IsAnsweredByItsRegistryInEveryPath) {
  start();
  // The base is a ramp on purpose: "diff" of it would vary over the image, so a path that took the
  // modifier by mistake could not give the constant 5.
  space.addDimension([](Space&) { return FieldSet{{"x", Field(ramp())}}; });
  GetParam().registerWhole(space);
  space.attend(1, 1, 2, 2);
  const Identifier whole("x", "diff");
  const cv::Mat five(kRows, kCols, CV_32F, cv::Scalar(5.0));
  const repr::Linear linear(repr::Attribute, Point{{whole, 1.0f}});
  // The model is evaluated before anything asks for the whole name through field, so it cannot be
  // helped by a cached "x_diff" and must pick the right source by itself. A weight of 1 passes the
  // input through unchanged.
  EXPECT_TRUE(sameMap(linear.evaluate(space).mat, five));
  EXPECT_TRUE(sameMap(space.field(whole).mat, five));
  const repr::Gaussian gaussian(repr::Attribute, Point{{whole, 4.0f}}, Point{{whole, 1.0f}}, Point{{whole, 1.0f}}, 1);
  // Equal minimum and maximum mean a constant result. The modified ramp as input would have given
  // a different bell value from pixel to pixel.
  double low = 0.0, high = 0.0;
  cv::minMaxLoc(gaussian.evaluate(space).mat, &low, &high);
  EXPECT_EQ(low, high);
}

INSTANTIATE_TEST_SUITE_P(
    Registries, WholeName,
    ::testing::Values(
        WholeNameCase{"generator",
                      [](Space& s) {
                        // Registered under the plain name "x_diff" and requested as "x" with the
                        // modifier "diff". The two match because identifiers with equal text forms
                        // are one key.
                        s.addDimension(constants({{"x_diff", 5.0f}}));
                      }},
        WholeNameCase{"object_map",
                      [](Space& s) {
                        s.addObjects(constants({{"x_diff", 5.0f}}));
                      }},
        WholeNameCase{"model", [](Space& s) { addConstantModel(s, Identifier("x", "diff"), repr::Attribute, 5.0f); }}),
    caseName<WholeNameCase>);

TEST_F(SpaceTest, UnresolvedBaseUnderAModifierIsReportedForTheBase) {
  start();
  space.addDimension(constants({{"x", 1.0f}}));
  space.attend(1, 1, 2, 2);

  // The zero base has weighted mean 0, so "diff" of it is zero again.
  EXPECT_TRUE(sameMap(space.field(Identifier("ghost", "diff")).mat, zeros()));
  // The base is resolved first and reports its own failure under its own name, without the
  // modifier. The modifier then runs on the zero field, and no second line is written for the
  // modified request.
  EXPECT_EQ(output(), "DID NOT FIND ghost!!\n");
  // The base keeps the tags of the request.
  EXPECT_TRUE(sameMap(space.field(Identifier("x", 7, 0, "diff")).mat, zeros()));
  EXPECT_EQ(output(), "DID NOT FIND x_7l!!\n");
}

TEST_F(SpaceTest, ModifiedTextFormRegisteredAsAModelIsAnsweredByTheModel) {
  start();
  space.addDimension(constants({{"m", 5.0f}}));
  // The modifier applied to the constant 5 would give 0, so the value 3 can come only from the
  // model. The cache afterwards holds "m_diff" and no "m", which shows that the base was not even
  // resolved.
  addConstantModel(space, Identifier("m", "diff"), repr::Attribute, 3.0f);
  space.attend(1, 1, 2, 2);

  EXPECT_EQ(space.field(Identifier("m", "diff")).mat.at<float>(0, 0), 3.0f);
  EXPECT_EQ(space.field(Identifier("m_diff")).mat.at<float>(0, 0), 3.0f);
  EXPECT_EQ(keysOf(space.cached()), (Names{"current", "m_diff"}));
}

// The base is resolved and cached before the modifier is called. An exception from the modifier
// reaches the caller unchanged and does not undo that step.
TEST_F(SpaceTest, ModifierErrorPassesThroughAndTheBaseStaysCached) {
  start();
  space.addDimension(constants({{"x", 1.0f}}));
  space.modifiers["broken"] = [](Field&, Field&) -> Field { throw std::logic_error("broken"); };
  space.attend(1, 1, 2, 2);
  EXPECT_THROW(space.field(Identifier("x", "broken")), std::logic_error);
  EXPECT_EQ(keysOf(space.cached()), (Names{"current", "x"}));
}

// --- cycles ---------------------------------------------------------------------------------

static_assert(std::is_base_of_v<std::runtime_error, CycleError>);

struct CycleCase {
  const char* label;
  std::function<void(Space&)> setup;
  Identifier request;
  Names onCycle;  // in request order, as the message must name them
};
void PrintTo(const CycleCase& c, std::ostream* os) { *os << c.label; }

class Cycle : public SpaceParamTest<CycleCase> {
 protected:
  // The order matters: the image gives generators a size to work with, and the focus makes "self"
  // with "diff" take the modifier path. The case's own registrations come last, on a Space that is
  // ready for requests.
  void SetUp() override {
    SpaceTest::SetUp();
    start();
    space.addDimension(constants({{"plain", 1.0f}}));
    space.attend(1, 1, 2, 2);
    GetParam().setup(space);
  }

  // The message of the CycleError that requesting `id` raises, or a failure.
  std::string cycleMessage(const Identifier& id) {
    // Only CycleError is caught. Any other exception leaves the function and fails the test, and a
    // request that returns normally is recorded as a failure with an empty message.
    try {
      space.field(id);
    } catch (const CycleError& e) {
      return e.what();
    }
    ADD_FAILURE() << "no CycleError for " << id;
    return "";
  }
};

TEST_P(Cycle, ThrowsNamingTheCycleInRequestOrder) {
  const std::string message = cycleMessage(GetParam().request);
  // The search goes on behind the last match, so order and repetition both count. For "loop",
  // "loop" the message has to hold the name twice; one occurrence would satisfy a search that
  // began again at the start.
  std::size_t from = 0;
  for (const std::string& name : GetParam().onCycle) {
    const std::size_t at = message.find(name, from);
    ASSERT_NE(at, std::string::npos) << "'" << name << "' missing in order from: " << message;
    from = at + name.size();
  }
  // In the case with two models "plain" is requested and answered before "beta" is asked for. It
  // is no longer in progress when the cycle closes, so the message must leave it out.
  EXPECT_EQ(message.find("plain"), std::string::npos) << "names a finished request: " << message;
}

// When the cycle is found, several requests are open at once. Each must be taken off the list of
// those in progress without leaving a field in the cache, or later requests would meet a false
// cycle or a half-made answer. The final repeat shows that the same cycle is still recognised
// afterwards.
TEST_P(Cycle, LeavesNothingHalfFinishedAndTheSpaceUsable) {
  EXPECT_THROW(space.field(GetParam().request), std::runtime_error);
  for (const std::string& name : GetParam().onCycle) {
    EXPECT_EQ(space.cached().count(Identifier(name)), 0u) << name << " was cached";
  }

  EXPECT_EQ(space.field(Identifier("plain")).mat.at<float>(0, 0), 1.0f);
  addConstantModel(space, Identifier("fine"), repr::Attribute, 0.5f);
  EXPECT_EQ(space.field(Identifier("fine")).mat.at<float>(0, 0), 0.5f);

  // The same request fails the same way again instead of recursing.
  EXPECT_THROW(space.field(GetParam().request), CycleError);
}

Field requestOf(Space& s, const Identifier& id) { return s.field(id); }

INSTANTIATE_TEST_SUITE_P(Requests, Cycle,
                         ::testing::Values(CycleCase{"Direct",
                                                     [](Space& s) {
                                                       addModel(s, Identifier("loop"), repr::Attribute, [](Space& in) {
                                                         return requestOf(in, Identifier("loop"));
                                                       });
                                                     },
                                                     Identifier("loop"),
                                                     {"loop", "loop"}},
                                           CycleCase{"ThroughAnotherModel",
                                                     [](Space& s) {
                                                       addModel(s, Identifier("alpha"), repr::Attribute, [](Space& in) {
                                                         requestOf(in, Identifier("plain"));
                                                         return requestOf(in, Identifier("beta"));
                                                       });
                                                       addModel(s, Identifier("beta"), repr::Relation, [](Space& in) {
                                                         return requestOf(in, Identifier("alpha"));
                                                       });
                                                     },
                                                     Identifier("alpha"),
                                                     {"alpha", "beta", "alpha"}},
                                           CycleCase{"ThroughModifiedBase",
                                                     [](Space& s) {
                                                       // The model asks for its own name with a modifier,
                                                       // and the modifier path then asks for the base,
                                                       // which is the model still running. The cycle exists
                                                       // only because SetUp has set a focus; without one
                                                       // the modified request would end as not found.
                                                       addModel(s, Identifier("self"), repr::Attribute, [](Space& in) {
                                                         return requestOf(in, Identifier("self", "diff"));
                                                       });
                                                     },
                                                     Identifier("self"),
                                                     {"self", "self_diff", "self"}},
                                           CycleCase{"ThroughGenerator",
                                                     [](Space& s) {
                                                       const auto runs = std::make_shared<int>(0);
                                                       s.addDimension([runs](Space& in) {
                                                         // The first run happens inside addDimension, when
                                                         // "hue" is not registered yet. The request is
                                                         // skipped then and made from the second run on,
                                                         // which closes the circle from "hue" to "gen" and
                                                         // back to "hue".
                                                         if ((*runs)++ > 0)
                                                           requestOf(in, Identifier("hue"));  // not while registering
                                                         return FieldSet{{"gen", in.empty()}};
                                                       });
                                                       addModel(s, Identifier("hue"), repr::Attribute, [](Space& in) {
                                                         return requestOf(in, Identifier("gen"));
                                                       });
                                                     },
                                                     Identifier("hue"),
                                                     {"hue", "gen", "hue"}}),
                         caseName<CycleCase>);

// Here the request ends with an ordinary exception instead of a CycleError. If "flaky" were still
// marked as in progress, the second request would be taken for a cycle. The counter already reads
// 1 inside the first evaluation, so only that one throws, and the second result is cached as
// usual.
TEST_F(SpaceTest, FailedRequestIsNoLongerInProgress) {
  start();
  const auto evaluations = std::make_shared<int>(0);
  addModel(
      space, Identifier("flaky"), repr::Attribute,
      [evaluations](Space& s) {
        if (*evaluations == 1) throw std::logic_error("first run fails");
        return s.empty();
      },
      evaluations);
  EXPECT_THROW(space.field(Identifier("flaky")), std::logic_error);
  EXPECT_NO_THROW(space.field(Identifier("flaky")));
  EXPECT_EQ(*evaluations, 2);
  EXPECT_EQ(keysOf(space.cached()), (Names{"current", "flaky"}));
}

TEST_F(SpaceTest, RepeatedInputsAreNoCycle) {
  start();
  space.addDimension(constants({{"base", 1.0f}}));
  // Builds a model function that adds two fields. It captures bare character pointers, which is
  // fine for the string literals used here, since those live as long as the program.
  const auto sum = [](const char* a, const char* b) {
    return [a, b](Space& s) {
      cv::Mat out;
      cv::add(s.field(Identifier(a)).mat, s.field(Identifier(b)).mat, out);
      return Field(out);
    };
  };
  // The same input is reached by several ways: "left" is 1 + 1 = 2, "right" is 1 + 2 = 3 and "top"
  // is 2 + 3 = 5. Only a name that is still being computed makes a cycle; one that is finished or
  // asked for twice does not.
  addModel(space, Identifier("left"), repr::Attribute, sum("base", "base"));
  addModel(space, Identifier("right"), repr::Attribute, sum("base", "left"));
  addModel(space, Identifier("top"), repr::Attribute, sum("left", "right"));
  // A model over a modified identifier whose base is another name.
  addModel(space, Identifier("relmod"), repr::Attribute, [](Space& s) { return s.field(Identifier("base", "diff")); });
  space.attend(0, 0, 2, 2);

  EXPECT_EQ(space.field(Identifier("top")).mat.at<float>(0, 0), 5.0f);  // 2 + (1 + 2)
  EXPECT_EQ(space.field(Identifier("relmod")).mat.at<float>(0, 0), 0.0f);
  EXPECT_EQ(space.field(Identifier("top")).mat.at<float>(3, 5), 5.0f);
}

// ============================================================================================
// Focus and combination
// ============================================================================================

// Caches "current", a generated field, an attribute model's field, a relation model's field and
// a model's field under a modified identifier.
void fillCache(Space& space) {
  // The update has to come first, because it would empty the cache filled at the end. No focus is
  // set, yet "m" with "diff" resolves, as a model is registered under that whole name.
  space.update(colourImage());
  space.addDimension(constants({{"a", 1.0f}}));
  addConstantModel(space, Identifier("warm"), repr::Attribute, 0.5f);
  addConstantModel(space, Identifier("left"), repr::Relation, 0.25f);
  addConstantModel(space, Identifier("m", "diff"), repr::Attribute, 0.75f);
  for (const Identifier& id : {Identifier("a"), Identifier("warm"), Identifier("left"), Identifier("m", "diff")})
    space.field(id);
}

const Names kFullCache = {"a", "current", "left", "m_diff", "warm"};

TEST_F(SpaceTest, AttendToAnIdentifierDropsNothing) {
  fillCache(space);
  ASSERT_EQ(keysOf(space.cached()), kFullCache);
  space.attend(Identifier("left"));
  EXPECT_EQ(keysOf(space.cached()), kFullCache);
  // The focus shares its pixels with the cached field. Writing into either one changes the other.
  EXPECT_EQ(space.attention()->mat.data, space.cached().at(Identifier("left")).mat.data);
  EXPECT_EQ(output(), "");
}

// A missing name does not stop the call. The zero field becomes the focus, and since it carries no
// weight, a "diff" taken against it is NaN, as ZeroFocusGivesNaNEverywhere shows.
TEST_F(SpaceTest, AttendToAnUnknownIdentifierFocusesOnZeros) {
  start();
  space.attend(Identifier("nothing"));
  EXPECT_EQ(output(), "DID NOT FIND nothing!!\n");
  ASSERT_TRUE(space.attention().has_value());
  EXPECT_TRUE(sameMap(space.attention()->mat, zeros()));
}

TEST_F(SpaceTest, AttendToABoxDropsOnlyRelationAndModifiedFields) {
  fillCache(space);
  space.attend(1, 1, 2, 2);
  // "left" goes because its model is a Relation and "m_diff" because its identifier has a
  // modifier. The other fields do not depend on where the focus is and need no new computation.
  EXPECT_EQ(keysOf(space.cached()), (Names{"a", "current", "warm"}));
  EXPECT_TRUE(sameMap(space.attention()->mat, space.roiField(1, 1, 2, 2).mat));
}

TEST_F(SpaceTest, AttendToABoxIsAttendToItsMask) {
  // The second box sticks out on several sides and is clipped to columns 0-1 and all four rows.
  // Both Spaces are new for each box, since attending has already emptied part of the cache.
  for (const cv::Rect box : {cv::Rect(2, 1, 3, 2), cv::Rect(-1, -1, 3, 9)}) {
    Space byBox;
    Space byMask;
    fillCache(byBox);
    fillCache(byMask);
    byBox.attend(box.x, box.y, box.width, box.height);
    const Field mask = byMask.roiField(box.x, box.y, box.width, box.height);
    byMask.attend(mask);
    EXPECT_TRUE(sameMap(byBox.attention()->mat, byMask.attention()->mat));
    EXPECT_EQ(keysOf(byBox.cached()), keysOf(byMask.cached()));
    EXPECT_EQ(byMask.attention()->mat.data, mask.mat.data);  // the focus is a copy of the field
  }
}

struct DropCase {
  const char* label;
  Identifier id;
  bool drops;
};
void PrintTo(const DropCase& c, std::ostream* os) { *os << c.label; }

class DeleteAfterFocus : public ::testing::TestWithParam<DropCase> {};

// No image and no cached field are involved, so the answer comes from the identifier and the
// registered model alone. "attr" is registered both plain and with "diff", each time as an
// Attribute: the type alone would keep both, and the modifier makes the difference. "tagged_3l"
// finds the model registered with tag 3 through its text form.
TEST_P(DeleteAfterFocus, OnlyModifiedAndRelationFieldsDependOnTheFocus) {
  Space space;
  addConstantModel(space, Identifier("rel"), repr::Relation, 0.0f);
  addConstantModel(space, Identifier("tagged", 3), repr::Relation, 0.0f);
  addConstantModel(space, Identifier("attr"), repr::Attribute, 0.0f);
  addConstantModel(space, Identifier("obj"), repr::Object, 0.0f);
  addConstantModel(space, Identifier("cmp"), repr::Comparative, 0.0f);
  addConstantModel(space, Identifier("dim"), repr::Dimension, 0.0f);
  addConstantModel(space, Identifier("attr", "diff"), repr::Attribute, 0.0f);
  EXPECT_EQ(space.delete_after_focus(GetParam().id), GetParam().drops);
}

INSTANTIATE_TEST_SUITE_P(Identifiers, DeleteAfterFocus,
                         ::testing::Values(DropCase{"ModifiedUnregistered", Identifier("q", "diff"), true},
                                           DropCase{"ModifiedRegistered", Identifier("attr", "diff"), true},
                                           DropCase{"Current", Identifier("current"), false},
                                           DropCase{"PlainUnregistered", Identifier("q"), false},
                                           DropCase{"RelationModel", Identifier("rel"), true},
                                           DropCase{"RelationModelByTextForm", Identifier("tagged_3l"), true},
                                           DropCase{"AttributeModel", Identifier("attr"), false},
                                           DropCase{"ObjectModel", Identifier("obj"), false},
                                           DropCase{"ComparativeModel", Identifier("cmp"), false},
                                           DropCase{"DimensionModel", Identifier("dim"), false}),
                         caseName<DropCase>);

// A model's field is cached under the key it is registered with: equal text forms are one key,
// but the modifier of the stored key is what tells attend whether the field depends on the focus.
struct StoredKeyCase {
  const char* label;
  Identifier registered;
  Identifier requested;
  bool dropped;  // by the next attend
};
void PrintTo(const StoredKeyCase& c, std::ostream* os) { *os << c.label; }

class StoredKey : public SpaceParamTest<StoredKeyCase> {};

TEST_P(StoredKey, AttendDropsTheFieldByTheRegisteredKey) {
  const StoredKeyCase& c = GetParam();
  start();
  addConstantModel(space, c.registered, repr::Attribute, 0.5f);
  // A focus is set before the request so that the field is cached under it. The attend further
  // down is the one whose dropping is tested. The model is an Attribute, so the rule for relations
  // cannot be what removes the field.
  space.attend(1, 1, 2, 2);
  space.field(c.requested);
  ASSERT_EQ(space.cached().count(c.registered), 1u);
  // A lookup by either spelling finds the entry, so count alone cannot tell which key was stored.
  // Reading the modifier of the stored key can, and attend decides by that.
  EXPECT_EQ(space.cached().find(c.registered)->first.modifier, c.registered.modifier);

  space.attend(0, 0, 1, 1);
  EXPECT_EQ(space.cached().count(c.registered), c.dropped ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, StoredKey,
    ::testing::Values(StoredKeyCase{"PlainRequestedPlain", Identifier("x_diff"), Identifier("x_diff"), false},
                      StoredKeyCase{"PlainRequestedModified", Identifier("x_diff"), Identifier("x", "diff"), false},
                      StoredKeyCase{"ModifiedRequestedPlain", Identifier("x", "diff"), Identifier("x_diff"), true},
                      StoredKeyCase{"ModifiedRequestedModified", Identifier("x", "diff"), Identifier("x", "diff"),
                                    true}),
    caseName<StoredKeyCase>);

// The focus and the cached fields share pixels with the host, which may write into them between
// requests. Focus-relative fields must follow the pixels of the moment: "diff" is the base minus
// the focus-weighted mean computed now, however the focus was set and whatever was read before.
// Scene: one row, x = 1 2 3 4 and the mask m = 1 0 0 0 (a generator's field).
struct SharedPixelsCase {
  const char* label;
  std::function<void(Space&)> attend;
  std::function<void(Space&)> write;  // the host's write, after a first round of requests
};
void PrintTo(const SharedPixelsCase& c, std::ostream* os) { *os << c.label; }

class SharedPixels : public SpaceParamTest<SharedPixelsCase> {
 protected:
  // "diff" and "diff_sq" of x by their definition, over the pixels the focus and x hold now.
  cv::Mat literal(bool squared) {
    // Both the base and the mean are read anew on each call, so the reference follows the host's
    // writes. The subtraction creates a new matrix and leaves the shared pixels of the base alone.
    const cv::Mat base = space.field(Identifier("x")).mat;
    const float mean = space.attention()->collapse(base);
    cv::Mat out = base - static_cast<double>(mean);
    if (squared) cv::pow(out, 2.0, out);
    return out;
  }

  void expectLiteral(const char* when) {
    const Identifier diff("x", std::string("diff")), diffSq("x", std::string("diff_sq"));
    EXPECT_TRUE(sameMap(space.field(diff).mat, literal(false))) << when;
    EXPECT_TRUE(sameMap(space.field(diffSq).mat, literal(true))) << when;
    // The models read the modified fields in one pass of their own.
    const repr::Linear linear(repr::Attribute, {{diff, 1.0f}, {diffSq, 2.0f}});
    // Weights 1 and 2 differ so that swapping the two inputs inside the model would change the
    // sum.
    EXPECT_TRUE(sameMap(linear.evaluate(space).mat, literal(false) + 2.0 * literal(true))) << when;
    const repr::Gaussian gaussian(repr::Attribute, {{diff, 0.0f}}, {{diff, 1.0f}}, {{diff, 1.0f}}, 1);
    cv::Mat bell;
    cv::exp(-literal(true) / 2.0, bell);
    // The factor is 1 / (sqrt(6.283) * 0.38), about 1.04986. That is the value of the bell where
    // the squared distance is 0, the same peak that the HostFormat lines report.
    bell.convertTo(bell, -1, 1.0 / (std::sqrt(6.283) * 0.38));
    const cv::Mat got = gaussian.evaluate(space).mat;
    for (int c = 0; c < bell.cols; ++c) {
      const float g = got.at<float>(0, c), want = bell.at<float>(0, c);
      // A comparison with NaN is false, so a plain tolerance check would fail where both sides are
      // rightly NaN. Where NaN is expected the model must give NaN as well, and elsewhere the two
      // may differ by at most 1e-6.
      EXPECT_TRUE(std::isnan(want) ? std::isnan(g) : std::fabs(g - want) <= 1e-6f)
          << when << ": " << g << " vs " << want;
    }
  }
};

TEST_P(SharedPixels, DiffFollowsWritesIntoTheFocusAndTheBase) {
  // The image is one row of four pixels, matching the fixed maps registered next.
  space.update(cv::Mat(1, 4, CV_8UC3, cv::Scalar::all(0)));
  space.addDimension(velmori::test::fixedMaps({{"x", (cv::Mat_<float>(1, 4) << 1, 2, 3, 4)},
                                               {"m", (cv::Mat_<float>(1, 4) << 1, 0, 0, 0)}}));
  GetParam().attend(space);
  // The first round matters: it gives the Space and the models the chance to remember a mean. The
  // second must not use it. When the focus moves from pixel 0 to pixel 3, "diff" goes from 0 1 2 3
  // to -3 -2 -1 0.
  expectLiteral("before the write");
  GetParam().write(space);
  expectLiteral("after the write");
}

// The focus pixel 0 set to 0 and pixel 3 to 1: the mean moves from 1 to 4.
void moveTheFocus(cv::Mat focus) {
  // Passing cv::Mat by value copies only the header. The writes land in the pixels that the Space
  // itself is using.
  focus.at<float>(0, 0) = 0.0f;
  focus.at<float>(0, 3) = 1.0f;
}

// The cases cover each way to set a focus and writes on both sides of the calculation. In
// IntoTheBaseInsideTheBox the mean starts at (1 + 2) / 2 = 1.5 and becomes (10 + 2) / 2 = 6 once
// pixel 0 holds 10. The last case writes outside the box, where the focus has no weight.
INSTANTIATE_TEST_SUITE_P(
    Writes, SharedPixels,
    ::testing::Values(
        SharedPixelsCase{"IntoAFocusFieldTheHostHolds",
                         [](Space& s) {
                           const Field mask = s.roiField(0, 0, 1, 1);
                           s.attend(mask);
                         },
                         [](Space& s) { moveTheFocus(s.attention()->mat); }},
        SharedPixelsCase{"IntoTheMaskOfAnAttendedBox", [](Space& s) { s.attend(0, 0, 1, 1); },
                         [](Space& s) { moveTheFocus(s.attention()->mat); }},
        SharedPixelsCase{"IntoTheCachedFieldOfAnAttendedIdentifier", [](Space& s) { s.attend(Identifier("m")); },
                         [](Space& s) { moveTheFocus(s.field(Identifier("m")).mat); }},
        SharedPixelsCase{"IntoTheBaseInsideTheBox", [](Space& s) { s.attend(0, 0, 2, 1); },
                         [](Space& s) { s.field(Identifier("x")).mat.at<float>(0, 0) = 10.0f; }},
        SharedPixelsCase{
            "AnInfinityIntoTheBaseOutsideTheBox", [](Space& s) { s.attend(0, 0, 2, 1); },
            [](Space& s) { s.field(Identifier("x")).mat.at<float>(0, 3) = std::numeric_limits<float>::infinity(); }}),
    caseName<SharedPixelsCase>);

TEST_F(SpaceTest, CombineIsTheElementWiseMinimum) {
  start();
  // At (0, 0) the smaller value is in the first map and at (3, 5) in the second, so returning
  // either input as it stands would fail.
  cv::Mat m1 = zeros(), m2 = zeros();
  m1.at<float>(0, 0) = 0.2f;
  m1.at<float>(3, 5) = 0.7f;
  m2.at<float>(0, 0) = 0.5f;
  m2.at<float>(3, 5) = 0.1f;
  Field f1(m1), f2(m2);

  const Field combined = space.combine(f1, f2);
  cv::Mat expected = zeros();
  expected.at<float>(0, 0) = 0.2f;
  expected.at<float>(3, 5) = 0.1f;
  EXPECT_TRUE(sameMap(combined.mat, expected));
  EXPECT_TRUE(sameMap(f1.mat, m1));
  EXPECT_TRUE(sameMap(f2.mat, m2));
  // The result needs its own buffer; sharing one would let a later write into the combination
  // alter an input.
  EXPECT_NE(combined.mat.data, f1.mat.data);
  EXPECT_NE(combined.mat.data, f2.mat.data);

  // The boxes cover columns 0-2, rows 0-2 and columns 2-4, rows 1-3. They share column 2 in rows 1
  // and 2, which is the 1 x 2 box expected.
  Field box1 = space.roiField(0, 0, 3, 3), box2 = space.roiField(2, 1, 3, 3);
  EXPECT_TRUE(sameMap(space.combine(box1, box2).mat, space.roiField(2, 1, 1, 2).mat));
}

// Fields of different size or element type are neither resized nor converted. The error of OpenCV
// reaches the caller.
TEST_F(SpaceTest, CombineOfMismatchedFieldsThrows) {
  start();
  Field f(zeros());
  Field smaller(zeros(kCols - 1, kRows));
  Field doubles(cv::Mat::zeros(kRows, kCols, CV_64F));
  EXPECT_THROW(space.combine(f, smaller), cv::Exception);
  EXPECT_THROW(space.combine(f, doubles), cv::Exception);
}

TEST_F(SpaceTest, TranslateIsTheZeroFieldOfTheCurrentSize) {
  Field anything(ramp());
  const Point point{{Identifier("x"), 3.0f}};
  EXPECT_TRUE(space.translate(anything, point).mat.empty());
  start();
  EXPECT_TRUE(sameMap(space.translate(anything, point).mat, zeros()));
  EXPECT_TRUE(sameMap(anything.mat, ramp()));
}

// The focus survives an update, so a 6 x 4 mask now meets 5 x 3 fields. Plain requests do not use
// it and work, and the base "x" is cached before the modifier fails. Hosts that change the image
// size have to set a new focus before asking for modified fields.
TEST_F(SpaceTest, FocusFromAnImageOfAnotherSizeBreaksOnlyModifiedRequests) {
  start();
  space.addDimension(constants({{"x", 1.0f}}));
  space.attend(1, 1, 2, 2);
  space.update(colourImage(5, 3));

  EXPECT_THROW(space.field(Identifier("x", "diff")), cv::Exception);
  EXPECT_EQ(keysOf(space.cached()), (Names{"current", "x"}));
  EXPECT_TRUE(sameMap(space.field(Identifier("x")).mat, cv::Mat(3, 5, CV_32F, cv::Scalar(1.0))));

  space.attend(0, 0, 1, 1);
  EXPECT_TRUE(sameMap(space.field(Identifier("x", "diff")).mat, zeros(5, 3)));
}


// ============================================================================================
// Memory
// ============================================================================================

// The Space keeps map buffers for the next frame within its pool limit; releaseMemory frees the
// ones nobody holds. Neither changes a field.
TEST_F(SpaceTest, PoolStaysWithinItsLimitAndReleasesIdleBuffersOnDemand) {
  // For the 6 x 4 image these are 72 bytes for the 8-bit colour image and 96 for a float map. The
  // sums below are exact, so they also show which buffers the pool counts.
  const std::size_t imageBytes = kCols * kRows * 3, mapBytes = kCols * kRows * sizeof(float);
  space.addDimension(constants({{"a", 1.0f}}));
  for (const auto& [name, weight] : {std::pair{"twice", 2.0f}, std::pair{"thrice", 3.0f}}) {
    const repr::Linear model(repr::Attribute, {{Identifier("a"), weight}});
    // addRepresentation takes a non-const pointer but stores a clone, so the cast is enough and
    // the model may go out of scope at the end of each turn.
    space.addRepresentation(Identifier(name), const_cast<repr::Linear*>(&model));
  }
  const auto expectFields = [&] {
    EXPECT_TRUE(sameMap(space.field(Identifier("twice")).mat, cv::Mat(kRows, kCols, CV_32F, cv::Scalar(2.0))));
    EXPECT_TRUE(sameMap(space.field(Identifier("thrice")).mat, cv::Mat(kRows, kCols, CV_32F, cv::Scalar(3.0))));
  };
  EXPECT_EQ(space.poolLimit(), std::size_t{256} << 20);
  start();
  expectFields();
  Field held = space.field(Identifier("twice"));
  start();  // the cache lets go of the last frame's fields; the host still holds one
  // 72 + 2 * 96 = 264 bytes: the image and the maps of the two linear models. The generated field
  // "a" is not part of the count.
  EXPECT_EQ(space.pooledBytes(), imageBytes + 2 * mapBytes);
  space.releaseMemory();
  EXPECT_EQ(space.pooledBytes(), imageBytes + mapBytes);  // the image in the cache and the held field
  EXPECT_TRUE(sameMap(held.mat, cv::Mat(kRows, kCols, CV_32F, cv::Scalar(2.0))));

  // Lets go of the last reference outside the Space, so that the new limit can apply to this
  // buffer too.
  held = Field();
  space.setPoolLimit(imageBytes);  // room for the image alone: the maps are allocated as usual
  EXPECT_EQ(space.pooledBytes(), imageBytes);
  for (int frame = 0; frame < 3; ++frame) {
    start();
    // With a limit of 72 bytes the maps find no room in the pool, yet each frame must give the
    // same values. The limit affects only where memory comes from.
    expectFields();
    EXPECT_EQ(space.pooledBytes(), imageBytes);
  }
}

// A forgotten field gives its buffer back to the pool and comes back with the same values when
// asked for again; the image itself is never forgotten.
TEST_F(SpaceTest, ForgottenFieldIsComputedAgainAndItsBufferReused) {
  const std::size_t imageBytes = kCols * kRows * 3, mapBytes = kCols * kRows * sizeof(float);
  space.addDimension(constants({{"a", 1.0f}}));
  const repr::Linear model(repr::Attribute, {{Identifier("a"), 2.0f}});
  space.addRepresentation(Identifier("twice"), const_cast<repr::Linear*>(&model));
  start();
  // Only the address is kept. Holding the Field itself would keep the buffer in use, and the pool
  // could not hand it out again after the field is forgotten.
  const uchar* first = space.field(Identifier("twice")).mat.data;
  const std::size_t pooled = space.pooledBytes();
  EXPECT_TRUE(space.forget(Identifier("twice")));
  // The return value tells whether something was dropped, so a second call for the same name gives
  // false. "current" also gives false, but there the field stays in the cache.
  EXPECT_FALSE(space.forget(Identifier("twice")));
  EXPECT_EQ(space.cached().count(Identifier("twice")), 0u);
  const Field again = space.field(Identifier("twice"));
  EXPECT_TRUE(sameMap(again.mat, cv::Mat(kRows, kCols, CV_32F, cv::Scalar(2.0))));
  EXPECT_EQ(again.mat.data, first);  // the same buffer, taken from the pool again
  EXPECT_EQ(space.pooledBytes(), pooled);
  EXPECT_FALSE(space.forget(Identifier("current")));
  EXPECT_EQ(space.cached().count(Identifier("current")), 1u);
  EXPECT_GE(pooled, imageBytes + mapBytes);
}

// ============================================================================================
// Progress lines
// ============================================================================================

struct QuietCase {
  std::string label;
  std::function<cv::Mat(Space&)> work;  // on a Space holding the image, dimensions a and b
};

class ProgressLines : public ::testing::TestWithParam<QuietCase> {
 protected:
  // The work's result, and what it wrote to std::cout, in a fresh Space with the lines on or off
  // and, when one is given, its lines sent to `sink`.
  static std::pair<cv::Mat, std::string> run(const QuietCase& c, bool lines, const ProgressSink& sink = nullptr) {
    // The capture starts before the Space exists, so nothing the Space writes from its
    // construction on can escape it.
    velmori::test::CoutCapture capture;
    Space space;
    space.setProgressLines(lines);
    // Set only when there is one, because setProgressSink throws on an empty function.
    if (sink) space.setProgressSink(sink);
    space.update(colourImage());
    space.addDimension(velmori::test::fixedMaps({{"a", ramp()}, {"b", zeros()}}));
    // The clone gives the result its own pixels, apart from the fields and pooled buffers of the
    // Space that ends with this function.
    cv::Mat result = c.work(space).clone();
    return {result, capture.take()};
  }
};

// With the lines off nothing is written, whatever the operation, and every result is the same
// as with them on (a zero map makes a Gaussian scan its maps for the ranges it reports).
TEST_P(ProgressLines, OffWritesNothingAndChangesNoResult) {
  const auto [withLines, written] = run(GetParam(), true);
  const auto [without, nothing] = run(GetParam(), false);
  // Guards the test against proving nothing: a case that writes no line even with the lines on
  // would pass the comparison with the empty string for free.
  EXPECT_FALSE(written.empty());  // the case does write lines when they are on
  EXPECT_EQ(nothing, "");
  EXPECT_TRUE(sameMap(without, withLines));
}

// A sink receives, one call per line and without the newline, exactly what the default writes to
// std::cout, and nothing reaches std::cout.
TEST_P(ProgressLines, SinkReceivesEachLineTheDefaultWrites) {
  const auto [byDefault, written] = run(GetParam(), true);
  std::vector<std::string> received;
  const auto [result, onCout] = run(GetParam(), true, [&](const std::string& line) { received.push_back(line); });
  std::string joined;
  for (const std::string& line : received) joined += line + "\n";
  EXPECT_EQ(joined, written);
  // The newline is added by the join above, so a sink that received lines already ending in one
  // would double it. Looking for any newline also rules out two lines delivered in a single call.
  for (const std::string& line : received) EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  EXPECT_EQ(onCout, "");
  EXPECT_TRUE(sameMap(result, byDefault));
}

// With the lines off no line is made, so the sink is never called.
TEST_P(ProgressLines, OffCallsNoSink) {
  int calls = 0;
  run(GetParam(), false, [&](const std::string&) { ++calls; });
  EXPECT_EQ(calls, 0);
}

cv::Mat fieldOf(Space& space, const std::string& name) { return space.field(Identifier(name)).mat; }

INSTANTIATE_TEST_SUITE_P(
    Operations, ProgressLines,
    ::testing::Values(
        QuietCase{"gaussian_concept",
                  [](Space& s) {
                    // A local model is enough here, since the Space stores a clone and the request
                    // below uses that.
                    repr::Gaussian red(repr::Attribute, {{Identifier("a"), 3.0f}, {Identifier("b"), 0.0f}},
                                       {{Identifier("a"), 2.0f}, {Identifier("b"), 1.0f}},
                                       {{Identifier("a"), 1.0f}, {Identifier("b"), 1.0f}}, 1);
                    s.addRepresentation(Identifier("red"), &red);
                    return fieldOf(s, "red");
                  }},
        QuietCase{"learning",
                  [](Space& s) {
                    const std::vector<Identifier> dims{Identifier("a"), Identifier("b")};
                    // The concept is trained on the 2 x 2 box in the corner and "environment" on
                    // the whole image, given by the missing rectangle. Both sets are in place
                    // before learnGaussian is called.
                    s.addTrainingData(Identifier("cup"), dims, cv::Rect(0, 0, 2, 2), 0);
                    s.addTrainingData(Identifier("environment"), dims, std::nullopt, 0);
                    s.learnGaussian(Identifier("cup"), repr::Attribute);
                    return fieldOf(s, "cup");
                  }},
        QuietCase{"unknown_name", [](Space& s) { return fieldOf(s, "nothing"); }},
        QuietCase{"boxes_of_a_detector",
                  [](Space& s) {
                    s.addLocalizedObjects(
                        [](Space&) {
                          return std::vector<LocalizedObject>{velmori::test::object({{"cup", 0.9f}}, {1, 1, 2, 2})};
                        },
                        {"cup"});
                    const auto objects = s.detectObjects();
                    // An empty list gives an empty map instead of an access past its end.
                    return objects.empty() ? cv::Mat()
                                           : s.roiField(objects[0].x, objects[0].y, objects[0].w, objects[0].h).mat;
                  }},
        QuietCase{"query_graph",
                  [](Space& s) {
                    s.addLocalizedObjects(
                        [](Space&) {
                          return std::vector<LocalizedObject>{velmori::test::object({{"cup", 0.9f}}, {1, 1, 2, 2})};
                        },
                        {"cup"});
                    auto cup = std::make_shared<velmori::graph::Object>(Identifier("cup_1"));
                    auto a = std::make_shared<velmori::graph::Attribute>(Identifier("a"), std::nullopt);
                    velmori::graph::Relation relation(Identifier("a", std::string("diff")), cup, a);
                    return relation.eval(s).mat;
                  }}),
    caseName<QuietCase>);

TEST(ProgressSink, EmptyIsRefusedAndTheSinkStays) {
  Space space;
  std::vector<std::string> received;
  space.setProgressSink([&](const std::string& line) { received.push_back(line); });
  // The refused call must leave the old sink in place. The request that follows proves it, as its
  // line still arrives in the first vector.
  EXPECT_THROW(space.setProgressSink(nullptr), std::invalid_argument);
  space.field(Identifier("nothing"));
  EXPECT_EQ(received, Names{"DID NOT FIND nothing!!"});
}

// A sink may set the Space's next sink while it runs: the line in hand finishes where it began.
TEST(ProgressSink, MayReplaceItselfWhileItRuns) {
  Space space;
  std::vector<std::string> first, second;
  space.setProgressSink([&](const std::string& line) {
    first.push_back(line);
    // Replacing the sink would normally destroy the function object that is running right now,
    // along with its captures. The Space has to keep the running one alive until it returns, or
    // the push_back after this line would go through dead references. The first line and the extra
    // text land in "first"; only the next request reaches the new sink.
    space.setProgressSink([&](const std::string& next) { second.push_back(next); });
    first.push_back("still here");  // the lambda's captures are alive
  });
  space.field(Identifier("x"));
  space.field(Identifier("y"));
  EXPECT_EQ(first, (Names{"DID NOT FIND x!!", "still here"}));
  EXPECT_EQ(second, Names{"DID NOT FIND y!!"});
}

// A host that formats std::cout its own way gets its numbers in that format, in every line and
// every sink, as the lines written straight to std::cout had them; the library leaves cout's
// format as it found it, except the width, which the first piece of a line uses up.
struct CoutFormatCase {
  std::string label;
  std::function<void(std::ostream&)> format;
  Names expected;
};

class HostFormat : public ::testing::TestWithParam<CoutFormatCase> {
 protected:
  // copyfmt carries over flags, precision, fill, width and locale in one go. Since std::cout is
  // shared by the whole process, TearDown puts everything back, even when a check has failed.
  void SetUp() override { saved.copyfmt(std::cout); }
  void TearDown() override { std::cout.copyfmt(saved); }

  // Learns the concept "environment" from a ramp, then asks for a Gaussian without inputs
  // (its field is the bell's constant peak).
  static void work(Space& space) {
    space.update(colourImage());
    space.addDimension(velmori::test::fixedMaps({{"a", ramp()}}));
    // The data set is also the concept being learned, so it is compared with itself. That is why
    // both sides of the line show the same numbers and the divergence is 0. The ramp 0 to 23 has
    // mean 11.5 and standard deviation sqrt(575 / 12) = 6.92219.
    space.addTrainingData(Identifier("environment"), {Identifier("a")}, std::nullopt, 0);
    space.learnGaussian(Identifier("environment"), repr::Attribute);
    repr::Gaussian peak(repr::Attribute, {}, {}, {}, 1);
    space.addRepresentation(Identifier("peak"), &peak);
    space.field(Identifier("peak"));
  }

 private:
  // A stream state without a buffer: it only stores format settings and is not written to.
  std::ios saved{nullptr};
};

TEST_P(HostFormat, LinesKeepTheHostsFormat) {
  Names byDefault, bySink;
  {
    velmori::test::CoutCapture capture;
    GetParam().format(std::cout);
    Space space;
    work(space);
    byDefault = capture.lines();
    // The host's width applies to the next formatted output only. The first piece of the first
    // line uses it up, so it must be 0 once lines have been written.
    EXPECT_EQ(std::cout.width(), 0);
  }
  // Brings std::cout back to default settings before the case's format is applied again. Without
  // it the second half would start from whatever the first half left behind.
  std::cout.copyfmt(std::ios(nullptr));
  GetParam().format(std::cout);
  const std::ios::fmtflags flags = std::cout.flags();
  Space space;
  space.setProgressSink([&](const std::string& line) { bySink.push_back(line); });
  work(space);
  EXPECT_EQ(byDefault, GetParam().expected);
  EXPECT_EQ(bySink, GetParam().expected);
  // With a sink in use the numbers still follow the format of std::cout, but formatting them must
  // not alter its flags.
  EXPECT_EQ(std::cout.flags(), flags);
}

// Groups every digit with an apostrophe and writes a decimal comma.
struct OddNumbers : std::numpunct<char> {
  char do_decimal_point() const override { return ','; }
  char do_thousands_sep() const override { return '\''; }
  // The grouping string holds sizes as character values, not digits, so "\1" means groups of one.
  // It applies to the whole part of a number: 11.5 becomes 1'1,5 and 24 becomes 2'4, while 6.92219
  // has a single leading digit and changes only its decimal sign.
  std::string do_grouping() const override { return "\1"; }
};

// The texts are compared character for character, with their spelling and the blank at the end of
// the "Inserted" line. In the last case the first line has 20 characters and the width is 24, so
// four asterisks come before it, and the later lines have none. The locale owns the facet made
// with new and deletes it.
INSTANTIATE_TEST_SUITE_P(
    Formats, HostFormat,
    ::testing::Values(
        CoutFormatCase{"as_set_by_default",
                       [](std::ostream&) {},
                       {"Trying to get fields", "Got fields!!", "Trying to insert", "Inserted, up to 24 elements. ",
                        "a:: N(11.5, 6.92219) vs ENV(11.5, 6.92219)", "KL-divergence: 0",
                        "Genereted mat with range [ 1.04986 , 1.04986 ]"}},
        CoutFormatCase{"fixed_precision_2",
                       [](std::ostream& os) { os << std::fixed << std::setprecision(2); },
                       {"Trying to get fields", "Got fields!!", "Trying to insert", "Inserted, up to 24 elements. ",
                        "a:: N(11.50, 6.92) vs ENV(11.50, 6.92)", "KL-divergence: 0.00",
                        "Genereted mat with range [ 1.05 , 1.05 ]"}},
        CoutFormatCase{"scientific_uppercase",
                       [](std::ostream& os) { os << std::scientific << std::uppercase << std::setprecision(3); },
                       {"Trying to get fields", "Got fields!!", "Trying to insert", "Inserted, up to 24 elements. ",
                        "a:: N(1.150E+01, 6.922E+00) vs ENV(1.150E+01, 6.922E+00)", "KL-divergence: 0.000E+00",
                        "Genereted mat with range [ 1.050E+00 , 1.050E+00 ]"}},
        CoutFormatCase{"locale_with_decimal_comma",
                       [](std::ostream& os) { os.imbue(std::locale(std::locale::classic(), new OddNumbers)); },
                       {"Trying to get fields", "Got fields!!", "Trying to insert", "Inserted, up to 2'4 elements. ",
                        "a:: N(1'1,5, 6,92219) vs ENV(1'1,5, 6,92219)", "KL-divergence: 0",
                        "Genereted mat with range [ 1,04986 , 1,04986 ]"}},
        CoutFormatCase{"width_and_fill",
                       [](std::ostream& os) { os << std::setfill('*') << std::setw(24); },
                       {"****Trying to get fields", "Got fields!!", "Trying to insert", "Inserted, up to 24 elements. ",
                        "a:: N(11.5, 6.92219) vs ENV(11.5, 6.92219)", "KL-divergence: 0",
                        "Genereted mat with range [ 1.04986 , 1.04986 ]"}}),
    caseName<CoutFormatCase>);

}  // namespace
