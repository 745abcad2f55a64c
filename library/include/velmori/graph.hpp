#pragma once
// Query graphs: nodes that name objects, attributes, relations and comparatives and evaluate,
// against a Space, to fields. The host builds and owns the graph; children are shared.

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <velmori/error.hpp>
#include <velmori/structs.hpp>

namespace velmori::core {
class Space;
}

namespace velmori::graph {

class Node;
using NodePtr = std::shared_ptr<Node>;

/// Raised when a node is reached again while it is being evaluated (the graph has a cycle).
/// Nodes outside the cycle stay usable. A core::CycleError too, as a field request cycle is.
class GraphCycleError : public core::CycleError {
 public:
  explicit GraphCycleError(const std::string& what) : core::CycleError(what) {}
};

/// A node of a query graph: one concept, children by role, and a memo of its field.
class Node {
 protected:
  std::map<std::string, NodePtr> edges;
  std::optional<core::Field> result;  // filled by the first eval that succeeds, never cleared

 public:
  const core::Identifier name;

  explicit Node(core::Identifier name);
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  virtual ~Node() = default;

  /// Stores `node` under `key` unless it is empty or null, or `key` is already taken
  /// (the first child stays).
  void addNode(std::string key, std::optional<NodePtr> node);
  /// The child under `key`, or empty.
  std::optional<NodePtr> prop(std::string key);
  /// The memoised field: prints "Evaluating node " and evaluates on the first call only;
  /// later calls (also after a new image) return the same field. Throws GraphCycleError when
  /// the node is already being evaluated.
  core::Field eval(core::Space& space);
  /// The node's own computation; the base version gives space.empty().
  virtual core::Field evaluate(core::Space& space) = 0;

 private:
  bool busy = false;  // inside evaluate: reaching the node again means a cycle
  core::Field evaluateGuarded(core::Space& space);
  friend class Relation;  // evaluates its landmark afresh, bypassing the memo but not the guard
};

/// An object concept: the box mask of the detected object whose id equals the name's text
/// form, or else a copy of the object's whole-image field.
class Object : public Node {
 public:
  explicit Object(core::Identifier name);
  /// A fresh Object of the same name: no edges, no memo.
  NodePtr clone();

 protected:
  core::Field evaluate(core::Space& space) override;
};

/// A property concept, optionally joined (element-wise minimum) with the node it qualifies ("lm").
class Attribute : public Node {
 public:
  Attribute(core::Identifier name, std::optional<NodePtr> lm);

 protected:
  core::Field evaluate(core::Space& space) override;
};

/// A relation concept evaluated with the landmark's field ("lm", evaluated afresh each time) as
/// the focus, joined with the trajector ("tr") when there is one. Leaves the focus on the
/// landmark.
class Relation : public Node {
 public:
  Relation(core::Identifier name, NodePtr lm, std::optional<NodePtr> tr);

 protected:
  core::Field evaluate(core::Space& space) override;
};

/// A comparative concept applied to the field of node "field", joined with the trajector
/// ("tr"); the landmark ("lm") is stored but never evaluated.
class Comparative : public Node {
 public:
  Comparative(core::Identifier name, NodePtr field, NodePtr lm, std::optional<NodePtr> tr);

 protected:
  core::Field evaluate(core::Space& space) override;
};

}  // namespace velmori::graph
