// Grounding without learning: detection with splitting over the objectness map, and a whole
// description (objectness, detection, the basic colour names scored over every object's mask) of
// a rendered tabletop scene.

#include <cmath>
#include <map>
#include <utility>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/imgproc.hpp>

#include <velmori/colour_names.hpp>
#include <velmori/detection.hpp>
#include <velmori/dimensions.hpp>
#include <velmori/object_colour.hpp>
#include <velmori/objectness.hpp>
#include <velmori/space.hpp>

#include "scene.hpp"

namespace bench {
namespace {

using velmori::core::Identifier;
using velmori::core::Space;

// A wooden table seen from above with ten round and square objects of the basic colours, three
// pairs of them touching, soft shadows and sensor noise.
cv::Mat drawTabletop(cv::Size size) {
  cv::Mat image(size, CV_32FC3);
  for (int y = 0; y < size.height; ++y) {
    for (int x = 0; x < size.width; ++x) {
      const float grain = 0.5f + 0.5f * std::sin(y * 0.21f + 3.0f * std::sin(x * 0.013f));
      image.at<cv::Vec3f>(y, x) = cv::Vec3f(40, 70, 110) * (0.85f + 0.15f * grain);
    }
  }
  const double s = size.width / 640.0;
  const auto at = [&](double x, double y) { return cv::Point(cvRound(x * s), cvRound(y * s)); };
  struct Thing {
    cv::Point centre;
    int radius;
    cv::Scalar bgr;
    bool square;
  };
  const std::vector<Thing> things = {
      {at(90, 90), cvRound(45 * s), {40, 40, 220}, false},     {at(178, 98), cvRound(44 * s), {60, 180, 60}, false},
      {at(330, 90), cvRound(50 * s), {220, 120, 40}, true},    {at(520, 110), cvRound(55 * s), {40, 200, 230}, false},
      {at(110, 300), cvRound(60 * s), {230, 230, 230}, false}, {at(226, 320), cvRound(56 * s), {30, 120, 240}, false},
      {at(390, 300), cvRound(48 * s), {150, 50, 120}, true},   {at(480, 310), cvRound(42 * s), {180, 140, 250}, false},
      {at(300, 420), cvRound(35 * s), {30, 60, 110}, false},   {at(560, 420), cvRound(38 * s), {40, 40, 40}, false},
  };
  for (const Thing& t : things) {
    cv::Mat shape = cv::Mat::zeros(size, CV_32F);
    if (t.square) {
      cv::rectangle(shape, cv::Rect(t.centre - cv::Point(t.radius, t.radius), cv::Size(2 * t.radius, 2 * t.radius)),
                    1.0, cv::FILLED, cv::LINE_AA);
    } else {
      cv::circle(shape, t.centre, t.radius, 1.0, cv::FILLED, cv::LINE_AA);
    }
    cv::Mat shadow;
    cv::GaussianBlur(shape, shadow, cv::Size(), 6.0 * s);
    cv::Mat dark;
    cv::merge(std::vector<cv::Mat>(3, 1.0f - 0.4f * shadow), dark);
    cv::multiply(image, dark, image);
    cv::Mat colour(size, CV_32FC3, t.bgr), alpha;
    cv::merge(std::vector<cv::Mat>(3, shape), alpha);
    image = image.mul(cv::Scalar::all(1.0) - alpha) + colour.mul(alpha);
  }
  cv::Mat noise(size, CV_32FC3);
  cv::RNG rng(20240611);
  rng.fill(noise, cv::RNG::NORMAL, 0.0, 2.0);
  image += noise;
  cv::Mat out;
  image.convertTo(out, CV_8UC3);
  return out;
}

// The scene at `size`, drawn once per size: drawing a large one takes seconds, and several
// benchmarks use it.
cv::Mat tabletop(cv::Size size) {
  static std::map<std::pair<int, int>, cv::Mat> drawn;
  const auto key = std::make_pair(size.width, size.height);
  auto found = drawn.find(key);
  if (found == drawn.end()) found = drawn.emplace(key, drawTabletop(size)).first;
  return found->second;
}

void setUp(Space& space, const cv::Mat& image) {
  space.setProgressSink(bench::dropLine);
  space.update(image);
  space.addDimension(velmori::dimensions::color);
  space.addObjects(velmori::dimensions::objectness);
  velmori::representation::addColourNames(space);  // the default vocabulary's colour words
}

// Detection with splitting over an objectness map already computed for the frame.
void BM_DetectSplit(benchmark::State& state) {
  const cv::Size size(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  Space space;
  setUp(space, tabletop(size));
  space.field(Identifier("objectness"));
  std::size_t found = 0;
  const long faults = pageFaults();
  for (auto _ : state) {
    const auto objects = velmori::core::detect(space);
    found = objects.size();
    benchmark::DoNotOptimize(objects.data());
  }
  state.counters["objects"] = static_cast<double>(found);
  state.counters["faults/frame"] = static_cast<double>(pageFaults() - faults) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_DetectSplit)->Args({640, 480})->Args({1920, 1080})->Unit(benchmark::kMillisecond);

// The objectness field alone, for a new frame.
void BM_Objectness(benchmark::State& state) {
  const cv::Size size(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  const cv::Mat image = tabletop(size);
  Space space;
  setUp(space, image);
  const long faults = pageFaults();
  for (auto _ : state) {
    space.update(image);
    benchmark::DoNotOptimize(space.field(Identifier("objectness")).mat.data);
  }
  state.counters["faults/frame"] = static_cast<double>(pageFaults() - faults) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Objectness)->Args({640, 480})->Unit(benchmark::kMillisecond);

// A whole description of a new frame with no concepts learned: objectness, detection with
// splitting, the objects put in the object cache, and the twelve colour words of the default
// vocabulary scored over each object's mask as the tool's report scores them (from the colour
// cells over each object's box, without the words' image-sized maps; each object's highlights and
// shadows left out).
void BM_DescribeDefault(benchmark::State& state) {
  const cv::Size size(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  const cv::Mat image = tabletop(size);
  Space space;
  setUp(space, image);
  std::vector<const velmori::representation::ColourName*> names;
  for (const auto& name : velmori::representation::colourNames())
    names.push_back(
        dynamic_cast<const velmori::representation::ColourName*>(space.representations.at(Identifier(name)).get()));
  std::size_t found = 0;
  const long faults = pageFaults();
  for (auto _ : state) {
    space.update(image);
    auto objects = velmori::core::detect(space);
    velmori::core::cacheObjects(space, objects);
    for (const auto& object : objects) {
      const velmori::core::DetectedObject part = velmori::core::colourPixels(space, object);
      benchmark::DoNotOptimize(velmori::core::colourNameMeans(space, names, part).data());
    }
    found = objects.size();
  }
  state.counters["objects"] = static_cast<double>(found);
  state.counters["faults/frame"] = static_cast<double>(pageFaults() - faults) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_DescribeDefault)->Args({640, 480})->Args({1920, 1080})->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bench
