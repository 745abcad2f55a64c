#include "names.hpp"

#include "vector.hpp"

#if VELMORI_RUNTIME_DISPATCH || defined(__AVX2__)
#include <immintrin.h>
#define VELMORI_HAS_GATHER 1
#else
#define VELMORI_HAS_GATHER 0
#endif

namespace velmori::kernels {

namespace {

constexpr float kScore = 1.0f / 255.0f;

VELMORI_INLINE bool scoresLoop(const std::uint8_t* plane, const float* cells, int from, int n, float maxCell,
                               float* out) {
  for (int i = from; i < n; ++i) {
    if (!(cells[i] >= 0.0f && cells[i] <= maxCell)) return false;
    out[i] = static_cast<float>(plane[static_cast<std::int32_t>(cells[i])]) * kScore;
  }
  return true;
}

#if VELMORI_HAS_GATHER
// Eight cells at a time: a gather of the 4 bytes at each cell, the first kept. Exact: the same
// byte times the same factor as the loop.
VELMORI_TARGET_AVX2 bool scoresAvx2(const std::uint8_t* plane, const float* cells, int n, float maxCell, float* out) {
  const __m256i low = _mm256_set1_epi32(0xFF);
  const __m256 scale = _mm256_set1_ps(kScore), zero = _mm256_setzero_ps(), top = _mm256_set1_ps(maxCell);
  const int* base = reinterpret_cast<const int*>(plane);
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 cell = _mm256_loadu_ps(cells + i);
    // Ordered comparisons: NaN fails both.
    const __m256 inside = _mm256_and_ps(_mm256_cmp_ps(cell, zero, _CMP_GE_OQ), _mm256_cmp_ps(cell, top, _CMP_LE_OQ));
    if (_mm256_movemask_ps(inside) != 0xFF) return false;
    const __m256i bytes = _mm256_and_si256(_mm256_i32gather_epi32(base, _mm256_cvttps_epi32(cell), 1), low);
    _mm256_storeu_ps(out + i, _mm256_mul_ps(_mm256_cvtepi32_ps(bytes), scale));
  }
  return scoresLoop(plane, cells, i, n, maxCell, out);
}
#endif

VELMORI_OUTLINE bool scoresBaseline(const std::uint8_t* plane, const float* cells, int n, float maxCell, float* out) {
  return scoresLoop(plane, cells, 0, n, maxCell, out);
}

}  // namespace

bool scoresAtCells(const std::uint8_t* plane, const float* cells, int n, float maxCell, float* out) {
#if VELMORI_RUNTIME_DISPATCH
  if (cpu().avx2) return scoresAvx2(plane, cells, n, maxCell, out);
  return scoresBaseline(plane, cells, n, maxCell, out);
#elif defined(__AVX2__)
  return scoresAvx2(plane, cells, n, maxCell, out);
#else
  return scoresBaseline(plane, cells, n, maxCell, out);
#endif
}

}  // namespace velmori::kernels
