#pragma once
// Library-internal: the joint colour model's per-pixel steps around its exponential.

namespace velmori::kernels {

/// For n pixels of d inputs (x[j] the j-th input's values): q = |W (x - mean)|^2, the squared
/// distance from the mean in whitened units, and t = q * -0.5, the argument of the model's exp.
/// W is d x d, row-major. Every pixel takes the same float steps, in the same order, whatever
/// the build and wherever it falls (vector body or tail): y_k = w_k0 a_0 + w_k1 a_1 + ... with
/// a_j = x_j - mean_j, then q = y_0^2 + y_1^2 + ...; three inputs (the colour models) take a loop
/// with the weights in registers.
void squaredDistances(const float* const* x, const float* mean, const float* w, int d, int n, float* q, float* t);

/// out = e, or NaN where q is NaN (an input was NaN; OpenCV's exponential does not keep it), for
/// n values.
void keepUndefined(const float* q, const float* e, int n, float* out);

}  // namespace velmori::kernels
