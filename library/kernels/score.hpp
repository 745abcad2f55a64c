#pragma once
// Library-internal: the sum behind detection's object scores, a map's values over an object's
// mask.

namespace velmori::kernels {

/// The sum of v[i] clamped to [0, 1] (NaN counted as 0) times weight[i], for n values, in float.
/// The values are summed in eight running sums, one per lane of eight consecutive values, which
/// are then added in lane order, and the last n % 8 values one at a time after them: that order is
/// part of every object score, so every build of the kernel sums eight lanes, whatever the vector
/// width the processor offers.
float clampedWeightedSum(const float* v, const float* weight, int n);

}  // namespace velmori::kernels
