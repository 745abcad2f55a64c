// Tests of the core records: Identifier, Field and LocalizedObject.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <opencv2/core.hpp>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>
#include <velmori/structs.hpp>

namespace {

using velmori::core::Field;
using velmori::core::Identifier;
using velmori::core::LocalizedObject;

// --- Identifier -----------------------------------------------------------------------------

struct TextFormCase {
  // Becomes the last part of the generated test's name, so each label must be unique within the
  // suite and made of letters and digits only.
  const char* label;
  std::string name;
  std::string modifier;
  // Listed before the id, as in the text form, though two of the three constructors take the id
  // first.
  std::int32_t dt;
  std::int64_t id;
  std::string text;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// the struct. Without it a failing case would be shown as raw bytes.
void PrintTo(const TextFormCase& c, std::ostream* os) { *os << c.label; }

class IdentifierTextForm : public ::testing::TestWithParam<TextFormCase> {};

// Every constructor form stores the four parts unchanged and yields the same text form.
TEST_P(IdentifierTextForm, AllConstructorFormsAgree) {
  const TextFormCase& c = GetParam();
  // The three calls pass the same four values in different orders. Both tags are integers that
  // convert to each other implicitly, so swapping them would still compile; the cases with unequal
  // tags, such as dt 2 and id 7, are what expose a mix-up.
  const Identifier main(c.name, c.id, c.dt, c.modifier);
  const Identifier idFirst(c.id, c.name, c.dt, c.modifier);
  const Identifier modifierSecond(c.name, c.modifier, c.dt, c.id);

  for (const Identifier* made : {&main, &idFirst, &modifierSecond}) {
    EXPECT_EQ(made->str(), c.text);
    EXPECT_EQ(made->name, c.name);
    EXPECT_EQ(made->modifier, c.modifier);
    EXPECT_EQ(made->dt, c.dt);
    EXPECT_EQ(made->id, c.id);
  }
  EXPECT_EQ(main, idFirst);
  EXPECT_EQ(main, modifierSecond);
  // Neither is less than the other, which is how an ordered map decides that two keys are the
  // same.
  EXPECT_FALSE(main < idFirst || idFirst < main);
}

// The text is the name, then "_" and the modifier, "_d" and dt, "_" and the id with a closing "l".
// An empty modifier or a zero tag is left out along with its underscore: x, diff, 2, 7 gives
// x_diff_d2_7l, while cup with id 7 gives cup_7l.
INSTANTIATE_TEST_SUITE_P(
    Parts, IdentifierTextForm,
    ::testing::Values(TextFormCase{"PlainIsBareName", "red", "", 0, 0, "red"},
                      TextFormCase{"Modifier", "x", "diff", 0, 0, "x_diff"}, TextFormCase{"Dt", "x", "", 2, 0, "x_d2"},
                      TextFormCase{"Id", "cup", "", 0, 7, "cup_7l"},
                      TextFormCase{"AllPartsInOrder", "x", "diff", 2, 7, "x_diff_d2_7l"},
                      TextFormCase{"NegativeTagsKeepSign", "x", "", -1, -3, "x_d-1_-3l"},
                      TextFormCase{"ExtremeTags", "x", "", std::numeric_limits<std::int32_t>::min(),
                                   std::numeric_limits<std::int64_t>::min(), "x_d-2147483648_-9223372036854775808l"},
                      TextFormCase{"Empty", "", "", 0, 0, ""},
                      TextFormCase{"EmptyNameWithModifier", "", "diff", 0, 0, "_diff"}),
    [](const ::testing::TestParamInfo<TextFormCase>& info) { return std::string(info.param.label); });

TEST(Identifier, DefaultTrailingPartsGiveThePlainIdentifier) {
  const Identifier plain("red");
  EXPECT_EQ(plain.str(), "red");
  EXPECT_TRUE(plain.modifier.empty());
  EXPECT_EQ(plain.id, 0);
  EXPECT_EQ(plain.dt, 0);
}

TEST(Identifier, CopyAndMoveKeepEveryPart) {
  // Not const, so that std::move below yields an rvalue that can select a move constructor. Here 7
  // is the id and 2 is dt.
  Identifier source("x", 7, 2, "diff");
  const Identifier copy(source);
  const Identifier moved(std::move(source));
  EXPECT_EQ(copy.str(), "x_diff_d2_7l");
  EXPECT_EQ(moved.str(), "x_diff_d2_7l");
  EXPECT_EQ(moved.modifier, "diff");
  // The members are constant, so moving copies them and leaves the source whole.
  EXPECT_EQ(source.str(), "x_diff_d2_7l");  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(source.name, "x");              // NOLINT(bugprone-use-after-move)
}

struct SameKeyCase {
  const char* label;
  Identifier plain;
  Identifier tagged;
};
void PrintTo(const SameKeyCase& c, std::ostream* os) { *os << c.label; }

class IdentifierSameKey : public ::testing::TestWithParam<SameKeyCase> {};

// Only the text form counts: a plain name that spells another identifier's text form is the
// same key, in comparisons and in maps.
TEST_P(IdentifierSameKey, EqualUnorderedAndOneMapEntry) {
  const SameKeyCase& c = GetParam();
  EXPECT_TRUE(c.plain == c.tagged);
  EXPECT_FALSE(c.plain != c.tagged);
  EXPECT_FALSE(c.plain < c.tagged);
  EXPECT_FALSE(c.tagged < c.plain);

  std::map<Identifier, int> map;
  // The tagged form goes in first and the plain one then overwrites it. Since both are one key,
  // the value 1 becomes 2, the size stays 1, and looking up the tagged form finds 2.
  map.emplace(c.tagged, 1);
  map.insert_or_assign(c.plain, 2);
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.at(c.tagged), 2);
}

INSTANTIATE_TEST_SUITE_P(TextForm, IdentifierSameKey,
                         ::testing::Values(SameKeyCase{"Modifier", Identifier("x_diff"), Identifier("x", "diff")},
                                           SameKeyCase{"Dt", Identifier("a_d2"), Identifier("a", 0, 2)},
                                           SameKeyCase{"Id", Identifier("b_5l"), Identifier("b", 5)}),
                         [](const ::testing::TestParamInfo<SameKeyCase>& info) {
                           return std::string(info.param.label);
                         });

TEST(Identifier, OrderIsByteWiseOrderOfTextForms) {
  // Each entry sorts strictly before the next one.
  const std::vector<Identifier> ascending = {
      Identifier(""),                   // the empty text form comes first
      Identifier("a"),                  // a proper prefix sorts first
      Identifier("a1"),                 // digits...
      Identifier("aZ"),                 // ...then upper case...
      Identifier("a", "diff"),          // ...then the underscore (a_diff)...
      Identifier("ab"),                 // ...then lower case
      Identifier("b", 1),               // b_1l
      Identifier("\xC3\xA9t\xC3\xA9"),  // bytes compare unsigned: UTF-8 sorts after ASCII
  };
  // Only neighbours are compared; a consistent order carries the result over to the more distant
  // pairs. Writing the bound as i + 1 < size() avoids the unsigned wrap-around that size() - 1
  // would have on an empty list.
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    SCOPED_TRACE("between '" + ascending[i].str() + "' and '" + ascending[i + 1].str() + "'");
    EXPECT_TRUE(ascending[i] < ascending[i + 1]);
    EXPECT_FALSE(ascending[i + 1] < ascending[i]);
    EXPECT_TRUE(ascending[i] != ascending[i + 1]);
  }
}

TEST(Identifier, StreamWritesTheTextFormOnly) {
  std::ostringstream os;
  os << Identifier("x", 7, 2, "diff") << Identifier("red") << Identifier("");
  // Nothing is written between the identifiers, and the empty one adds no characters.
  EXPECT_EQ(os.str(), "x_diff_d2_7lred");
}

// --- Field ----------------------------------------------------------------------------------

cv::Mat ramp6x4() {
  // Each pixel holds its own index, row * 6 + column, so a value tells where it came from: (1, 2)
  // is 8, (2, 3) is 15 and the last pixel, (3, 5), is 23.
  cv::Mat m(4, 6, CV_32F);
  for (int r = 0; r < m.rows; ++r)
    for (int c = 0; c < m.cols; ++c) m.at<float>(r, c) = static_cast<float>(r * m.cols + c);
  return m;
}

TEST(Field, DefaultHasEmptyMap) { EXPECT_TRUE(Field().mat.empty()); }

TEST(Field, BuiltFromMatrixIsIndependentOfIt) {
  cv::Mat source = ramp6x4();
  const Field field(source);
  ASSERT_EQ(field.mat.size(), source.size());
  // Different data pointers mean the pixels were copied; a plain cv::Mat copy would share them,
  // and the write below would show up in the field.
  EXPECT_NE(field.mat.data, source.data);
  source.at<float>(1, 2) = -100.0f;
  EXPECT_EQ(field.mat.at<float>(1, 2), 8.0f);
}

TEST(Field, BuiltFromMatrixKeepsTypeAndChannels) {
  const cv::Mat colour(4, 6, CV_8UC3, cv::Scalar(10, 20, 30));
  const Field field(colour);
  EXPECT_EQ(field.mat.type(), CV_8UC3);
  EXPECT_EQ(cv::norm(field.mat, colour, cv::NORM_INF), 0.0);
}

TEST(Field, CopiesSharePixelsAndRebuildingDoesNot) {
  Field original(ramp6x4());
  const Field copied(original);
  Field assigned;
  // Kept apart from the declaration so that copy assignment runs; an initialiser would call the
  // copy constructor again.
  assigned = original;
  // Built before the write below, so it keeps the ramp's 2 * 6 + 3 = 15 while the two copies see
  // 42.
  const Field rebuilt(original.mat);

  original.mat.at<float>(2, 3) = 42.0f;
  EXPECT_EQ(copied.mat.at<float>(2, 3), 42.0f);
  EXPECT_EQ(assigned.mat.at<float>(2, 3), 42.0f);
  EXPECT_EQ(rebuilt.mat.at<float>(2, 3), 15.0f);
}

// A weight map that is 1 on the 2x2 box of columns 1-2, rows 1-2 of a 6x4 image.
cv::Mat boxWeights() {
  cv::Mat w = cv::Mat::zeros(4, 6, CV_32F);
  w(cv::Rect(1, 1, 2, 2)).setTo(1.0);
  return w;
}

TEST(FieldCollapse, BoxWeightsGiveTheMeanInsideTheBox) {
  const Field weights(boxWeights());
  cv::Mat base(4, 6, CV_32F, cv::Scalar(100.0));  // outside the box: must not count
  base.at<float>(1, 1) = 1.0f;
  base.at<float>(1, 2) = 2.0f;
  base.at<float>(2, 1) = 3.0f;
  base.at<float>(2, 2) = 4.0f;
  // A clone, because assigning the cv::Mat would share its pixels and the comparison below could
  // never fail.
  const cv::Mat baseBefore = base.clone();

  EXPECT_EQ(weights.collapse(base), 2.5f);  // 10 / 4: exact in binary floating point
  EXPECT_EQ(cv::norm(base, baseBefore, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(weights.mat, boxWeights(), cv::NORM_INF), 0.0);
}

TEST(FieldCollapse, NonUniformWeightsAverage) {
  // Unequal weights tell a weighted mean from a plain one: averaging the two weighted pixels, 0
  // and 23, without their weights would give 11.5.
  cv::Mat w = cv::Mat::zeros(4, 6, CV_32F);
  w.at<float>(0, 0) = 3.0f;
  w.at<float>(3, 5) = 1.0f;
  // (3 * 0 + 1 * 23) / 4: exact.
  EXPECT_EQ(Field(w).collapse(ramp6x4()), 5.75f);
}

TEST(FieldCollapse, AllZeroWeightsGiveNaN) {
  const Field zero(cv::Mat::zeros(4, 6, CV_32F));
  // The weighted sum and the weights' sum are both zero, and 0 / 0 is NaN. NaN equals nothing,
  // itself included, so only isnan can check it.
  EXPECT_TRUE(std::isnan(zero.collapse(ramp6x4())));
}

TEST(FieldCollapse, ZeroSumWeightsGiveInfinity) {
  cv::Mat w = cv::Mat::zeros(4, 6, CV_32F);
  w.at<float>(0, 1) = 1.0f;
  w.at<float>(2, 4) = -1.0f;
  const float result = Field(w).collapse(ramp6x4());  // (1 - 16) / 0
  EXPECT_TRUE(std::isinf(result));
  // The weights 1 and -1 add up to positive zero, so the sign comes from the numerator, 1 - 16 =
  // -15.
  EXPECT_LT(result, 0.0f);
}

TEST(FieldCollapse, MismatchedMapsThrow) {
  const Field weights(boxWeights());
  // The first map has the wrong number of rows; the second has the right size but the wrong
  // element type, so each mismatch is tested alone.
  EXPECT_THROW(weights.collapse(cv::Mat::zeros(3, 6, CV_32F)), cv::Exception);
  EXPECT_THROW(weights.collapse(cv::Mat::zeros(4, 6, CV_64F)), cv::Exception);
}

// --- LocalizedObject ------------------------------------------------------------------------

TEST(LocalizedObject, BboxIsXYWH) {
  LocalizedObject object;
  // Four different values, so that any two swapped in the box would show.
  object.x = 3;
  object.y = 4;
  object.w = 10;
  object.h = 20;
  EXPECT_EQ(object.bbox(), (std::vector<std::int32_t>{3, 4, 10, 20}));
}

struct TypeCase {
  const char* label;
  // A std::map is walked in name order whatever order the entries are written in, which is why
  // "cat" wins its tie with "dog" though "dog" is listed first.
  std::map<std::string, float> classes;
  std::string type;
};
void PrintTo(const TypeCase& c, std::ostream* os) { *os << c.label; }

class LocalizedObjectType : public ::testing::TestWithParam<TypeCase> {};

TEST_P(LocalizedObjectType, BestPositiveScoreWins) {
  LocalizedObject object;
  object.classes = GetParam().classes;
  EXPECT_EQ(object.type(), GetParam().type);
}

// Every ordered comparison with NaN is false, so a search that started from the first score could
// get stuck on it. The cases place it both before and after a valid score.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(Scores, LocalizedObjectType,
                         ::testing::Values(TypeCase{"TieGoesToFirstName", {{"dog", 0.4f}, {"cat", 0.4f}}, "cat"},
                                           TypeCase{"HighestScore", {{"cat", 0.2f}, {"dog", 0.7f}}, "dog"},
                                           TypeCase{"NoClassesIsNil", {}, "nil"},
                                           TypeCase{"ZeroOrNegativeIsNil", {{"cat", 0.0f}, {"dog", -0.5f}}, "nil"},
                                           TypeCase{"NaNNeverWinsFirst", {{"a", kNaN}, {"b", 0.1f}}, "b"},
                                           TypeCase{"NaNNeverWinsLater", {{"a", 0.3f}, {"b", kNaN}}, "a"}),
                         [](const ::testing::TestParamInfo<TypeCase>& info) { return std::string(info.param.label); });

}  // namespace
