/*
 * Evaluates a query graph recursively: each node asks the Space for its own concept's field, then
 * joins it with its children's fields by element-wise minimum. Control enters through eval, which
 * memoises, and passes through evaluateGuarded, which detects cycles, to the evaluate of the
 * node's class. Nodes share the Space's focus, which Relation moves, so the order of requests
 * inside an evaluate matters.
 */
#include <velmori/graph.hpp>

#include <iostream>

#include <velmori/space.hpp>

namespace velmori::graph {

using core::Field;
using core::Space;

Node::Node(core::Identifier name) : name(std::move(name)) {}

void Node::addNode(std::string key, std::optional<NodePtr> node) {
  // Dropping null children here means edges never holds a null pointer, so callers of prop test
  // only for absence before dereferencing.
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
    // Checked ahead of evaluateGuarded's own test so that a cycle throws before the progress line
    // is printed.
    if (busy) throw GraphCycleError("query graph cycle: node " + name.str() + " is its own descendant");
    if (space.writesProgressLines()) std::cout << "Evaluating node " << std::endl;
    // If evaluation throws, result stays empty and a later eval tries again.
    result = evaluateGuarded(space);
  }
  return *result;
}

Field Node::evaluate(Space& space) { return space.empty(); }

Field Node::evaluateGuarded(Space& space) {
  if (busy) throw GraphCycleError("query graph cycle: node " + name.str() + " is its own descendant");
  // The destructor clears the flag on exceptions too; otherwise one failed evaluation would make
  // every later one look like a cycle.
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
  if (space.writesProgressLines()) std::cout << "There are " << objects.size() << " in the frame..." << std::endl;
  for (const auto& object : objects) {
    if (space.writesProgressLines()) std::cout << "Checking object " << object.id << "..." << std::endl;
    // With detected ids such as cup_0, the name cup_0 selects that one box, while plain cup
    // matches none and falls through to the whole-image field.
    if (object.id == name.str()) {
      if (space.writesProgressLines()) std::cout << "Found object " << name.name << std::endl;
      return space.roiField(object.x, object.y, object.w, object.h);
    }
  }
  return Field(space.field(name).mat);  // a private copy: the cached map stays untouched
}

Attribute::Attribute(core::Identifier name, std::optional<NodePtr> lm) : Node(std::move(name)) {
  addNode("lm", std::move(lm));
}

Field Attribute::evaluate(Space& space) {
  Field res = space.field(name);
  const auto lm = prop("lm");
  if (!lm) return res;
  Field lmres = (*lm)->eval(space);
  // Values of 0.8 and 0.3 at a pixel join to 0.3.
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
    if (space.writesProgressLines()) std::cout << "LM has no value" << std::endl;
    return space.empty();
  }
  if (space.writesProgressLines()) std::cout << "Evaluating LM" << std::endl;
  // Only the landmark itself is recomputed: children it reaches through eval still answer from
  // their memos.
  Field lmres = (*lm)->evaluateGuarded(space);  // afresh every time: the memo is bypassed
  if (space.writesProgressLines()) {
    double lo = 0.0, hi = 0.0;
    cv::minMaxIdx(lmres.mat, &lo, &hi);
    std::cout << "Attending to a field with range [ " << lo << " , " << hi << " ]" << std::endl;
  }
  // Must precede the request for name: attending drops cached relation fields, which would
  // otherwise still describe the previous focus.
  space.attend(lmres);
  if (space.writesProgressLines()) std::cout << "Getting result for " << name << std::endl;
  Field res = space.field(name);
  if (!tr) return res;
  // Evaluated after res is taken, because a trajector that is itself a Relation moves the focus.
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
  if (!child) return space.empty();
  Field fieldres = (*child)->eval(space);
  Field res = space.translate(fieldres, point);
  const auto tr = prop("tr");
  if (!tr) return res;
  Field trres = (*tr)->eval(space);
  return space.combine(res, trres);
}

}  // namespace velmori::graph
