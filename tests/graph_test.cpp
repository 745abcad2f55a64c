// Query graphs: edges, the memo of eval, and the Object, Attribute, Relation and Comparative nodes.

#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include <velmori/graph.hpp>
#include <velmori/representation.hpp>
#include <velmori/space.hpp>
#include <velmori/structs.hpp>

#include "support.hpp"

namespace {

using velmori::core::Field;
using velmori::core::FieldSet;
using velmori::core::Identifier;
using velmori::core::LocalizedObject;
using velmori::core::Space;
using velmori::graph::Attribute;
using velmori::graph::Comparative;
using velmori::graph::GraphCycleError;
using velmori::graph::Node;
using velmori::graph::NodePtr;
using velmori::graph::Object;
using velmori::graph::Relation;
namespace rep = velmori::representation;
using velmori::test::CapturedTest;
using velmori::test::sameMap;

// Compile-time check that code catching std::runtime_error also catches a graph cycle. The reverse
// follows too: an expectation of plain std::runtime_error would accept a cycle error.
static_assert(std::is_base_of_v<std::runtime_error, GraphCycleError>);

// cv::Size is width first: 6 columns by 4 rows. The two boxes below share rows 1 and 2 but no
// column (1-2 and 3-4), so their masks never overlap and a mix-up of the objects shows.
const cv::Size kSize{6, 4};
const cv::Rect kCup{1, 1, 2, 2};   // detected as cup_0
const cv::Rect kBall{3, 1, 2, 2};  // detected as ball_0

// CV_32F map holding 1 inside the box and 0 elsewhere. The box must lie within `size`, since
// cv::Mat throws on a region outside its bounds.
cv::Mat mask(cv::Rect box, cv::Size size = kSize) {
  cv::Mat m = cv::Mat::zeros(size, CV_32F);
  m(box).setTo(1.0);
  return m;
}

// 0.25 * column: distinct values, so a minimum shows which operand it took.
cv::Mat redMap() {
  // The columns hold 0, 0.25, 0.5, 0.75, 1 and 1.25, all exact in float. The last one exceeds 1,
  // the highest value of a mask.
  cv::Mat m(kSize, CV_32F);
  for (int c = 0; c < m.cols; ++c) m.col(c).setTo(0.25 * c);
  return m;
}

// What "left" gives under a focus whose mean column is `focusColumn`.
cv::Mat leftOf(double focusColumn) {
  // For a focus at 1.5 the columns run 1.5, 0.5, -0.5, -1.5, -2.5, -3.5: positive to the left of
  // the focus, negative to its right.
  cv::Mat m(kSize, CV_32F);
  for (int c = 0; c < m.cols; ++c) m.col(c).setTo(focusColumn - c);
  return m;
}

// A model answering a fixed map, or throwing while the shared flag is set.
class Fixed : public rep::Representation {
  // Copying a cv::Mat copies the header only, so clones share these pixels. They share the flag as
  // well, which lets a test switch the failure on or off after the model has been registered.
  cv::Mat map;
  std::shared_ptr<bool> failing;

 public:
  // Without a third argument each model gets a flag of its own, set to false, so it does not fail.
  Fixed(rep::Type type, cv::Mat map, std::shared_ptr<bool> failing = std::make_shared<bool>(false))
      : Representation(type), map(std::move(map)), failing(std::move(failing)) {}
  Field evaluate(Space&) const override {
    // The flag is read on every call, so the same model can fail once and then succeed.
    if (*failing) throw std::runtime_error("model failed");
    return Field(map);
  }
  // Returns a new object through a raw pointer, which the caller has to own. Passing `failing` on
  // keeps the clone under the test's control.
  Representation* clone() const override { return new Fixed(type, map, failing); }
};

// "left": the focus-relative column, negated (positive left of the focus). Announces itself so
// that the tests can see when the relation's field is requested.
class LeftModel : public rep::Representation {
 public:
  LeftModel() : Representation(rep::Relation) {}
  Field evaluate(Space& space) const override {
    std::cout << "left model" << std::endl;
    // Depends on the focus set in the Space beforehand. With a mean column of 1.5, column 0 has a
    // difference of -1.5 and becomes 1.5, the value leftOf(1.5) gives there. The negation yields a
    // matrix expression, hence the explicit cv::Mat.
    return Field(cv::Mat(-space.field(Identifier("x", "diff")).mat));
  }
  Representation* clone() const override { return new LeftModel(); }
};

// One label with confidence 1, so the class of the object is not in doubt.
LocalizedObject detected(const std::string& cls, cv::Rect box) { return velmori::test::object({{cls, 1.0f}}, box); }

// A 6x4 Space with the column dimension "x", the attribute models "red" and "blue" (= -red),
// the relation model "left", and the objects cup_0 and ball_0. Standard output is captured.
class Graph : public CapturedTest {
 protected:
  // GoogleTest builds a new fixture for each test, so focus, detections and registered models do
  // not carry over from one test to the next.
  Space space;

  void SetUp() override {
    CapturedTest::SetUp();
    // The image comes first because it gives the Space its size, from which the dimension below
    // makes its map.
    space.update(cv::Mat::zeros(kSize, CV_8UC3));
    space.addDimension([](Space& s) {
      // The size is read when the function runs, not when it is registered, so the map fits the
      // image the Space holds at that moment.
      cv::Mat x(s.size, CV_32F);
      for (int c = 0; c < x.cols; ++c) x.col(c).setTo(c);
      return FieldSet{{"x", Field(x)}};
    });
    // These maps stay 6x4 whatever image the Space is given later. Blue is 0 in column 0 and
    // negative in all others, which makes it the smaller operand against a zero field.
    Fixed red(rep::Attribute, redMap()), blue(rep::Attribute, -redMap());
    LeftModel left;
    // The three models are locals that end with SetUp while the tests go on using their names, so
    // evaluation must not depend on these very objects.
    space.addRepresentation(Identifier("red"), &red);
    space.addRepresentation(Identifier("blue"), &blue);
    space.addRepresentation(Identifier("left"), &left);
    space.setObjectCache({detected("cup", kCup), detected("ball", kBall)});
  }
  // The lines written since the last call.
  std::vector<std::string> lines() { return takeLines(); }
  // Takes all pending lines, not just the first, so a later check of the output starts from
  // nothing. Gives an empty string if nothing was written.
  std::string firstLine() {
    const auto all = lines();
    return all.empty() ? std::string() : all.front();
  }
};

using Lines = std::vector<std::string>;

// The whole string goes into the name part of the Identifier, with no modifier, time step or id,
// so its text form is the string itself.
NodePtr object(const std::string& name) { return std::make_shared<Object>(Identifier(name)); }

// --- edges ---

TEST_F(Graph, AddNodeStoresNothingForAnEmptyOrNullChild) {
  // Both ways of saying "no child", an empty optional and a null pointer, must leave the key free.
  // As the first child of a key wins, a stored null would block the real child added below.
  const NodePtr node = object("cup_0"), child = object("ball_0");
  node->addNode("lm", std::nullopt);
  node->addNode("tr", NodePtr());
  EXPECT_FALSE(node->prop("lm").has_value());
  EXPECT_FALSE(node->prop("tr").has_value());
  node->addNode("lm", child);  // the key was not taken
  EXPECT_EQ(node->prop("lm"), std::optional<NodePtr>(child));
}

// A second child under a taken key is dropped silently: no exception, no output. The use count of
// 1 shows that the node kept no reference to it, and a key without a child reads as an empty
// optional.
TEST_F(Graph, AddNodeKeepsTheFirstChildOfAKey) {
  const NodePtr node = object("cup_0"), first = object("a"), second = object("b");
  node->addNode("lm", first);
  node->addNode("lm", second);
  EXPECT_EQ(node->prop("lm"), std::optional<NodePtr>(first));
  EXPECT_EQ(second.use_count(), 1);
  EXPECT_FALSE(node->prop("field").has_value());
  EXPECT_EQ(output(), "");
}

// --- eval and Object ---

TEST_F(Graph, ObjectWithoutDetectionsCopiesTheConceptFieldAndIsMemoised) {
  space.setObjectCache({});  // nothing registered, so detection finds nothing
  const NodePtr node = object("red");
  const Field first = node->eval(space);
  EXPECT_EQ(lines(), (Lines{"Evaluating node ", "There are 0 in the frame..."}));
  EXPECT_TRUE(sameMap(first.mat, redMap()));
  EXPECT_NE(first.mat.data, space.field(Identifier("red")).mat.data);  // a deep copy

  // Two signs of a memo hit: nothing is written, and the result has the same pixel buffer as the
  // first one. Equal values alone would not tell it from a second computation.
  const Field again = node->eval(space);
  EXPECT_EQ(output(), "");
  EXPECT_EQ(again.mat.data, first.mat.data);

  // 8 rows by 9 columns, unlike the first image, so the earlier 6x4 result could not pass for a
  // new computation.
  space.update(cv::Mat::zeros(8, 9, CV_8UC3));  // a new image does not reach the memo
  EXPECT_EQ(node->eval(space).mat.data, first.mat.data);
  EXPECT_EQ(output(), "");
}

// The search follows the order of detection and ends at the first match. The cup needs one check;
// the ball comes second, so the cup is checked and passed over before it.
TEST_F(Graph, ObjectSelectsTheBoxOfTheObjectWithItsIdAndStopsLooking) {
  const NodePtr cup = object("cup_0"), ball = object("ball_0");
  EXPECT_TRUE(sameMap(cup->eval(space).mat, mask(kCup)));
  EXPECT_EQ(lines(), (Lines{"Evaluating node ", "There are 2 in the frame...", "Checking object cup_0...",
                            "Found object cup_0"}));
  EXPECT_TRUE(sameMap(ball->eval(space).mat, mask(kBall)));
  EXPECT_EQ(lines(), (Lines{"Evaluating node ", "There are 2 in the frame...", "Checking object cup_0...",
                            "Checking object ball_0...", "Found object ball_0"}));
}

// eval wraps evaluate: it writes the node line and stores the result. The eval that follows must
// write that line again, which it would not do if the direct call had filled the memo.
TEST_F(Graph, DirectEvaluateNeitherWritesTheNodeLineNorFillsTheMemo) {
  const NodePtr cup = object("cup_0");
  Node& node = *cup;
  EXPECT_TRUE(sameMap(node.evaluate(space).mat, mask(kCup)));
  EXPECT_EQ(firstLine(), "There are 2 in the frame...");
  cup->eval(space);
  EXPECT_EQ(firstLine(), "Evaluating node ");
}

// The id of a detected object is matched against the whole text form of the node's name.
struct NameCase {
  // `name` becomes the suffix of the test's name. The next three fields are the tags given to the
  // Identifier, where "" or 0 leaves that tag out of the text form, and `text` is the full form
  // expected in the output.
  const char* name;
  const char* modifier;
  std::int32_t dt;
  std::int64_t id;
  const char* text;
  // GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
  // raw bytes of the struct.
  friend void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }
};

// The fixture already derives from testing::Test, so the parameter comes in through
// WithParamInterface. TestWithParam would add a second Test base.
class ObjectName : public Graph, public ::testing::WithParamInterface<NameCase> {};

TEST_P(ObjectName, TaggedNameDoesNotMatchTheBareId) {
  const NameCase& c = GetParam();
  const NodePtr node = std::make_shared<Object>(Identifier("cup_0", c.modifier, c.dt, c.id));
  // A failed search gives zeros. The fallback to the concept's field applies when nothing is
  // detected at all, not when the detected objects have other ids.
  EXPECT_TRUE(sameMap(node->eval(space).mat, cv::Mat::zeros(kSize, CV_32F)));
  EXPECT_EQ(lines(), (Lines{"Evaluating node ", "There are 2 in the frame...", "Checking object cup_0...",
                            "Checking object ball_0...", std::string("DID NOT FIND ") + c.text + "!!"}));
}

// Each case sets exactly one tag: dt 3 turns "cup_0" into "cup_0_d3", and id 7 turns it into
// "cup_0_7l". The names passed to the generator must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Names, ObjectName,
                         ::testing::Values(NameCase{"modifier", "diff", 0, 0, "cup_0_diff"},
                                           NameCase{"dt", "", 3, 0, "cup_0_d3"}, NameCase{"id", "", 0, 7, "cup_0_7l"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Graph, CloneEvaluatesAfreshWithoutEdgesWhileTheOriginalKeepsItsMemo) {
  const auto original = std::make_shared<Object>(Identifier("cup_0"));
  // Gives the original an edge, so that its absence in the clone means something.
  original->addNode("lm", object("ball_0"));
  const Field before = original->eval(space);

  space.update(cv::Mat::zeros(kSize, CV_8UC3));
  // Columns 3-5 and rows 2-3, right up to the image's corner. The class is still "cup", so the
  // detection answers to cup_0 again and only the box tells old results from new.
  const cv::Rect moved{3, 2, 3, 2};
  space.setObjectCache({detected("cup", moved)});
  // Drops the output so far, so that the next line read belongs to the clone.
  lines();

  const NodePtr clone = original->clone();
  EXPECT_EQ(clone->name, original->name);
  EXPECT_FALSE(clone->prop("lm").has_value());
  EXPECT_TRUE(sameMap(clone->eval(space).mat, mask(moved)));
  EXPECT_EQ(firstLine(), "Evaluating node ");
  // The same buffer and no output: the original answers from its memo, although the image and the
  // detections have changed since.
  EXPECT_EQ(original->eval(space).mat.data, before.mat.data);
  EXPECT_TRUE(sameMap(before.mat, mask(kCup)));
  EXPECT_EQ(output(), "");
}

TEST_F(Graph, FailedEvaluationLeavesTheMemoEmpty) {
  const auto failing = std::make_shared<bool>(true);
  Fixed flaky(rep::Attribute, redMap(), failing);
  space.addRepresentation(Identifier("flaky"), &flaky);
  const NodePtr node = std::make_shared<Attribute>(Identifier("flaky"), std::nullopt);
  EXPECT_THROW(node->eval(space), std::runtime_error);
  // The node line is written before the computation starts, so it appears even though the model
  // throws.
  EXPECT_EQ(lines(), (Lines{"Evaluating node "}));
  *failing = false;
  // Nothing of the failed call may remain, neither a result nor a sign that the node is still
  // being evaluated, or this retry could not compute the map and write its line again.
  EXPECT_TRUE(sameMap(node->eval(space).mat, redMap()));
  EXPECT_EQ(lines(), (Lines{"Evaluating node "}));
}

TEST_F(Graph, BaseEvaluateGivesTheZeroField) {
  // A host-defined node kind that falls back on the base computation.
  struct Plain : Node {
    using Node::Node;
    // The qualified call skips virtual dispatch; a plain evaluate(s) would call this override
    // again without end.
    Field evaluate(Space& s) override { return Node::evaluate(s); }
  };
  const NodePtr node = std::make_shared<Plain>(Identifier("plain"));
  EXPECT_TRUE(sameMap(node->eval(space).mat, cv::Mat::zeros(kSize, CV_32F)));
}

// --- Attribute ---

TEST_F(Graph, AttributeWithoutChildIsItsConceptField) {
  const NodePtr node = std::make_shared<Attribute>(Identifier("red"), std::nullopt);
  EXPECT_TRUE(sameMap(node->eval(space).mat, redMap()));
  EXPECT_EQ(lines(), (Lines{"Evaluating node "}));
}

TEST_F(Graph, AttributeIsTheMinimumWithTheMemoisedChild) {
  const NodePtr ball = object("ball_0");
  const NodePtr node = std::make_shared<Attribute>(Identifier("red"), ball);
  cv::Mat expected;
  // Red is nowhere negative, so the minimum is 0 outside the ball's box. Inside it red is the
  // smaller or equal one: 0.75 in column 3 and 1 in column 4.
  cv::min(redMap(), mask(kBall), expected);
  EXPECT_TRUE(sameMap(node->eval(space).mat, expected));
  EXPECT_EQ(lines(), (Lines{"Evaluating node ", "Evaluating node ", "There are 2 in the frame...",
                            "Checking object cup_0...", "Checking object ball_0...", "Found object ball_0"}));
  ball->eval(space);
  EXPECT_EQ(output(), "");  // the child answers from its memo
}

// An attribute looks for its child under "lm" alone. The single node line shows that the two other
// children were not evaluated either.
TEST_F(Graph, EdgesUnderOtherKeysAreIgnored) {
  const NodePtr node = std::make_shared<Attribute>(Identifier("red"), std::nullopt);
  node->addNode("tr", object("cup_0"));
  node->addNode("field", object("ball_0"));
  EXPECT_TRUE(sameMap(node->eval(space).mat, redMap()));
  EXPECT_EQ(lines(), (Lines{"Evaluating node "}));
}

// --- Relation ---

TEST_F(Graph, RelationWithoutLandmarkEvaluatesNothing) {
  // The missing landmark ends the evaluation early: the relation's model is not asked for its
  // field, and the trajector is left alone.
  const NodePtr tr = object("ball_0");
  const NodePtr node = std::make_shared<Relation>(Identifier("left"), nullptr, tr);
  EXPECT_TRUE(sameMap(node->eval(space).mat, cv::Mat::zeros(kSize, CV_32F)));
  EXPECT_EQ(lines(), (Lines{"Evaluating node ", "LM has no value"}));
  tr->eval(space);
  EXPECT_EQ(firstLine(), "Evaluating node ");  // the trajector's memo is still empty
}

TEST_F(Graph, RelationEvaluatesItsLandmarkAfreshAndLeavesTheFocusOnIt) {
  const NodePtr lm = object("cup_0");
  const NodePtr node = std::make_shared<Relation>(Identifier("left"), lm, std::nullopt);
  EXPECT_TRUE(sameMap(node->eval(space).mat, leftOf(1.5)));  // mean column of the cup's box
  // "Evaluating LM" with no second node line shows that the relation calls evaluate on its
  // landmark, not eval. The order matters: the landmark's field must become the focus before the
  // model runs, since the model measures columns from that focus.
  EXPECT_EQ(lines(), (Lines{"Evaluating node ", "Evaluating LM", "There are 2 in the frame...",
                            "Checking object cup_0...", "Found object cup_0",
                            "Attending to a field with range [ 0 , 1 ]", "Getting result for left", "left model"}));
  // An ASSERT, because the next line dereferences the optional.
  ASSERT_TRUE(space.attention().has_value());
  EXPECT_TRUE(sameMap(space.attention()->mat, mask(kCup)));

  lm->eval(space);
  EXPECT_EQ(firstLine(), "Evaluating node ");  // the landmark's memo was not filled
}

TEST_F(Graph, RelationWithProgressLinesOffWritesNothingAndGivesTheSameField) {
  // Silences the library's own lines, not what a model writes to std::cout itself. The field and
  // the focus must not depend on this switch.
  space.setProgressLines(false);
  const NodePtr node = std::make_shared<Relation>(Identifier("left"), object("cup_0"), std::nullopt);
  EXPECT_TRUE(sameMap(node->eval(space).mat, leftOf(1.5)));
  EXPECT_EQ(lines(), (Lines{"left model"}));  // the host's model still writes its own
  ASSERT_TRUE(space.attention().has_value());
  EXPECT_TRUE(sameMap(space.attention()->mat, mask(kCup)));
}

TEST_F(Graph, RelationEvaluatesItsTrajectorAfterItsOwnFieldUnderTheLandmarkFocus) {
  const NodePtr node = std::make_shared<Relation>(Identifier("left"), object("cup_0"),
                                                  std::make_shared<Attribute>(Identifier("red"), object("ball_0")));
  cv::Mat trajector, expected;
  cv::min(redMap(), mask(kBall), trajector);
  // In column 3 of the ball's box, min(-1.5, 0.75) gives -1.5. In column 0 the trajector's 0 beats
  // the relation's 1.5, so each operand decides some pixels.
  cv::min(leftOf(1.5), trajector, expected);
  EXPECT_TRUE(sameMap(node->eval(space).mat, expected));
  // "left model" comes before the two node lines of the trajector and its child. Unlike the
  // landmark, the trajector goes through eval, so it writes a node line.
  EXPECT_EQ(lines(),
            (Lines{"Evaluating node ", "Evaluating LM", "There are 2 in the frame...", "Checking object cup_0...",
                   "Found object cup_0", "Attending to a field with range [ 0 , 1 ]", "Getting result for left",
                   "left model", "Evaluating node ", "Evaluating node ", "There are 2 in the frame...",
                   "Checking object cup_0...", "Checking object ball_0...", "Found object ball_0"}));
  // Evaluating the ball inside the trajector has not moved the focus away from the cup.
  EXPECT_TRUE(sameMap(space.attention()->mat, mask(kCup)));
}

// --- Comparative ---

TEST_F(Graph, ComparativeIsZeroAndNeverEvaluatesItsLandmark) {
  const NodePtr lm = object("cup_0");
  const NodePtr node =
      std::make_shared<Comparative>(Identifier("bigger"), std::make_shared<Attribute>(Identifier("red"), std::nullopt),
                                    lm, std::nullopt);
  // The field node is evaluated, but its values do not reach the result: red is positive in five
  // of the six columns, yet the outcome is 0 throughout.
  EXPECT_TRUE(sameMap(node->eval(space).mat, cv::Mat::zeros(kSize, CV_32F)));
  EXPECT_EQ(lines(), (Lines{"Evaluating node ", "Evaluating node "}));  // itself, then its field node
  lm->eval(space);
  EXPECT_EQ(firstLine(), "Evaluating node ");
}

TEST_F(Graph, ComparativeJoinsZeroWithItsTrajector) {
  const NodePtr node =
      std::make_shared<Comparative>(Identifier("bigger"), std::make_shared<Attribute>(Identifier("red"), std::nullopt),
                                    object("cup_0"), std::make_shared<Attribute>(Identifier("blue"), std::nullopt));
  // The join is a minimum, so min(0, -0.25c) keeps the trajector in every column c. A trajector of
  // red would give plain zeros, no different from having none.
  EXPECT_TRUE(sameMap(node->eval(space).mat, cv::Mat(-redMap())));  // blue is never above 0
  EXPECT_EQ(lines(), (Lines{"Evaluating node ", "Evaluating node ", "Evaluating node "}));
}

// A null field node ends the evaluation at once and, unlike a relation without a landmark, writes
// no message.
TEST_F(Graph, ComparativeWithoutFieldNodeEvaluatesNothing) {
  const NodePtr lm = object("cup_0"), tr = object("ball_0");
  const NodePtr node = std::make_shared<Comparative>(Identifier("bigger"), nullptr, lm, tr);
  EXPECT_TRUE(sameMap(node->eval(space).mat, cv::Mat::zeros(kSize, CV_32F)));
  EXPECT_EQ(lines(), (Lines{"Evaluating node "}));
  lm->eval(space);
  tr->eval(space);
  // Both children write their full search, so neither memo had been filled.
  EXPECT_EQ(lines(), (Lines{"Evaluating node ", "There are 2 in the frame...", "Checking object cup_0...",
                            "Found object cup_0", "Evaluating node ", "There are 2 in the frame...",
                            "Checking object cup_0...", "Checking object ball_0...", "Found object ball_0"}));
}

// --- cycles ---

// A library node whose edges a test can cut, so that a cyclic graph can be freed afterwards.
template <typename Base>
class Cuttable : public Base {
 public:
  using Base::Base;
  // `edges` belongs to a dependent base, so the name is only found through `this->`. Clearing it
  // releases the shared pointers that keep the nodes of a cycle alive.
  void cut() { this->edges.clear(); }
};

// A graph made cyclic with addNode. Cuts every edge it made when destroyed.
struct Cyclic {
  // The builder sets this to the node where evaluation starts, which need not be part of the loop.
  NodePtr root;
  std::vector<std::function<void()>> cuts;

  // Nodes in a loop have to be made here. One made with std::make_shared directly would have no
  // cut, and its cycle of shared pointers would not be freed.
  template <typename Base, typename... Args>
  std::shared_ptr<Cuttable<Base>> make(Args&&... args) {
    auto node = std::make_shared<Cuttable<Base>>(std::forward<Args>(args)...);
    // Holds the node weakly, so the list of cuts does not keep it alive itself; a node already
    // gone is skipped.
    cuts.push_back([weak = std::weak_ptr<Cuttable<Base>>(node)] {
      if (const auto n = weak.lock()) n->cut();
    });
    return node;
  }
  // Runs on every way out of the test, including a failed check. The edges go first; `root` is
  // released afterwards, with the other members.
  ~Cyclic() {
    for (const auto& cut : cuts) cut();
  }
};

void attributeQualifiesItself(Cyclic& g, const NodePtr&) {
  // The constructor gets no child on purpose. It leaves "lm" free for the edge added next, which
  // would be ignored if the key were taken; the other builders pass nullptr or nullopt for the
  // same reason.
  const auto a = g.make<Attribute>(Identifier("red"), std::nullopt);
  a->addNode("lm", a);
  g.root = a;
}

void relationIsItsOwnLandmark(Cyclic& g, const NodePtr&) {
  const auto r = g.make<Relation>(Identifier("left"), nullptr, std::nullopt);
  r->addNode("lm", r);
  g.root = r;
}

void landmarkQualifiesTheRelation(Cyclic& g, const NodePtr& box) {
  const auto a = g.make<Attribute>(Identifier("red"), std::nullopt);
  // The loop is relation, attribute, relation. The attribute is reached as a landmark, through
  // evaluate, and its child leads back to the relation, so "left" is the node met again.
  const auto r = g.make<Relation>(Identifier("left"), a, box);
  a->addNode("lm", r);
  g.root = r;
}

void landmarkQualifiesItself(Cyclic& g, const NodePtr& box) {
  // The relation is the root but stands outside the loop. Only the attribute repeats, so the error
  // has to name "red", not the node where evaluation began.
  const auto a = g.make<Attribute>(Identifier("red"), std::nullopt);
  a->addNode("lm", a);
  g.root = g.make<Relation>(Identifier("left"), a, box);
}

void relationIsItsOwnTrajector(Cyclic& g, const NodePtr& box) {
  // The landmark here is sound, so the relation sets the focus and computes its own field before
  // the trajector leads back to it.
  const auto r = g.make<Relation>(Identifier("left"), box, std::nullopt);
  r->addNode("tr", r);
  g.root = r;
}

void comparativeTransformsItself(Cyclic& g, const NodePtr& box) {
  // The field node is the comparative's first step, so the loop closes before landmark or
  // trajector come into play.
  const auto c = g.make<Comparative>(Identifier("bigger"), nullptr, box, std::nullopt);
  c->addNode("field", c);
  g.root = c;
}

void threeNodeLoop(Cyclic& g, const NodePtr& box) {
  const auto red = g.make<Attribute>(Identifier("red"), std::nullopt);
  const auto blue = g.make<Attribute>(Identifier("blue"), std::nullopt);
  // The relation needs `red` in its constructor, so the two edges that close the loop are added
  // afterwards: red, blue, left and back to red.
  const auto left = g.make<Relation>(Identifier("left"), red, box);
  red->addNode("lm", blue);
  blue->addNode("lm", left);
  g.root = red;
}

struct CycleCase {
  const char* name;
  // Each builder fills `g` and sets its root. `box` is a sound node it may hang on the graph, or
  // ignore.
  void (*build)(Cyclic&, const NodePtr& box);
  const char* reached;  // the node met again
  friend void PrintTo(const CycleCase& c, std::ostream* os) { *os << c.name; }
};

class GraphCycle : public Graph, public ::testing::WithParamInterface<CycleCase> {};

TEST_P(GraphCycle, RaisesAndLeavesOtherNodesUsable) {
  const NodePtr box = object("cup_0");  // outside the cycle
  Cyclic g;
  GetParam().build(g, box);
  // A try block instead of EXPECT_THROW, because the message is checked too. An exception of
  // another type passes the handler and fails the test.
  try {
    g.root->eval(space);
    ADD_FAILURE() << "no GraphCycleError";
  } catch (const GraphCycleError& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().reached), std::string::npos) << e.what();
  }
  EXPECT_THROW(g.root->eval(space), GraphCycleError);  // again, rather than a memo or a hang

  cv::Mat expected;
  cv::min(redMap(), mask(kCup), expected);
  // Shares `box` with the failed graph and has the same name as the attributes in some of the
  // loops, so neither may carry over a failure. The expected map is 0.25 in column 1 and 0.5 in
  // column 2 of the cup's box.
  const NodePtr fresh = std::make_shared<Attribute>(Identifier("red"), box);
  EXPECT_TRUE(sameMap(fresh->eval(space).mat, expected));
}

INSTANTIATE_TEST_SUITE_P(
    Cycles, GraphCycle,
    ::testing::Values(CycleCase{"attribute_qualifies_itself", attributeQualifiesItself, "red"},
                      CycleCase{"relation_is_its_own_landmark", relationIsItsOwnLandmark, "left"},
                      CycleCase{"landmark_qualifies_the_relation", landmarkQualifiesTheRelation, "left"},
                      CycleCase{"landmark_qualifies_itself", landmarkQualifiesItself, "red"},
                      CycleCase{"relation_is_its_own_trajector", relationIsItsOwnTrajector, "left"},
                      CycleCase{"comparative_transforms_itself", comparativeTransformsItself, "bigger"},
                      CycleCase{"three_node_loop", threeNodeLoop, "red"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
