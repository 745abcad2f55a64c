/*
 * Turns 8-bit codes into floats centred on 0. The plane and band loops and the streaming version
 * apply the same arithmetic, spread(), while lookUpPlane takes its values from a table instead.
 * spreadPlane and spreadBand choose the AVX2 build at run time; streamPlane may refuse, and its
 * caller must then write the plane another way.
 */
#include "colour.hpp"

#include "vector.hpp"

#if VELMORI_RUNTIME_DISPATCH || defined(__AVX2__)
#define VELMORI_HAS_STREAM 1
#include <immintrin.h>
#else
#define VELMORI_HAS_STREAM 0
#endif

namespace velmori::kernels {

namespace {

constexpr float kColourScale = static_cast<float>(1.0 / 255);

// Code 0 gives -1.5 and code 255 about 1.5. The order of the operations matters, since each one
// rounds in single precision.
VELMORI_INLINE float spread(std::uint8_t c) { return (static_cast<float>(c) * kColourScale - 0.5f) * 3.0f; }

// The loops are left to the compiler's vectoriser, built for the baseline and for AVX2.
VELMORI_INLINE void planeLoop(const std::uint8_t* in, float* out, int n) {
  for (int i = 0; i < n; ++i) out[i] = spread(in[i]);
}

VELMORI_INLINE void bandLoop(const std::uint8_t* lab, float* l, float* a, float* b, int n) {
  for (int i = 0; i < n; ++i) {
    l[i] = spread(lab[3 * i]);
    a[i] = spread(lab[3 * i + 1]);
    b[i] = spread(lab[3 * i + 2]);
  }
}

#if VELMORI_RUNTIME_DISPATCH
VELMORI_TARGET_AVX2 void planeAvx2(const std::uint8_t* in, float* out, int n) { planeLoop(in, out, n); }
VELMORI_TARGET_AVX2 void bandAvx2(const std::uint8_t* lab, float* l, float* a, float* b, int n) {
  bandLoop(lab, l, a, b, n);
}
#endif

#if VELMORI_HAS_STREAM
VELMORI_TARGET_AVX2 void streamAvx2(const std::uint8_t* in, float* out, int n) {
  const __m256 scale = _mm256_set1_ps(kColourScale), half = _mm256_set1_ps(0.5f), three = _mm256_set1_ps(3.0f);
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    // Loads exactly 8 bytes, so the last full step never reads beyond in + n.
    const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + i));
    const __m256 c = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes));
    _mm256_stream_ps(out + i, _mm256_mul_ps(_mm256_sub_ps(_mm256_mul_ps(c, scale), half), three));
  }
  // Streaming stores are weakly ordered; the fence completes them before any later store, such as
  // one telling another thread that the plane is ready.
  _mm_sfence();
  for (; i < n; ++i) out[i] = spread(in[i]);
}
#endif

}  // namespace

void spreadPlane(const std::uint8_t* in, float* out, int n) {
#if VELMORI_RUNTIME_DISPATCH
  if (cpu().avx2) return planeAvx2(in, out, n);
#endif
  planeLoop(in, out, n);
}

void spreadBand(const std::uint8_t* lab, float* l, float* a, float* b, int n) {
#if VELMORI_RUNTIME_DISPATCH
  if (cpu().avx2) return bandAvx2(lab, l, a, b, n);
#endif
  bandLoop(lab, l, a, b, n);
}

bool canStream() {
#if VELMORI_HAS_STREAM
  return cpu().avx2;
#else
  return false;
#endif
}

bool streamPlane(const std::uint8_t* in, float* out, int n) {
#if VELMORI_HAS_STREAM
  // _mm256_stream_ps faults on an address that is not a multiple of 32.
  if (cpu().avx2 && reinterpret_cast<std::uintptr_t>(out) % 32 == 0) {
    streamAvx2(in, out, n);
    return true;
  }
#endif
  (void)in;
  (void)out;
  (void)n;
  return false;
}

// The table needs an entry for each of the 256 codes, as the index is not checked.
void lookUpPlane(const std::uint8_t* in, const float* table, float* out, int n) {
  for (int i = 0; i < n; ++i) out[i] = table[in[i]];
}

}  // namespace velmori::kernels
