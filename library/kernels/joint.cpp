/*
 * Computes, for blocks of pixels, the squared length of the whitened offset from a mean and its
 * half negated, and later puts NaN back into exponentials made from those values. Three inputs
 * take an eight-lane loop, built for AVX2 and for a baseline and picked by the running processor
 * when runtime dispatch is compiled in; any other number takes a scalar loop. The caller has to
 * keep q between the two steps, because the second finds the undefined pixels by testing q, not e.
 */
#include "joint.hpp"

#include <limits>

#include "vector.hpp"

namespace velmori::kernels {

namespace {

// Three dimensions, W at a time, the same float steps in the tail.
template <int W>
VELMORI_INLINE void squaredDistances3(const float* const* x, const float* mean, const float* w, int n, float* q,
                                      float* t) {
  using V = typename Vec<W>::F;
  const float m0 = mean[0], m1 = mean[1], m2 = mean[2];
  // Copied to locals because q and t are float pointers too: the compiler would otherwise have to
  // assume that a store to them may change w, and reload the weights.
  const float w00 = w[0], w01 = w[1], w02 = w[2], w10 = w[3], w11 = w[4], w12 = w[5], w20 = w[6], w21 = w[7],
              w22 = w[8];
  const float* x0 = x[0];
  const float* x1 = x[1];
  const float* x2 = x[2];
  int i = 0;
  // Whole vectors only: with W = 8 and n = 19 this covers pixels 0 to 15 and the tail takes 16 to
  // 18.
  for (; i + W <= n; i += W) {
    V a, b, c;
    load(a, x0 + i);
    load(b, x1 + i);
    load(c, x2 + i);
    a = a - m0;
    b = b - m1;
    c = c - m2;
    // The additions run left to right exactly as in the tail; regrouping them in one place alone
    // would make a pixel's rounding depend on its position.
    const V y0 = w00 * a + w01 * b + w02 * c;
    const V y1 = w10 * a + w11 * b + w12 * c;
    const V y2 = w20 * a + w21 * b + w22 * c;
    const V sum = y0 * y0 + y1 * y1 + y2 * y2;
    const V half = sum * -0.5f;
    store(q + i, sum);
    store(t + i, half);
  }
  for (; i < n; ++i) {
    const float a = x0[i] - m0, b = x1[i] - m1, c = x2[i] - m2;
    const float y0 = w00 * a + w01 * b + w02 * c;
    const float y1 = w10 * a + w11 * b + w12 * c;
    const float y2 = w20 * a + w21 * b + w22 * c;
    q[i] = y0 * y0 + y1 * y1 + y2 * y2;
    t[i] = q[i] * -0.5f;
  }
}

// Any number of dimensions, a pixel at a time.
VELMORI_OUTLINE void squaredDistancesAny(const float* const* x, const float* mean, const float* w, int d, int n,
                                         float* q, float* t) {
  for (int i = 0; i < n; ++i) {
    float sum = 0.0f;
    for (int k = 0; k < d; ++k) {
      float y = 0.0f;
      // Row k, column j of the row-major matrix: for d = 2, k = 1, j = 0 this reads w[2].
      for (int j = 0; j < d; ++j) y = y + w[k * d + j] * (x[j][i] - mean[j]);
      sum = sum + y * y;
    }
    q[i] = sum;
    t[i] = sum * -0.5f;
  }
}

// NaN is the one value that differs from itself, so q == q selects e wherever q is a number,
// infinity included.
template <int W>
VELMORI_INLINE void keepUndefinedOf(const float* q, const float* e, int n, float* out) {
  using V = typename Vec<W>::F;
  // Adding a scalar to a zero vector copies it to every lane.
  const V nan = V{} + std::numeric_limits<float>::quiet_NaN();
  int i = 0;
  for (; i + W <= n; i += W) {
    V vq, ve;
    load(vq, q + i);
    load(ve, e + i);
    const V o = vq == vq ? ve : nan;
    store(out + i, o);
  }
  for (; i < n; ++i) out[i] = q[i] == q[i] ? e[i] : std::numeric_limits<float>::quiet_NaN();
}

#if VELMORI_RUNTIME_DISPATCH
VELMORI_TARGET_AVX2 void squaredDistances3Avx2(const float* const* x, const float* mean, const float* w, int n,
                                               float* q, float* t) {
  squaredDistances3<8>(x, mean, w, n, q, t);
}
VELMORI_OUTLINE void squaredDistances3Baseline(const float* const* x, const float* mean, const float* w, int n,
                                               float* q, float* t) {
  squaredDistances3<8>(x, mean, w, n, q, t);
}
VELMORI_TARGET_AVX2 void keepUndefinedAvx2(const float* q, const float* e, int n, float* out) {
  keepUndefinedOf<8>(q, e, n, out);
}
VELMORI_OUTLINE void keepUndefinedBaseline(const float* q, const float* e, int n, float* out) {
  keepUndefinedOf<8>(q, e, n, out);
}
#endif

}  // namespace

void squaredDistances(const float* const* x, const float* mean, const float* w, int d, int n, float* q, float* t) {
  if (d != 3) return squaredDistancesAny(x, mean, w, d, n, q, t);
#if VELMORI_RUNTIME_DISPATCH
  if (cpu().avx2) return squaredDistances3Avx2(x, mean, w, n, q, t);
  squaredDistances3Baseline(x, mean, w, n, q, t);
#else
  squaredDistances3<8>(x, mean, w, n, q, t);
#endif
}

void keepUndefined(const float* q, const float* e, int n, float* out) {
#if VELMORI_RUNTIME_DISPATCH
  if (cpu().avx2) return keepUndefinedAvx2(q, e, n, out);
  keepUndefinedBaseline(q, e, n, out);
#else
  keepUndefinedOf<8>(q, e, n, out);
#endif
}

}  // namespace velmori::kernels
