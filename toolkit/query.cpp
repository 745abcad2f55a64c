#include <velmori/toolkit/query.hpp>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <velmori/colour_names.hpp>
#include <velmori/space.hpp>
#include <velmori/toolkit/concepts.hpp>
#include <velmori/toolkit/object_words.hpp>
#include <velmori/toolkit/relations.hpp>


namespace velmori::toolkit {

// Columns count bytes from 1 in the text as typed. The column is kept as a field as well as in the
// message, so a caller can point at the place without parsing the text.
QueryError::QueryError(std::size_t column, const std::string& what)
    : InputError("query syntax error at column " + std::to_string(column) + ": " + what), column(column) {}

namespace {

// Messages list this many known words at most: a concepts file may hold a thousand.
constexpr std::size_t kMostKnownShown = 40;

// "'a'", "'a' and 'b'", "'a', 'b' and 'c'".
std::string quotedList(const std::vector<std::string>& words) {
  std::string text;
  for (std::size_t k = 0; k < words.size(); ++k)
    text += (k == 0 ? "" : k + 1 == words.size() ? " and " : ", ") + ("'" + words[k] + "'");
  return text;
}

std::string knownList(const std::set<std::string>& known) {
  if (known.empty()) return "none";
  std::string text;
  std::size_t shown = 0;
  for (const std::string& word : known) {
    if (shown == kMostKnownShown) return text + " and " + std::to_string(known.size() - shown) + " more";
    text += (shown++ == 0 ? "" : ", ") + word;
  }
  return text;
}

std::string unknownMessage(const std::vector<std::string>& words, const std::set<std::string>& known,
                           UnknownWordError::Use use, const std::set<std::string>& nouns) {
  const bool one = words.size() == 1;
  const std::string what = use == UnknownWordError::Use::Any         ? "unknown"
                           : use == UnknownWordError::Use::Attribute ? (one ? "no attribute" : "no attributes")
                                                                     : (one ? "no relation" : "no relations");
  const std::string start = "the query names " + quotedList(words) + ", which " + (one ? "is " : "are ") + what;
  if (nouns.empty()) return start + " (known: " + knownList(known) + ")";
  // Every noun: a detector's classes are what a user needs to see to rephrase.
  std::string listed;
  for (const std::string& noun : nouns) listed += (listed.empty() ? "" : ", ") + noun;
  return start + " (nouns: " + listed + "; other words: " + knownList(known) + ")";
}

}  // namespace

UnknownWordError::UnknownWordError(std::vector<std::string> words, const std::set<std::string>& known, Use use,
                                   const std::set<std::string>& nouns, std::set<std::string> writtenAsNouns)
    : InputError(unknownMessage(words, known, use, nouns)),
      words(std::move(words)),
      use(use),
      known(known),
      nouns(nouns),
      writtenAsNouns(std::move(writtenAsNouns)) {}

namespace {

// Longer queries are refused: it bounds the depth of the graph and of every recursion over it.
constexpr std::size_t kMaxTokens = 200;

// The column travels with the word through normalise, so an error after rewriting still points
// into the original text.
struct Token {
  std::string text;  // a word, "(" or ")"; empty at the end
  std::size_t column = 0;
};

bool isWordChar(char ch) { return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_' || ch == '-' || ch == '.'; }

// The list ends with an empty token placed one column past the text, which lets the parser report
// an early end like any other position. "red (cup)" gives "red" at 1, "(" at 5, "cup" at 6, ")" at
// 9 and the end at 10.
std::vector<Token> tokenize(const std::string& text) {
  std::vector<Token> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const char ch = text[i];
    if (std::isspace(static_cast<unsigned char>(ch))) {
      ++i;
    } else if (ch == '(' || ch == ')') {
      out.push_back({std::string(1, ch), i + 1});
      ++i;
    } else if (isWordChar(ch)) {
      const std::size_t start = i;
      while (i < text.size() && isWordChar(text[i])) ++i;
      out.push_back({text.substr(start, i - start), start + 1});
    } else {
      const bool printable = std::isprint(static_cast<unsigned char>(ch));
      throw QueryError(i + 1, printable ? "unexpected character '" + std::string(1, ch) + "'"
                                        : "unexpected byte " + std::to_string(static_cast<unsigned char>(ch)));
    }
  }
  // Parentheses count towards the limit too. The check runs before the end token is added, so
  // exactly 200 tokens pass and the 201st is the one whose column is reported.
  if (out.size() > kMaxTokens)
    throw QueryError(out[kMaxTokens].column, "query too long (more than " + std::to_string(kMaxTokens) + " words)");
  out.push_back({"", text.size() + 1});
  return out;
}

std::string lowered(std::string word) {
  std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::tolower(c); });
  return word;
}

// The words people use for a relation, as the relation: "to the left of" -> "left of",
// "next to" -> "near", "on top of" -> "above", "under" -> "below", "in front of" -> "in_front";
// articles in any case.
std::vector<Token> normalise(const std::vector<Token>& tokens) {
  struct Phrase {
    std::vector<std::string> words;
    std::vector<std::string> as;
  };
  static const std::vector<Phrase> phrases = {
      {{"to", "the", "left", "of"}, {"left", "of"}},
      {{"to", "the", "right", "of"}, {"right", "of"}},
      {{"on", "the", "left", "of"}, {"left", "of"}},
      {{"on", "the", "right", "of"}, {"right", "of"}},
      {{"next", "to"}, {"near"}},
      {{"close", "to"}, {"near"}},
      {{"on", "top", "of"}, {"above"}},
      {{"on"}, {"above"}},
      {{"under"}, {"below"}},
      {{"underneath"}, {"below"}},
      {{"beneath"}, {"below"}},
      {{"over"}, {"above"}},
      {{"beside"}, {"near"}},
      {{"by"}, {"near"}},
      {{"in", "front", "of"}, {"in_front"}},
      {{"in", "front"}, {"in_front"}},
      {{"in", "back", "of"}, {"behind"}},
      {{"behind"}, {"behind"}},
      {{"far", "from"}, {"far_from"}},
      {{"far", "away", "from"}, {"far_from"}},
      {{"farthest", "from"}, {"farthest_from"}},
      {{"furthest", "from"}, {"farthest_from"}},
      {{"farthest", "away", "from"}, {"farthest_from"}},
      {{"furthest", "away", "from"}, {"farthest_from"}},
  };
  std::vector<Token> out;
  for (std::size_t i = 0; i < tokens.size();) {
    const Phrase* found = nullptr;
    for (const Phrase& p : phrases) {
      bool match = i + p.words.size() < tokens.size();  // never over the end token
      for (std::size_t k = 0; match && k < p.words.size(); ++k) match = lowered(tokens[i + k].text) == p.words[k];
      if (match && (!found || p.words.size() > found->words.size())) found = &p;
    }
    if (found) {
      for (const std::string& word : found->as) out.push_back({word, tokens[i].column});
      i += found->words.size();
      continue;
    }
    Token t = tokens[i++];
    const std::string low = lowered(t.text);
    if (low == "the" || low == "a" || low == "an" || low == "all") t.text = low;
    out.push_back(t);
  }
  return out;
}

bool isKeyword(const std::string& word) { return word == "of" || word == "to" || word == "than"; }
bool isArticle(const std::string& word) { return word == "the" || word == "a" || word == "an" || word == "all"; }
bool isBarePreposition(const std::string& word) {
  return word == "above" || word == "below" || word == "near" || word == "behind" || word == "in_front" ||
         word == "far_from" || word == "farthest_from";
}

// The superlatives people write, by the name they are answered under.
std::string superlativeName(const std::string& word) {
  static const std::map<std::string, std::string> names = {
      {"largest", "largest"},       {"biggest", "largest"},   {"smallest", "smallest"},    {"leftmost", "leftmost"},
      {"rightmost", "rightmost"},   {"topmost", "topmost"},   {"highest", "topmost"},      {"uppermost", "topmost"},
      {"bottommost", "bottommost"}, {"lowest", "bottommost"}, {"lowermost", "bottommost"}, {"nearest", "nearest"},
      {"closest", "nearest"},       {"farthest", "farthest"}, {"furthest", "farthest"}};
  const auto found = names.find(lowered(word));
  return found == names.end() ? "" : found->second;
}

// "from the left": the superlative that counts from there.
std::string orderName(const std::string& word) {
  static const std::map<std::string, std::string> names = {{"left", "leftmost"}, {"right", "rightmost"},
                                                           {"top", "topmost"},   {"bottom", "bottommost"},
                                                           {"front", "nearest"}, {"back", "farthest"}};
  const auto found = names.find(lowered(word));
  return found == names.end() ? "" : found->second;
}

// "the closest ball to the cube" is "the ball closest to the cube", "the farthest red cube from
// the ball" is "the red cube farthest from the ball": the superlative moves to the link after the
// noun when only plain words stand between them.
std::vector<Token> rankAfterTheNoun(std::vector<Token> tokens) {
  const auto plain = [](const Token& t) {
    return !t.text.empty() && t.text != "(" && t.text != ")" && !isKeyword(t.text) && !isBarePreposition(t.text) &&
           lowered(t.text) != "from";
  };
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
    const std::string low = lowered(tokens[i].text);
    const bool closest = low == "closest" || low == "nearest", farthest = low == "farthest" || low == "furthest";
    if (!closest && !farthest) continue;
    std::size_t k = i + 1;
    while (plain(tokens[k]) && !isArticle(tokens[k].text)) ++k;
    if (k == i + 1 || lowered(tokens[k].text) != (closest ? "to" : "from")) continue;
    std::size_t after = k + 1;
    while (isArticle(tokens[after].text)) ++after;
    if (tokens[after].text.empty() || (farthest && !orderName(tokens[after].text).empty())) continue;
    const Token word = tokens[i];
    tokens.erase(tokens.begin() + static_cast<std::ptrdiff_t>(i));
    --k;
    if (closest) tokens.insert(tokens.begin() + static_cast<std::ptrdiff_t>(k), word);
    else tokens[k] = {"farthest_from", word.column};
  }
  return tokens;
}

// Ordinals go this far: a larger place than objects an image may hold answers nothing anyway.
constexpr std::size_t kMaxRank = 1000;

// The place an ordinal names (first 1, 2nd 2, 10th 10); 0 for a word that is none. Throws for a
// numbered ordinal beyond kMaxRank.
std::size_t ordinalRank(const Token& token) {
  static const std::map<std::string, std::size_t> words = {{"first", 1}, {"second", 2}, {"third", 3},   {"fourth", 4},
                                                           {"fifth", 5}, {"sixth", 6},  {"seventh", 7}, {"eighth", 8},
                                                           {"ninth", 9}, {"tenth", 10}};
  const std::string word = lowered(token.text);
  const auto found = words.find(word);
  if (found != words.end()) return found->second;
  const std::size_t digits = word.find_first_not_of("0123456789");
  if (digits == 0 || digits == std::string::npos || digits + 2 != word.size()) return 0;
  const std::string suffix = word.substr(digits);
  if (suffix != "st" && suffix != "nd" && suffix != "rd" && suffix != "th") return 0;
  if (digits > 4 || std::stoul(word.substr(0, digits)) > kMaxRank)
    throw QueryError(token.column,
                     "ordinal '" + token.text + "' is too large (at most " + std::to_string(kMaxRank) + ")");
  const std::size_t rank = std::stoul(word.substr(0, digits));
  if (rank == 0) throw QueryError(token.column, "ordinal '" + token.text + "' names no place: places count from 1st");
  return rank;
}

// The attribute words of the shared vocabulary, by family: they take each other's places in
// this order (size, shape, colour, material), so that "red small cube" is "small red cube".
int attributeFamily(const std::string& word) {
  const std::string text = lowered(word);
  if (const ObjectWord* known = findObjectWord(text)) {
    switch (known->family) {
      case WordFamily::Size: return 0;
      case WordFamily::Shape: return 1;
      case WordFamily::Material: return 3;
    }
  }
  return representation::canonicalColourName(text) ? 2 : -1;
}

// The known attribute words among `words` in family order, each in a place a known one held.
void orderAttributes(std::vector<Token>& words) {
  std::vector<std::size_t> places;
  std::vector<Token> known;
  for (std::size_t k = 0; k < words.size(); ++k)
    if (attributeFamily(words[k].text) >= 0) places.push_back(k), known.push_back(words[k]);
  std::stable_sort(known.begin(), known.end(),
                   [](const Token& a, const Token& b) { return attributeFamily(a.text) < attributeFamily(b.text); });
  for (std::size_t k = 0; k < places.size(); ++k) words[places[k]] = known[k];
}

// "1st", "2nd", "3rd", "4th", "11th", "21st".
std::string ordinalText(std::size_t rank) {
  const std::size_t tens = rank % 100, ones = rank % 10;
  const char* suffix = (tens >= 11 && tens <= 13) ? "th"
                       : ones == 1                ? "st"
                       : ones == 2                ? "nd"
                       : ones == 3                ? "rd"
                                                  : "th";
  return std::to_string(rank) + suffix;
}

// A superlative a noun phrase asks for, with its place: it ranks the phrase with its link.
struct Ranking {
  std::string name;
  std::size_t rank = 1;
};

struct NounPhrase {
  QueryNode node;
  std::optional<Ranking> ranking;
};

QueryNode ranked(QueryNode node, const std::optional<Ranking>& ranking) {
  if (!ranking) return node;
  QueryNode superlative;
  superlative.kind = QueryNode::Kind::Superlative;
  superlative.name = ranking->name;
  superlative.rank = ranking->rank;
  superlative.lm = std::make_shared<QueryNode>(std::move(node));
  return superlative;
}

class Parser {
 public:
  explicit Parser(const std::string& text) : tokens(rankAfterTheNoun(normalise(tokenize(text)))) {}

  QueryNode parse() {
    QueryNode root = phrase();
    if (!atEnd()) {
      if (peek().text == ")") throw QueryError(peek().column, "')' without a matching '('");
      throw QueryError(peek().column,
                       "expected a relation ('left of', 'near', 'bigger than') before '" + peek().text + "'");
    }
    return root;
  }

 private:
  std::vector<Token> tokens;
  std::size_t pos = 0;

  // Looking past the end yields the end token, so callers need no bounds check. This relies on the
  // list never being empty, which tokenize ensures.
  const Token& peek(std::size_t ahead = 0) const { return tokens[std::min(pos + ahead, tokens.size() - 1)]; }
  bool atEnd() const { return peek().text.empty(); }
  static bool isWord(const Token& t) { return !t.text.empty() && t.text != "(" && t.text != ")"; }

  // A link starts here: a word followed by of/to/than, or a bare preposition.
  bool linkAhead() const {
    // A keyword cannot itself name a relation, so "of of" is no link. In "red cup left of box" the
    // test fails at "red" and "cup" and succeeds at "left", which is where the noun phrase has to
    // stop.
    if (!isWord(peek()) || isKeyword(peek().text)) return false;
    return isBarePreposition(peek().text) || isKeyword(peek(1).text);
  }

  // Whether `word` (then `next`) is a link that ranks what it relates: "closest to", "nearest
  // to", "farthest from".
  static bool rankedLink(const Token& word, const Token& next) {
    const std::string low = lowered(word.text);
    return ((low == "closest" || low == "nearest") && next.text == "to") || word.text == "farthest_from";
  }

  std::string describe(const Token& t) const { return t.text.empty() ? "the end of the query" : "'" + t.text + "'"; }

  QueryNode phrase() {
    std::shared_ptr<const QueryNode> trajector;
    std::optional<Ranking> ranking;
    // "the closest to the cube", "the farthest from the cube": of any object.
    std::size_t articles = 0;
    while (isArticle(peek(articles).text)) ++articles;
    if (articles > 0 && rankedLink(peek(articles), peek(articles + 1))) pos += articles;
    if (!linkAhead()) {
      NounPhrase np = nounPhrase();
      if (!linkAhead()) return ranked(std::move(np.node), np.ranking);
      ranking = np.ranking;
      trajector = std::make_shared<QueryNode>(std::move(np.node));
    }
    const Token word = tokens[pos++];
    QueryNode link;
    link.kind = QueryNode::Kind::Relation;
    link.name = word.text;
    std::string shown = word.text == "in_front"        ? "in front"
                        : word.text == "farthest_from" ? "farthest from"
                        : word.text == "far_from"      ? "far from"
                                                       : word.text;
    if (word.text == "far_from") link.name = "far";
    if (isKeyword(peek().text)) {
      if (peek().text == "than") link.kind = QueryNode::Kind::Comparative;
      shown += " " + peek().text;
      ++pos;
    }
    // "the ball closest to the cube": of the balls near the cube, the one nearest it; "the ball
    // farthest from the cube": of the balls far from it, the one farthest. An ordinal before the
    // noun counts in that order: "the second ball closest to the cube".
    if (rankedLink(word, tokens[pos - 1])) {
      if (ranking && !ranking->name.empty())
        throw QueryError(word.column, "'" + shown + "' and '" + ranking->name + "' are two orders; give one");
      link.name = word.text == "farthest_from" ? "far" : "near";
      ranking = Ranking{kClosest, ranking ? ranking->rank : 1};
    }
    if (atEnd() || peek().text == ")")
      throw QueryError(peek().column, "expected a landmark after '" + shown + "', found " + describe(peek()));
    link.tr = trajector;
    link.lm = std::make_shared<QueryNode>(phrase());
    return ranked(std::move(link), ranking);
  }

  // "... from the left" at the end of a noun phrase's words: the superlative it counts by.
  static std::optional<Ranking> takeOrder(std::vector<Token>& words) {
    const auto isFrom = [](const Token& t) { return lowered(t.text) == "from"; };
    const auto from = std::find_if(words.begin(), words.end(), isFrom);
    if (from == words.end()) return std::nullopt;
    if (from + 2 != words.end() || orderName((from + 1)->text).empty())
      throw QueryError(from->column, "expected 'left', 'right', 'top', 'bottom', 'front' or 'back' after 'from'");
    Ranking order{orderName((from + 1)->text), 1};
    words.erase(from, words.end());
    return order;
  }

  // The superlative and the ordinal among the words before the noun, taken out of them.
  // `orderFollows`: a ranked link follows the noun phrase ("the second ball closest to the
  // cube"), which gives an ordinal its order; the ranking is then returned without a name.
  static std::optional<Ranking> takeRanking(std::vector<Token>& words, std::optional<Ranking> order,
                                            bool orderFollows = false) {
    std::optional<Token> superlative, ordinal;
    std::size_t rank = 0;
    std::vector<Token> kept;
    for (const Token& word : words) {
      const bool isSuperlative = !superlativeName(word.text).empty();
      const std::size_t place = isSuperlative ? 0 : ordinalRank(word);
      std::optional<Token>& slot = isSuperlative ? superlative : ordinal;
      if (!isSuperlative && place == 0) {
        kept.push_back(word);
        continue;
      }
      if (slot)
        throw QueryError(word.column, "one " + std::string(isSuperlative ? "superlative" : "ordinal") +
                                          " at a time: '" + slot->text + "' and '" + word.text + "'");
      slot = word;
      if (place) rank = place;
    }
    words = kept;
    if (superlative && order)
      throw QueryError(superlative->column, "'" + superlative->text + "' and 'from the ...' are two orders; give one");
    if (ordinal && !superlative && !order && orderFollows) return Ranking{"", rank};
    if (ordinal && !superlative && !order)
      throw QueryError(ordinal->column, "'" + ordinal->text + "' needs an order: 'the " + ordinal->text +
                                            " largest ...' or 'the " + ordinal->text + " ... from the left'");
    if (!superlative && !order) return std::nullopt;
    Ranking ranking = order ? *order : Ranking{superlativeName(superlative->text), 1};
    if (ordinal) ranking.rank = rank;
    return ranking;
  }

  NounPhrase nounPhrase() {
    std::vector<Token> words, after;
    while (isWord(peek()) && !linkAhead()) {
      if (isKeyword(peek().text)) throw QueryError(peek().column, "'" + peek().text + "' must follow a relation name");
      if (isArticle(peek().text)) {  // anywhere: "the cup left of the bowl", "all the cups"
        ++pos;
        continue;
      }
      words.push_back(tokens[pos++]);
    }
    NounPhrase np;
    QueryNode& node = np.node;
    const bool group = peek().text == "(";
    const std::optional<Ranking> order = group ? std::nullopt : takeOrder(words);
    if (group) {
      const Token open = tokens[pos++];
      node = phrase();
      if (peek().text != ")")
        throw QueryError(peek().column, "expected ')' to close the '(' at column " + std::to_string(open.column) +
                                            ", found " + describe(peek()));
      ++pos;
      np.ranking = takeRanking(words, std::nullopt);
    } else {
      np.ranking = takeRanking(words, order, linkAhead() && rankedLink(peek(), peek(1)));
      if (words.empty() && !np.ranking)
        throw QueryError(peek().column, "expected an object, found " + describe(peek()));
      // "the person in blue": the words after "in" are attributes of the noun before it.
      const auto in = words.empty() ? words.end() : std::find_if(words.begin() + 1, words.end(), [](const Token& t) {
        return lowered(t.text) == "in";
      });
      if (in != words.end() && in + 1 != words.end()) {
        after.assign(in + 1, words.end());
        words.erase(in, words.end());
      }
      // "the largest", "the second from the left": of any object.
      node.name = words.empty() ? kAnyObject : words.back().text;
      if (!words.empty()) words.pop_back();
    }
    orderAttributes(words);
    // The words before the noun innermost ("red cup" is red(cup)), then those after "in".
    for (const std::vector<Token>* attributes : {&words, &after})
      for (auto it = attributes->rbegin(); it != attributes->rend(); ++it) {
        QueryNode attribute;
        attribute.kind = QueryNode::Kind::Attribute;
        attribute.name = it->text;
        attribute.lm = std::make_shared<QueryNode>(std::move(node));
        node = std::move(attribute);
      }
    return np;
  }

  static constexpr const char* kAnyObject = "object";
  static constexpr const char* kClosest = "closest";
};

}  // namespace

QueryNode parseQuery(const std::string& text) { return Parser(text).parse(); }

std::string toString(const QueryNode& node) {
  switch (node.kind) {
    case QueryNode::Kind::Object: return node.name;
    case QueryNode::Kind::Attribute: return node.name + "(" + toString(*node.lm) + ")";
    case QueryNode::Kind::Relation:
    case QueryNode::Kind::Comparative:
      return node.name + "(tr=" + (node.tr ? toString(*node.tr) : "-") + ", lm=" + toString(*node.lm) + ")";
    case QueryNode::Kind::Superlative:
      return node.name + "(" + toString(*node.lm) + (node.rank == 1 ? "" : ", rank=" + std::to_string(node.rank)) + ")";
  }
  return node.name;
}

namespace {

// What a query says that only answers per object give.
std::string perObjectOnly(const QueryNode& node) {
  const std::string word = node.kind == QueryNode::Kind::Superlative && node.rank != 1
                               ? ordinalText(node.rank) + " " + node.name
                           : node.name == "in_front" ? "in front of"
                                                     : node.name;
  const std::string what = node.kind == QueryNode::Kind::Superlative ? "ranks objects"
                           : isDepthRelation(node.name)              ? "reads depth from objects"
                           : isDistanceRelation(node.name)           ? "measures the gap between objects"
                                                                     : "compares objects' sizes";
  return "'" + word + "' " + what + " and is answered per object only (velmori query, answerObjects), not as a field";
}

// The first node of `node` that only answers per object give: a superlative, a depth relation, a
// size comparative that no comparative concept of `space` names.
const QueryNode* perObjectNode(const QueryNode& node, core::Space& space) {
  if (node.kind == QueryNode::Kind::Superlative) return &node;
  if ((node.kind == QueryNode::Kind::Relation || node.kind == QueryNode::Kind::Comparative) &&
      (isDepthRelation(node.name) || ((isSizeComparative(node.name) || isDistanceRelation(node.name)) &&
                                      !space.representations.count(core::Identifier(node.name)))))
    return &node;
  for (const auto& child : {node.tr, node.lm})
    if (child)
      if (const QueryNode* found = perObjectNode(*child, space)) return found;
  return nullptr;
}

}  // namespace

graph::NodePtr buildGraph(const QueryNode& node) {
  const core::Identifier name = parseIdentifier(node.name);
  auto optional = [](const std::shared_ptr<const QueryNode>& child) -> std::optional<graph::NodePtr> {
    if (!child) return std::nullopt;
    return buildGraph(*child);
  };
  switch (node.kind) {
    case QueryNode::Kind::Object: return std::make_shared<graph::Object>(name);
    case QueryNode::Kind::Attribute: return std::make_shared<graph::Attribute>(name, optional(node.lm));
    case QueryNode::Kind::Relation:
      return std::make_shared<graph::Relation>(name, buildGraph(*node.lm), optional(node.tr));
    case QueryNode::Kind::Comparative: {
      const graph::NodePtr landmark = buildGraph(*node.lm);
      return std::make_shared<graph::Comparative>(name, landmark, landmark, optional(node.tr));
    }
    case QueryNode::Kind::Superlative: throw InputError(perObjectOnly(node));
  }
  return std::make_shared<graph::Object>(name);
}

namespace {

void collectNames(const QueryNode& node, std::vector<std::string>& names) {
  if (node.kind == QueryNode::Kind::Object || node.kind == QueryNode::Kind::Attribute ||
      node.kind == QueryNode::Kind::Superlative) {
    names.push_back(node.name);  // "red cup": the attribute, then what it applies to
  } else {
    if (node.tr) collectNames(*node.tr, names);  // "cup left of bowl": trajector, relation, landmark
    names.push_back(node.name);
  }
  if (node.lm) collectNames(*node.lm, names);
}

// The smallest detected object whose box holds `at` (areas in 64 bits); empty if none.
std::string objectAt(const std::vector<core::LocalizedObject>& objects, cv::Point at) {
  const core::LocalizedObject* best = nullptr;
  const auto area = [](const core::LocalizedObject& o) { return std::int64_t{o.w} * o.h; };
  for (const core::LocalizedObject& o : objects) {
    // Boxes are half-open: x=10 with w=5 holds columns 10 to 14. The sums are 64-bit so that a
    // large x plus w cannot overflow.
    const bool inside = at.x >= o.x && at.y >= o.y && std::int64_t{at.x} < std::int64_t{o.x} + o.w &&
                        std::int64_t{at.y} < std::int64_t{o.y} + o.h;
    // The strict comparison keeps the earlier object when two areas are equal.
    if (inside && (!best || area(o) < area(*best))) best = &o;
  }
  return best ? best->id : "";
}

std::string kindOf(const QueryNode& node, const std::map<std::string, std::string>& kinds) {
  const std::string& name = node.name;
  if (node.kind == QueryNode::Kind::Superlative)
    return node.rank == 1 ? "superlative, per object" : "ordinal, per object";
  const bool link = node.kind == QueryNode::Kind::Relation || node.kind == QueryNode::Kind::Comparative;
  if (link && isDepthRelation(name)) return "depth relation, per object";
  const auto it = kinds.find(name);
  if (it != kinds.end()) return it->second;
  if (link && isSizeComparative(name)) return "size comparative, per object";
  if (link && isDistanceRelation(name)) return "distance relation, per object";
  const core::Identifier id = parseIdentifier(name);
  const auto base = kinds.find(id.name);
  if (!id.modifier.empty() && base != kinds.end()) return base->second + " relative to the focus";
  if (const ObjectWord* word = findObjectWord(name))
    return std::string(familyName(word->family)) + " word '" + word->name + "', scored per object";
  return "unknown";
}

void explainNode(const QueryNode& node, const std::map<std::string, std::string>& kinds, const std::string& role,
                 int depth, std::string& out) {
  const std::string shown = node.kind == QueryNode::Kind::Superlative && node.rank != 1
                                ? node.name + ", " + ordinalText(node.rank)
                                : node.name;
  out += std::string(static_cast<std::size_t>(depth) * 2, ' ') + role + shown + " (" + kindOf(node, kinds) + ")\n";
  switch (node.kind) {
    case QueryNode::Kind::Object: return;
    case QueryNode::Kind::Attribute: explainNode(*node.lm, kinds, "of: ", depth + 1, out); return;
    case QueryNode::Kind::Superlative: explainNode(*node.lm, kinds, "among: ", depth + 1, out); return;
    case QueryNode::Kind::Relation:
    case QueryNode::Kind::Comparative:
      if (node.tr) explainNode(*node.tr, kinds, "trajector: ", depth + 1, out);
      explainNode(*node.lm, kinds, "landmark: ", depth + 1, out);
      return;
  }
}

}  // namespace

std::vector<std::string> queryNames(const QueryNode& query) {
  std::vector<std::string> names;
  collectNames(query, names);
  return names;
}

std::set<std::string> nounNames(const QueryNode& query) {
  std::set<std::string> nouns;
  const std::function<void(const QueryNode&)> visit = [&](const QueryNode& node) {
    if (node.kind == QueryNode::Kind::Object) nouns.insert(node.name);
    if (node.tr) visit(*node.tr);
    if (node.lm) visit(*node.lm);
  };
  visit(query);
  return nouns;
}

std::set<std::string> conceptWords(core::Space& space) {
  std::set<std::string> words;
  for (const auto& [id, type] : space.vocabulary())
    if (type != representation::Dimension) words.insert(id.str());
  return words;
}

void checkQueryNames(const QueryNode& query, core::Space& space) {
  std::set<std::string> known;
  for (const auto& entry : space.vocabulary()) known.insert(entry.first.str());
  bool objectsAdded = false;
  std::vector<std::string> unknown;
  for (const std::string& name : queryNames(query)) {
    const core::Identifier id = parseIdentifier(name);
    const std::string base = id.modifier.empty() ? name : id.name;
    if (!known.count(base) && !objectsAdded) {  // detect only when the vocabulary does not say
      for (const core::LocalizedObject& object : space.detectObjects()) known.insert(object.id);
      objectsAdded = true;
    }
    if (!known.count(base) && std::find(unknown.begin(), unknown.end(), name) == unknown.end()) unknown.push_back(name);
  }
  if (!unknown.empty())
    throw UnknownWordError(unknown, conceptWords(space), UnknownWordError::Use::Any, {}, nounNames(query));
}

// Parsing comes first, so a syntax error is thrown before the space is used.
QueryResult evaluateQuery(core::Space& space, const std::string& text) {
  return evaluateQuery(space, parseQuery(text), text);
}

QueryResult evaluateQuery(core::Space& space, const QueryNode& query, const std::string& text) {
  if (const QueryNode* node = perObjectNode(query, space)) throw InputError(perObjectOnly(*node));
  checkQueryNames(query, space);
  QueryResult result;
  result.text = text;
  result.parsed = query;
  result.field = buildGraph(query)->eval(space);
  result.stats = fieldStats(result.field.mat);
  result.flat = result.stats.peak.x < 0 || !(result.stats.max > result.stats.min);
  if (!result.flat) result.peakObject = objectAt(space.detectObjects(), result.stats.peak);
  return result;
}

std::string explain(const QueryNode& query, core::Space& space) {
  std::map<std::string, std::string> kinds;
  for (const auto& [id, type] : space.vocabulary()) {
    std::string& kind = kinds[id.str()];
    kind += (kind.empty() ? "" : ", ") + typeName(type);
  }
  // The classes of a box detector's objects (a detector's, a boxes file's).
  for (const auto& entry : space.localizedObjects) {
    std::string& kind = kinds[entry.first.str()];
    kind += (kind.empty() ? "" : ", ") + std::string("class of objects");
  }
  std::string out;
  explainNode(query, kinds, "", 0, out);
  return out;
}

}  // namespace velmori::toolkit
