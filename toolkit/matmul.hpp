#pragma once
// Internal (never installed): the matrix product under the detector's transformer. cv::gemm goes
// to the reference BLAS that Debian's OpenCV links (5 GFLOP/s on one core here, and one core
// only); this packed kernel runs at several times that and spreads over OpenCV's threads.

namespace velmori::toolkit::detail {

/// A row-major float matrix in memory: element (r, c) at data[r * stride + c].
struct MatrixRef {
  const float* data = nullptr;
  int stride = 0;
};

/// C (m x n, row-major with `cStride`) = A (m x k) B (k x n), plus bias[j] in column j when bias
/// is not null. B is given as itself or, with `bTransposed`, as Bᵀ (n x k), the layout of a linear
/// layer's weight (out x in), so that A Wᵀ needs no copy of W. Runs on OpenCV's threads
/// (cv::setNumThreads); the AVX2+FMA build is chosen at run time where the processor has them.
void matmul(int m, int n, int k, MatrixRef a, MatrixRef b, bool bTransposed, const float* bias, float* c,
            int cStride);

}  // namespace velmori::toolkit::detail
