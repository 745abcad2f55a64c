/*
 * Turns a spatial query in plain words into a graph, in two stages. parseQuery splits the text
 * into tokens and parses them by recursive descent into a QueryNode tree, throwing QueryError with
 * a column at the first problem. buildGraph then converts that tree, node by node, into graph
 * objects, while toString renders the same tree as text. The parser's methods share one token list
 * and a position that only moves forward, so they depend on being called in grammar order.
 */
#include "query.hpp"

#include <cctype>
#include <set>
#include <vector>

#include "concepts.hpp"

namespace velmori::tool {

QueryError::QueryError(std::size_t column, const std::string& what)
    : InputError("query syntax error at column " + std::to_string(column) + ": " + what), column(column) {}

namespace {

// Longer queries are refused: it bounds the depth of the graph and of every recursion over it.
constexpr std::size_t kMaxTokens = 200;

struct Token {
  std::string text;  // a word, "(" or ")"; empty at the end
  std::size_t column = 0;
};

// The cast matters: passing a negative char to std::isalnum is undefined behaviour.
bool isWordChar(char ch) {
  return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_' || ch == '-' || ch == '.';
}

// Columns are 1-based byte offsets, so in "cup near box" the tokens start at 1, 5 and 10.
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
  // Checked before the end marker is added, so exactly 200 tokens pass. Parentheses count too, and
  // index 200 is the first token over the limit.
  if (out.size() > kMaxTokens)
    throw QueryError(out[kMaxTokens].column, "query too long (more than " + std::to_string(kMaxTokens) + " words)");
  // The end marker keeps the list non-empty, which peek() relies on when it clamps to the last
  // token.
  out.push_back({"", text.size() + 1});
  return out;
}

bool isKeyword(const std::string& word) { return word == "of" || word == "to" || word == "than"; }
bool isArticle(const std::string& word) { return word == "the" || word == "a" || word == "an"; }
bool isBarePreposition(const std::string& word) { return word == "above" || word == "below" || word == "near"; }

class Parser {
 public:
  explicit Parser(const std::string& text) : tokens(tokenize(text)) {}

  QueryNode parse() {
    QueryNode root = phrase();
    if (!atEnd()) {
      if (peek().text == ")") throw QueryError(peek().column, "')' without a matching '('");
      throw QueryError(peek().column, "expected a relation ('left of', 'near', 'bigger than') before '" +
                                          peek().text + "'");
    }
    return root;
  }

 private:
  std::vector<Token> tokens;
  std::size_t pos = 0;

  const Token& peek(std::size_t ahead = 0) const { return tokens[std::min(pos + ahead, tokens.size() - 1)]; }
  bool atEnd() const { return peek().text.empty(); }
  static bool isWord(const Token& t) { return !t.text.empty() && t.text != "(" && t.text != ")"; }

  // A link starts here: a word followed by of/to/than, or a bare preposition.
  bool linkAhead() const {
    // A keyword can't name a relation itself. Refusing it here leaves a stray "of" to
    // nounPhrase(), which reports it.
    if (!isWord(peek()) || isKeyword(peek().text)) return false;
    return isBarePreposition(peek().text) || isKeyword(peek(1).text);
  }

  std::string describe(const Token& t) const {
    return t.text.empty() ? "the end of the query" : "'" + t.text + "'";
  }

  // Recurses on the landmark, so chains group to the right: "cup left of box near table" gives
  // left(tr=cup, lm=near(tr=box, lm=table)). A query may also open with a link, as in "near box",
  // and then the trajector stays null.
  QueryNode phrase() {
    std::shared_ptr<const QueryNode> trajector;
    if (!linkAhead()) {
      QueryNode np = nounPhrase();
      if (!linkAhead()) return np;
      trajector = std::make_shared<QueryNode>(std::move(np));
    }
    const Token word = tokens[pos++];
    QueryNode link;
    link.kind = QueryNode::Kind::Relation;
    link.name = word.text;
    std::string shown = word.text;
    // The keyword is optional only after a bare preposition; for other words linkAhead() has
    // already seen it. It selects the kind but isn't stored in the name.
    if (isKeyword(peek().text)) {
      if (peek().text == "than") link.kind = QueryNode::Kind::Comparative;
      shown += " " + peek().text;
      ++pos;
    }
    if (atEnd() || peek().text == ")")
      throw QueryError(peek().column, "expected a landmark after '" + shown + "', found " + describe(peek()));
    link.tr = trajector;
    link.lm = std::make_shared<QueryNode>(phrase());
    return link;
  }

  // Leading articles are dropped unless they start a link. The last word names the object and
  // earlier ones become attributes, but before a parenthesis all the words are attributes of the
  // group, as in "red (cup near box)".
  QueryNode nounPhrase() {
    while (isWord(peek()) && isArticle(peek().text) && !linkAhead()) ++pos;
    std::vector<Token> words;
    while (isWord(peek()) && !linkAhead()) {
      if (isKeyword(peek().text))
        throw QueryError(peek().column, "'" + peek().text + "' must follow a relation name");
      words.push_back(tokens[pos++]);
    }
    QueryNode node;
    if (peek().text == "(") {
      const Token open = tokens[pos++];
      node = phrase();
      if (peek().text != ")")
        throw QueryError(peek().column, "expected ')' to close the '(' at column " + std::to_string(open.column) +
                                            ", found " + describe(peek()));
      ++pos;
    } else if (words.empty()) {
      throw QueryError(peek().column, "expected an object, found " + describe(peek()));
    } else {
      node.name = words.back().text;
      words.pop_back();
    }
    // Wraps from the word nearest the object outwards, so "big red cup" becomes big(red(cup)).
    for (auto it = words.rbegin(); it != words.rend(); ++it) {
      QueryNode attribute;
      attribute.kind = QueryNode::Kind::Attribute;
      attribute.name = it->text;
      attribute.lm = std::make_shared<QueryNode>(std::move(node));
      node = std::move(attribute);
    }
    return node;
  }
};

}  // namespace

QueryNode parseQuery(const std::string& text) { return Parser(text).parse(); }

// A missing trajector prints as "-", so "near box" gives near(tr=-, lm=box). Relations and
// comparatives share one format, so the text doesn't tell them apart.
std::string toString(const QueryNode& node) {
  switch (node.kind) {
    case QueryNode::Kind::Object:
      return node.name;
    case QueryNode::Kind::Attribute:
      return node.name + "(" + toString(*node.lm) + ")";
    case QueryNode::Kind::Relation:
    case QueryNode::Kind::Comparative:
      return node.name + "(tr=" + (node.tr ? toString(*node.tr) : "-") + ", lm=" + toString(*node.lm) + ")";
  }
  return node.name;
}

// Recurses through the children, so depth follows the tree. Relations and comparatives dereference
// lm unchecked and need it set, which phrase() guarantees; a null tr becomes nullopt.
graph::NodePtr buildGraph(const QueryNode& node) {
  const core::Identifier name = parseIdentifier(node.name);
  auto optional = [](const std::shared_ptr<const QueryNode>& child) -> std::optional<graph::NodePtr> {
    if (!child) return std::nullopt;
    return buildGraph(*child);
  };
  switch (node.kind) {
    case QueryNode::Kind::Object:
      return std::make_shared<graph::Object>(name);
    case QueryNode::Kind::Attribute:
      return std::make_shared<graph::Attribute>(name, optional(node.lm));
    case QueryNode::Kind::Relation:
      return std::make_shared<graph::Relation>(name, buildGraph(*node.lm), optional(node.tr));
    case QueryNode::Kind::Comparative: {
      // Built once and passed twice, so both arguments point to the same node rather than to two
      // equal copies.
      const graph::NodePtr landmark = buildGraph(*node.lm);
      return std::make_shared<graph::Comparative>(name, landmark, landmark, optional(node.tr));
    }
  }
  return std::make_shared<graph::Object>(name);
}

}  // namespace velmori::tool
