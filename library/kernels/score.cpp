/*
 * Clamps, weights and sums floats in one template; with run-time dispatch it is compiled twice,
 * and the entry point picks a build on each call.
 */
#include "score.hpp"

#include <algorithm>

#include "vector.hpp"

namespace velmori::kernels {

namespace {

// W running sums: W is the order of the sum (see score.hpp), not only a vector width.
template <int W>
VELMORI_INLINE float clampedSum(const float* v, const float* weight, int n) {
  using V = typename Vec<W>::F;
  const V zero = {}, one = zero + 1.0f;
  V sum = {};
  int i = 0;
  // With n = 19, two rounds take values 0 to 15 and the tail takes 16 to 18; n = 0 gives 0.
  for (; i + W <= n; i += W) {
    V x;
    load(x, v + i);
    x = x > zero ? x : zero;  // NaN fails the test: 0
    x = x < one ? x : one;
    V w;
    load(w, weight + i);
    sum = sum + x * w;
  }
  float s = 0.0f;
  for (int k = 0; k < W; ++k) s += sum[k];
  // The test comes before std::min, so a NaN counts as 0 here too.
  for (; i < n; ++i) s += (v[i] > 0.0f ? std::min(v[i], 1.0f) : 0.0f) * weight[i];
  return s;
}

constexpr int kLanes = 8;

#if VELMORI_RUNTIME_DISPATCH
// The avx2 target alone does not enable fma, so product and sum are rounded separately, as on
// baseline x86-64.
VELMORI_TARGET_AVX2 float clampedSumAvx2(const float* v, const float* weight, int n) {
  return clampedSum<kLanes>(v, weight, n);
}
VELMORI_OUTLINE float clampedSumBaseline(const float* v, const float* weight, int n) {
  return clampedSum<kLanes>(v, weight, n);
}
#endif

}  // namespace

float clampedWeightedSum(const float* v, const float* weight, int n) {
#if VELMORI_RUNTIME_DISPATCH
  if (cpu().avx2) return clampedSumAvx2(v, weight, n);
  return clampedSumBaseline(v, weight, n);
#else
  return clampedSum<kLanes>(v, weight, n);
#endif
}

}  // namespace velmori::kernels
