/*
 * Turns colour fields into cell indices of a three-axis table, and turns the bytes found at such
 * cells into scores from 0 to 1. Cells travel between the two steps as floats holding whole
 * numbers. Each step refuses input it can't index with by returning false, and its output may then
 * be partly written, so the caller must redo the run. The loops are compiled for AVX2 and for a
 * baseline, and the processor decides between them when runtime dispatch is on.
 */
#include "names.hpp"

#include <algorithm>

#include "vector.hpp"

#if VELMORI_RUNTIME_DISPATCH || defined(__AVX2__)
#include <immintrin.h>
// Gathers can be compiled in two cases: a dispatching build marks single functions for AVX2, or
// the whole build targets it.
#define VELMORI_HAS_GATHER 1
#else
#define VELMORI_HAS_GATHER 0
#endif

namespace velmori::kernels {

namespace {

// Both score paths multiply by this rounded reciprocal; dividing by 255 in one of them could
// change the last bit.
constexpr float kScore = 1.0f / 255.0f;

// Starts at `from` so that the AVX2 version can hand over its last cells.
VELMORI_INLINE bool scoresLoop(const std::uint8_t* plane, const float* cells, int from, int n, float maxCell,
                               float* out) {
  for (int i = from; i < n; ++i) {
    // Written as a negated "inside" test so that NaN, which fails every comparison, is refused. It
    // has to precede the cast, which is undefined for NaN or for values an int can't hold.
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
  // The gather below uses a scale of 1, so indices count bytes although the pointer is to int.
  const int* base = reinterpret_cast<const int*>(plane);
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 cell = _mm256_loadu_ps(cells + i);
    // Ordered comparisons: NaN fails both.
    const __m256 inside = _mm256_and_ps(_mm256_cmp_ps(cell, zero, _CMP_GE_OQ), _mm256_cmp_ps(cell, top, _CMP_LE_OQ));
    // One bit per lane, so 0xFF means all eight are in range. Checked before the gather, which
    // would otherwise read outside the plane.
    if (_mm256_movemask_ps(inside) != 0xFF) return false;
    // Cell 10 loads bytes 10 to 13; x86 is little-endian, so byte 10 is the low one that the mask
    // keeps.
    const __m256i bytes = _mm256_and_si256(_mm256_i32gather_epi32(base, _mm256_cvttps_epi32(cell), 1), low);
    _mm256_storeu_ps(out + i, _mm256_mul_ps(_mm256_cvtepi32_ps(bytes), scale));
  }
  return scoresLoop(plane, cells, i, n, maxCell, out);
}
#endif

// A loop the compiler vectorises for each target; NaN is found first, in the same pass's sums.
VELMORI_INLINE bool cellsLoop(const float* l, const float* a, const float* b, int n, float factor, float toe, int step,
                              int levels, float* cells) {
  int nan = 0;
  // NaN would pass through the std::max and std::min clamps below and reach an undefined
  // conversion to int, hence the separate check before any cell is made.
  for (int i = 0; i < n; ++i) nan |= (l[i] != l[i]) | (a[i] != a[i]) | (b[i] != b[i]);
  if (nan != 0) return false;
  // A field value of 0 is 127.5 in 8-bit units, and -1.5 to 1.5 spans 0 to 255.
  const float scale = 255.0f / 3.0f, offset = 127.5f, perStep = 1.0f / static_cast<float>(step);
  for (int i = 0; i < n; ++i) {
    // With l = 0.5, toe = 10 and factor = 1.2: 170 becomes 180 * 1.2 - 10 = 206. A factor of 1
    // changes nothing, apart from rounding.
    const float l8 = (l[i] * scale + offset + toe) * factor - toe;
    const float a8 = a[i] * scale * factor + offset, b8 = b[i] * scale * factor + offset;
    // After the clamp the value is not negative, so the cast rounds down: 206 with step 16 gives
    // 12. The clamp includes 255, so `levels` must exceed 255 / step for the cells to stay
    // distinct.
    const int li = static_cast<int>(std::min(std::max(l8, 0.0f), 255.0f) * perStep);
    const int ai = static_cast<int>(std::min(std::max(a8, 0.0f), 255.0f) * perStep);
    const int bi = static_cast<int>(std::min(std::max(b8, 0.0f), 255.0f) * perStep);
    // With 32 levels, (1, 2, 3) becomes (1 * 32 + 2) * 32 + 3 = 1091. A float holds whole numbers
    // exactly up to 2^24, enough for 256 levels per axis.
    cells[i] = static_cast<float>((li * levels + ai) * levels + bi);
  }
  return true;
}

// Like cellsLoop, but the tint is applied before the exposure factor, and its lightness term uses
// the lightness as it was before exposure.
VELMORI_INLINE bool adaptedCellsLoop(const float* l, const float* a, const float* b, int n, float factor, float toe,
                                     const float* tint, int step, int levels, float* cells) {
  int nan = 0;
  for (int i = 0; i < n; ++i) nan |= (l[i] != l[i]) | (a[i] != a[i]) | (b[i] != b[i]);
  if (nan != 0) return false;
  const float scale = 255.0f / 3.0f, offset = 127.5f, perStep = 1.0f / static_cast<float>(step);
  const float units = 100.0f / 255.0f;
  for (int i = 0; i < n; ++i) {
    const float l8 = l[i] * scale + offset;
    const float toeL = l8 * units + 16.0f;  // L* + 16
    // For a = 0, l = 0 and tint[0] = 1, tint[1] = 0.05: L* + 16 is 66, so ga = -0.5 + 3.3 = 2.8,
    // and a factor of 1 puts it at 130.8.
    const float ga = (a[i] * scale + offset - 128.0f) * tint[0] + tint[1] * toeL;
    const float by = (b[i] * scale + offset - 128.0f) * tint[2] + tint[3] * toeL;
    const float le = (l8 + toe) * factor - toe, ae = ga * factor + 128.0f, be = by * factor + 128.0f;
    const int li = static_cast<int>(std::min(std::max(le, 0.0f), 255.0f) * perStep);
    const int ai = static_cast<int>(std::min(std::max(ae, 0.0f), 255.0f) * perStep);
    const int bi = static_cast<int>(std::min(std::max(be, 0.0f), 255.0f) * perStep);
    cells[i] = static_cast<float>((li * levels + ai) * levels + bi);
  }
  return true;
}

#if VELMORI_RUNTIME_DISPATCH
VELMORI_TARGET_AVX2 bool adaptedCellsAvx2(const float* l, const float* a, const float* b, int n, float factor,
                                          float toe, const float* tint, int step, int levels, float* cells) {
  return adaptedCellsLoop(l, a, b, n, factor, toe, tint, step, levels, cells);
}
VELMORI_OUTLINE bool adaptedCellsBaseline(const float* l, const float* a, const float* b, int n, float factor,
                                          float toe, const float* tint, int step, int levels, float* cells) {
  return adaptedCellsLoop(l, a, b, n, factor, toe, tint, step, levels, cells);
}
#endif

#if VELMORI_RUNTIME_DISPATCH
VELMORI_TARGET_AVX2 bool cellsAvx2(const float* l, const float* a, const float* b, int n, float factor, float toe,
                                   int step, int levels, float* cells) {
  return cellsLoop(l, a, b, n, factor, toe, step, levels, cells);
}
VELMORI_OUTLINE bool cellsBaseline(const float* l, const float* a, const float* b, int n, float factor, float toe,
                                   int step, int levels, float* cells) {
  return cellsLoop(l, a, b, n, factor, toe, step, levels, cells);
}
#endif

VELMORI_OUTLINE bool scoresBaseline(const std::uint8_t* plane, const float* cells, int n, float maxCell, float* out) {
  return scoresLoop(plane, cells, 0, n, maxCell, out);
}

}  // namespace

bool cellsOfColours(const float* l, const float* a, const float* b, int n, float factor, float toe, int step,
                    int levels, float* cells) {
#if VELMORI_RUNTIME_DISPATCH
  if (cpu().avx2) return cellsAvx2(l, a, b, n, factor, toe, step, levels, cells);
  return cellsBaseline(l, a, b, n, factor, toe, step, levels, cells);
#else
  return cellsLoop(l, a, b, n, factor, toe, step, levels, cells);
#endif
}

bool cellsOfAdaptedColours(const float* l, const float* a, const float* b, int n, float factor, float toe,
                           const float* tint, int step, int levels, float* cells) {
#if VELMORI_RUNTIME_DISPATCH
  if (cpu().avx2) return adaptedCellsAvx2(l, a, b, n, factor, toe, tint, step, levels, cells);
  return adaptedCellsBaseline(l, a, b, n, factor, toe, tint, step, levels, cells);
#else
  return adaptedCellsLoop(l, a, b, n, factor, toe, tint, step, levels, cells);
#endif
}

// An AVX2-wide build without dispatch makes no processor test and goes straight to the gather.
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
