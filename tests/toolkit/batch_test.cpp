// Ordered batches: results in item order whatever the order they finish in, a stop that starts
// nothing more, and a worker's exception passed to the caller.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <velmori/toolkit/batch.hpp>

namespace {

using velmori::toolkit::runOrdered;

class Jobs : public ::testing::TestWithParam<unsigned> {};

// Early items take longest, so later ones finish first; the delivery order must not change.
TEST_P(Jobs, DeliversInItemOrder) {
  constexpr std::size_t kItems = 40;
  std::vector<std::size_t> delivered;
  std::set<unsigned> workers;
  std::mutex seen;
  runOrdered<std::string>(
      kItems, GetParam(),
      [&](std::size_t item, unsigned worker) {
        std::this_thread::sleep_for(std::chrono::microseconds((kItems - item) * 100));
        const std::lock_guard<std::mutex> lock(seen);
        workers.insert(worker);
        return "item " + std::to_string(item);
      },
      [&](std::size_t item, std::string& result) {
        EXPECT_EQ(result, "item " + std::to_string(item));
        delivered.push_back(item);
        return true;
      });
  ASSERT_EQ(delivered.size(), kItems);
  for (std::size_t k = 0; k < kItems; ++k) EXPECT_EQ(delivered[k], k);
  for (const unsigned worker : workers) EXPECT_LT(worker, GetParam());
}

TEST_P(Jobs, AStopStartsNothingMore) {
  std::atomic<std::size_t> started{0};
  std::size_t delivered = 0;
  runOrdered<int>(
      1000, GetParam(),
      [&](std::size_t item, unsigned) {
        ++started;
        return static_cast<int>(item);
      },
      [&](std::size_t item, int&) {
        ++delivered;
        return item < 2;  // stop after the third
      });
  EXPECT_EQ(delivered, 3u);
  EXPECT_LE(started.load(), 3u + 4u * GetParam());  // at most the window ran ahead
}

TEST_P(Jobs, AWorkersExceptionReachesTheCaller) {
  EXPECT_THROW(runOrdered<int>(
                   50, GetParam(),
                   [](std::size_t item, unsigned) {
                     if (item == 7) throw std::runtime_error("seven");
                     return 0;
                   },
                   [](std::size_t, int&) { return true; }),
               std::runtime_error);
}

INSTANTIATE_TEST_SUITE_P(Threads, Jobs, ::testing::Values(1u, 2u, 4u));

}  // namespace
