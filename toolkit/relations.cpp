/*
 * Scores how well a relation holds between two objects, the trajector being the one placed
 * relative to the landmark. RelationScores tries the box words first, then depth, size and
 * distance, and last takes the name as a concept whose field is averaged over the trajector's
 * mask. Sizes and the latest field are kept between calls, so the object list must not change once
 * scoring has begun.
 */
#include <velmori/toolkit/relations.hpp>

#include <algorithm>
#include <cmath>

#include <velmori/space.hpp>
#include <velmori/toolkit/error.hpp>

#include <velmori/toolkit/concepts.hpp>
#include <velmori/toolkit/measures.hpp>

namespace velmori::toolkit {

namespace {

// Maps 0 to 0.5 and 1 to about 0.73. Since logistic(x) + logistic(-x) is 1, opposite words such as
// left and right share out 1 between them.
float logistic(double x) { return static_cast<float>(1.0 / (1.0 + std::exp(-x))); }

double centreX(const core::LocalizedObject& o) { return o.x + o.w / 2.0; }
double centreY(const core::LocalizedObject& o) { return o.y + o.h / 2.0; }

// Half sizes averaged over the two objects: offsets in these units mean the same at any scale.
double halfWidth(const core::LocalizedObject& a, const core::LocalizedObject& b) {
  // Widths 40 and 80 give 120 / 4 = 30, half their mean width of 60. The floor of 1 keeps the
  // division in the scores defined for empty boxes.
  return std::max(1.0, (a.w + b.w) / 4.0);
}
double halfHeight(const core::LocalizedObject& a, const core::LocalizedObject& b) {
  return std::max(1.0, (a.h + b.h) / 4.0);
}

// The distance between two boxes; 0 when they overlap.
double gap(const core::LocalizedObject& a, const core::LocalizedObject& b) {
  // At most one of the two differences is positive, the one facing the space between the boxes.
  // With dx = 6 and dy = 8 the gap is 10.
  const double dx = std::max({0.0, double(b.x) - (a.x + a.w), double(a.x) - (b.x + b.w)});
  const double dy = std::max({0.0, double(b.y) - (a.y + a.h), double(a.y) - (b.y + b.h)});
  return std::hypot(dx, dy);
}

float leftOf(const core::LocalizedObject& tr, const core::LocalizedObject& lm) {
  return logistic((centreX(lm) - centreX(tr)) / halfWidth(tr, lm));
}
float rightOf(const core::LocalizedObject& tr, const core::LocalizedObject& lm) {
  return logistic((centreX(tr) - centreX(lm)) / halfWidth(tr, lm));
}
// Image y grows downwards, so the trajector is above when its centre has the smaller y.
float above(const core::LocalizedObject& tr, const core::LocalizedObject& lm) {
  return logistic((centreY(lm) - centreY(tr)) / halfHeight(tr, lm));
}
float below(const core::LocalizedObject& tr, const core::LocalizedObject& lm) {
  return logistic((centreY(tr) - centreY(lm)) / halfHeight(tr, lm));
}
float near(const core::LocalizedObject& tr, const core::LocalizedObject& lm) {
  // The mean of the four sides: two 40 by 40 boxes give 40. A gap of 40 then scores exp(-1), about
  // 0.37, and touching or overlapping boxes score 1.
  const double size = std::max(1.0, (tr.w + tr.h + lm.w + lm.h) / 4.0);
  return static_cast<float>(std::exp(-gap(tr, lm) / size));
}

// The field of a relation concept under the current focus: the cached one when something asked
// for it already, else evaluated outside the cache (the value Space::field would give), so that it
// goes as soon as the next landmark's replaces it.
cv::Mat conceptField(core::Space& space, const core::Identifier& id) {
  const auto cached = space.cached().find(id);
  if (cached != space.cached().end()) return cached->second.mat;
  const auto model = space.representations.find(id);
  if (model != space.representations.end()) return model->second->evaluate(space).mat;
  return space.field(id).mat;
}

// The finite test comes first because std::clamp would pass a NaN through. Infinity also becomes
// 0, not 1.
float clamp01(float v) { return std::isfinite(v) ? std::clamp(v, 0.0f, 1.0f) : 0.0f; }

}  // namespace

// Pairs each word with field weights and a box scorer. The scorer gives the result;
// checkRelationWords compares the weights, so changing one changes which concepts it accepts.
const std::vector<RelationWord>& relationWords() {
  const core::Identifier xDiff("x", "diff"), yDiff("y", "diff");
  static const std::vector<RelationWord> words = {
      {"left", {{xDiff, -1.0f}}, leftOf},
      {"right", {{xDiff, 1.0f}}, rightOf},
      {"above", {{yDiff, -1.0f}}, above},
      {"below", {{yDiff, 1.0f}}, below},
      {"near",
       {{core::Identifier("bias"), 1.0f},
        {core::Identifier("x", "diff_sq"), -8.0f},
        {core::Identifier("y", "diff_sq"), -8.0f}},
       near},
  };
  return words;
}

// Matches the exact spelling. The pointer leads into the static table, so it stays valid, and is
// null for other names.
const RelationWord* findRelationWord(const std::string& name) {
  for (const RelationWord& word : relationWords())
    if (word.name == name) return &word;
  return nullptr;
}

bool isDepthRelation(const std::string& name) { return name == "behind" || name == "in_front"; }

bool isSizeComparative(const std::string& name) { return name == "larger" || name == "bigger" || name == "smaller"; }

bool isDistanceRelation(const std::string& name) { return name == "far"; }

// Spelt as phrases, unlike the names the predicates above test: isDepthRelation accepts "in_front"
// but not "in front".
const std::vector<std::string>& measuredRelationWords() {
  static const std::vector<std::string> words = {"behind", "in front", "larger", "bigger", "smaller", "far from"};
  return words;
}

// Throws on the first clash. "far" is let through on purpose, since scoring gives way to a concept
// of that name.
void checkRelationWords(const ConceptSet& concepts) {
  for (const auto& [name, concept] : concepts) {
    if (isDepthRelation(name) || isSizeComparative(name))
      throw InputError("concept '" + name + "' redefines the " +
                       (isDepthRelation(name) ? "depth relation '" : "size comparative '") + name +
                       "', which query scores from the objects; give the concept another name");
    const RelationWord* word = findRelationWord(name);
    if (!word) continue;
    // Keyed by the identifier's text so that it can be compared with the concept's thetas. The
    // comparison is exact: a weight of -7.9 where the table has -8 is refused.
    std::map<std::string, float> own;
    for (const auto& [id, weight] : word->field) own[id.str()] = weight;
    if (concept.type == representation::Relation && concept.model == Concept::Model::Linear && concept.thetas == own)
      continue;
    throw InputError("concept '" + name + "' redefines the relation word '" + name +
                     "', which describe and query score from the objects' boxes; give the concept another name");
  }
}

// Both indices must lie within objects. The order of the tests decides which scorer a name gets.
float RelationScores::operator()(const std::string& name, std::size_t trajector, std::size_t landmark) {
  const core::LocalizedObject& lm = objects[landmark].object;
  if (const RelationWord* word = findRelationWord(name)) return word->score(objects[trajector].object, lm);
  const core::LocalizedObject& tr = objects[trajector].object;
  if (name == "behind") return behindScore(tr, size(trajector), lm, size(landmark));
  // The same score as "behind" with the two objects exchanged, so a in front of b equals b behind
  // a.
  if (name == "in_front") return behindScore(lm, size(landmark), tr, size(trajector));
  if (name == "larger" || name == "bigger") return largerScore(physicalArea(trajector), physicalArea(landmark));
  if (name == "smaller") return largerScore(physicalArea(landmark), physicalArea(trajector));
  // "far from" is not near; a concept of that name, learned before the word was known, is its own.
  if (isDistanceRelation(name) && !space.representations.count(core::Identifier(name))) return 1.0f - near(tr, lm);
  // Only the last name and landmark are held, so callers should vary the trajector fastest. For
  // all pairs of 10 objects that means 10 fields; varying the landmark fastest means 90.
  if (heldFor != std::make_pair(name, landmark)) {
    // The focus must move before the field is evaluated, and it stays on this landmark afterwards.
    space.attend(lm.x, lm.y, lm.w, lm.h);
    held = conceptField(space, parseIdentifier(name));
    // Set only once the field is there: if evaluation throws, the old key still describes the old
    // field.
    heldFor = std::make_pair(name, landmark);
  }
  return clamp01(core::maskMean(held, objects[trajector]));
}

double RelationScores::size(std::size_t object) {
  // Each mask is counted once, not once per pair: 200 image-sized masks took 0.24 s a query.
  if (sizes.empty())
    for (const core::DetectedObject& o : objects) sizes.push_back(objectSize(o));
  return sizes[object];
}

// Filled for all objects on first use, as physicalSizes takes them together. Doubling inside the
// exponential squares exp(size): a size of ln 3 gives 9.
double RelationScores::physicalArea(std::size_t object) {
  if (physical.empty())
    for (const double size : physicalSizes(objects, space.size.height)) physical.push_back(std::exp(2 * size));
  return physical[object];
}

// Names other than the two depth relations return nullopt without the objects being looked at.
std::optional<std::string> RelationScores::cueMissing(const std::string& name, std::size_t trajector,
                                                      std::size_t landmark) const {
  if (!isDepthRelation(name)) return std::nullopt;
  return depthCueMissing(objects[trajector], objects[landmark], space.size.height);
}

}  // namespace velmori::toolkit
