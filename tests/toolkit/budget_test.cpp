// The memory budget of a run: images let in from their headers, at once when they are small,
// waiting when they are large, refused when larger than one image may be; and the images in work
// at once never take more than the budget, whatever the threads do.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include <velmori/toolkit/budget.hpp>
#include <velmori/toolkit/detector.hpp>
#include <velmori/toolkit/error.hpp>
#include <velmori/toolkit/hub.hpp>

namespace {

namespace tk = velmori::toolkit;

tk::ImageHeader header(std::uint64_t width, std::uint64_t height) { return {"PNG", width, height}; }

struct AdmitCase {
  const char* name;
  std::uint64_t budget;
  unsigned workers;
  std::uint64_t bytes;
  const char* outcome;  // "own", "shared" or the start of the refusal
};

void PrintTo(const AdmitCase& c, std::ostream* os) { *os << c.name; }

class Admit : public ::testing::TestWithParam<AdmitCase> {};

TEST_P(Admit, LetsInWaitsOrRefuses) {
  tk::MemoryBudget budget(GetParam().budget, GetParam().workers);
  const std::string outcome = GetParam().outcome;
  try {
    const tk::MemoryBudget::Grant grant = budget.admit(header(640, 480), GetParam().bytes);
    EXPECT_EQ(grant.shared() ? "shared" : "own", outcome);
  } catch (const tk::LimitError& e) {
    EXPECT_EQ(e.limit, "memory-budget");
    EXPECT_EQ(std::string(e.what()).rfind(outcome, 0), 0u) << e.what();
  }
}

constexpr std::uint64_t kMiB = 1 << 20;

INSTANTIATE_TEST_SUITE_P(
    Images, Admit,
    ::testing::Values(
        // 400 MiB over 4 workers: 25 MiB of its own each, 300 MiB shared; one image up to 325 MiB.
        AdmitCase{"small_image_within_its_own_share", 400 * kMiB, 4, 25 * kMiB, "own"},
        AdmitCase{"large_image_from_the_shared_part", 400 * kMiB, 4, 25 * kMiB + 1, "shared"},
        AdmitCase{"largest_image", 400 * kMiB, 4, 325 * kMiB, "shared"},
        AdmitCase{"larger_than_one_image_may_be", 400 * kMiB, 4, 325 * kMiB + 1,
                  "the image is 640x480: processing it takes up to 326 MiB, more than the memory budget of 400 MiB "
                  "lets one image have (325 MiB)"},
        AdmitCase{"one_worker_has_it_all", 400 * kMiB, 1, 400 * kMiB, "shared"},
        AdmitCase{"more_than_all", 400 * kMiB, 1, 400 * kMiB + 1, "the image is 640x480"}),
    [](const auto& info) { return std::string(info.param.name); });

// Eight workers let in images of random sizes, holding each for a moment: however they run, the
// images in work at once never take more than the budget, and every image gets in.
TEST(MemoryBudget, ImagesInWorkAtOnceNeverTakeMoreThanTheBudget) {
  constexpr std::uint64_t kBudget = 800 * kMiB;
  constexpr unsigned kWorkers = 8;
  tk::MemoryBudget budget(kBudget, kWorkers);
  std::atomic<std::uint64_t> inWork{0}, most{0};
  std::atomic<int> admitted{0};
  std::vector<std::thread> workers;
  for (unsigned w = 0; w < kWorkers; ++w)
    workers.emplace_back([&, w] {
      std::mt19937_64 random(w);
      std::uniform_int_distribution<std::uint64_t> size(1, budget.largestImage());
      for (int k = 0; k < 200; ++k) {
        const std::uint64_t bytes = size(random);
        const tk::MemoryBudget::Grant grant = budget.admit(header(100, 100), bytes);
        const std::uint64_t now = inWork += bytes;
        for (std::uint64_t seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        std::this_thread::yield();
        inWork -= bytes;
        ++admitted;
      }
    });
  for (std::thread& worker : workers) worker.join();
  EXPECT_EQ(admitted, 200 * static_cast<int>(kWorkers));
  EXPECT_LE(most.load(), kBudget);
  EXPECT_GT(most.load(), budget.largestImage() / 2) << "the images never overlapped";
}

// ---------------------------------------------------------------- the detector's share

// This process's resident memory now and at its peak since the last resetPeak, in bytes.
std::uint64_t statusBytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1)) * 1024;
  return 0;
}
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The default model, loaded once for these tests; none (and a reason) when the hub cannot be
// reached and it is not cached.
struct Model {
  std::unique_ptr<tk::Detector> detector;
  std::string missing;
  std::uint64_t loadedBytes = 0;  // the resident memory its loading added
};

const Model& model() {
  static const Model loaded = [] {
    Model out;
    const std::uint64_t before = statusBytes("VmRSS");
    try {
      out.detector = std::make_unique<tk::Detector>(tk::Detector::load(tk::kDefaultDetector));
    } catch (const tk::HubError& e) {
      if (e.reason != tk::HubError::Reason::Unreachable && e.reason != tk::HubError::Reason::NotCached) throw;
      out.missing = e.what();
    }
    out.loadedBytes = statusBytes("VmRSS") - before;
    return out;
  }();
  return loaded;
}

// What a run counts for the detector holds what it takes: the model as loaded, and the peak of
// one detection of an image of the largest working shape at the default size (measured on this
// process, the peak reset before it).
TEST(DetectorMemory, HoldsWhatTheModelAndADetectionTake) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's own memory (shadow, quarantine) is not the detector's";
#endif
  const Model& loaded = model();
  if (!loaded.detector) GTEST_SKIP() << "the hub cannot be reached and the model is not cached: " << loaded.missing;
  EXPECT_LE(loaded.loadedBytes, tk::detectorModelMemory(*loaded.detector));
  EXPECT_GT(loaded.loadedBytes, tk::detectorModelMemory(*loaded.detector) / 2) << "counted far beyond what it took";

  const tk::DetectorOptions options = tk::DetectorOptions::working(tk::kDefaultDetectorSize);
  cv::Mat image(options.shortestEdge, options.longestEdge, CV_8UC3);
  cv::randu(image, 0, 255);
  const std::uint64_t before = statusBytes("VmRSS");
  resetPeak();
  loaded.detector->detect(image, options);
  const std::uint64_t took = statusBytes("VmHWM") - before;
  EXPECT_LE(took, tk::detectionMemory(options));
  EXPECT_GT(took, tk::detectionMemory(options) / 2) << "counted far beyond what it took";
  // A larger working size counts more, with the working pixels.
  EXPECT_GT(tk::detectionMemory(tk::DetectorOptions::working(800)), tk::detectionMemory(options) * 3 / 2);
}

TEST(DetectorMemory, TheModelComesOffTheBudgetOrIsRefused) {
  const Model& loaded = model();
  if (!loaded.detector) GTEST_SKIP() << "the hub cannot be reached and the model is not cached: " << loaded.missing;
  const std::uint64_t modelBytes = tk::detectorModelMemory(*loaded.detector);
  EXPECT_EQ(tk::budgetBesideDetector(modelBytes + 64 * kMiB, *loaded.detector), 64 * kMiB);
  try {
    tk::budgetBesideDetector(modelBytes, *loaded.detector);
    ADD_FAILURE() << "no refusal";
  } catch (const tk::LimitError& e) {
    EXPECT_EQ(e.limit, "memory-budget");
    EXPECT_NE(std::string(e.what()).find("the object detector's model takes up to"), std::string::npos) << e.what();
  }
}

}  // namespace
