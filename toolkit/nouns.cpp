/*
 * Rewrites the nouns of a parsed query into the class names a detector knows, so that "bikes" can
 * match "bicycle". resolveNouns walks the query tree through Resolver, which asks nounClasses
 * about a noun and, under attributes, about the noun joined with the words before it. nounClasses
 * tries the singular forms against the class set first, then the synonyms, then the group nouns. A
 * word that leads to no single class stays as written. The word tables are built on first use and
 * only read afterwards.
 */
#include <velmori/toolkit/nouns.hpp>

#include <algorithm>
#include <cctype>
#include <memory>
#include <sstream>
#include <utility>

#include <velmori/toolkit/object_words.hpp>

namespace velmori::toolkit {

namespace {

std::string lowered(std::string word) {
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which
  // plain char may hold for bytes outside ASCII.
  std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::tolower(c); });
  return word;
}

// The word must be longer than the ending, so cutting the ending off leaves at least one letter.
bool endsWith(const std::string& word, const std::string& end) {
  return word.size() > end.size() && word.compare(word.size() - end.size(), end.size(), end) == 0;
}

// The phrase and the singular forms its last word may stand for, most likely first: "horses"
// -> horses, horse, hors; "wine glasses" -> ..., wine glass; "ponies" -> ..., pony.
std::vector<std::string> singularForms(const std::string& phrase) {
  // Only forms that the suffix rules below miss or would rank behind a wrong guess need an entry;
  // the keys are matched in lower case.
  static const std::map<std::string, std::string> irregular = {
      {"men", "man"},     {"women", "woman"}, {"children", "child"}, {"people", "person"}, {"mice", "mouse"},
      {"geese", "goose"}, {"oxen", "ox"},     {"calves", "calf"},    {"knives", "knife"}};
  const auto space = phrase.find_last_of(' ');
  const std::string head = space == std::string::npos ? "" : phrase.substr(0, space + 1);
  const std::string last = space == std::string::npos ? phrase : phrase.substr(space + 1);
  // The phrase itself comes first so that names already ending in s, such as "bus" or "skis",
  // match before anything is cut. The guesses need not be real words, and repeats are harmless,
  // because callers look them up in known names.
  std::vector<std::string> forms = {phrase};
  const auto found = irregular.find(last);
  if (found != irregular.end()) forms.push_back(head + found->second);
  const auto cut = [&](std::size_t n, const std::string& add) {
    forms.push_back(head + last.substr(0, last.size() - n) + add);
  };
  if (endsWith(last, "ies")) cut(3, "y");
  if (endsWith(last, "ves")) cut(3, "fe"), cut(3, "f");
  if (endsWith(last, "s") && !endsWith(last, "ss")) cut(1, "");
  if (endsWith(last, "es")) cut(2, "");
  return forms;
}

// Words for several classes at once.
const std::map<std::string, std::vector<std::string>>& groupNouns() {
  static const std::map<std::string, std::vector<std::string>> groups = {
      {"animal", {"bird", "cat", "dog", "horse", "sheep", "cow", "elephant", "bear", "zebra", "giraffe"}},
      {"vehicle", {"bicycle", "car", "motorcycle", "airplane", "bus", "train", "truck", "boat"}},
      {"fruit", {"banana", "apple", "orange"}},
  };
  return groups;
}

// A noun phrase's words from the outermost attribute in: "small red cup" -> small, red, cup.
struct Chain {
  std::vector<std::string> attributes;
  std::shared_ptr<const QueryNode> inner;  // the first node that is no attribute
};

// Expects an attribute node; for another kind inner would stay null, and nounPhrase dereferences
// it. Each attribute must have its lm set. The shared pointer keeps the inner node alive along
// with the chain.
Chain chainOf(const QueryNode& node) {
  Chain chain;
  const QueryNode* at = &node;
  while (at->kind == QueryNode::Kind::Attribute) {
    chain.attributes.push_back(at->name);
    chain.inner = at->lm;
    at = at->lm.get();
  }
  return chain;
}

// Holds references to both sets, so it must not outlive them.
class Resolver {
 public:
  Resolver(const std::set<std::string>& classes, const std::set<std::string>& concepts)
      : classes(classes), concepts(concepts) {}

  QueryNode resolve(const QueryNode& node) const {
    // The copy shares its children with the query until they are replaced below by newly resolved
    // nodes, so the caller's tree is left unchanged.
    QueryNode out = node;
    switch (node.kind) {
      case QueryNode::Kind::Object: out.name = className(node.name); return out;
      case QueryNode::Kind::Attribute: return nounPhrase(node);
      case QueryNode::Kind::Relation:
      case QueryNode::Kind::Comparative:
      case QueryNode::Kind::Superlative:
        // The trajector may be absent in these kinds, but the landmark is dereferenced unchecked
        // and must be there.
        if (node.tr) out.tr = std::make_shared<QueryNode>(resolve(*node.tr));
        out.lm = std::make_shared<QueryNode>(resolve(*node.lm));
        return out;
    }
    return out;
  }

 private:
  const std::set<std::string>& classes;
  const std::set<std::string>& concepts;

  // The one class `words` names, or empty (a concept's name, a group noun, no class).
  std::string oneClass(const std::string& words) const {
    // Concepts win over classes, compared exactly as written, so a concept's name is not replaced
    // by a class.
    if (concepts.count(words)) return "";
    const std::vector<std::string> named = nounClasses(words, classes);
    // A group noun still counts when just one of its members is in the class set: with "dog" as
    // the sole known animal, "animal" resolves to "dog".
    return named.size() == 1 ? named.front() : "";
  }

  // A shape word stays as written where its class has another name ("ball", COCO's sports ball):
  // the answers read it as both the class and the shape.
  std::string className(const std::string& word) const {
    const std::string named = oneClass(word);
    if (named.empty()) return word;
    const ObjectWord* shape = findObjectWord(word);
    const bool shapeNoun = shape && shape->family == WordFamily::Shape;
    // Compares the entries by address: a shape word gives way to the class name only if both lead
    // to the same entry.
    return shapeNoun && findObjectWord(named) != shape ? word : named;
  }

  // Attributes over a noun: the longest run of last words that names a class becomes the noun.
  QueryNode nounPhrase(const QueryNode& node) const {
    Chain chain = chainOf(node);
    QueryNode inner = *chain.inner;
    std::vector<std::string>& attributes = chain.attributes;
    if (inner.kind == QueryNode::Kind::Object) {
      // Runs from all attributes down to one, so the longest name wins: "red hot dog" fails with
      // two words, then "hot dog" matches and leaves just "red" as an attribute. The bare noun is
      // left to resolve, since trying it first would turn this into a hot "dog".
      for (std::size_t n = attributes.size(); n > 0; --n) {
        std::string words;
        for (std::size_t k = attributes.size() - n; k < attributes.size(); ++k) words += attributes[k] + " ";
        const std::string named = oneClass(words + inner.name);
        if (named.empty()) continue;
        inner.name = named;
        attributes.resize(attributes.size() - n);
        break;
      }
    }
    // A relation or other non-object inside the attributes gets its own nouns resolved here too.
    inner = resolve(inner);
    // Wraps from the innermost attribute outward, which restores the original order. The nodes are
    // built anew with kind, name and lm alone, so anything else an attribute node carries has to
    // be copied here to survive.
    for (auto it = attributes.rbegin(); it != attributes.rend(); ++it) {
      QueryNode attribute;
      attribute.kind = QueryNode::Kind::Attribute;
      attribute.name = *it;
      attribute.lm = std::make_shared<QueryNode>(std::move(inner));
      inner = std::move(attribute);
    }
    return inner;
  }
};

}  // namespace

// Returns one class for a direct or synonym match, several for a group noun, and none for an
// unknown word. "Geese" with the COCO classes fails as a class in both spellings, then its form
// "goose" is found among the synonyms and gives "bird".
std::vector<std::string> nounClasses(const std::string& word, const std::set<std::string>& classes) {
  const std::string low = lowered(word);
  for (const std::string& candidate : {word, low})
    for (const std::string& form : singularForms(candidate))
      if (classes.count(form)) return {form};
  // From here on only lower-case forms are used, so the keys of the synonym and group tables must
  // be lower case.
  const std::vector<std::string> forms = singularForms(low);
  for (const std::string& form : forms) {
    // A synonym whose class is not in the set is passed over, and the search goes on with the next
    // form and then the groups.
    const auto synonym = nounSynonyms().find(form);
    if (synonym != nounSynonyms().end() && classes.count(synonym->second)) return {synonym->second};
  }
  for (const std::string& form : forms) {
    const auto group = groupNouns().find(form);
    if (group == groupNouns().end()) continue;
    // Keeps the members the class set has, in the table's order. A group with none of them falls
    // through to the next form.
    std::vector<std::string> named;
    for (const std::string& member : group->second)
      if (classes.count(member)) named.push_back(member);
    if (!named.empty()) return named;
  }
  return {};
}

QueryNode resolveNouns(const QueryNode& query, const std::set<std::string>& classes,
                       const std::set<std::string>& concepts) {
  return Resolver(classes, concepts).resolve(query);
}

const std::map<std::string, std::string>& nounSynonyms() {
  static const std::map<std::string, std::string> synonyms = [] {
    // Written by class for reading, then inverted below for lookup by word.
    const std::vector<std::pair<std::string, std::vector<std::string>>> byClass = {
        {"person",
         {"man", "woman", "people", "persons", "child", "kid", "boy", "girl", "guy", "lady", "baby", "human", "adult",
          "pedestrian", "player"}},
        {"bicycle", {"bike", "push bike"}},
        {"motorcycle", {"motorbike", "motor bike", "scooter", "moped"}},
        {"airplane", {"plane", "aeroplane", "aircraft", "airliner", "jet"}},
        {"car", {"automobile", "taxi"}},
        {"truck", {"lorry", "pickup", "pickup truck"}},
        {"boat", {"ship", "yacht", "sailboat", "canoe", "kayak"}},
        {"traffic light", {"stoplight", "traffic signal"}},
        {"fire hydrant", {"hydrant"}},
        {"bird", {"eagle", "hawk", "owl", "parrot", "duck", "goose", "pigeon", "gull", "seagull", "sparrow", "crow"}},
        {"cat", {"kitten", "kitty"}},
        {"dog", {"puppy", "pup", "hound"}},
        {"horse", {"pony", "foal", "mare", "stallion"}},
        {"sheep", {"lamb"}},
        {"cow", {"cattle", "bull", "calf", "ox"}},
        {"handbag", {"bag", "purse", "hand bag"}},
        {"backpack", {"rucksack", "knapsack", "back pack"}},
        {"suitcase", {"luggage", "suit case"}},
        {"umbrella", {"parasol"}},
        {"tie", {"necktie"}},
        {"skis", {"ski"}},
        {"sports ball", {"ball", "football", "soccer ball", "basketball", "tennis ball", "volleyball"}},
        {"baseball glove", {"glove", "mitt"}},
        {"skateboard", {"skate board"}},
        {"surfboard", {"surf board"}},
        {"tennis racket", {"racket", "racquet"}},
        {"wine glass", {"glass", "wineglass"}},
        {"cup", {"mug", "teacup"}},
        {"donut", {"doughnut"}},
        {"hot dog", {"hotdog"}},
        {"couch", {"sofa", "settee"}},
        {"potted plant", {"plant", "houseplant", "pot plant", "flowerpot"}},
        {"dining table", {"table"}},
        {"tv", {"television", "tv monitor", "tvmonitor", "monitor", "tv set"}},
        {"laptop", {"laptop computer"}},
        {"mouse", {"computer mouse"}},
        {"remote", {"remote control"}},
        {"cell phone", {"phone", "cellphone", "cell", "mobile", "mobile phone", "smartphone"}},
        {"microwave", {"microwave oven"}},
        {"refrigerator", {"fridge"}},
        {"teddy bear", {"teddy", "teddybear"}},
        {"hair drier", {"hair dryer", "hairdryer", "blow dryer"}},
    };
    std::map<std::string, std::string> map;
    // emplace keeps the first entry, so a word listed under two classes would stay with the
    // earlier one.
    for (const auto& [cls, words] : byClass)
      for (const std::string& word : words) map.emplace(word, cls);
    return map;
  }();
  return synonyms;
}

const std::set<std::string>& cocoClasses() {
  // In the data set's order, as one list: each name is written once, and split out once.
  static const std::set<std::string> classes = [] {
    // The adjacent literals join into one string, so each line but the last must end with a comma,
    // or two names would run together. Names are split at commas without trimming, so spaces
    // beside a comma would become part of a name.
    std::istringstream list(
        "person,bicycle,car,motorcycle,airplane,bus,train,truck,boat,traffic light,fire hydrant,"
        "stop sign,parking meter,bench,bird,cat,dog,horse,sheep,cow,elephant,bear,zebra,giraffe,backpack,"
        "umbrella,handbag,tie,suitcase,frisbee,skis,snowboard,sports ball,kite,baseball bat,"
        "baseball glove,skateboard,surfboard,tennis racket,bottle,wine glass,cup,fork,knife,spoon,bowl,"
        "banana,apple,sandwich,orange,broccoli,carrot,hot dog,pizza,donut,cake,chair,couch,potted plant,"
        "bed,dining table,toilet,tv,laptop,mouse,remote,keyboard,cell phone,microwave,oven,toaster,sink,"
        "refrigerator,book,clock,vase,scissors,teddy bear,hair drier,toothbrush");
    // The set sorts the names, so iterating over the result does not give the data set's order or
    // class indices.
    std::set<std::string> names;
    for (std::string name; std::getline(list, name, ',');) names.insert(name);
    return names;
  }();
  return classes;
}

}  // namespace velmori::toolkit
