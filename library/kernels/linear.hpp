#pragma once
// Library-internal: the Linear model's weighted sum in one pass over its inputs.

namespace velmori::kernels {

/// One input of the sum: its values and the steps applied to each.
struct Term {
  const float* x;    // the map's values
  float mean;        // subtracted first: the focus-weighted mean of the Space's "diff" modifiers, or 0
  bool squared;      // then squared ("diff_sq")
  double w;          // the weight, widened to double as cv::scaleAdd takes it
  bool checkFinite;  // report whether every x was finite
};

/// s = s + w * v for each term in order (after s = 0 when `fresh`), for n values, v = x - mean
/// (squared when `squared`): the Space's "diff" and "diff_sq" made on the fly. The values are
/// taken in blocks that keep s in the first-level cache. Returns false when a term that asks
/// holds an infinity or NaN.
///
/// It equals cv::scaleAdd(v, w, s, s) term after term, the whole-map steps: the exact product
/// w * v added to s and rounded to float once. Processors with FMA do exactly that in one
/// instruction; the others form the exact product in double precision, add in double and round to
/// float, which gives the same float. v itself is cv::subtract's (and cv::pow's square) float result.
bool weightedSum(const Term* terms, int count, float* s, int n, bool fresh);

}  // namespace velmori::kernels
