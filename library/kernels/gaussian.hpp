#pragma once
// Library-internal: the Gaussian model's standard scores in one pass over its inputs.

namespace velmori::kernels {

/// One input of the bell: a row of its map and the steps applied to each value.
struct Lane {
  const float* x;  // the map's values (read from x[first] on)
  float mean;      // subtracted first: the focus-weighted mean of the Space's "diff" modifiers, or 0
  bool squared;    // then squared ("diff_sq")
  float mu, sigma, w;
  float lo, hi;  // running range of the weighted scores, NaN skipped; start at +inf / -inf
};

/// At most this many values per call: the block's scores stay in the first-level cache.
constexpr int kBlock = 1024;

/// For the values first .. first + n - 1 of every lane: t = (s * s) * -0.5, the argument of the
/// bell's exp, with s = 0 + z_0 + z_1 + ... over the lanes in order and
/// z = ((x - mean [squared]) - mu) / sigma * w, each lane's range widened by its z.
///
/// It equals the whole-map computation because it is the same float operations in the same order
/// per element: cv::subtract, cv::divide and cv::multiply by scalars make z, cv::add sums the z
/// from a zero map in key order, cv::multiply squares and convertTo scales by -0.5; and
/// cv::minMaxIdx skips NaN as the range does. (Contraction into fused multiply-adds is off for the
/// library.) Any number of lanes; n <= kBlock.
void halfSquaredScores(Lane* lanes, int count, int first, int n, float* t);

}  // namespace velmori::kernels
