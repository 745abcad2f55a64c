/*
 * Computes exp(t) * scale over a block while tracking the range of the results and whether a NaN
 * occurred. scaledExp has two routes. The wide one, scaledExpWide, evaluates a table and a
 * polynomial sixteen values at a time, and is taken only if ExpTable's probes reproduced OpenCV's
 * results bit for bit. The other calls cv::hal::exp32f into the output, then scaleBell scales it
 * in place and restores NaN by looking at t again.
 */
#include "exp.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include <opencv2/core/hal/hal.hpp>

#include "vector.hpp"

#if VELMORI_HAS_WIDE
#include <immintrin.h>
#endif

namespace velmori::kernels {

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

#if VELMORI_HAS_WIDE
// OpenCV's vectorised exp, step by step: clamp, scale by 64 / ln 2, split into a multiple of
// 1/64 (looked up in a 64-entry table of 2^(j/64), the exponent put in directly) and a rest
// (a degree-4 polynomial, with fused multiply-adds as OpenCV's). Used only when it gives
// cv::hal::exp32f's values on probes.
constexpr double kExpA0 = .9670371139572337719125840413672004409288e-2;
constexpr double kExpPrescale = 1.4426950408889634073599246810019 * 64;
// Dividing every coefficient by kExpA0 makes the leading one 1, which saves a multiplication; the
// table entries carry the factor kExpA0 to make up for it.
constexpr float kExpA4 = static_cast<float>(1.000000000000002438532970795181890933776 / kExpA0);
constexpr float kExpA3 = static_cast<float>(.6931471805521448196800669615864773144641 / kExpA0);
constexpr float kExpA2 = static_cast<float>(.2402265109513301490103372422686535526573 / kExpA0);
constexpr float kExpA1 = static_cast<float>(.5550339366753125211915322047004666939128e-1 / kExpA0);
constexpr float kExpScale = static_cast<float>(kExpPrescale);
constexpr float kExpRest = static_cast<float>(1.0 / 64);
// The limits are about -2079 and 2079, so the scaled value stays within 192000 either way and fits
// an int.
constexpr float kExpMin = static_cast<float>(-3000.0 * 64 / kExpPrescale);
constexpr float kExpMax = static_cast<float>(3000.0 * 64 / kExpPrescale);

// For x = 1 the scaled value is 92.33, so n = 92 and rest = 0.0052. Then n >> 6 = 1 gives the
// power 2, n & 63 = 28 gives 2^(28/64) = 1.354, and the polynomial supplies 2^0.0052 = 1.0036; the
// product is 2.718. x must not be NaN, which has no defined conversion to int, so callers test for
// it first.
float tableExp(float x, const float* table) {
  x = std::min(std::max(x, kExpMin), kExpMax) * kExpScale;
  const auto n = static_cast<int>(std::nearbyint(x));
  const float rest = (x - static_cast<float>(n)) * kExpRest;
  // The shift rounds down, which suits n & 63 for negative n: -1 splits into -1 and 63, that is
  // 2^(-1 + 63/64). A biased exponent clamped to 0 makes the power 0, and one clamped to 255 makes
  // it infinity, so extreme inputs end as 0 or infinity.
  const std::uint32_t bits = static_cast<std::uint32_t>(std::clamp((n >> 6) + 127, 0, 255)) << 23;
  float power;
  std::memcpy(&power, &bits, sizeof power);
  const float whole = table[n & 63] * power;
  float z = rest + kExpA1;
  z = __builtin_fmaf(z, rest, kExpA2);
  z = __builtin_fmaf(z, rest, kExpA3);
  z = __builtin_fmaf(z, rest, kExpA4);
  return z * whole;
}

// The lookup table together with the verdict on it. The probes run from 0 down to about -35, plus
// negative zero and minus infinity; a single differing bit in any result clears matchesOpenCV.
struct ExpTable {
  alignas(64) float values[64];
  bool matchesOpenCV = true;

  ExpTable() {
    for (int j = 0; j < 64; ++j) values[j] = static_cast<float>(std::exp2(j / 64.0) * kExpA0);
    float probe[32], want[32];
    for (int k = 0; k < 30; ++k) probe[k] = -0.37f * static_cast<float>(k * k) / 9.0f - 0.01f * static_cast<float>(k);
    probe[30] = -0.0f;
    probe[31] = -std::numeric_limits<float>::infinity();
    cv::hal::exp32f(probe, want, 32);
    for (int k = 0; k < 32; ++k) {
      const float got = tableExp(probe[k], values);
      matchesOpenCV = matchesOpenCV && std::memcmp(&got, &want[k], sizeof got) == 0;
    }
  }
};

// Built on the first call and shared afterwards; initialisation of a local static is thread-safe.
const ExpTable& expTable() {
  static const ExpTable table;
  return table;
}
#endif

// out = NaN where t is NaN, else e * scale; in place when out == e.
template <int W>
VELMORI_INLINE void scaleBell(const float* t, const float* e, float scale, float* out, int n, Range* range) {
  using V = typename Vec<W>::F;
  using I = typename Vec<W>::I;
  // Adding a scalar to a zero vector copies it into every lane. Starting from the caller's range
  // lets successive blocks accumulate into one.
  V lo = V{} + range->lo, hi = V{} + range->hi;
  I nan = {};
  int i = 0;
  for (; i + W <= n; i += W) {
    V vt, ve;
    load(vt, t + i);
    load(ve, e + i);
    // NaN is looked for in t, not in e, because the exponential may already have lost it.
    const I undefined = vt != vt;
    const V o = undefined ? V{} + kNaN : ve * scale;
    widen(lo, hi, o);
    nan |= undefined;
    store(out + i, o);
  }
  float l = range->lo, h = range->hi;
  fold<W>(l, h, lo, hi);
  bool anyNan = any<W>(nan);
  for (; i < n; ++i) {
    const bool undefined = t[i] != t[i];
    const float o = undefined ? kNaN : e[i] * scale;
    widen(l, h, o);
    anyNan = anyNan || undefined;
    out[i] = o;
  }
  range->merge(l, h, anyNan);
}

#if VELMORI_RUNTIME_DISPATCH
VELMORI_TARGET_AVX2 void scaleBellAvx2(const float* t, float scale, float* out, int n, Range* range) {
  scaleBell<8>(t, out, scale, out, n, range);
}
#endif

// In place: out holds exp(t) and becomes the bell.
void scaleBellInPlace(const float* t, float scale, float* out, int n, Range* range) {
#if VELMORI_RUNTIME_DISPATCH
  if (cpu().avx2) return scaleBellAvx2(t, scale, out, n, range);
#endif
  scaleBell<8>(t, out, scale, out, n, range);
}

#if VELMORI_HAS_WIDE
// tableExp sixteen values at a time: the table lookup is two two-vector permutes, not a gather.
VELMORI_TARGET_WIDE void scaledExpWide(const float* t, float scale, float* out, int n, Range* range, bool stream) {
  using V = Vec<16>::F;
  using I = Vec<16>::I;
  const float* table = expTable().values;
  // Streaming stores of 64 bytes need a 64-byte aligned address; otherwise ordinary stores are
  // used, with the same values.
  stream = stream && reinterpret_cast<std::uintptr_t>(out) % 64 == 0;
  const __m512 t0 = _mm512_loadu_ps(table), t1 = _mm512_loadu_ps(table + 16);
  const __m512 t2 = _mm512_loadu_ps(table + 32), t3 = _mm512_loadu_ps(table + 48);
  V lo = V{} + range->lo, hi = V{} + range->hi;
  I nan = {};
  int i = 0;
  for (; i + 16 <= n; i += 16) {
    V vt;
    load(vt, t + i);
    V x = vt < kExpMin ? kExpMin : vt;
    x = x > kExpMax ? kExpMax : x;
    x = x * kExpScale;
    const auto k = (I)_mm512_maskz_cvtps_epi32(0xFFFF, (__m512)x);
    const V rest = (x - __builtin_convertvector(k, V)) * kExpRest;
    const I j = k & 63;
    // Each permute picks from 32 entries by the low five bits of j, and bit 5 then chooses between
    // the halves. For j = 40 both look up position 8, and high, holding entry 40, is taken.
    const auto low = (V)_mm512_permutex2var_ps(t0, (__m512i)j, t1);
    const auto high = (V)_mm512_permutex2var_ps(t2, (__m512i)j, t3);
    I exponent = (k >> 6) + 127;
    exponent = exponent < 0 ? 0 : exponent;
    exponent = exponent > 255 ? 255 : exponent;
    const V whole = ((j & 32) != 0 ? high : low) * (V)(exponent << 23);
    const __m512 r = (__m512)rest;
    __m512 poly = (__m512)(rest + kExpA1);
    poly = _mm512_fmadd_ps(poly, r, _mm512_set1_ps(kExpA2));
    poly = _mm512_fmadd_ps(poly, r, _mm512_set1_ps(kExpA3));
    poly = _mm512_fmadd_ps(poly, r, _mm512_set1_ps(kExpA4));
    const I undefined = vt != vt;
    // Lanes with NaN went through the arithmetic too; whatever came out is replaced here.
    const V o = undefined ? V{} + kNaN : ((V)poly * whole) * scale;
    widen(lo, hi, o);
    nan |= undefined;
    if (stream) {
      _mm512_stream_ps(out + i, (__m512)o);
    } else {
      store(out + i, o);
    }
  }
  if (stream) _mm_sfence();
  float l = range->lo, h = range->hi;
  fold<16>(l, h, lo, hi);
  bool anyNan = any<16>(nan);
  // The last n % 16 values go through tableExp, the same steps one at a time, so a result does not
  // depend on its position in the block.
  for (; i < n; ++i) {
    const bool undefined = t[i] != t[i];
    const float o = undefined ? kNaN : tableExp(t[i], table) * scale;
    widen(l, h, o);
    anyNan = anyNan || undefined;
    out[i] = o;
  }
  range->merge(l, h, anyNan);
}
#endif

}  // namespace

void scaledExp(const float* t, float scale, float* out, int n, Range* range, bool stream) {
#if VELMORI_HAS_WIDE
  if (cpu().wide && expTable().matchesOpenCV) return scaledExpWide(t, scale, out, n, range, stream);
#endif
  (void)stream;
  cv::hal::exp32f(t, out, n);
  scaleBellInPlace(t, scale, out, n, range);
}

}  // namespace velmori::kernels
