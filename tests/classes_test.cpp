// The class an object is named after (library/classes.hpp), as the object cache, detection and
// LocalizedObject::type choose it.

#include "classes.hpp"

#include <limits>
#include <map>
#include <string>

#include <gtest/gtest.h>

namespace {

using velmori::core::detail::bestClass;

struct ClassCase {
  const char* name;
  // The map iterates in key order, not the order written in a case, so of cup and bowl at 0.5
  // each, bowl comes first.
  std::map<std::string, float> classes;
  const char* best;
};

class BestClass : public ::testing::TestWithParam<ClassCase> {};

TEST_P(BestClass, IsTheHighestScoreAboveZero) {
  EXPECT_EQ(bestClass(GetParam().classes), GetParam().best);
  // An empty best starts with the terminating zero, so the second argument is expected back only
  // where no class wins; a winner must ignore it.
  EXPECT_EQ(bestClass(GetParam().classes, "nil"), *GetParam().best ? GetParam().best : "nil");
}

// The NaN sits under bowl, ahead of cup in key order: comparisons with NaN are false, so a search
// that took the first score unchecked would never move on to 0.1.
INSTANTIATE_TEST_SUITE_P(
    Scores, BestClass,
    ::testing::Values(ClassCase{"highest", {{"bowl", 0.4f}, {"cup", 0.9f}, {"plate", 0.2f}}, "cup"},
                      ClassCase{"first_in_key_order_among_equals", {{"cup", 0.5f}, {"bowl", 0.5f}}, "bowl"},
                      ClassCase{"none", {}, ""}, ClassCase{"zero_is_no_score", {{"cup", 0.0f}}, ""},
                      ClassCase{"negative_is_no_score", {{"cup", -0.3f}, {"bowl", -0.1f}}, ""},
                      ClassCase{
                          "nan_never_wins", {{"bowl", std::numeric_limits<float>::quiet_NaN()}, {"cup", 0.1f}}, "cup"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
