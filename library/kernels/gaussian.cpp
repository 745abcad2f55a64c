/*
 * Computes the bell's exponent for a block of values by summing weighted scores across the lanes,
 * widening each lane's range on the way. The entry point picks a build for the processor, which
 * sweeps the block once per group of lanes. Between sweeps t carries the partial sums, so groups
 * run in lane order and only the last one squares and scales.
 */
#include "gaussian.hpp"

#include <algorithm>

#include "vector.hpp"

namespace velmori::kernels {

namespace {

// Lanes summed in one sweep over the block; their ranges stay in registers.
constexpr int kGroup = 8;

template <class V>
VELMORI_INLINE void weightedScore(V& z, const V& x, const Lane& lane) {
  V v = x - lane.mean;
  if (lane.squared) v = v * v;
  // Multiplying by a precomputed reciprocal of sigma could round differently from this division.
  z = ((v - lane.mu) / lane.sigma) * lane.w;
}

// Adds the scores of up to kGroup lanes to the running sums in t (from 0 when `start`), and
// turns the sums into the bell's argument when `finish`.
template <int W>
VELMORI_INLINE void scoreGroup(Lane* lanes, int count, int first, int n, float* t, bool start, bool finish) {
  using V = typename Vec<W>::F;
  V lo[kGroup], hi[kGroup];
  for (int d = 0; d < count; ++d) {
    // Every vector element starts from the lane's range so far, so the fold after the loop can
    // only widen it.
    lo[d] = V{} + lanes[d].lo;
    hi[d] = V{} + lanes[d].hi;
  }
  int i = 0;
  for (; i + W <= n; i += W) {
    V s = {};
    if (!start) load(s, t + i);
    for (int d = 0; d < count; ++d) {
      V x, z;
      load(x, lanes[d].x + first + i);
      weightedScore(z, x, lanes[d]);
      widen(lo[d], hi[d], z);
      s = s + z;
    }
    if (finish) s = (s * s) * -0.5f;
    store(t + i, s);
  }
  for (int d = 0; d < count; ++d) fold<W>(lanes[d].lo, lanes[d].hi, lo[d], hi[d]);
  // With W = 8 and n = 20, values 16 to 19 are left for this loop.
  for (; i < n; ++i) {
    float s = start ? 0.0f : t[i];
    for (int d = 0; d < count; ++d) {
      float z = 0.0f;
      weightedScore(z, lanes[d].x[first + i], lanes[d]);
      widen(lanes[d].lo, lanes[d].hi, z);
      s = s + z;
    }
    t[i] = finish ? (s * s) * -0.5f : s;
  }
}

template <int W>
VELMORI_INLINE void scores(Lane* lanes, int count, int first, int n, float* t) {
  int group = 0;
  // With 11 lanes, the first sweep sums lanes 0 to 7 from zero, and the second adds lanes 8 to 10
  // and finishes. The body runs once even without lanes, so t is still written.
  do {
    const int size = std::min(kGroup, count - group);
    scoreGroup<W>(lanes + group, size, first, n, t, group == 0, group + size >= count);
    group += size;
  } while (group < count);
}

#if VELMORI_RUNTIME_DISPATCH
VELMORI_TARGET_WIDE void scoresWide(Lane* lanes, int count, int first, int n, float* t) {
  scores<16>(lanes, count, first, n, t);
}
VELMORI_TARGET_AVX2 void scoresAvx2(Lane* lanes, int count, int first, int n, float* t) {
  scores<8>(lanes, count, first, n, t);
}
void scoresBaseline(Lane* lanes, int count, int first, int n, float* t) { scores<8>(lanes, count, first, n, t); }
#endif

}  // namespace

void halfSquaredScores(Lane* lanes, int count, int first, int n, float* t) {
#if VELMORI_RUNTIME_DISPATCH
  if (cpu().wide) return scoresWide(lanes, count, first, n, t);
  if (cpu().avx2) return scoresAvx2(lanes, count, first, n, t);
  scoresBaseline(lanes, count, first, n, t);
#else
  scores<VELMORI_HAS_WIDE ? 16 : 8>(lanes, count, first, n, t);
#endif
}

}  // namespace velmori::kernels
