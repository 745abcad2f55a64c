#pragma once
// Internal (never installed): the matrix product under the detector's transformer. cv::gemm goes
// to the reference BLAS that Debian's OpenCV links (5 GFLOP/s on one core here, and one core
// only); this packed kernel runs at several times that and spreads over OpenCV's threads.

#include <vector>

namespace velmori::toolkit::detail {

/// A row-major float matrix in memory: element (r, c) at data[r * stride + c].
struct MatrixRef {
  const float* data = nullptr;
  int stride = 0;
};

/// B (k x n) in the kernel's layout: panels of 16 columns, k x 16 floats each. A linear layer's
/// weight is packed once, when the model is read, instead of on every product.
struct PackedMatrix {
  int n = 0;
  int k = 0;
  std::vector<float> panels;
};

/// B packed, given as itself or, with `transposed`, as Bᵀ (n x k): the layout of a linear layer's
/// weight (out x in), so that A Wᵀ needs no copy of W.
PackedMatrix pack(int n, int k, MatrixRef b, bool transposed);

/// C (m x n, row-major with `cStride`) = A (m x k) B (k x n), plus bias[j] in column j when bias
/// is not null. Runs on OpenCV's threads (cv::setNumThreads); the AVX2+FMA build is chosen at
/// run time where the processor has them.
void matmul(int m, MatrixRef a, const PackedMatrix& b, const float* bias, float* c, int cStride);
/// The same with B packed on the way (products of two activations, as in attention).
void matmul(int m, int n, int k, MatrixRef a, MatrixRef b, bool bTransposed, const float* bias, float* c, int cStride);

}  // namespace velmori::toolkit::detail
