#include <velmori/toolkit/answers.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <set>

#include <velmori/colour_names.hpp>
#include <velmori/space.hpp>
#include <velmori/toolkit/concepts.hpp>
#include <velmori/toolkit/error.hpp>
#include <velmori/toolkit/measures.hpp>
#include <velmori/toolkit/nouns.hpp>
#include <velmori/toolkit/object_words.hpp>
#include <velmori/toolkit/relations.hpp>
#include <velmori/toolkit/render.hpp>
#include <velmori/toolkit/superlatives.hpp>
#include <velmori/toolkit/vocabulary.hpp>

#include "concept_fields.hpp"


namespace velmori::toolkit {

std::vector<core::DetectedObject> findObjects(core::Space& space, const std::vector<core::LocalizedObject>& boxes,
                                              const ObjectOptions& options) {
  std::vector<core::DetectedObject> objects;
  // Without boxes detection runs whatever the options say; with boxes it runs only on request.
  // Detected objects come first, so the given boxes take the indices after them.
  if (boxes.empty() || options.detectWithBoxes) objects = core::detect(space, options.detection);
  // A given box has no outline, so its mask is 255 throughout and means are taken over the whole
  // rectangle.
  for (const core::LocalizedObject& box : boxes)
    objects.push_back({box, cv::Mat(box.h, box.w, CV_8U, cv::Scalar(255))});
  // Called once the list is complete, so the space is given the boxes along with the detected
  // objects.
  core::cacheObjects(space, objects);
  return objects;
}

std::optional<float> positionRelation(const std::string& name, const core::LocalizedObject& tr,
                                      const core::LocalizedObject& lm) {
  if (const RelationWord* word = findRelationWord(name)) return word->score(tr, lm);
  return std::nullopt;
}

namespace {

bool isAnyObject(const std::string& word) {
  return word == "object" || word == "objects" || word == "thing" || word == "things" || word == "one" ||
         word == "ones" || word == "item" || word == "items";
}

// The word and the singular forms a plural may stand for: "cups" -> cups, cup; "boxes" -> boxes, boxe, box.
std::vector<std::string> wordForms(const std::string& word) {
  std::vector<std::string> forms = {word};
  // The size checks keep a lone "s" or "es" from leaving an empty form.
  if (word.size() > 1 && word.back() == 's') forms.push_back(word.substr(0, word.size() - 1));
  if (word.size() > 2 && word.compare(word.size() - 2, 2, "es") == 0) forms.push_back(word.substr(0, word.size() - 2));
  return forms;
}

// Whether an object's mask is an outline of its own rather than its whole box filled.
bool hasOutline(const core::DetectedObject& o) {
  return !o.mask.empty() && static_cast<std::size_t>(cv::countNonZero(o.mask)) < o.mask.total();
}

// std::clamp would let a NaN through, so values that are not finite become 0 first; this includes
// positive infinity.
float clamp01(float v) { return std::isfinite(v) ? std::clamp(v, 0.0f, 1.0f) : 0.0f; }

// Per object: the score of a phrase, and for a relation the landmark chosen.
struct Scores {
  std::vector<float> score;
  // An index into the object list, empty when no landmark was chosen.
  std::vector<std::optional<std::size_t>> landmark;
};

class Answerer {
 public:
  Answerer(core::Space& space, const std::vector<core::DetectedObject>& objects)
      : space(space), objects(objects), nouns(objectNouns(space, objects)) {
    for (const auto& [id, type] : space.vocabulary()) kinds[id.str()] = type;
  }

  /// The query with its nouns read as the classes they name (nouns.hpp).
  QueryNode resolve(const QueryNode& query) { return resolveNouns(query, nouns, conceptWords(space)); }

  Scores phrase(const QueryNode& node) {
    switch (node.kind) {
      case QueryNode::Kind::Object: return {noun(node.name), empty()};
      case QueryNode::Kind::Attribute: {
        Scores inner = phrase(*node.lm);
        const std::vector<float> values = attribute(node.name, true);
        for (std::size_t i = 0; i < objects.size(); ++i) inner.score[i] *= values[i];
        return inner;
      }
      case QueryNode::Kind::Relation:
      case QueryNode::Kind::Comparative: return relation(node);
      case QueryNode::Kind::Superlative: return superlative(node);
    }
    return {std::vector<float>(objects.size(), 0.0f), empty()};
  }

  /// Throws UnknownWordError naming every word of `query` that phrase() found unknown, else
  /// InputError for a known word used as an attribute that is none ("object cup").
  void refuseUnknown(const QueryNode& query) const {
    std::vector<std::string> words;
    for (const std::string& name : queryNames(query))
      if (unknownWords.count(name) && std::find(words.begin(), words.end(), name) == words.end()) words.push_back(name);
    if (!words.empty()) {
      // Nouns of named classes are listed apart; "object" alone is one of the known words.
      std::set<std::string> known = knownWords(), named = nouns;
      named.insert(kDefaultObject);
      if (named.size() == 1) throw UnknownWordError(words, known, UnknownWordError::Use::Any, {}, nounNames(query));
      for (const std::string& noun : named) known.erase(noun);
      throw UnknownWordError(words, known, UnknownWordError::Use::Any, named, nounNames(query));
    }
    if (misusedWords.empty()) return;
    std::set<std::string> attributes;
    for (const auto& [name, type] : kinds)
      if (type == representation::Attribute) attributes.insert(name);
    throw UnknownWordError({*misusedWords.begin()}, attributes, UnknownWordError::Use::Attribute);
  }

 private:
  core::Space& space;
  const std::vector<core::DetectedObject>& objects;
  std::map<std::string, representation::Type> kinds;
  // The classes objects may have here: of the box detectors (a detector's labels, a boxes file's
  // classes), of the object maps and concepts, of the objects found.
  const std::set<std::string> nouns;
  std::set<std::string> unknownWords;                         // found by phrase(), which scores them 0 and goes on
  std::set<std::string> misusedWords;                         // known, but not as the attribute the query uses them as
  std::map<std::string, std::vector<float>> attributeScores;  // per attribute word, per object
  detail::ObjectScores overMasks{space, objects};             // colour words without highlights
  std::optional<std::vector<std::vector<float>>> wordScores;  // of objectWords(), once asked for

  static std::set<std::string> objectNouns(core::Space& space, const std::vector<core::DetectedObject>& objects) {
    std::set<std::string> classes;
    for (const auto& entry : space.localizedObjects) classes.insert(entry.first.str());
    for (const auto& [id, type] : space.vocabulary())
      if (type == representation::Object) classes.insert(id.str());
    for (const core::DetectedObject& o : objects)
      for (const auto& entry : o.object.classes) classes.insert(entry.first);
    return classes;
  }

  std::vector<std::optional<std::size_t>> empty() const {
    return std::vector<std::optional<std::size_t>>(objects.size());
  }

  // The words a user may write instead: concepts, the position relations, "object" and the
  // classes of the objects (not their ids, nor dimension names).
  std::set<std::string> knownWords() const {
    std::set<std::string> words = conceptWords(space);
    words.insert(defaultRelations().begin(), defaultRelations().end());
    words.insert(measuredRelationWords().begin(), measuredRelationWords().end());
    words.insert(kDefaultObject);
    words.insert(nouns.begin(), nouns.end());
    for (const ObjectWord& word : objectWords()) words.insert(word.name);
    return words;
  }

  // The scores of an object word (object_words.hpp) for every object, all words scored at once;
  // an attribute concept under the word's own name replaces it, for its synonyms too.
  std::vector<float> objectWordScores(const ObjectWord& word) {
    const auto concept = kinds.find(word.name);
    if (concept != kinds.end() && concept->second == representation::Attribute) return attribute(word.name, false);
    if (!wordScores) {
      const auto current = space.cached().find(core::Identifier("current"));
      wordScores = current == space.cached().end() ? std::vector<std::vector<float>>(objects.size())
                                                   : scoreObjectWords(current->second.mat, objects);
    }
    const std::size_t k = static_cast<std::size_t>(&word - objectWords().data());
    std::vector<float> values;
    for (const std::vector<float>& row : *wordScores) values.push_back(k < row.size() ? row[k] : 0.0f);
    return values;
  }

  // A concept of another kind than attribute, a word for any object, or an object's class or id.
  bool knownAsOther(const std::string& word) const {
    if (kinds.count(word) || isAnyObject(word) || !nounClasses(word, nouns).empty()) return true;
    for (const core::DetectedObject& o : objects)
      if (o.object.id == word) return true;
    return false;
  }

  // An object's id, the classes the noun names (nouns.hpp), an attribute as a noun ("the red").
  std::vector<float> noun(const std::string& word) {
    std::vector<float> values(objects.size(), 0.0f);
    // "object" names the things a robot would pick up, not the table they stand on.
    if (isAnyObject(word)) {
      const std::vector<bool> surfaces = supportingSurfaces(objects);
      for (std::size_t i = 0; i < objects.size(); ++i) values[i] = surfaces[i] ? 0.0f : 1.0f;
      return values;
    }
    bool named = false;
    for (std::size_t i = 0; i < objects.size(); ++i)
      if (objects[i].object.id == word) values[i] = 1.0f, named = true;
    if (named) return values;
    // A noun is read as a learned attribute concept first; then as a class (a detector's, the
    // boxes', an object concept's) and as a shape word together, each object scoring the larger of
    // the two, so that a bowl the detector missed is still a bowl shape and a sphere it calls an
    // orange still a ball; a class with no shape word, then a colour name: "the orange" is the
    // detector's fruit before the colour.
    if (const std::optional<std::string> learned = learnedAttribute(word)) return attribute(*learned, false);
    const std::vector<std::string> classes = nounClasses(word, nouns);
    for (const std::string& name : classes)
      for (std::size_t i = 0; i < objects.size(); ++i) {
        const core::LocalizedObject& o = objects[i].object;
        const auto found = o.classes.find(name);
        if (found == o.classes.end()) continue;
        values[i] = std::max(values[i], o.type() == name ? 1.0f : clamp01(found->second));
        named = true;
      }
    // A shape word names its objects: "the cube", "the balls".
    const ObjectWord* shape = findObjectWord(word);
    if (shape && shape->family == WordFamily::Shape) {
      // A box given without an outline (a boxes file's, its mask the whole box) has no shape of its
      // own: where the class is known, its class alone names it.
      const std::vector<float> shaped = objectWordScores(*shape);
      for (std::size_t i = 0; i < objects.size(); ++i)
        if (classes.empty() || hasOutline(objects[i])) values[i] = std::max(values[i], shaped[i]);
      return values;
    }
    if (named) return values;
    for (const std::string& written : wordForms(word)) {
      const std::string form = conceptName(written);
      const auto kind = kinds.find(form);
      if (kind != kinds.end() && kind->second == representation::Attribute) return attribute(form, false);
    }
    if (classes.empty()) unknownWords.insert(word);  // else a class nothing here is
    return values;
  }

  // The attribute concept `word` (or its singular) names, unless it is a default colour name.
  std::optional<std::string> learnedAttribute(const std::string& word) const {
    static const std::set<std::string> colours = defaultAttributes();
    for (const std::string& form : wordForms(word)) {
      const auto kind = kinds.find(form);
      if (kind != kinds.end() && kind->second == representation::Attribute && !colours.count(form)) return form;
    }
    return std::nullopt;
  }

  // The concept a word names: itself, or for a colour synonym no concept has (teal, violet,
  // gray) the colour name it stands for, when the Space holds that name.
  std::string conceptName(const std::string& word) const {
    if (kinds.count(word)) return word;
    const std::optional<std::string> colour = representation::canonicalColourName(word);
    return colour && kinds.count(*colour) ? *colour : word;
  }

  std::vector<float> attribute(const std::string& written, bool strict) {
    const std::string name = conceptName(written);
    const auto kind = kinds.find(name);
    // A word no concept defines may be scored per object: "small", "metal", "round".
    // A class of the objects here keeps its name from the object words ("the cup bowl" with cups
    // detected names a class where an attribute must stand).
    const ObjectWord* word = kind == kinds.end() && nounClasses(name, nouns).empty() ? findObjectWord(name) : nullptr;
    if (word) return objectWordScores(*word);
    if (kind == kinds.end() || kind->second != representation::Attribute) {
      if (strict) (knownAsOther(name) ? misusedWords : unknownWords).insert(name);
      return std::vector<float>(objects.size(), 0.0f);
    }
    // Scored once per word, and its field let go of once scored (a field cached before stays),
    // so that the next word's field takes the same memory: a query of one photo touches less.
    const auto scored = attributeScores.find(name);
    if (scored != attributeScores.end()) return scored->second;
    std::vector<float> values(objects.size(), 0.0f);
    detail::eachConceptField(space, {parseIdentifier(name)},
                             [&](std::size_t, const cv::Mat& map) { values = overMasks.of(name, map); });
    return attributeScores.emplace(name, std::move(values)).first->second;
  }

  // Relations and comparatives score every trajector against its best landmark. A comparative
  // concept ("lighter than") is scored as a relation concept is: its field, focused on the
  // landmark, over the trajector's mask; the size comparatives (larger, bigger, smaller) and the
  // depth relations (behind, in front of) from the two objects (RelationScores).
  Scores relation(const QueryNode& node) {
    const auto kind = kinds.find(node.name);
    const bool concept = kind != kinds.end() &&
                         (kind->second == representation::Relation || kind->second == representation::Comparative);
    const bool builtIn = findRelationWord(node.name) || isDepthRelation(node.name) || isSizeComparative(node.name) ||
                         isDistanceRelation(node.name);
    if (!builtIn && !concept) throw UnknownWordError({node.name}, relationNames(), UnknownWordError::Use::Relation);
    const Scores landmark = phrase(*node.lm);
    Scores result{node.tr ? phrase(*node.tr).score : std::vector<float>(objects.size(), 1.0f), empty()};
    // The relation of every trajector to every landmark, landmark by landmark (a relation
    // concept's field is made once per landmark). A pair that gives the relation no cue (depth
    // between objects whose bases are not seen) is no answer; if no pair gives one, the error says
    // why rather than answering anyway.
    const std::size_t n = objects.size();
    std::vector<float> related(n * n, 0.0f);
    RelationScores scores(space, objects);
    std::optional<std::string> noCue;
    bool cued = false;
    for (std::size_t j = 0; j < n; ++j) {
      if (landmark.score[j] <= 0.0f) continue;
      for (std::size_t i = 0; i < n; ++i) {
        if (i == j || result.score[i] <= 0.0f) continue;
        if (auto missing = scores.cueMissing(node.name, i, j)) {
          if (!noCue) noCue = std::move(missing);
          continue;
        }
        cued = true;
        related[i * n + j] = scores(node.name, i, j);
      }
    }
    if (noCue && !cued) throw InputError(*noCue);
    for (std::size_t i = 0; i < n; ++i) {
      // The landmark is one object other than the trajector: the one that best matches its phrase
      // and the relation together, so that with two blue objects "the red object left of the blue
      // object" answers a red object left of either, and names which.
      std::optional<std::size_t> best;
      float bestScore = 0.0f;
      for (std::size_t j = 0; j < n && result.score[i] > 0.0f; ++j) {
        if (j == i || landmark.score[j] <= 0.0f) continue;
        const float score = landmark.score[j] * related[i * n + j];
        if (!best || score > bestScore) best = j, bestScore = score;
      }
      result.landmark[i] = best;
      result.score[i] = best ? result.score[i] * bestScore : 0.0f;
    }
    return result;
  }

  // "the largest grey object": the phrase's objects ranked by the superlative's measure, each
  // keeping the landmark its phrase chose. Nearest and farthest need a depth cue between the
  // objects they rank.
  Scores superlative(const QueryNode& node) {
    Scores inner = phrase(*node.lm);
    if (readsDepth(node.name)) requireDepthCues(inner.score, objects, space.size.height);
    inner.score =
        rankScores(inner.score, superlativeMeasure(node.name, objects, inner.score, space.size.height), node.rank);
    return inner;
  }

  std::set<std::string> relationNames() const {
    std::set<std::string> names;
    for (const RelationWord& word : relationWords()) names.insert(word.name);
    names.insert(measuredRelationWords().begin(), measuredRelationWords().end());
    for (const auto& [name, type] : kinds)
      if (type == representation::Relation || type == representation::Comparative) names.insert(name);
    return names;
  }
};

}  // namespace

std::vector<Answer> answerQuery(core::Space& space, const QueryNode& query,
                                const std::vector<core::DetectedObject>& objects, std::size_t top) {
  Answerer answerer(space, objects);
  const QueryNode resolved = answerer.resolve(query);
  const Scores scores = answerer.phrase(resolved);
  answerer.refuseUnknown(resolved);
  std::vector<Answer> answers;
  for (std::size_t i = 0; i < objects.size(); ++i)
    if (scores.score[i] >= kMinAnswerScore) answers.push_back({i, clamp01(scores.score[i]), scores.landmark[i]});
  std::stable_sort(answers.begin(), answers.end(), [](const Answer& a, const Answer& b) { return a.score > b.score; });
  if (top > 0 && answers.size() > top) answers.resize(top);
  return answers;
}

cv::Mat answerMap(const std::vector<Answer>& answers, const std::vector<core::DetectedObject>& objects, cv::Size size) {
  cv::Mat map(size, CV_32F, cv::Scalar(0));
  for (const Answer& answer : answers) {
    const core::DetectedObject& o = objects[answer.object];
    const cv::Rect box(o.object.x, o.object.y, o.object.w, o.object.h);
    // A view into the map, not a copy, so the copy below writes the map itself. The maximum keeps
    // the better score where objects overlap, and the mask leaves the rest of the box alone.
    // OpenCV throws if the box reaches outside the map.
    cv::Mat region = map(box);
    cv::Mat raised = cv::max(region, answer.score);
    raised.copyTo(region, o.mask);
  }
  return map;
}

ObjectAnswers answerObjects(core::Space& space, const QueryNode& query, const std::string& text,
                            const std::vector<core::DetectedObject>& objects, std::size_t top) {
  ObjectAnswers found;
  found.answers = answerQuery(space, query, objects, top);
  QueryResult& result = found.result;
  result.text = text;
  result.parsed = Answerer(space, objects).resolve(query);
  result.field = core::Field(answerMap(found.answers, objects, space.size));
  result.stats = fieldStats(result.field.mat);
  result.flat = found.answers.empty();
  if (!result.flat) result.peakObject = objects[found.answers.front().object].object.id;
  return found;
}

}  // namespace velmori::toolkit
