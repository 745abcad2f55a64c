#pragma once
// Library-internal: the Linear model's weighted sum, one input at a time over a block.

namespace velmori::kernels {

/// s = s + w * v for n values, v = x - mean (squared when `squared`): the Space's "diff" and
/// "diff_sq" made on the fly (mean 0 for a plain input). Returns whether every x was finite
/// (only looked at when `checkFinite`; true otherwise).
///
/// It equals cv::scaleAdd(v, w, s, s), the whole-map step: the exact product w * v added to s and
/// rounded to float once. Processors with FMA do exactly that in one instruction; the others form
/// the exact product in double precision, add in double and round to float, which gives the same
/// float. v itself is cv::subtract's (and cv::pow's square) float result.
bool addWeighted(const float* x, float mean, bool squared, double w, float* s, int n, bool checkFinite);

}  // namespace velmori::kernels
