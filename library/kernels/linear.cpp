#include "linear.hpp"

#include <algorithm>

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

// One term over n values. The loops are left to the compiler's vectoriser: one template for both
// ways of rounding.
template <bool kFused>
VELMORI_INLINE bool addTerm(const Term& term, float* s, int n) {
  const float* x = term.x;
  if (term.squared) {
    for (int i = 0; i < n; ++i) {
      const float d = x[i] - term.mean;
      s[i] = addProduct<kFused>(d * d, term.w, s[i]);
    }
  } else {
    for (int i = 0; i < n; ++i) s[i] = addProduct<kFused>(x[i] - term.mean, term.w, s[i]);
  }
  if (!term.checkFinite) return true;
  int infinite = 0;  // x - x is 0 exactly for finite x, NaN for infinities and NaN
  for (int i = 0; i < n; ++i) infinite |= !(x[i] - x[i] == 0.0f);
  return infinite == 0;
}

template <bool kFused>
VELMORI_INLINE bool sum(const Term* terms, int count, float* s, int n, bool fresh) {
  constexpr int kBlock = 2048;  // the running sum stays in the first-level cache
  bool finite = true;
  for (int at = 0; at < n; at += kBlock) {
    const int size = std::min(kBlock, n - at);
    if (fresh) std::fill(s + at, s + at + size, 0.0f);
    for (int k = 0; k < count; ++k) {
      Term term = terms[k];
      term.x += at;
      finite = addTerm<kFused>(term, s + at, size) && finite;
    }
  }
  return finite;
}

#if VELMORI_RUNTIME_DISPATCH
VELMORI_TARGET_FMA bool sumFused(const Term* terms, int count, float* s, int n, bool fresh) {
  return sum<true>(terms, count, s, n, fresh);
}
#endif

}  // namespace

bool weightedSum(const Term* terms, int count, float* s, int n, bool fresh) {
#if VELMORI_RUNTIME_DISPATCH
  if (cpu().fma) return sumFused(terms, count, s, n, fresh);
  return sum<false>(terms, count, s, n, fresh);
#elif defined(__FMA__)
  return sum<true>(terms, count, s, n, fresh);
#else
  return sum<false>(terms, count, s, n, fresh);
#endif
}

}  // namespace velmori::kernels
