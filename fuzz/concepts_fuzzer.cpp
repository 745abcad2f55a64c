// The toolkit's concepts-file reader: any text either parses or raises InputError. What parses is
// written back and read again to the same text, and registered with a Space and evaluated there
// (models over each other may form cycles, which the library reports). The text is read as the
// reader takes a file: the document of an interrupted rewrite when it holds one.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>

#include <velmori/dimensions.hpp>
#include <velmori/space.hpp>

#include <velmori/toolkit/concepts.hpp>

#include "../toolkit/shared_file.hpp"

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

// Registers the concepts with a small frame and asks for every one of them.
void ground(const velmori::toolkit::ConceptSet& concepts) {
  using velmori::core::Identifier;
  velmori::core::Space space;
  cv::Mat frame(6, 8, CV_8UC3);
  cv::randu(frame, cv::Scalar::all(0), cv::Scalar::all(256));
  space.update(frame);
  space.addDimension(velmori::dimensions::bias);
  space.addDimension(velmori::dimensions::color);
  space.addDimension(velmori::dimensions::position);
  try {
    velmori::toolkit::registerConcepts(space, concepts);
    for (const auto& entry : concepts) space.field(Identifier(entry.first));
    space.detectObjects();
    space.describe();
  } catch (const velmori::core::CycleError&) {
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
  const std::string file(reinterpret_cast<const char*>(data), size);
  const std::string text = velmori::toolkit::detail::documentOf(file);
  if (text.size() > file.size()) fail("the document is longer than its file", file);
  velmori::toolkit::ConceptSet concepts;
  try {
    concepts = velmori::toolkit::parseConcepts(text);
  } catch (const velmori::toolkit::InputError& e) {
    if (std::string(e.what()).find('\n') != std::string::npos) fail("multi-line error message", e.what());
    return 0;
  }
  const std::string written = velmori::toolkit::formatConcepts(concepts);
  std::string again;
  try {
    again = velmori::toolkit::formatConcepts(velmori::toolkit::parseConcepts(written));
  } catch (const velmori::toolkit::InputError& e) {
    fail("the written file does not read back", std::string(e.what()) + "\n" + written);
  }
  if (again != written) fail("the written file reads back differently", written + "\n---\n" + again);
  for (const auto& entry : concepts) velmori::toolkit::makeModel(entry.second);
  ground(concepts);
  return 0;
}
