// The joint colour model's per-pixel steps (library/kernels/joint.hpp): the squared whitened
// distance and the exp's argument, the same float steps for every pixel and every number of
// dimensions, and NaN kept where an input was NaN.

#include "kernels/joint.hpp"

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"

namespace {

using velmori::kernels::keepUndefined;
using velmori::kernels::squaredDistances;
using velmori::test::bitsOf;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

struct Inputs {
  std::vector<std::vector<float>> planes;
  std::vector<const float*> rows;
  std::vector<float> mean, w;
};

Inputs randomInputs(int d, int n, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> value(-2.0f, 2.0f);
  Inputs in;
  in.planes.assign(static_cast<std::size_t>(d), std::vector<float>(static_cast<std::size_t>(n)));
  for (auto& plane : in.planes) {
    for (float& x : plane) x = value(random);
    in.rows.push_back(plane.data());
  }
  for (int k = 0; k < d; ++k) in.mean.push_back(value(random));
  for (int k = 0; k < d * d; ++k) in.w.push_back(value(random));
  return in;
}

// The documented steps, a pixel at a time: y_k = w_k0 a_0 + w_k1 a_1 + ..., q = y_0^2 + y_1^2 + ...
float reference(const Inputs& in, int d, int i) {
  float q = 0.0f;
  for (int k = 0; k < d; ++k) {
    float y = 0.0f;
    for (int j = 0; j < d; ++j) {
      y = y + in.w[static_cast<std::size_t>(k * d + j)] *
                  (in.planes[static_cast<std::size_t>(j)][static_cast<std::size_t>(i)] -
                   in.mean[static_cast<std::size_t>(j)]);
    }
    q = q + y * y;
  }
  return q;
}

class SquaredDistances : public ::testing::TestWithParam<int> {};

// Every length up to a few vector steps: body and tail alike, value for value. Three dimensions
// take their own loop, which must give what the general steps give.
TEST_P(SquaredDistances, EveryPixelTakesTheSameSteps) {
  const int d = GetParam();
  for (int n = 0; n <= 40; ++n) {
    const Inputs in = randomInputs(d, n, 11u + static_cast<unsigned>(n));
    std::vector<float> q(static_cast<std::size_t>(n)), t(static_cast<std::size_t>(n));
    squaredDistances(in.rows.data(), in.mean.data(), in.w.data(), d, n, q.data(), t.data());
    for (int i = 0; i < n; ++i) {
      const float want = reference(in, d, i);
      ASSERT_EQ(bitsOf(q[static_cast<std::size_t>(i)]), bitsOf(want)) << n << " pixels, pixel " << i;
      ASSERT_EQ(bitsOf(t[static_cast<std::size_t>(i)]), bitsOf(want * -0.5f)) << n << " pixels, pixel " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Dimensions, SquaredDistances, ::testing::Values(1, 2, 3, 4),
                         [](const auto& info) { return std::to_string(info.param) + "_dimensions"; });

TEST(SquaredDistances, NaNInputGivesNaN) {
  Inputs in = randomInputs(3, 19, 3);
  in.planes[1][4] = kNaN;   // in the vector steps
  in.planes[2][17] = kNaN;  // in the tail
  std::vector<float> q(19), t(19);
  squaredDistances(in.rows.data(), in.mean.data(), in.w.data(), 3, 19, q.data(), t.data());
  for (int i = 0; i < 19; ++i) EXPECT_EQ(std::isnan(q[static_cast<std::size_t>(i)]), i == 4 || i == 17) << i;
}

TEST(KeepUndefined, PutsNaNBackWhereTheDistanceWasNaN) {
  for (int n = 0; n <= 20; ++n) {
    std::vector<float> q(static_cast<std::size_t>(n)), e(static_cast<std::size_t>(n)), out(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      q[static_cast<std::size_t>(i)] = i % 3 == 1 ? kNaN : static_cast<float>(i);
      e[static_cast<std::size_t>(i)] = 0.5f + static_cast<float>(i);  // what an exp that drops NaN gives
    }
    keepUndefined(q.data(), e.data(), n, out.data());
    for (int i = 0; i < n; ++i) {
      if (i % 3 == 1) {
        EXPECT_TRUE(std::isnan(out[static_cast<std::size_t>(i)])) << n << " values, value " << i;
      } else {
        EXPECT_EQ(out[static_cast<std::size_t>(i)], e[static_cast<std::size_t>(i)]) << n << " values, value " << i;
      }
    }
  }
}

}  // namespace
