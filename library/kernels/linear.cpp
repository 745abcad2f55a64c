#include "linear.hpp"

#include "vector.hpp"

namespace velmori::kernels {

namespace {

// acc + w * v, rounded once.
template <bool kFused>
VELMORI_INLINE float addProduct(float v, double w, float acc) {
  if constexpr (kFused) {
    return __builtin_fmaf(v, static_cast<float>(w), acc);
  } else {
    return static_cast<float>(static_cast<double>(v) * w + static_cast<double>(acc));
  }
}

// The loops are left to the compiler's vectoriser: one template for both ways of rounding.
template <bool kFused>
VELMORI_INLINE bool sum(const float* x, float mean, bool squared, double w, float* s, int n, bool checkFinite) {
  if (squared) {
    for (int i = 0; i < n; ++i) {
      const float d = x[i] - mean;
      s[i] = addProduct<kFused>(d * d, w, s[i]);
    }
  } else {
    for (int i = 0; i < n; ++i) s[i] = addProduct<kFused>(x[i] - mean, w, s[i]);
  }
  if (!checkFinite) return true;
  int infinite = 0;  // x - x is 0 exactly for finite x, NaN for infinities and NaN
  for (int i = 0; i < n; ++i) infinite |= !(x[i] - x[i] == 0.0f);
  return infinite == 0;
}

#if VELMORI_RUNTIME_DISPATCH
VELMORI_TARGET_FMA bool sumFused(const float* x, float mean, bool squared, double w, float* s, int n, bool check) {
  return sum<true>(x, mean, squared, w, s, n, check);
}
#endif

}  // namespace

bool addWeighted(const float* x, float mean, bool squared, double w, float* s, int n, bool checkFinite) {
#if VELMORI_RUNTIME_DISPATCH
  if (cpu().fma) return sumFused(x, mean, squared, w, s, n, checkFinite);
  return sum<false>(x, mean, squared, w, s, n, checkFinite);
#elif defined(__FMA__)
  return sum<true>(x, mean, squared, w, s, n, checkFinite);
#else
  return sum<false>(x, mean, squared, w, s, n, checkFinite);
#endif
}

}  // namespace velmori::kernels
