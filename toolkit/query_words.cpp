/*
 * Supplies the fixed vocabulary of a query as one table. An entry carries the word itself, the
 * kind of word it is, a note on what it is judged from, and other spellings of it. Nothing is
 * scored here; the table is built on the first call and shared by later ones.
 */
#include <velmori/toolkit/query_words.hpp>

namespace velmori::toolkit {

// The reference stays valid until the program ends, so callers need no copy.
const std::vector<QueryWord>& queryWords() {
  static const char* kDepth = "per pair of objects, from where they rest";
  static const char* kRanks = "ranks the objects of its phrase";
  static const std::vector<QueryWord> words = {
      {"behind", "depth relation", kDepth, {"in back of"}},
      {"in front of", "depth relation", kDepth, {"in front"}},
      {"far from", "distance relation", "per pair of objects, from the boxes", {"far away from"}},
      {"larger than", "comparative", "per pair of objects, from the masks", {}},
      {"bigger than", "comparative", "per pair of objects, from the masks (as larger than)", {}},
      {"smaller than", "comparative", "per pair of objects, from the masks", {}},
      {"largest", "superlative", kRanks, {"biggest"}},
      {"smallest", "superlative", kRanks, {}},
      {"leftmost", "superlative", kRanks, {}},
      {"rightmost", "superlative", kRanks, {}},
      {"topmost", "superlative", kRanks, {"highest", "uppermost"}},
      {"bottommost", "superlative", kRanks, {"lowest", "lowermost"}},
      {"nearest", "superlative", kRanks, {"closest"}},
      {"farthest", "superlative", kRanks, {"furthest"}},
      {"closest to", "superlative", "ranks by near", {"nearest to"}},
      {"farthest from", "superlative", "ranks by far from", {"furthest from"}},
  };
  // "closest" is another form of "nearest", while "closest to" is an entry of its own.
  return words;
}

}  // namespace velmori::toolkit
