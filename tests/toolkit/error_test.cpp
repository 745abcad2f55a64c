// Every error class of velmori is a core::Error: a host that catches the base alone gets each
// error's own message, and the classes derived from another (LimitError from InputError,
// GraphCycleError from CycleError) are caught as that one too.

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include <velmori/colour.hpp>
#include <velmori/detection.hpp>
#include <velmori/error.hpp>
#include <velmori/graph.hpp>
#include <velmori/objectness.hpp>
#include <velmori/space.hpp>
#include <velmori/toolkit/error.hpp>
#include <velmori/toolkit/hub.hpp>
#include <velmori/toolkit/query.hpp>

namespace {

using namespace velmori;

struct ErrorCase {
  const char* name;
  std::function<void()> raise;
  std::string message;  // what() as the class says it
  // Whether it is also caught as the parent its family is caught by (CycleError, InputError).
  bool cycle;
  bool input;
};

class ErrorBase : public ::testing::TestWithParam<ErrorCase> {};

// Whether what `raise` throws is caught as `Family` (any other core::Error is caught apart).
template <class Family>
bool caughtAs(const std::function<void()>& raise) {
  try {
    raise();
  } catch (const Family&) {
    return true;
  } catch (const core::Error&) {
  }
  return false;
}

TEST_P(ErrorBase, IsCaughtAsTheBaseWithItsMessage) {
  const ErrorCase& c = GetParam();
  try {
    c.raise();
    FAIL() << "nothing was thrown";
  } catch (const core::Error& e) {
    EXPECT_EQ(e.what(), c.message);
  }
  EXPECT_EQ(caughtAs<core::CycleError>(c.raise), c.cycle);
  EXPECT_EQ(caughtAs<toolkit::InputError>(c.raise), c.input);
}

INSTANTIATE_TEST_SUITE_P(
    EveryClass, ErrorBase,
    ::testing::Values(
        ErrorCase{"cycle", [] { throw core::CycleError("field request cycle: a -> a"); }, "field request cycle: a -> a",
                  true, false},
        ErrorCase{"graph_cycle", [] { throw graph::GraphCycleError("cycle at node 'red'"); }, "cycle at node 'red'",
                  true, false},
        ErrorCase{"model", [] { throw representation::ModelError("no example samples"); }, "no example samples", false,
                  false},
        ErrorCase{"detection", [] { throw core::DetectionError("neck must lie in [0, 1]"); }, "neck must lie in [0, 1]",
                  false, false},
        ErrorCase{"objectness", [] { throw dimensions::ObjectnessError("border must lie in (0, 0.5]"); },
                  "border must lie in (0, 0.5]", false, false},
        // The toolkit's messages are one line: a control character shows as \xHH.
        ErrorCase{"input", [] { throw toolkit::InputError("bad\nfile"); }, "bad\\x0afile", false, true},
        ErrorCase{"limit", [] { throw toolkit::LimitError("too many objects", "max-objects"); }, "too many objects",
                  false, true},
        ErrorCase{"query", [] { throw toolkit::QueryError(3, "expected a word"); },
                  "query syntax error at column 3: expected a word", false, true},
        ErrorCase{"unknown_word", [] { throw toolkit::UnknownWordError({"blorp"}, {"red"}); },
                  "the query names 'blorp', which is unknown (known: red)", false, true},
        ErrorCase{"hub", [] { throw toolkit::HubError(toolkit::HubError::Reason::NotCached, "not in the cache"); },
                  "not in the cache", false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The one error the library throws by pointer stays outside the hierarchy, as documented.
TEST(ErrorBase, EnvironmentEmptyStillComesAsAPointer) {
  core::Space space;
  space.update(cv::Mat(4, 6, CV_8UC3, cv::Scalar(10, 20, 30)));
  try {
    space.learnGaussian(core::Identifier("red"), representation::Attribute);
    FAIL() << "nothing was thrown";
  } catch (std::runtime_error* e) {
    const std::string message = e->what();
    delete e;
    EXPECT_EQ(message, "Environment empty");
  }
}

}  // namespace
