/*
 * Handles masks that are 1 throughout one rectangle and 0 elsewhere. boxOfMask recognises them,
 * boxMean averages a map over the rectangle, which equals the mask-weighted mean as the weights
 * are all 1, and subtractMean takes a mean from each element, squaring the difference on request.
 */
#include "focus.hpp"

#include "blur.hpp"
#include "vector.hpp"

namespace velmori::kernels {

namespace {

template <bool kSquared>
VELMORI_INLINE bool subtractRow(const float* in, float mean, float* out, int n) {
  int infinite = 0;  // x - x is 0 exactly for finite x, NaN for infinities and NaN
  for (int c = 0; c < n; ++c) {
    const float d = in[c] - mean;
    out[c] = kSquared ? d * d : d;
    infinite |= !(in[c] - in[c] == 0.0f);
  }
  return infinite == 0;
}

VELMORI_INLINE bool subtractLoop(const cv::Mat& base, float mean, bool squared, cv::Mat& out) {
  bool finite = true;
  for (int r = 0; r < base.rows; ++r) {
    const float* in = base.ptr<float>(r);
    float* o = out.ptr<float>(r);
    const bool rowFinite =
        squared ? subtractRow<true>(in, mean, o, base.cols) : subtractRow<false>(in, mean, o, base.cols);
    // The row is processed before this test, so a non-finite value never leaves later rows
    // unwritten.
    finite = finite && rowFinite;
  }
  return finite;
}

#if VELMORI_RUNTIME_DISPATCH
VELMORI_TARGET_AVX2 bool subtractAvx2(const cv::Mat& base, float mean, bool squared, cv::Mat& out) {
  return subtractLoop(base, mean, squared, out);
}
#endif

}  // namespace

// A hole or a 0.5 inside the bounding box gives nullopt, but an all-zero mask gives an empty box,
// for which boxMean returns 0/0, NaN.
std::optional<cv::Rect> boxOfMask(const cv::Mat& m) {
  if (m.dims != 2 || m.type() != CV_32FC1) return std::nullopt;
  const cv::Rect box = nonZeroBounds(m);
  for (int r = box.y; r < box.y + box.height; ++r) {
    if (anyUnequal(m.ptr<float>(r) + box.x, box.width, 1.0f)) return std::nullopt;
  }
  return box;
}

float boxMean(const cv::Mat& base, const cv::Rect& box) {
  double sum = 0.0;
  for (int r = box.y; r < box.y + box.height; ++r) {
    const float* row = base.ptr<float>(r) + box.x;
    double part = 0.0;
    for (int c = 0; c < box.width; ++c) part += static_cast<double>(row[c]);
    sum += part;
  }
  return static_cast<float>(sum) / static_cast<float>(box.area());
}

// out must already be a float map of base's size. It is filled even when the result is false,
// meaning base holds an infinity or NaN.
bool subtractMean(const cv::Mat& base, float mean, bool squared, cv::Mat& out) {
#if VELMORI_RUNTIME_DISPATCH
  if (cpu().avx2) return subtractAvx2(base, mean, squared, out);
#endif
  return subtractLoop(base, mean, squared, out);
}

}  // namespace velmori::kernels
