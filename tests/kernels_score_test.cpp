// Detection's clamped weighted sum (library/kernels/score.hpp): each value clamped to [0, 1] with
// NaN as 0, and summed in the order every object score depends on: eight lane sums, then the tail.

#include "kernels/score.hpp"

#include <algorithm>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"

namespace {

using velmori::kernels::clampedWeightedSum;
using velmori::test::bitsOf;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

float clamped(float v) { return v > 0.0f ? std::min(v, 1.0f) : 0.0f; }

// The documented order, one value at a time: lane k sums values k, k + 8, ...; the lanes are added
// in order, then the values past the last whole eight.
float inLaneOrder(const std::vector<float>& v, const std::vector<float>& w) {
  const int n = static_cast<int>(v.size()), whole = n / 8 * 8;
  float lanes[8] = {};
  for (int i = 0; i < whole; ++i)
    lanes[i % 8] = lanes[i % 8] + clamped(v[static_cast<std::size_t>(i)]) * w[static_cast<std::size_t>(i)];
  float s = 0.0f;
  for (const float lane : lanes) s += lane;
  for (int i = whole; i < n; ++i) s += clamped(v[static_cast<std::size_t>(i)]) * w[static_cast<std::size_t>(i)];
  return s;
}

// Values that are sums of few powers of two add up exactly in any order: the clamp alone decides.
TEST(ClampedWeightedSum, ClampsEachValueAndCountsNaNAsZero) {
  const std::vector<float> v = {-1.0f, 0.25f, 2.0f, kNaN, kInf, -kInf, 0.5f, 1.0f, 0.125f, kNaN, 3.0f};
  const std::vector<float> ones(v.size(), 1.0f);
  // 0 + 0.25 + 1 + 0 + 1 + 0 + 0.5 + 1 | 0.125 + 0 + 1
  EXPECT_EQ(clampedWeightedSum(v.data(), ones.data(), static_cast<int>(v.size())), 4.875f);
  EXPECT_EQ(clampedWeightedSum(v.data(), ones.data(), 8), 3.75f);       // the vector steps alone
  EXPECT_EQ(clampedWeightedSum(v.data() + 8, ones.data(), 3), 1.125f);  // the tail alone
  EXPECT_EQ(clampedWeightedSum(v.data(), ones.data(), 0), 0.0f);
}

// A value outside the object weighs 0, even where it is no number at all.
TEST(ClampedWeightedSum, ValuesOutsideTheMaskAddNothing) {
  const std::vector<float> v = {kNaN, kInf, -kInf, 0.75f, kNaN, kInf, 5.0f, 0.5f, kNaN, 0.25f};
  const std::vector<float> w = {0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 1.0f};
  EXPECT_EQ(clampedWeightedSum(v.data(), w.data(), static_cast<int>(v.size())), 1.5f);
}

// Random values whose sums round: every length from none to past several vector steps, against
// the order written out. A build that summed in another order (sixteen lanes, or the tail first)
// would differ in the last bits.
TEST(ClampedWeightedSum, SumsInEightLanesThenTheTail) {
  std::mt19937 random(7);
  std::uniform_real_distribution<float> value(-0.3f, 1.3f);
  std::bernoulli_distribution inside(0.8), missing(0.05);
  for (int n = 0; n <= 70; ++n) {
    std::vector<float> v(static_cast<std::size_t>(n)), w(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      v[static_cast<std::size_t>(i)] = missing(random) ? kNaN : value(random);
      w[static_cast<std::size_t>(i)] = inside(random) ? 1.0f : 0.0f;
    }
    EXPECT_EQ(bitsOf(clampedWeightedSum(v.data(), w.data(), n)), bitsOf(inLaneOrder(v, w))) << n << " values";
  }
}

}  // namespace
