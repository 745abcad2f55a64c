// The toolkit's query parser: any text either parses or raises QueryError with a column inside the
// query (or one past its end). What parses is printed, built into a library graph and evaluated
// against a small frame with a detected object, a colour attribute and a relation.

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

#include <velmori/toolkit/query.hpp>

namespace {

using velmori::core::Identifier;
using velmori::core::LocalizedObject;
using velmori::core::Space;
namespace repr = velmori::representation;

[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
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
  const velmori::graph::NodePtr root = velmori::toolkit::buildGraph(query);
  try {
    root->eval(space);
  } catch (const cv::Exception&) {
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
  return 0;
}
