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
  const V xpx = m.p00 * x * x + m.p11 * y * y + m.p22 * z * z + 2.0f * (m.p01 * x * y + m.p02 * x * z + m.p12 * y * z);
  const V xpm = m.pm0 * x + m.pm1 * y + m.pm2 * z;
  const V zero = V{} + 0.0f, lo = V{} + darkest, hi = V{} + brightest;
  V k = m.mpm > 0.0f ? xpm / m.mpm : zero + 1.0f;
  k = k < lo ? lo : k;
  k = k > hi ? hi : k;
  d2 = xpx - 2.0f * k * xpm + k * k * m.mpm + shadeCost * (k - 1.0f) * (k - 1.0f);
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
    modeDistance(x, y, z, modes[0], darkest, brightest, shadeCost, best);
    for (int k = 1; k < count; ++k) {
      modeDistance(x, y, z, modes[k], darkest, brightest, shadeCost, d2);
      best = d2 < best ? d2 : best;
    }
    store(out + i, best);
  }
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

void nearestMode(const float* l, const float* a, const float* b, int n, const Mode* modes, int count, float darkest,
                 float brightest, float shadeCost, float* out) {
#if VELMORI_RUNTIME_DISPATCH
  if (cpu().avx2) return nearestAvx2(l, a, b, n, modes, count, darkest, brightest, shadeCost, out);
  nearestBaseline(l, a, b, n, modes, count, darkest, brightest, shadeCost, out);
#else
  nearest<8>(l, a, b, n, modes, count, darkest, brightest, shadeCost, out);
#endif
}

}  // namespace velmori::kernels
