// "Did you mean": the edit distance behind the tool's suggestions, and when a name is close
// enough to suggest.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "suggest.hpp"

namespace {

using velmori::tool::closestName;
using velmori::tool::editDistance;

struct Distance {
  const char* name;
  std::string a, b;
  std::size_t distance;
};

void PrintTo(const Distance& c, std::ostream* os) { *os << c.name; }

class EditDistance : public ::testing::TestWithParam<Distance> {};

TEST_P(EditDistance, CountsEachEditOnce) {
  EXPECT_EQ(editDistance(GetParam().a, GetParam().b), GetParam().distance);
  EXPECT_EQ(editDistance(GetParam().b, GetParam().a), GetParam().distance);  // either way round
}

INSTANTIATE_TEST_SUITE_P(Cases, EditDistance,
                         ::testing::Values(Distance{"same", "query", "query", 0}, Distance{"empty", "", "field", 5},
                                           Distance{"deleted_letter", "descrbe", "describe", 1},
                                           Distance{"swapped_neighbours", "qeury", "query", 1},
                                           Distance{"swapped_at_the_end", "--jsno", "--json", 1},
                                           Distance{"substituted", "--jabs", "--jobs", 1},
                                           // A swap and a change of one of the swapped letters cost two, never one.
                                           Distance{"swap_and_change", "ab", "bc", 2},
                                           Distance{"nothing_in_common_but_one_letter", "paint", "field", 5}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ClosestName, SuggestsOnlyWhatLooksLikeATypo) {
  const std::vector<std::string> commands = {"describe", "field", "query", "learn"};
  EXPECT_EQ(closestName("descrbe", commands), "describe");
  EXPECT_EQ(closestName("lean", commands), "learn");
  EXPECT_EQ(closestName("paint", commands), "");
  EXPECT_EQ(closestName("query", commands), "");  // a known name is no typo
  const std::vector<std::string> options = {"--json", "--jsonl", "--jobs", "-j", "-q", "-r"};
  EXPECT_EQ(closestName("--jsno", options), "--json");
  EXPECT_EQ(closestName("--jsonll", options), "--jsonl");
  EXPECT_EQ(closestName("-x", options), "");  // every short option is one letter away
}

}  // namespace
