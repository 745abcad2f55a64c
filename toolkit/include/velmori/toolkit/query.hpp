#pragma once
// The query language: a small text syntax for query graphs, and its evaluation against a Space.
//
//   query    := phrase
//   phrase   := np [ link phrase ]  |  link phrase
//   np       := article* word* head [ "in" word+ ] [ order ]
//   head     := word  |  "(" phrase ")"
//   link     := word ("of" | "to")          a relation      "cup left of bowl"
//             | ("above" | "below" | "near" | "behind" | "in_front" | "far_from" | "farthest_from")
//               ["of" | "to"]
//                                            a relation without "of"
//             | word "than"                  a comparative   "cup bigger than bowl"
//   order    := "from" [article] ("left" | "right" | "top" | "bottom" | "front" | "back")
//   article  := "the" | "a" | "an" | "all"   ignored, in any case, anywhere in a noun phrase
//
// Before parsing, the words people use for a relation become the relation: "to the left of"
// and "on the left of" are "left of" (right the same), "next to", "close to", "beside" and "by"
// are "near", "on top of", "on" and "over" are "above", "under", "underneath" and "beneath" are
// "below", "in front of" and "in front" are "in_front", "in back of" is "behind", "far from" and
// "far away from" are "far_from" (the relation far), "farthest from" and "furthest (away) from" are "farthest_from".
//
// Words are letters, digits, '_', '-' and '.'. In a noun phrase the last word is the object
// (a detected object's id such as cup_1, or an object or concept name) and the words before it
// are attributes applied to it, innermost last: "small red cup" is small(red(cup)); words after
// "in" are attributes of the noun before it, outermost: "the person in blue" is blue(person). (A
// noun of several words, "dining table", is read as one where the objects' classes say so:
// nouns.hpp.) The attribute words of the shared vocabulary are put in one order whatever order
// they are written in, size, then shape, colour and material ("the red small cube" is
// small(red(cube)), as "the small red cube" is); other words keep their place, outermost.
//
// Superlatives among the words before the head rank what the noun phrase names, with the
// link that follows it: "the largest grey object" is largest(grey(object)), "the leftmost cup
// left of the bowl" is leftmost(left(tr=cup, lm=bowl)). The superlatives are largest (biggest),
// smallest, leftmost, rightmost, topmost (highest, uppermost), bottommost (lowest), nearest
// (closest) and farthest (furthest). An ordinal (first to tenth, or 1st, 2nd, 3rd, 4th, ...)
// picks the one at that place: "the second largest ball" is largest(ball, rank=2), "the third
// cube from the right" is rightmost(cube, rank=3); "from the front" counts nearest first, "from
// the back" farthest first. An ordinal needs an order: a superlative or "from the ...".
// "closest to" and "nearest to" are the relation near with the superlative closest over it:
// "the ball closest to the cube" is closest(near(tr=ball, lm=cube)), the ball that is most near;
// "the ball farthest from the cube" is closest(far(tr=ball, lm=cube)), the one most far. An
// ordinal counts in their order: "the second ball closest to the cube" is
// closest(near(tr=ball, lm=cube), rank=2). Written before the noun, "the closest red ball to the
// cube" is "the red ball closest to the cube" (and "the farthest ... from" the same).
//
// A link joins
// the trajector before it to the landmark after it; links nest to the right, so
// "cup left of bowl near ball" is "cup left of (bowl near ball)". A link with nothing before it
// ("left of bowl") has no trajector.

#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <velmori/graph.hpp>
#include <velmori/toolkit/error.hpp>
#include <velmori/toolkit/render.hpp>

namespace velmori::core {
class Space;
}

namespace velmori::toolkit {

/// A query syntax error: the message says where (1-based column) and what was expected.
class QueryError : public InputError {
 public:
  QueryError(std::size_t column, const std::string& what);
  /// Where the error was found, 1-based; one past the end for an unexpected end of the query.
  const std::size_t column;
};

/// One node of a parsed query.
struct QueryNode {
  enum class Kind { Object, Attribute, Relation, Comparative, Superlative };

  Kind kind = Kind::Object;
  std::string name;
  /// Landmark; for an attribute the node it applies to, for a superlative the phrase it ranks.
  std::shared_ptr<const QueryNode> lm;
  std::shared_ptr<const QueryNode> tr;  // trajector, relations and comparatives only
  std::size_t rank = 1;                 // superlatives: which place is meant, 1 the first
};

/// A query naming words that nothing grounds. The message names them, in the order written, and
/// lists the words known instead, those a user writes: concept names, relation words, "object",
/// the classes of objects; never dimension names (bias, x, greenred) or object ids (object_0).
/// When objects of named classes can be found (a detector's, boxes'), those nouns are listed
/// apart, every one of them: "(nouns: bicycle, dog, object, ...; other words: above, ...)".
/// A host may add how a word is taught: a concepts file, boxes with that class, a detector.
class UnknownWordError : public InputError {
 public:
  /// Where the words stand: anywhere (nothing knows them), or where only an attribute or only a
  /// relation will do (they may be known as something else); `known` lists what would do there,
  /// `nouns` the nouns known besides (for Use::Any; empty: none listed apart).
  enum class Use { Any, Attribute, Relation };
  /// `writtenAsNouns`: the words of the query that stand where a noun does ("dog" of "the red
  /// dog"), so that a host can say how to teach each kind of word (teaching.hpp).
  UnknownWordError(std::vector<std::string> words, const std::set<std::string>& known, Use use = Use::Any,
                   const std::set<std::string>& nouns = {}, std::set<std::string> writtenAsNouns = {});
  const std::vector<std::string> words;  // in the order written, each once
  const Use use;
  const std::set<std::string> known;           // the words listed
  const std::set<std::string> nouns;           // the nouns listed apart, if any
  const std::set<std::string> writtenAsNouns;  // the query's words where a noun stands
};

/// Parses a query. Throws QueryError on a syntax error.
QueryNode parseQuery(const std::string& text);
/// A one-line form of the parsed graph: cup, red(cup), left(tr=red(cup), lm=bowl),
/// bigger(tr=cup, lm=bowl), largest(ball), leftmost(ball, rank=2); "-" stands for a missing
/// trajector.
std::string toString(const QueryNode& node);
/// The library graph of a parsed query: Object, Attribute, Relation and Comparative nodes (a
/// comparative transforms its landmark's field). Throws InputError for a superlative, which
/// ranks objects and is answered per object only (answers.hpp).
graph::NodePtr buildGraph(const QueryNode& node);

/// The names of a parsed query in the order they are written: "small red cup left of bowl"
/// gives small, red, cup, left, bowl; "the largest cup" gives largest, cup.
std::vector<std::string> queryNames(const QueryNode& query);

/// The names of a parsed query that stand where a noun does: its object nodes' ("cup" and
/// "bowl" of "red cup left of bowl").
std::set<std::string> nounNames(const QueryNode& query);

/// The names of the concepts `space` holds (attributes, objects, relations, comparatives): the
/// words of its vocabulary that a user writes in a query.
std::set<std::string> conceptWords(core::Space& space);

/// Throws UnknownWordError for the names of the query that `space` cannot ground: neither in
/// its vocabulary (a modified name such as x_diff counts by its base) nor a detected object's id.
void checkQueryNames(const QueryNode& query, core::Space& space);

/// What a query found in the current image of a Space.
struct QueryResult {
  std::string text;  // the query as given
  QueryNode parsed;
  core::Field field;       // the heat map, of the image's size
  FieldStats stats;        // its range, mean and first maximum
  bool flat = true;        // no finite value, or all equal: no peak
  std::string peakObject;  // the smallest detected object holding the peak; empty if none
};

/// Parses `text`, checks its names and evaluates its graph against the current image of `space`
/// (which detects objects when the query names them). Throws QueryError or InputError for the
/// query: among them, for the words answered per object only (superlatives, ordinals, the depth
/// relations behind and in front of, and larger, bigger, smaller where no comparative concept
/// of that name is known), an InputError naming the word and answerObjects. What the library
/// throws passes through.
QueryResult evaluateQuery(core::Space& space, const std::string& text);
/// The same for a parsed query.
QueryResult evaluateQuery(core::Space& space, const QueryNode& query, const std::string& text);

/// The parsed graph in words, one node per line, indented by depth, each with the kind of
/// concept `space` knows it as: "left (relation)", "  trajector: red (attribute)", "dog (class
/// of objects)" for the classes of its box detectors, "behind (depth relation, per object)",
/// "largest (superlative, per object)", "leftmost, 2nd (ordinal, per object)", ...
std::string explain(const QueryNode& query, core::Space& space);

}  // namespace velmori::toolkit
