#include "concept_fields.hpp"

#include <map>
#include <memory>
#include <string>

#include <velmori/colour.hpp>
#include <velmori/colour_names.hpp>
#include <velmori/object_colour.hpp>
#include <velmori/representation.hpp>

namespace velmori::toolkit::detail {

namespace {

using representation::Representation;

// The concepts of `space` that `model` reads, by their base identifier ("red" for "red_diff"),
// each once; none for a model of a kind the toolkit does not know, which asks for what it reads.
std::vector<core::Identifier> inputsOf(const core::Space& space, const Representation& model) {
  std::vector<const core::Identifier*> keys;
  if (const auto* linear = dynamic_cast<const representation::Linear*>(&model)) {
    for (const auto& entry : linear->thetas) keys.push_back(&entry.first);
  } else if (const auto* gaussian = dynamic_cast<const representation::Gaussian*>(&model)) {
    for (const core::Point* weights : {&gaussian->thetas, &gaussian->mus, &gaussian->sigmas})
      for (const auto& entry : *weights) keys.push_back(&entry.first);
  } else if (const auto* joint = dynamic_cast<const representation::JointGaussian*>(&model)) {
    for (const core::Identifier& dimension : joint->dimensions) keys.push_back(&dimension);
  }
  std::vector<core::Identifier> inputs;
  for (const core::Identifier* key : keys) {
    core::Identifier base(key->name);
    bool seen = false;
    for (const core::Identifier& input : inputs) seen = seen || input == base;
    if (!seen && space.representations.count(base)) inputs.push_back(std::move(base));
  }
  return inputs;
}

// The concepts to evaluate and those they read, as a graph: each node knows its inputs and how
// many nodes read it.
class Plan {
 public:
  Plan(core::Space& space, const std::vector<core::Identifier>& concepts) : space(space) {
    for (const auto& entry : space.cached()) before.insert(entry.first);
    for (std::size_t k = 0; k < concepts.size(); ++k) nodes[add(concepts[k])].use = k;
  }

  // Evaluates `concepts[k]` after what it reads; `use` gets the field of each concept asked for.
  void run(std::size_t node, const std::function<void(std::size_t, const cv::Mat&)>& use) {
    if (nodes[node].state != Node::New) return;  // done, or on a cycle the Space will name
    nodes[node].state = Node::Open;
    for (const std::size_t input : nodes[node].inputs) run(input, use);
    const Node& n = nodes[node];
    cv::Mat map;
    const auto cached = space.cached().find(n.id);
    if (cached != space.cached().end()) map = cached->second.mat;
    else if (n.readers > 0) map = space.field(n.id).mat;  // kept for its readers
    else map = n.model->evaluate(space).mat;              // outside the cache: it goes with `map`
    if (n.use != kNone) use(n.use, map);
    for (const std::size_t input : n.inputs)
      if (--nodes[input].readers == 0) release(nodes[input].id);
    nodes[node].state = Node::Done;
    // Its readers whose inputs are all there now come next, so that it goes as soon as it can
    // (a concept read by one that comes much later would otherwise stay until then).
    for (const std::size_t reader : n.readBy)
      if (nodes[reader].state == Node::New && ready(reader)) run(reader, use);
  }

  std::size_t nodeOf(const core::Identifier& id) const { return index.at(id.str()); }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  bool ready(std::size_t node) const {
    for (const std::size_t input : nodes[node].inputs)
      if (nodes[input].state != Node::Done) return false;
    return true;
  }

  struct Node {
    enum State { New, Open, Done };
    core::Identifier id;
    Representation* model;
    std::vector<std::size_t> inputs;
    std::vector<std::size_t> readBy;
    std::size_t readers = 0;  // nodes that read it and are still to be evaluated
    std::size_t use = kNone;  // its place among the concepts asked for
    State state = New;
  };

  std::size_t add(const core::Identifier& id) {
    const auto found = index.find(id.str());
    if (found != index.end()) return found->second;
    const std::size_t node = nodes.size();
    index.emplace(id.str(), node);
    Representation* model = space.representations.at(id).get();
    nodes.push_back({id, model, {}, {}, 0, kNone, Node::New});
    for (const core::Identifier& input : inputsOf(space, *model)) {
      const std::size_t read = add(input);
      nodes[node].inputs.push_back(read);
      nodes[read].readBy.push_back(node);
      ++nodes[read].readers;
    }
    return node;
  }

  // Drops what the evaluation cached of a concept no node still to come reads: its field and
  // those relative to the focus ("red_diff"). What was cached before stays.
  void release(const core::Identifier& id) {
    std::vector<core::Identifier> dropped;
    for (const auto& entry : space.cached())
      if (entry.first.name == id.name && !before.count(entry.first)) dropped.push_back(entry.first);
    for (const core::Identifier& field : dropped) space.forget(field);
  }

  core::Space& space;
  std::set<core::Identifier> before;
  std::vector<Node> nodes;
  std::map<std::string, std::size_t> index;
};

}  // namespace

void eachConceptField(core::Space& space, const std::vector<core::Identifier>& concepts,
                      const std::function<void(std::size_t k, const cv::Mat& map)>& use) {
  Plan plan(space, concepts);
  for (const core::Identifier& id : concepts) plan.run(plan.nodeOf(id), use);
}

ObjectScores::ObjectScores(core::Space& space, const std::vector<core::DetectedObject>& objects)
    : space(space), objects(objects) {}

const std::vector<core::DetectedObject>& ObjectScores::partsFor(const std::string& name) {
  if (!core::isColourWord(name)) return objects;
  if (colourParts.empty())
    for (const core::DetectedObject& o : objects) colourParts.push_back(core::colourPixels(space, o));
  return colourParts;
}

std::vector<float> ObjectScores::of(const std::string& name, const cv::Mat& map) {
  const std::vector<core::DetectedObject>& parts = partsFor(name);
  std::vector<float> scores;
  for (const core::DetectedObject& part : parts) scores.push_back(core::maskMean(map, part));
  return scores;
}

std::vector<std::optional<std::vector<float>>> ObjectScores::withoutMaps(const std::vector<core::Identifier>& ids) {
  std::vector<std::optional<std::vector<float>>> scores(ids.size());
  // The colour words over their objects' colour pixels, any other colour name over the masks.
  for (const bool colourWords : {true, false}) {
    std::vector<const representation::ColourName*> names;
    std::vector<std::size_t> places;
    for (std::size_t k = 0; k < ids.size(); ++k) {
      const auto found = space.representations.find(ids[k]);
      if (found == space.representations.end() || space.cached().count(ids[k]) > 0) continue;
      const auto* name = dynamic_cast<const representation::ColourName*>(found->second.get());
      if (name == nullptr || core::isColourWord(ids[k].str()) != colourWords) continue;
      names.push_back(name);
      places.push_back(k);
    }
    if (names.empty()) continue;
    for (std::size_t k : places) scores[k].emplace();
    const std::vector<core::DetectedObject>& parts = colourWords ? partsFor(ids[places.front()].str()) : objects;
    for (const core::DetectedObject& part : parts) {
      const std::vector<float> means = core::colourNameMeans(space, names, part);
      for (std::size_t n = 0; n < names.size(); ++n) scores[places[n]]->push_back(means[n]);
    }
  }
  return scores;
}

ConceptsCachedMeanwhile::ConceptsCachedMeanwhile(core::Space& space) : space(space) {
  for (const auto& entry : space.cached()) before.insert(entry.first);
}

void ConceptsCachedMeanwhile::forget() {
  std::vector<core::Identifier> added;
  for (const auto& entry : space.cached())
    if (!before.count(entry.first) && space.representations.count(core::Identifier(entry.first.name)))
      added.push_back(entry.first);  // a concept's field, or one relative to the focus ("red_diff")
  for (const core::Identifier& id : added) space.forget(id);
}

}  // namespace velmori::toolkit::detail
