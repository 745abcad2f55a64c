// The memory budget of a run: images let in from their headers, at once when they are small,
// waiting when they are large, refused when larger than one image may be; and the images in work
// at once never take more than the budget, whatever the threads do.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <velmori/toolkit/budget.hpp>
#include <velmori/toolkit/error.hpp>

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

}  // namespace
