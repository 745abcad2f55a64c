// The object detector on one 640x480 photo (darknet's dog.jpg, scaled; a synthetic picture when
// the photo has not been fetched), at each working size it offers, on one thread and on all
// cores. The model comes through the hub cache as the detector loads it; without it, each
// benchmark is skipped with the reason.

#include <cstdlib>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <velmori/toolkit/batch.hpp>
#include <velmori/toolkit/detector.hpp>

#include "../toolkit/detector/detr.hpp"

namespace {

namespace tk = velmori::toolkit;

struct Loaded {
  std::unique_ptr<tk::Detector> detector;
  std::string error;
};

const Loaded& loaded() {
  static const Loaded model = [] {
    Loaded out;
    try {
      out.detector = std::make_unique<tk::Detector>(tk::Detector::load(tk::kDefaultDetector));
    } catch (const std::exception& e) {
      out.error = e.what();
    }
    return out;
  }();
  return model;
}

const cv::Mat& photo() {
  static const cv::Mat image = [] {
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    const char* home = std::getenv("HOME");
    const std::string cache = xdg && *xdg ? xdg : std::string(home ? home : "") + "/.cache";
    cv::Mat read = cv::imread(cache + "/velmori/photos/usr/share/darknet/data/dog.jpg");
    cv::Mat out(480, 640, CV_8UC3);
    if (read.empty()) cv::randu(out, 0, 255);
    else cv::resize(read, out, out.size(), 0, 0, cv::INTER_AREA);
    return out;
  }();
  return image;
}

// Arguments: the working size's shorter side, and the threads (0: one per core).
void BM_Detect(benchmark::State& state) {
  const Loaded& model = loaded();
  if (!model.detector) {
    state.SkipWithError(("no model: " + model.error).c_str());
    return;
  }
  const int before = cv::getNumThreads();
  const int threads = state.range(1) > 0 ? static_cast<int>(state.range(1)) : static_cast<int>(tk::availableCores());
  cv::setNumThreads(threads);
  const tk::DetectorOptions options = tk::DetectorOptions::working(static_cast<int>(state.range(0)));
  std::size_t objects = 0;
  for (auto _ : state) objects = model.detector->detect(photo(), options).size();
  cv::setNumThreads(before);
  const cv::Size size = tk::workingSize(photo().size(), options.shortestEdge, options.longestEdge);
  state.counters["threads"] = threads;
  state.counters["objects"] = static_cast<double>(objects);
  state.counters["positions"] = ((size.width + 31) / 32) * ((size.height + 31) / 32);
}
BENCHMARK(BM_Detect)
    ->ArgNames({"edge", "threads"})
    ->Args({800, 1})
    ->Args({800, 0})
    ->Args({640, 1})
    ->Args({640, 0})
    ->Args({480, 1})
    ->Args({480, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
