/*
 * Evaluates a query graph recursively: a node computes its own field through the Space, then
 * combines it with the fields of the children stored in its edges. Calls normally go through eval,
 * which keeps the first result, and on to evaluateGuarded, which marks the node busy around its
 * evaluate. Nodes also share the Space's focus, which a Relation moves, so the order of requests
 * inside an evaluate matters.
 */
#include <velmori/graph.hpp>

#include <velmori/space.hpp>

#include "progress.hpp"

namespace velmori::graph {

using core::Field;
using core::Space;

Node::Node(core::Identifier name) : name(std::move(name)) {}

void Node::addNode(std::string key, std::optional<NodePtr> node) {
  // Empty and null are both refused here, so code that gets a child from prop dereferences it
  // without a null check.
  if (!node || !*node) return;
  edges.emplace(std::move(key), std::move(*node));  // an existing child stays
}

std::optional<NodePtr> Node::prop(std::string key) {
  const auto it = edges.find(key);
  if (it == edges.end()) return std::nullopt;
  return it->second;
}

Field Node::eval(Space& space) {
  if (!result) {
    // Checked before the progress line, so re-entering a node prints nothing. With A -> B -> A,
    // the second eval of A throws here.
    if (busy) throw GraphCycleError("query graph cycle: node " + name.str() + " is its own descendant");
    core::detail::progress(space, "Evaluating node ");
    // If this throws, the memo stays empty and a later eval tries again.
    result = evaluateGuarded(space);
  }
  return *result;
}

// Pure virtual in the class, so this body runs only when a derived class calls it by its qualified
// name.
Field Node::evaluate(Space& space) { return space.empty(); }

Field Node::evaluateGuarded(Space& space) {
  // Repeated from eval because Relation enters here directly.
  if (busy) throw GraphCycleError("query graph cycle: node " + name.str() + " is its own descendant");
  // The destructor clears the flag during unwinding too, so a failed evaluation does not leave the
  // node looking like a cycle.
  struct Busy {
    bool& flag;
    explicit Busy(bool& flag) : flag(flag) { flag = true; }
    ~Busy() { flag = false; }
  } mark(busy);
  return evaluate(space);
}

Object::Object(core::Identifier name) : Node(std::move(name)) {}

NodePtr Object::clone() { return std::make_shared<Object>(name); }

Field Object::evaluate(Space& space) {
  const auto objects = space.detectObjects();
  core::detail::progress(space, "There are ", objects.size(), " in the frame...");
  for (const auto& object : objects) {
    core::detail::progress(space, "Checking object ", object.id, "...");
    if (object.id == name.str()) {
      core::detail::progress(space, "Found object ", name.name);
      return space.roiField(object.x, object.y, object.w, object.h);
    }
  }
  return Field(space.field(name).mat);  // a private copy: the cached map stays untouched
}

Attribute::Attribute(core::Identifier name, std::optional<NodePtr> lm) : Node(std::move(name)) {
  addNode("lm", std::move(lm));
}

Field Attribute::evaluate(Space& space) {
  // Requested before the child runs, since a Relation below would move the focus.
  Field res = space.field(name);
  const auto lm = prop("lm");
  if (!lm) return res;
  Field lmres = (*lm)->eval(space);
  return space.combine(res, lmres);
}

Relation::Relation(core::Identifier name, NodePtr lm, std::optional<NodePtr> tr) : Node(std::move(name)) {
  addNode("lm", std::move(lm));
  addNode("tr", std::move(tr));
}

Field Relation::evaluate(Space& space) {
  const auto lm = prop("lm");
  const auto tr = prop("tr");
  if (!lm) {
    core::detail::progress(space, "LM has no value");
    return space.empty();
  }
  core::detail::progress(space, "Evaluating LM");
  Field lmres = (*lm)->evaluateGuarded(space);  // afresh every time: the memo is bypassed
  if (space.writesProgressLines()) {            // the range is found only for the line
    double lo = 0.0, hi = 0.0;
    cv::minMaxIdx(lmres.mat, &lo, &hi);
    core::detail::progress(space, "Attending to a field with range [ ", lo, " , ", hi, " ]");
  }
  // Must precede the request for this relation's field, which is to be computed with the landmark
  // as focus.
  space.attend(lmres);
  core::detail::progress(space, "Getting result for ", name);
  Field res = space.field(name);
  if (!tr) return res;
  // Evaluated last: a trajector that holds another Relation attends to its own landmark, and by
  // now this relation's field has been obtained.
  Field trres = (*tr)->eval(space);
  return space.combine(res, trres);
}

Comparative::Comparative(core::Identifier name, NodePtr field, NodePtr lm, std::optional<NodePtr> tr)
    : Node(std::move(name)) {
  addNode("field", std::move(field));
  addNode("lm", std::move(lm));
  addNode("tr", std::move(tr));
}

Field Comparative::evaluate(Space& space) {
  const core::Point point = space.point(name);
  const auto child = prop("field");
  // Without a field to shift the result is empty, even when there is a trajector.
  if (!child) return space.empty();
  Field fieldres = (*child)->eval(space);
  Field res = space.translate(fieldres, point);
  const auto tr = prop("tr");
  if (!tr) return res;
  Field trres = (*tr)->eval(space);
  return space.combine(res, trres);
}

}  // namespace velmori::graph
