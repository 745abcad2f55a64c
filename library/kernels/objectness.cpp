/*
 * Measures pixels against colour models in three per-pixel kernels. One gives the smallest squared
 * distance to a set of modes, each of which may be scaled within limits to allow for shade. The
 * other two compare a pixel with a floor colour: the first yields the light ratio and the squared
 * colour difference left after scaling the floor by it, the second turns a light ratio and a hue
 * difference into one squared distance. That last kernel subtracts its drift from hue as given, so
 * hue2 can't stand in for hue unchanged. Each has a vector body and a scalar tail.
 */
#include "objectness.hpp"

#include <algorithm>

#include "vector.hpp"

namespace velmori::kernels {

namespace {

// One pixel or W: V is float or a vector; the result through a reference, as vector values do
// not cross function boundaries the same way with and without AVX.
template <class V>
VELMORI_INLINE void modeDistance(const V& x, const V& y, const V& z, const Mode& m, float darkest, float brightest,
                                 float shadeCost, V& d2) {
  // Only the upper triangle of the symmetric matrix is held, so the mixed products count twice.
  const V xpx = m.p00 * x * x + m.p11 * y * y + m.p22 * z * z + 2.0f * (m.p01 * x * y + m.p02 * x * z + m.p12 * y * z);
  const V xpm = m.pm0 * x + m.pm1 * y + m.pm2 * z;
  const V zero = V{} + 0.0f, lo = V{} + darkest, hi = V{} + brightest;
  // The k that minimises xpx - 2 k xpm + k^2 mpm, the expanded distance from x to k times the mode
  // when pm and mpm are the matching products. A mode whose mpm is not positive gets k = 1, which
  // avoids the division.
  V k = m.mpm > 0.0f ? xpm / m.mpm : zero + 1.0f;
  // With an identity matrix, mode (2, 0, 0) and x = (1, 0, 0), k is 2 / 4 = 0.5. If darkest is
  // 0.6, k rises to 0.6 and the distance is 1 - 2.4 + 1.44 = 0.04, plus 0.16 * shadeCost.
  k = k < lo ? lo : k;
  k = k > hi ? hi : k;
  d2 = xpx - 2.0f * k * xpm + k * k * m.mpm + shadeCost * (k - 1.0f) * (k - 1.0f);
  // Rounding can leave a tiny negative value where x lies on the scaled mode, so it is raised to
  // 0. NaN fails the comparison and becomes 0 as well.
  d2 = d2 > zero ? d2 : zero;
}

template <int W>
VELMORI_INLINE void nearest(const float* l, const float* a, const float* b, int n, const Mode* modes, int count,
                            float darkest, float brightest, float shadeCost, float* out) {
  using V = typename Vec<W>::F;
  int i = 0;
  for (; i + W <= n; i += W) {
    V x, y, z, best, d2;
    load(x, l + i);
    load(y, a + i);
    load(z, b + i);
    // Mode 0 seeds the minimum and is read without a check, so count must be at least 1.
    modeDistance(x, y, z, modes[0], darkest, brightest, shadeCost, best);
    for (int k = 1; k < count; ++k) {
      modeDistance(x, y, z, modes[k], darkest, brightest, shadeCost, d2);
      best = d2 < best ? d2 : best;
    }
    store(out + i, best);
  }
  // The tail runs the same modeDistance with V = float, so a change there reaches both loops.
  for (; i < n; ++i) {
    float best = 0.0f, d2 = 0.0f;
    modeDistance(l[i], a[i], b[i], modes[0], darkest, brightest, shadeCost, best);
    for (int k = 1; k < count; ++k) {
      modeDistance(l[i], a[i], b[i], modes[k], darkest, brightest, shadeCost, d2);
      best = std::min(best, d2);
    }
    out[i] = best;
  }
}

// One pixel or W of floorLight.
template <class V>
VELMORI_INLINE void lightOnFloor(const V& l, const V& a, const V& b, const V& fl, const V& fa, const V& fb, V& light,
                                 V& hue2) {
  // The divisor is held at 1 or more, so a very dark floor can't cause a division by zero or flip
  // the sign. For l = 34 on a floor of 84, light is 50 / 100 = 0.5.
  const V one = V{} + 1.0f, floor16 = fl + 16.0f;
  light = (l + 16.0f) / (one < floor16 ? floor16 : one);
  // The floor's colour is expected to fade with the light: at 0.5, a floor value of 10 predicts 5,
  // and only the rest counts as difference.
  const V da = a - light * fa, db = b - light * fb;
  hue2 = da * da + db * db;
}

template <int W>
VELMORI_INLINE void floorLightOf(const float* l, const float* a, const float* b, const float* fl, const float* fa,
                                 const float* fb, int n, float* light, float* hue2) {
  using V = typename Vec<W>::F;
  int i = 0;
  for (; i + W <= n; i += W) {
    V vl, va, vb, vfl, vfa, vfb, lit, h2;
    load(vl, l + i);
    load(va, a + i);
    load(vb, b + i);
    load(vfl, fl + i);
    load(vfa, fa + i);
    load(vfb, fb + i);
    lightOnFloor(vl, va, vb, vfl, vfa, vfb, lit, h2);
    store(light + i, lit);
    store(hue2 + i, h2);
  }
  // Repeats lightOnFloor by hand, so both must change together. light[i] is stored before a, b, fa
  // and fb are read, so light must not share a buffer with them.
  for (; i < n; ++i) {
    const float one = 1.0f, floor16 = fl[i] + 16.0f;
    light[i] = (l[i] + 16.0f) / (one < floor16 ? floor16 : one);
    const float da = a[i] - light[i] * fa[i], db = b[i] - light[i] * fb[i];
    hue2[i] = da * da + db * db;
  }
}

// darker and brighter are multipliers, not thresholds: the darker share reaches 1 where 1 - light
// equals 1 / darker.
struct FloorLimits {
  float contrast, darker, brighter, hueDrift, tintDrift, hueUnit;
};

// One pixel or W of floorDistance2.
template <class V>
VELMORI_INLINE void distanceFromFloor(const V& light, const V& hue, const FloorLimits& k, V& out) {
  const V zero = V{} + 0.0f;
  // With non-negative multipliers at most one share is positive, and the larger picks the side.
  // For light = 0.6, darker = 2 and brighter = 4 the shares are 0.8 and -1.6, so 0.8 is used.
  const V darkShare = (1.0f - light) * k.darker, brightShare = (light - 1.0f) * k.brighter;
  const V dark = k.contrast * (darkShare < brightShare ? brightShare : darkShare);
  const V unlit = 1.0f - light;
  // The allowance grows only below full light: light = 0.6, hueDrift = 3 and tintDrift = 10 allow
  // 3 + 4 = 7.
  const V drift = k.hueDrift + k.tintDrift * (zero < unlit ? unlit : zero);
  const V past = hue - drift;
  // Hue within the allowance costs nothing. A hue of 9 against 7 leaves 2, and with hueUnit = 0.5
  // h is 1; with a dark term of 0.8 the result is 0.64 + 1 = 1.64.
  const V h = (zero < past ? past : zero) * k.hueUnit;
  out = dark * dark + h * h;
}

template <int W>
VELMORI_INLINE void floorDistanceOf(const float* light, const float* hue, int n, const FloorLimits& k, float* out) {
  using V = typename Vec<W>::F;
  int i = 0;
  for (; i + W <= n; i += W) {
    V l, h, d;
    load(l, light + i);
    load(h, hue + i);
    distanceFromFloor(l, h, k, d);
    store(out + i, d);
  }
  // A scalar copy of distanceFromFloor, to be kept in step with it, or the last n % W pixels would
  // follow other rules.
  for (; i < n; ++i) {
    const float darkShare = (1.0f - light[i]) * k.darker, brightShare = (light[i] - 1.0f) * k.brighter;
    const float dark = k.contrast * (darkShare < brightShare ? brightShare : darkShare);
    const float unlit = 1.0f - light[i];
    const float drift = k.hueDrift + k.tintDrift * (0.0f < unlit ? unlit : 0.0f);
    const float past = hue[i] - drift;
    const float h = (0.0f < past ? past : 0.0f) * k.hueUnit;
    out[i] = dark * dark + h * h;
  }
}

#if VELMORI_RUNTIME_DISPATCH
VELMORI_TARGET_AVX2 void floorLightAvx2(const float* l, const float* a, const float* b, const float* fl,
                                        const float* fa, const float* fb, int n, float* light, float* hue2) {
  floorLightOf<8>(l, a, b, fl, fa, fb, n, light, hue2);
}
VELMORI_OUTLINE void floorLightBaseline(const float* l, const float* a, const float* b, const float* fl,
                                        const float* fa, const float* fb, int n, float* light, float* hue2) {
  // Four lanes here against eight for AVX2: the width decides how many pixels fall to the tail,
  // not the steps each one takes.
  floorLightOf<4>(l, a, b, fl, fa, fb, n, light, hue2);
}
VELMORI_TARGET_AVX2 void floorDistanceAvx2(const float* light, const float* hue, int n, const FloorLimits& k,
                                           float* out) {
  floorDistanceOf<8>(light, hue, n, k, out);
}
VELMORI_OUTLINE void floorDistanceBaseline(const float* light, const float* hue, int n, const FloorLimits& k,
                                           float* out) {
  floorDistanceOf<4>(light, hue, n, k, out);
}
#endif

#if VELMORI_RUNTIME_DISPATCH
VELMORI_TARGET_AVX2 void nearestAvx2(const float* l, const float* a, const float* b, int n, const Mode* modes,
                                     int count, float darkest, float brightest, float shadeCost, float* out) {
  nearest<8>(l, a, b, n, modes, count, darkest, brightest, shadeCost, out);
}
VELMORI_OUTLINE void nearestBaseline(const float* l, const float* a, const float* b, int n, const Mode* modes,
                                     int count, float darkest, float brightest, float shadeCost, float* out) {
  nearest<8>(l, a, b, n, modes, count, darkest, brightest, shadeCost, out);
}
#endif

}  // namespace

// If darkest exceeded brightest, the upper limit would win, as it is applied last.
void nearestMode(const float* l, const float* a, const float* b, int n, const Mode* modes, int count, float darkest,
                 float brightest, float shadeCost, float* out) {
#if VELMORI_RUNTIME_DISPATCH
  if (cpu().avx2) return nearestAvx2(l, a, b, n, modes, count, darkest, brightest, shadeCost, out);
  nearestBaseline(l, a, b, n, modes, count, darkest, brightest, shadeCost, out);
#else
  nearest<8>(l, a, b, n, modes, count, darkest, brightest, shadeCost, out);
#endif
}

void floorLight(const float* l, const float* a, const float* b, const float* fl, const float* fa, const float* fb,
                int n, float* light, float* hue2) {
#if VELMORI_RUNTIME_DISPATCH
  if (cpu().avx2) return floorLightAvx2(l, a, b, fl, fa, fb, n, light, hue2);
  floorLightBaseline(l, a, b, fl, fa, fb, n, light, hue2);
#else
  floorLightOf<8>(l, a, b, fl, fa, fb, n, light, hue2);
#endif
}

void floorDistance2(const float* light, const float* hue, int n, float contrast, float darker, float brighter,
                    float hueDrift, float tintDrift, float hueUnit, float* out) {
  // Filled by position, so the order here has to follow the field order of FloorLimits; all are
  // floats, and the compiler would not notice a swap.
  const FloorLimits k{contrast, darker, brighter, hueDrift, tintDrift, hueUnit};
#if VELMORI_RUNTIME_DISPATCH
  if (cpu().avx2) return floorDistanceAvx2(light, hue, n, k, out);
  floorDistanceBaseline(light, hue, n, k, out);
#else
  floorDistanceOf<8>(light, hue, n, k, out);
#endif
}

}  // namespace velmori::kernels
