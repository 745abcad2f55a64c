// Objectness's distance from the background's modes (library/kernels/objectness.hpp): the
// brightness factor that fits best within its bounds, the nearest of several modes, and the same
// steps for a pixel in the vector body and in the tail.

#include "kernels/objectness.hpp"

#include <cmath>
#include <random>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"

namespace {

using velmori::kernels::floorDistance2;
using velmori::kernels::floorLight;
using velmori::kernels::Mode;
using velmori::kernels::nearestMode;
using velmori::test::bitsOf;

constexpr float kShadeCost = 8.0f;

// A mode with precision P = p I (an isotropic spread) around m.
Mode isotropic(float p, float l, float a, float b) {
  const float pm0 = p * l, pm1 = p * a, pm2 = p * b;
  return {p, 0.0f, 0.0f, p, 0.0f, p, pm0, pm1, pm2, l * pm0 + a * pm1 + b * pm2};
}

float distanceOf(float l, float a, float b, const std::vector<Mode>& modes, float darkest, float brightest) {
  float out = 0.0f;
  nearestMode(&l, &a, &b, 1, modes.data(), static_cast<int>(modes.size()), darkest, brightest, kShadeCost, &out);
  return out;
}

// The mode's own colour is at distance 0; half as bright, within the bounds, costs only the
// shading: 8 (0.5 - 1)^2 = 2 (exact in float). Bounded at 0.8, the factor stops there and the
// rest is colour distance: |x - 0.8 m|^2 + 8 (0.8 - 1)^2 = 15^2 + 0.32.
TEST(NearestMode, FitsTheBrightnessWithinItsBounds) {
  const std::vector<Mode> grey = {isotropic(1.0f, 50.0f, 0.0f, 0.0f)};
  EXPECT_EQ(distanceOf(50.0f, 0.0f, 0.0f, grey, 0.5f, 1.5f), 0.0f);
  EXPECT_EQ(distanceOf(25.0f, 0.0f, 0.0f, grey, 0.5f, 1.5f), 2.0f);
  EXPECT_NEAR(distanceOf(25.0f, 0.0f, 0.0f, grey, 0.8f, 1.5f), 225.32f, 1e-3f);  // float rounding of 625 - 2000 + 1600
  EXPECT_NEAR(distanceOf(100.0f, 0.0f, 0.0f, grey, 0.5f, 1.5f), 625.0f + 2.0f, 1e-3f);  // 100 - 75, 8 (1.5 - 1)^2
}

TEST(NearestMode, TakesTheNearestOfSeveralModes) {
  const std::vector<Mode> modes = {isotropic(1.0f, 50.0f, 40.0f, 0.0f), isotropic(1.0f, 50.0f, -40.0f, 0.0f)};
  const float toFirst = distanceOf(50.0f, 38.0f, 0.0f, {modes[0]}, 0.5f, 1.5f);
  const float toSecond = distanceOf(50.0f, 38.0f, 0.0f, {modes[1]}, 0.5f, 1.5f);
  ASSERT_LT(toFirst, toSecond);
  EXPECT_EQ(distanceOf(50.0f, 38.0f, 0.0f, modes, 0.5f, 1.5f), toFirst);
  const std::vector<Mode> swapped = {modes[1], modes[0]};
  EXPECT_EQ(distanceOf(50.0f, 38.0f, 0.0f, swapped, 0.5f, 1.5f), toFirst);
}

// A row of random pixels, all at once (most of them in the vector steps) and one by one (each
// a tail of its own): the same bits, pixel for pixel.
TEST(NearestMode, EveryPixelTakesTheSameStepsInTheVectorStepsAndTheTail) {
  std::mt19937 random(5);
  std::uniform_real_distribution<float> lightness(0.0f, 100.0f), opponent(-60.0f, 60.0f), precision(0.001f, 0.05f);
  std::vector<Mode> modes;
  for (int k = 0; k < 3; ++k) {
    Mode m = isotropic(precision(random), lightness(random), opponent(random), opponent(random));
    m.p01 = 0.3f * m.p00;  // correlated channels, so every product counts
    m.p12 = -0.2f * m.p11;
    modes.push_back(m);
  }
  constexpr int n = 37;
  std::vector<float> l(n), a(n), b(n), all(n);
  for (int i = 0; i < n; ++i) {
    l[static_cast<std::size_t>(i)] = lightness(random);
    a[static_cast<std::size_t>(i)] = opponent(random);
    b[static_cast<std::size_t>(i)] = opponent(random);
  }
  nearestMode(l.data(), a.data(), b.data(), n, modes.data(), 3, 0.6f, 1.4f, kShadeCost, all.data());
  for (int i = 0; i < n; ++i) {
    const auto k = static_cast<std::size_t>(i);
    EXPECT_EQ(bitsOf(all[k]), bitsOf(distanceOf(l[k], a[k], b[k], modes, 0.6f, 1.4f))) << "pixel " << i;
    EXPECT_GE(all[k], 0.0f);
  }
}

// A pixel read against the floor under it: its share of the floor's light, and how far its
// a*, b* lie from the floor's darkened as much. Half the floor's light with half its a*, b* is a
// shadow: light 0.5, hue 0, at `contrast` (the deepest shadow allowed: (1 - 0.5) * 2). Twice the
// light is past the brightest limit, 1.25 of it is within; a hue past the drift adds its excess.
TEST(FloorKernels, ReadAPixelAgainstTheFloorUnderIt) {
  const auto read = [](float l, float a, float b, float fl, float fa, float fb) {
    float light = 0.0f, hue2 = 0.0f, d2 = 0.0f;
    floorLight(&l, &a, &b, &fl, &fa, &fb, 1, &light, &hue2);
    const float hue = std::sqrt(hue2);
    floorDistance2(&light, &hue, 1, 2.0f, 2.0f, 1.0f / 0.35f, 2.0f, 10.0f, 1.0f / 3.0f, &d2);
    return std::pair{light, d2};
  };
  EXPECT_EQ(read(34.0f, 10.0f, -20.0f, 84.0f, 20.0f, -40.0f), std::pair(0.5f, 4.0f));
  EXPECT_EQ(read(84.0f, 20.0f, -40.0f, 84.0f, 20.0f, -40.0f), std::pair(1.0f, 0.0f));
  const auto [bright, bd2] = read(109.0f, 0.0f, 0.0f, 84.0f, 0.0f, 0.0f);  // 1.25 of the light
  EXPECT_FLOAT_EQ(bright, 1.25f);
  EXPECT_NEAR(std::sqrt(bd2), 2.0f * 0.25f / 0.35f, 1e-5f);
  // Level with the floor, 8 units of a* off: 6 past the drift of 2, 2 units of 3.
  EXPECT_NEAR(std::sqrt(read(50.0f, 8.0f, 0.0f, 50.0f, 0.0f, 0.0f).second), 2.0f, 1e-5f);
  // No floor light at all (L* -16): the pixel's light is read against 1, never divided by 0.
  EXPECT_EQ(read(0.0f, 0.0f, 0.0f, -16.0f, 0.0f, 0.0f).first, 16.0f);
}

// A row of random pixels on a random floor, all at once and one by one: the same bits.
TEST(FloorKernels, EveryPixelTakesTheSameStepsInTheVectorStepsAndTheTail) {
  std::mt19937 random(11);
  std::uniform_real_distribution<float> lightness(0.0f, 100.0f), opponent(-60.0f, 60.0f);
  constexpr int n = 37;
  std::vector<float> l(n), a(n), b(n), fl(n), fa(n), fb(n), light(n), hue(n), d2(n);
  for (std::size_t i = 0; i < n; ++i) {
    l[i] = lightness(random);
    a[i] = opponent(random);
    b[i] = opponent(random);
    fl[i] = lightness(random);
    fa[i] = opponent(random);
    fb[i] = opponent(random);
  }
  floorLight(l.data(), a.data(), b.data(), fl.data(), fa.data(), fb.data(), n, light.data(), hue.data());
  floorDistance2(light.data(), hue.data(), n, 2.0f, 2.0f, 2.9f, 2.0f, 10.0f, 0.33f, d2.data());
  for (std::size_t i = 0; i < n; ++i) {
    float one = 0.0f, h = 0.0f, d = 0.0f;
    floorLight(&l[i], &a[i], &b[i], &fl[i], &fa[i], &fb[i], 1, &one, &h);
    floorDistance2(&one, &hue[i], 1, 2.0f, 2.0f, 2.9f, 2.0f, 10.0f, 0.33f, &d);
    EXPECT_EQ(bitsOf(light[i]), bitsOf(one)) << "pixel " << i;
    EXPECT_EQ(bitsOf(hue[i]), bitsOf(h)) << "pixel " << i;
    EXPECT_EQ(bitsOf(d2[i]), bitsOf(d)) << "pixel " << i;
  }
}

}  // namespace
