// The toolkit's query parser: any text either parses or raises QueryError with a column inside the
// query (or one past its end). What parses is printed, built into a library graph and evaluated
// against a small frame with a detected object, a colour attribute and a relation (a superlative,
// which has no graph, is refused with InputError), and answered per object over three objects:
// every answer's score in [0, 1], or an InputError.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>

#include <velmori/dimensions.hpp>
#include <velmori/representation.hpp>
#include <velmori/space.hpp>

#include <velmori/toolkit/answers.hpp>
#include <velmori/toolkit/query.hpp>
#include <velmori/toolkit/vocabulary.hpp>

namespace {

using velmori::core::Identifier;
using velmori::core::LocalizedObject;
using velmori::core::Space;
namespace repr = velmori::representation;

[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

bool hasSuperlative(const velmori::toolkit::QueryNode& node) {
  if (node.kind == velmori::toolkit::QueryNode::Kind::Superlative) return true;
  return (node.tr && hasSuperlative(*node.tr)) || (node.lm && hasSuperlative(*node.lm));
}

void evaluate(const velmori::toolkit::QueryNode& query) {
  Space space;
  space.update(cv::Mat(6, 8, CV_8UC3, cv::Scalar(20, 40, 200)));
  space.addDimension(velmori::dimensions::bias);
  space.addDimension(velmori::dimensions::color);
  space.addDimension(velmori::dimensions::position);
  repr::Linear red(repr::Attribute, {{Identifier("greenred"), 1.0f}});
  repr::Linear left(repr::Relation, {{Identifier("x", "diff"), -1.0f}});
  space.addRepresentation(Identifier("red"), &red);
  space.addRepresentation(Identifier("left"), &left);
  LocalizedObject cup;
  cup.classes["cup"] = 1.0f;
  cup.x = 1;
  cup.y = 1;
  cup.w = 3;
  cup.h = 2;
  space.setObjectCache({cup});
  velmori::graph::NodePtr root;
  try {
    root = velmori::toolkit::buildGraph(query);
  } catch (const velmori::toolkit::InputError&) {
    if (!hasSuperlative(query)) fail("graph refused", velmori::toolkit::toString(query));
    return;
  }
  try {
    root->eval(space);
  } catch (const cv::Exception&) {
  }
}

// Three objects on a 40x30 frame: two resting on the ground, one within the other's outline (no
// depth cue between those two), with masks and a class.
void answer(const velmori::toolkit::QueryNode& query) {
  Space space;
  space.update(cv::Mat(30, 40, CV_8UC3, cv::Scalar(20, 40, 200)));
  velmori::toolkit::addDimensions(space);
  velmori::toolkit::addDefaultVocabulary(space, false);
  std::vector<velmori::core::DetectedObject> objects;
  for (const cv::Rect box : {cv::Rect(2, 10, 12, 20), cv::Rect(20, 4, 16, 14), cv::Rect(24, 6, 6, 6)}) {
    velmori::core::DetectedObject o;
    o.object.classes["cup"] = 0.8f;
    o.object.id = "cup_" + std::to_string(objects.size());
    o.object.x = box.x, o.object.y = box.y, o.object.w = box.width, o.object.h = box.height;
    o.mask = cv::Mat(box.height, box.width, CV_8U, cv::Scalar(255));
    objects.push_back(o);
  }
  try {
    for (const velmori::toolkit::Answer& a : velmori::toolkit::answerQuery(space, query, objects))
      if (!(a.score >= 0.0f && a.score <= 1.0f) || a.object >= objects.size())
        fail("bad answer", velmori::toolkit::toString(query));
  } catch (const velmori::toolkit::InputError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::cout.setstate(std::ios::badbit);
  cv::setNumThreads(0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  velmori::toolkit::QueryNode query;
  try {
    query = velmori::toolkit::parseQuery(text);
  } catch (const velmori::toolkit::QueryError& e) {
    if (e.column < 1 || e.column > text.size() + 1) fail("error column outside the query", e.what());
    return 0;
  }
  if (velmori::toolkit::toString(query).empty()) fail("empty printed form", text);
  evaluate(query);
  answer(query);
  return 0;
}
