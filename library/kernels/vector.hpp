#pragma once
// Library-internal: the vector types the kernels are written in, and how a kernel's builds for
// the processor are chosen.
//
// A kernel is one template over its vector width W, written with GCC/clang vector extensions
// (element-wise operators, no instruction-set intrinsics), so the same source compiles for any
// width and target. With run-time dispatch (the default) each kernel is built for the baseline
// x86-64, for AVX2 and, where it pays, for AVX-512, and picks one by asking the processor once;
// no ifunc resolvers are involved (an instrumented resolver would run before a sanitizer's
// runtime is ready and crash the process while it loads), and no vector loop lives outside the
// kernels. With VELMORI_RUNTIME_DISPATCH=0 only the build for the compiler's own target flags
// exists.

#include <cstring>

#ifndef VELMORI_RUNTIME_DISPATCH
#define VELMORI_RUNTIME_DISPATCH 1
#endif

#if VELMORI_RUNTIME_DISPATCH
#define VELMORI_TARGET_AVX2 __attribute__((target("avx2")))
#define VELMORI_TARGET_FMA __attribute__((target("fma")))
#define VELMORI_TARGET_WIDE __attribute__((target("avx512f,fma")))
#define VELMORI_HAS_WIDE 1
#else
#define VELMORI_TARGET_AVX2
#define VELMORI_TARGET_FMA
#define VELMORI_TARGET_WIDE
#if defined(__AVX512F__) && defined(__FMA__)
#define VELMORI_HAS_WIDE 1
#else
#define VELMORI_HAS_WIDE 0
#endif
#endif

// Helpers of the templates are inlined into each build, so that they take its instruction set.
#define VELMORI_INLINE inline __attribute__((always_inline))
// The baseline build of a kernel called for every row of a map is kept out of its dispatcher, so
// that a call that takes another build pays a test and a jump, not the baseline's register saves.
#define VELMORI_OUTLINE __attribute__((noinline))

namespace velmori::kernels {

/// What the processor offers. Without run-time dispatch: what the build was compiled for.
struct Cpu {
  bool avx2 = false;
  bool fma = false;
  bool wide = false;  // AVX-512F and FMA
};
/// What the processor offers, asked once while the library loads (cpu.cpp). Before that, while
/// the library's own static objects are made, it reads as no extension at all: the baseline
/// builds, which give the same results.
extern const Cpu kProcessor;
/// What the processor offers. A flag to read, not a call nor a first-use guard: a kernel called
/// for every row of a map chooses its build for the cost of a test.
inline const Cpu& cpu() { return kProcessor; }

/// W floats (or ints) as one value; element-wise operators, comparisons give int masks (-1/0).
template <int W>
struct Vec {
  typedef float F __attribute__((vector_size(4 * W)));
  typedef int I __attribute__((vector_size(4 * W)));
};

/// Loads and stores of vectors from unaligned memory; the float overloads make a template's
/// scalar tail the same code as its vector body.
template <class V>
VELMORI_INLINE void load(V& v, const float* p) {
  std::memcpy(&v, p, sizeof v);
}
template <class V>
VELMORI_INLINE void store(float* p, const V& v) {
  std::memcpy(p, &v, sizeof v);
}

/// Element-wise minimum and maximum as "a < b ? a : b" (a NaN in `v` is skipped; a NaN already
/// in `lo`/`hi` stays), for vectors and for scalars alike.
template <class V>
VELMORI_INLINE void widen(V& lo, V& hi, const V& v) {
  lo = v < lo ? v : lo;
  hi = v > hi ? v : hi;
}

/// The lanes of a vector range folded into a scalar range, in lane order.
template <int W>
VELMORI_INLINE void fold(float& lo, float& hi, const typename Vec<W>::F& vlo, const typename Vec<W>::F& vhi) {
  for (int k = 0; k < W; ++k) {
    lo = vlo[k] < lo ? vlo[k] : lo;
    hi = vhi[k] > hi ? vhi[k] : hi;
  }
}

/// Whether any lane of a mask is set.
template <int W>
VELMORI_INLINE bool any(const typename Vec<W>::I& mask) {
  for (int k = 0; k < W; ++k) {
    if (mask[k] != 0) return true;
  }
  return false;
}

}  // namespace velmori::kernels
