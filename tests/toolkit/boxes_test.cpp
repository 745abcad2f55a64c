// Boxes from outside: every form of "x,y,w,h" that is refused, boxes that reach past an image
// (the sums in 64 bits), and the boxes file with its limit.

#include <gtest/gtest.h>

#include <string>

#include <velmori/toolkit/boxes.hpp>
#include <velmori/toolkit/error.hpp>

namespace {

using velmori::toolkit::Box;
using velmori::toolkit::InputError;

// The message leaves out the "--attend: " prefix, which the test adds before comparing.
struct TextCase {
  const char* text;
  const char* message;  // empty: accepted
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// TextCase; otherwise a failure prints the struct's raw bytes.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.text; }

class BoxText : public ::testing::TestWithParam<TextCase> {};

// One body serves both outcomes. A bad form that parses fails on its non-empty message, and a good
// form that throws fails in the catch, where the expected text is the bare prefix.
TEST_P(BoxText, ParsesOrSaysWhy) {
  const std::string text = GetParam().text, message = GetParam().message;
  try {
    const Box box = velmori::toolkit::parseBox(text, "--attend");
    EXPECT_EQ(message, "") << "accepted " << text;
    // The round trip means an accepted row must be spelled exactly as toString writes it.
    EXPECT_EQ(velmori::toolkit::toString(box), text);
  } catch (const InputError& e) {
    EXPECT_EQ(std::string(e.what()), "--attend: " + message);
  }
}

// 9223372036854775807 is the largest 64-bit value and parses; one more gets the same message as
// malformed text. The last two rows do hold four integers, so they are refused as empty, not as
// badly formed.
INSTANTIATE_TEST_SUITE_P(
    Forms, BoxText,
    ::testing::Values(TextCase{"1,2,3,4", ""}, TextCase{"-5,-6,7,8", ""},
                      TextCase{"2147483000,0,1000,10", ""},  // parses; checkInside refuses it
                      TextCase{"9223372036854775807,0,1,1", ""},
                      TextCase{"9223372036854775808,0,1,1",
                               "expected x,y,w,h (four integers), got '9223372036854775808,0,1,1'"},
                      TextCase{"1,2,3", "expected x,y,w,h (four integers), got '1,2,3'"},
                      TextCase{"1,2,3,4,5", "expected x,y,w,h (four integers), got '1,2,3,4,5'"},
                      TextCase{"1, 2,3,4", "expected x,y,w,h (four integers), got '1, 2,3,4'"},
                      TextCase{"1.5,2,3,4", "expected x,y,w,h (four integers), got '1.5,2,3,4'"},
                      TextCase{"a,b,c,d", "expected x,y,w,h (four integers), got 'a,b,c,d'"},
                      TextCase{"-,1,2,3", "expected x,y,w,h (four integers), got '-,1,2,3'"},
                      TextCase{"", "expected x,y,w,h (four integers), got ''"},
                      TextCase{"0,0,0,5", "box 0,0,0,5 is empty"}, TextCase{"0,0,5,-1", "box 0,0,5,-1 is empty"}));

// The name becomes the test's suffix, so it must be unique and use only letters, digits and
// underscores.
struct InsideCase {
  const char* name;
  Box box;
  bool inside;
};

void PrintTo(const InsideCase& c, std::ostream* os) { *os << c.name; }

class BoxInside : public ::testing::TestWithParam<InsideCase> {};

TEST_P(BoxInside, ComparedWithoutOverflow) {
  const cv::Size image(480, 360);
  const Box& box = GetParam().box;
  if (GetParam().inside) {
    // The casts to int lose nothing, because an accepted box lies within 480x360.
    EXPECT_EQ(velmori::toolkit::checkInside(box, image, "b"),
              cv::Rect(static_cast<int>(box.x), static_cast<int>(box.y), static_cast<int>(box.width),
                       static_cast<int>(box.height)));
    return;
  }
  try {
    velmori::toolkit::checkInside(box, image, "--attend");
    // FAIL returns from the test body, so the catch sees only what checkInside throws.
    FAIL() << "accepted";
  } catch (const InputError& e) {
    EXPECT_EQ(std::string(e.what()),
              "--attend: box " + velmori::toolkit::toString(box) + " lies outside the 480x360 image");
  }
}

// Doubling this in wrapping 64-bit arithmetic gives -2, which would pass a plain x + width <= 480
// check.
constexpr std::int64_t kMax = INT64_MAX;

// The far edge may equal the image size: 479 + 1 = 480 is inside, 0 + 481 is not.
INSTANTIATE_TEST_SUITE_P(Boxes, BoxInside,
                         ::testing::Values(InsideCase{"whole_image", {0, 0, 480, 360}, true},
                                           InsideCase{"last_pixel", {479, 359, 1, 1}, true},
                                           InsideCase{"one_past_the_right", {0, 0, 481, 360}, false},
                                           InsideCase{"negative", {-1, 0, 10, 10}, false},
                                           // In 32 bits, 2147483000 + 1000 wraps below 480 and the box passed.
                                           InsideCase{"wraps_in_32_bits", {2147483000, 0, 1000, 10}, false},
                                           InsideCase{"wraps_in_64_bits", {kMax, kMax, kMax, kMax}, false},
                                           InsideCase{"huge_side", {0, 0, kMax, 10}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct FileCase {
  const char* name;
  std::string text;
  const char* message;
};

void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

class BoxesFile : public ::testing::TestWithParam<FileCase> {};

// The limit of 2 applies to every row, but only too_many, with three records, exceeds it. That row
// also needs LimitError to be catchable as InputError.
TEST_P(BoxesFile, NamesTheRecordAndTheFault) {
  velmori::toolkit::BoxLimits limits;
  limits.maxBoxes = 2;
  try {
    velmori::toolkit::parseBoxes(GetParam().text, limits);
    FAIL() << "accepted";
  } catch (const InputError& e) {
    // Only a fragment is searched for, so the wording around it may change.
    EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
  }
}

// Records count from 1, so the short second box is "record 2". 2147483648 is one past the 32-bit
// maximum, though parseBox takes larger values. The deep row balances 101 opening and closing
// brackets, leaving depth as its fault.
INSTANTIATE_TEST_SUITE_P(
    Faults, BoxesFile,
    ::testing::Values(
        FileCase{"not_an_array", R"({"box": [1, 2, 3, 4]})", "expected an array of box records"},
        FileCase{"too_many", R"([{"box": [0,0,1,1]}, {"box": [0,0,1,1]}, {"box": [0,0,1,1]}])",
                 "holds 3 boxes, more than the limit of 2"},
        FileCase{"three_values", R"([{"box": [0,0,1,1]}, {"box": [0,0,1]}])", "record 2: expected {\"box\""},
        FileCase{"fraction", R"([{"box": [0,0,1.5,1]}])", "record 1: box values must be integers"},
        FileCase{"beyond_32_bits", R"([{"box": [2147483648,0,1,1]}])",
                 "record 1: box value 2147483648 is out of range"},
        FileCase{"empty_box", R"([{"box": [0,0,0,1]}])", "record 1: box is empty"},
        FileCase{"score_not_a_number", R"([{"box": [0,0,1,1], "classes": {"cup": "high"}}])",
                 "record 1: score of 'cup' must be a finite number"},
        FileCase{"unknown_field", R"([{"box": [0,0,1,1], "class": "cup"}])", "record 1: unknown field 'class'"},
        FileCase{"deep", "[" + std::string(100, '[') + std::string(101, ']'), "JSON nested deeper than 16 levels"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BoxesFile, TooManyBoxesIsALimitNamedForItsFlag) {
  velmori::toolkit::BoxLimits limits;
  limits.maxBoxes = 1;
  try {
    velmori::toolkit::parseBoxes(R"([{"box": [0,0,1,1]}, {"box": [0,0,1,1]}])", limits);
    FAIL();
  } catch (const velmori::toolkit::LimitError& e) {
    // The limit's name carries no leading dashes.
    EXPECT_EQ(e.limit, "max-boxes");
  }
  const auto boxes = velmori::toolkit::parseBoxes(R"([{"box": [5, 6, 7, 8], "classes": {"cup": 0.9}}])");
  // ASSERT ends the test here on a wrong count, before boxes[0] is read.
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].bbox(), (std::vector<std::int32_t>{5, 6, 7, 8}));
  // 0.9 has no exact binary form, so the scores are compared within a few float steps.
  EXPECT_FLOAT_EQ(boxes[0].classes.at("cup"), 0.9f);
}

}  // namespace
