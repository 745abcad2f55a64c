#pragma once
// The words of the query language that are no concept and no object word: the depth and
// distance relations, the size comparatives, the superlatives and the links that rank. Queries
// score them from the objects themselves (relations.hpp, measures.hpp, superlatives.hpp); this
// list is what `velmori vocabulary` and Python's default_vocabulary() show of them.

#include <string>
#include <vector>

namespace velmori::toolkit {

struct QueryWord {
  std::string name;                   // as a query writes it: "behind", "in front of", "largest"
  std::string kind;                   // "depth relation", "distance relation", "comparative", "superlative"
  std::string scored;                 // how, in a few words
  std::vector<std::string> synonyms;  // other ways to write it
};

/// Every such word, relations first, then comparatives and superlatives.
const std::vector<QueryWord>& queryWords();

}  // namespace velmori::toolkit
