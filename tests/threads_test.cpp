// Two Spaces on two threads, each through the whole pipeline frame after frame: colour, learning,
// attribute and relation models, detection, description and a query graph. A Space is used by one
// thread at a time, but any number of Spaces run side by side: they share nothing, so each thread
// gets what it gets alone. scripts/test.sh also runs this under ThreadSanitizer.

#include <cstdint>
#include <iostream>
#include <memory>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <velmori/detection.hpp>
#include <velmori/dimensions.hpp>
#include <velmori/graph.hpp>
#include <velmori/objectness.hpp>
#include <velmori/representation.hpp>
#include <velmori/space.hpp>

namespace {

using velmori::core::Description;
using velmori::core::FieldSet;
using velmori::core::Identifier;
using velmori::core::ProgressSink;
using velmori::core::Space;
namespace rep = velmori::representation;
namespace graph = velmori::graph;

// A noisy grey scene with a red and a blue square whose places depend on the frame number.
cv::Mat frame(int k) {
  cv::Mat image(120, 160, CV_8UC3, cv::Scalar(110, 120, 115));
  cv::rectangle(image, cv::Rect(10 + 3 * k, 20, 40, 40), cv::Scalar(40, 40, 200), cv::FILLED);
  cv::rectangle(image, cv::Rect(100 - 2 * k, 60, 45, 40), cv::Scalar(200, 60, 40), cv::FILLED);
  cv::Mat noise(image.size(), CV_8UC3);
  cv::RNG rng(static_cast<std::uint64_t>(k) + 7);
  rng.fill(noise, cv::RNG::UNIFORM, cv::Scalar::all(0), cv::Scalar::all(20));
  return image + noise;
}

// Everything one host thread does with its Space over a few frames: what it learns, what it
// detects and how it describes each frame, and the answer of a query, as text. Its frames start
// at frame(first); its progress lines go to `sink` when one is given.
std::string pipeline(int first = 0, const ProgressSink& sink = nullptr) {
  Space space;
  if (sink) space.setProgressSink(sink);
  space.update(frame(first));
  space.addDimension(velmori::dimensions::bias);
  space.addDimension(velmori::dimensions::color);
  space.addDimension(velmori::dimensions::position);
  const std::vector<Identifier> dims = {Identifier("lightness"), Identifier("greenred"), Identifier("blueyellow")};
  space.addTrainingData(Identifier("environment"), dims, std::nullopt, 1);
  space.addTrainingData(Identifier("red"), dims, cv::Rect(15, 25, 30, 30), 0);
  space.addTrainingData(Identifier("blue"), dims, cv::Rect(105, 65, 30, 30), 0);
  space.learnGaussian(Identifier("red"), rep::Attribute);
  space.learnGaussian(Identifier("blue"), rep::Attribute);
  const Identifier dx("x", std::string("diff")), dy("y", std::string("diff"));
  const rep::Linear bright(rep::Attribute, {{Identifier("lightness"), 1.0f}, {Identifier("bias"), -0.2f}});
  const rep::Gaussian left(rep::Relation, {{dx, -0.3f}}, {{dx, 0.2f}}, {{dx, 1.0f}}, 1);
  const rep::Gaussian near(rep::Relation, {{dx, 0.0f}, {dy, 0.0f}}, {{dx, 0.3f}, {dy, 0.3f}}, {{dx, 1.0f}, {dy, 1.0f}},
                           1);
  const rep::Gaussian above(rep::Relation, {{dy, -0.3f}}, {{dy, 0.2f}}, {{dy, 1.0f}}, 1);
  space.addRepresentation(Identifier("bright"), const_cast<rep::Linear*>(&bright));
  space.addRepresentation(Identifier("left"), const_cast<rep::Gaussian*>(&left));
  space.addRepresentation(Identifier("near"), const_cast<rep::Gaussian*>(&near));
  space.addRepresentation(Identifier("above"), const_cast<rep::Gaussian*>(&above));
  space.addObjects([](Space& s) {
    const cv::Mat red = s.field(Identifier("red")).mat, blue = s.field(Identifier("blue")).mat;
    cv::Mat redMask, blueMask;
    cv::threshold(red, redMask, 0.5, 1.0, cv::THRESH_BINARY);
    cv::threshold(blue, blueMask, 0.5, 1.0, cv::THRESH_BINARY);
    return FieldSet{{"cup", redMask}, {"ball", blueMask}};
  });

  std::string text;
  for (int k = first; k < first + 4; ++k) {
    space.update(frame(k));
    for (const Description& d : space.describe()) {
      text += d.trajector_id;
      for (const auto& a : d.attributes) text += " " + a.attribute + "=" + std::to_string(a.value);
      for (const auto& r : d.relations) text += " " + r.relation + "(" + r.landmark_id + ")=" + std::to_string(r.value);
      text += "\n";
    }
    auto cup = std::make_shared<graph::Object>(Identifier("cup"));
    auto red = std::make_shared<graph::Attribute>(Identifier("red"), std::nullopt);
    graph::Relation query(Identifier("left"), cup, red);
    double lo = 0.0, hi = 0.0;
    cv::minMaxIdx(query.eval(space).mat, &lo, &hi);
    text += "query " + std::to_string(lo) + " " + std::to_string(hi) + "\n";
    space.releaseMemory();
  }
  return text;
}

// What a host that learns nothing gets: objectness, detection with splitting and the mask scores of
// each object, frame after frame, as text.
std::string objectnessPipeline() {
  Space space;
  space.update(frame(0));
  space.addDimension(velmori::dimensions::bias);
  space.addDimension(velmori::dimensions::color);
  space.addObjects(velmori::dimensions::objectness);
  std::string text;
  for (int k = 0; k < 4; ++k) {
    space.update(frame(k));
    for (const auto& found : velmori::core::detect(space)) {
      const auto& o = found.object;
      text += o.id + " " + std::to_string(o.x) + "," + std::to_string(o.y) + "," + std::to_string(o.w) + "," +
              std::to_string(o.h) +
              " lightness=" + std::to_string(velmori::core::maskMean(space.field(Identifier("lightness")).mat, found)) +
              "\n";
    }
    space.releaseMemory();
  }
  return text;
}

// Swallows the progress lines of both threads.
class Discard : public std::streambuf {
 protected:
  int overflow(int c) override { return c; }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

TEST(Threads, TwoSpacesOnTwoThreadsGetWhatEachGetsAlone) {
  Discard discard;
  std::streambuf* saved = std::cout.rdbuf(&discard);
  const std::string alone = pipeline();
  std::string first, second;
  std::thread a([&] { first = pipeline(); });
  std::thread b([&] { second = pipeline(); });
  a.join();
  b.join();
  std::cout.rdbuf(saved);
  EXPECT_NE(alone.find("cup_2 "), std::string::npos) << alone;
  EXPECT_EQ(first, alone);
  EXPECT_EQ(second, alone);
}

// Each Space hands its lines to its own sink on its own thread: each sink gets the lines its
// pipeline makes alone (other frames, so other numbers), whole and in order, and std::cout none.
TEST(Threads, TwoSpacesSendTheirLinesToTheirOwnSinks) {
  using Lines = std::vector<std::string>;
  const auto into = [](Lines& lines) { return [&lines](const std::string& line) { lines.push_back(line); }; };
  Lines aloneFirst, aloneSecond, first, second;
  pipeline(0, into(aloneFirst));
  pipeline(2, into(aloneSecond));
  ASSERT_NE(aloneFirst, aloneSecond);
  std::ostringstream written;
  std::streambuf* saved = std::cout.rdbuf(written.rdbuf());
  std::thread a([&] { pipeline(0, into(first)); });
  std::thread b([&] { pipeline(2, into(second)); });
  a.join();
  b.join();
  std::cout.rdbuf(saved);
  EXPECT_EQ(first, aloneFirst);
  EXPECT_EQ(second, aloneSecond);
  EXPECT_EQ(written.str(), "");
}

TEST(Threads, TwoSpacesFindObjectsByObjectnessOnTwoThreads) {
  Discard discard;
  std::streambuf* saved = std::cout.rdbuf(&discard);
  // Both threads start at once, so whatever the first detection sets up is first touched on two.
  std::string first, second;
  std::thread a([&] { first = objectnessPipeline(); });
  std::thread b([&] { second = objectnessPipeline(); });
  a.join();
  b.join();
  const std::string alone = objectnessPipeline();
  std::cout.rdbuf(saved);
  EXPECT_NE(alone.find("lightness="), std::string::npos) << alone;
  EXPECT_EQ(first, alone);
  EXPECT_EQ(second, alone);
}

}  // namespace
