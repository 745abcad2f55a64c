#pragma once
// What the core tests share: standard output captured per test, an exact map comparison, and the
// small scene builders (fixed generators, object boxes, host models) several test files use.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <velmori/representation.hpp>
#include <velmori/space.hpp>
#include <velmori/structs.hpp>

namespace velmori::test {

/// Sends std::cout into a string while it lives.
class CoutCapture {
 public:
  CoutCapture() : saved(std::cout.rdbuf(text.rdbuf())) {}
  ~CoutCapture() { std::cout.rdbuf(saved); }
  CoutCapture(const CoutCapture&) = delete;
  CoutCapture& operator=(const CoutCapture&) = delete;

  /// What was written since the last call.
  std::string take() {
    std::string written = text.str();
    text.str("");
    return written;
  }
  /// What was written since the last take(), line by line (kept).
  std::vector<std::string> lines() const {
    std::vector<std::string> result;
    std::istringstream in(text.str());
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
  }

 private:
  std::ostringstream text;
  std::streambuf* saved;
};

/// A test whose standard output is captured: output() takes the text, lines() reads it.
class CapturedTest : public ::testing::Test {
 protected:
  void SetUp() override { capture = std::make_unique<CoutCapture>(); }
  void TearDown() override { capture.reset(); }

  std::string output() { return capture->take(); }
  std::vector<std::string> lines() const { return capture->lines(); }
  std::vector<std::string> takeLines() {
    std::vector<std::string> result = lines();
    output();
    return result;
  }

 private:
  std::unique_ptr<CoutCapture> capture;
};

/// The bits of a float, for comparisons exact to the last bit (a NaN's and a zero's sign too).
inline std::uint32_t bitsOf(float f) {
  std::uint32_t b = 0;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

/// Same size, type and values; NaN matches NaN.
inline ::testing::AssertionResult sameMap(const cv::Mat& actual, const cv::Mat& expected) {
  if (actual.size() != expected.size() || actual.type() != expected.type()) {
    return ::testing::AssertionFailure() << "size/type " << actual.size() << "/" << actual.type() << " instead of "
                                         << expected.size() << "/" << expected.type();
  }
  if (expected.empty()) return ::testing::AssertionSuccess();
  if (expected.depth() == CV_32F) {
    for (int r = 0; r < expected.rows; ++r) {
      for (int c = 0; c < expected.cols * expected.channels(); ++c) {
        const float a = actual.ptr<float>(r)[c], e = expected.ptr<float>(r)[c];
        if (!(a == e || (std::isnan(a) && std::isnan(e)))) {
          return ::testing::AssertionFailure() << "values differ:\n" << actual << "\ninstead of\n" << expected;
        }
      }
    }
  } else if (cv::norm(actual, expected, cv::NORM_INF) != 0.0) {
    return ::testing::AssertionFailure() << "values differ:\n" << actual << "\ninstead of\n" << expected;
  }
  return ::testing::AssertionSuccess();
}

/// A generator answering fixed maps, deep-copied at each run.
inline core::Generator fixedMaps(std::map<std::string, cv::Mat> maps) {
  return [maps = std::move(maps)](core::Space&) {
    core::FieldSet set;
    for (const auto& [name, map] : maps) set.emplace(name, core::Field(map));
    return set;
  };
}

/// A generator of one constant map of the current size per name, counting its runs.
inline core::Generator constants(std::map<std::string, float> values,
                                 std::shared_ptr<int> runs = std::make_shared<int>(0)) {
  return [values = std::move(values), runs = std::move(runs)](core::Space& s) {
    ++*runs;
    core::FieldSet set;
    for (const auto& [name, value] : values) set[name] = core::Field(cv::Mat(s.size, CV_32F, cv::Scalar(value)));
    return set;
  };
}

/// An object generator answering one map named `name`: 1.0 on each of `blobs`, 0 elsewhere.
inline core::Generator objectMap(const std::string& name, cv::Size size, const std::vector<cv::Rect>& blobs) {
  cv::Mat map = cv::Mat::zeros(size, CV_32F);
  for (const cv::Rect& blob : blobs) map(blob).setTo(1.0);
  return fixedMaps({{name, map}});
}

/// A detected object with these class scores over `box`.
inline core::LocalizedObject object(std::map<std::string, float> classes, cv::Rect box = {0, 0, 1, 1}) {
  core::LocalizedObject o;
  o.classes = std::move(classes);
  o.x = box.x;
  o.y = box.y;
  o.w = box.width;
  o.h = box.height;
  return o;
}

/// A host model whose field a function computes; counts its evaluations across clones.
class FnModel : public representation::Representation {
 public:
  using Fn = std::function<core::Field(core::Space&)>;

  FnModel(representation::Type type, Fn fn, std::shared_ptr<int> evaluations = std::make_shared<int>(0))
      : Representation(type), fn(std::move(fn)), evaluations(std::move(evaluations)) {}
  core::Field evaluate(core::Space& space) const override {
    ++*evaluations;
    return fn(space);
  }
  Representation* clone() const override { return new FnModel(type, fn, evaluations); }

 private:
  Fn fn;
  std::shared_ptr<int> evaluations;
};

/// Registers an FnModel under `id`.
inline void addModel(core::Space& space, const core::Identifier& id, representation::Type type, FnModel::Fn fn,
                     std::shared_ptr<int> evaluations = std::make_shared<int>(0)) {
  FnModel model(type, std::move(fn), std::move(evaluations));
  space.addRepresentation(id, &model);
}

/// Registers a model whose field is a copy of `map`.
inline void addFixedModel(core::Space& space, const core::Identifier& id, representation::Type type, cv::Mat map,
                          std::shared_ptr<int> evaluations = std::make_shared<int>(0)) {
  addModel(
      space, id, type, [map](core::Space&) { return core::Field(map); }, std::move(evaluations));
}

/// Registers a model whose field is `value` everywhere, at the current size.
inline void addConstantModel(core::Space& space, const core::Identifier& id, representation::Type type, float value,
                             std::shared_ptr<int> evaluations = std::make_shared<int>(0)) {
  addModel(
      space, id, type, [value](core::Space& s) { return core::Field(cv::Mat(s.size, CV_32F, cv::Scalar(value))); },
      std::move(evaluations));
}

}  // namespace velmori::test
