/*
 * Blurs a mostly zero map by filtering only the part its non-zero elements can reach. smoothBlobs
 * gets their bounding box from nonZeroBounds, grows and clips it, clears the output around it and
 * lets cv::blur fill the inside. nonZeroBounds skips blank rows with anyUnequal, one template
 * built for the baseline and for AVX2 and chosen at run time.
 */
#include "blur.hpp"

#include <algorithm>

#include <opencv2/imgproc.hpp>

#include "vector.hpp"

namespace velmori::kernels {

namespace {

template <int W>
VELMORI_INLINE bool anyUnequalOf(const float* x, int n, float v) {
  using V = typename Vec<W>::F;
  using I = typename Vec<W>::I;
  I acc = {};
  int i = 0;
  for (; i + W <= n; i += W) {
    V a;
    load(a, x + i);
    acc |= a != v;
  }
  bool unequal = any<W>(acc);
  for (; i < n; ++i) unequal = unequal || x[i] != v;
  return unequal;
}

#if VELMORI_RUNTIME_DISPATCH
VELMORI_TARGET_AVX2 bool anyUnequalAvx2(const float* x, int n, float v) { return anyUnequalOf<8>(x, n, v); }
#endif

}  // namespace

bool anyUnequal(const float* x, int n, float v) {
#if VELMORI_RUNTIME_DISPATCH
  if (cpu().avx2) return anyUnequalAvx2(x, n, v);
#endif
  return anyUnequalOf<8>(x, n, v);
}

cv::Rect nonZeroBounds(const cv::Mat& m) {
  int top = -1, bottom = -1, left = m.cols, right = -1;
  for (int r = 0; r < m.rows; ++r) {
    const float* row = m.ptr<float>(r);
    if (!anyUnequal(row, m.cols, 0.0f)) continue;
    int first = 0;
    while (first < m.cols && row[first] == 0.0f) ++first;
    if (first == m.cols) continue;
    // This scan needs no lower bound: row[first] is not 0, so it stops there at the latest.
    int last = m.cols - 1;
    while (row[last] == 0.0f) --last;
    if (top < 0) top = r;
    bottom = r;
    left = std::min(left, first);
    right = std::max(right, last);
  }
  if (top < 0) return {};
  return {left, top, right - left + 1, bottom - top + 1};
}

cv::Rect smoothBlobs(const cv::Mat& map, cv::Mat& out) {
  constexpr int reach = 6;
  const cv::Size window(2 * reach + 1, 2 * reach + 1);
  if (map.dims != 2 || map.type() != CV_32FC1 || map.empty()) {
    cv::blur(map, out, window, cv::Point(-1, -1), cv::BORDER_REFLECT_101);
    return {0, 0, out.cols, out.rows};
  }
  out.create(map.size(), CV_32F);
  const cv::Rect blobs = nonZeroBounds(map);
  const cv::Rect whole(0, 0, map.cols, map.rows);
  // Blobs in columns 10..12 grow to 4..18, 6 more on either side; a blob starting at column 2
  // would start at -4, which the intersection cuts to 0.
  const cv::Rect region =
      blobs.empty() ? cv::Rect() : (blobs + cv::Size(2 * reach, 2 * reach) - cv::Point(reach, reach)) & whole;
  if (region.empty()) {
    out.setTo(0.0);
    return {};
  }
  // create() leaves old pixels in place, so the four strips around the region are cleared
  // explicitly.
  out(cv::Rect(0, 0, map.cols, region.y)).setTo(0.0);
  out(cv::Rect(0, region.y + region.height, map.cols, map.rows - region.y - region.height)).setTo(0.0);
  out(cv::Rect(0, region.y, region.x, region.height)).setTo(0.0);
  out(cv::Rect(region.x + region.width, region.y, map.cols - region.x - region.width, region.height)).setTo(0.0);
  cv::Mat target = out(region);
  cv::blur(map(region), target, window, cv::Point(-1, -1), cv::BORDER_REFLECT_101);
  return region;
}

}  // namespace velmori::kernels
