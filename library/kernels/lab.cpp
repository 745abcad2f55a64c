#include "lab.hpp"

#include <climits>
#include <cstddef>
#include <cstring>
#include <type_traits>

#include <opencv2/imgproc.hpp>

#include "lab_tables.hpp"
#include "vector.hpp"

// Why the result is OpenCV's, byte for byte: OpenCV converts 8-bit pixels in integer arithmetic
// only, over three tables (lab_tables.hpp, made at build time as OpenCV fills them), and its
// vector and scalar paths give the same integers. The steps below are those integer steps, one
// lane per pixel, in 32 bits where no value overflows (the XYZ sums stay below 2^24); the final
// clamp to 0..255 is OpenCV's saturate_cast and its saturating packs. lab_test compares all 2^24
// colours with cv::cvtColor.

namespace velmori::kernels {

namespace {

// OpenCV's integer steps for 8-bit images: the XYZ sums carry 12 fraction bits and f(t) 15;
// L* = 116 f(Y) - 16 and a*, b* offset by 128, all in 8-bit units, rounded half up by a shift.
constexpr int kXyzShift = 12;
constexpr int kLabShift = 15;
constexpr int kLScale = (116 * 255 + 50) / 100;
constexpr int kLOffset = -((16 * 255 * (1 << kLabShift) + 50) / 100);
constexpr int kABOffset = 128 * (1 << kLabShift);

// v / 2^shift rounded half up, as OpenCV's CV_DESCALE. In place: a helper that returned a vector
// by value would have an ABI that depends on the instruction set it is built for.
template <class I>
VELMORI_INLINE void descale(I& v, int shift) {
  v = (v + (1 << (shift - 1))) >> shift;
}

// The same, then saturated to 0..255 as OpenCV's saturate_cast<uchar>.
template <class I>
VELMORI_INLINE void descaleToByte(I& v, int shift) {
  descale(v, shift);
  v = v < 0 ? 0 : v;
  v = v > 255 ? 255 : v;
}

// table[index] for one value or each lane: one load per lane, which measured as fast as the
// processor's gather instructions here.
template <class I>
VELMORI_INLINE void lookUp(const std::int32_t* table, const I& index, I& out) {
  if constexpr (std::is_integral_v<I>) {
    out = table[index];
  } else {
    for (int k = 0; k < static_cast<int>(sizeof(I) / sizeof(std::int32_t)); ++k) out[k] = table[index[k]];
  }
}

// The codes of one pixel or of a vector of pixels -> L | a << 8 | b << 16, in OpenCV's order of
// integer steps, so every value is the same integer.
template <class I>
VELMORI_INLINE void labOf(const I& blue, const I& green, const I& red, I& packed) {
  const std::int32_t* c = lab::kCoefficients;
  I b, g, r;
  lookUp(lab::kGamma, blue, b);
  lookUp(lab::kGamma, green, g);
  lookUp(lab::kGamma, red, r);
  I x = b * c[0] + g * c[1] + r * c[2], y = b * c[3] + g * c[4] + r * c[5], z = b * c[6] + g * c[7] + r * c[8];
  descale(x, kXyzShift);
  descale(y, kXyzShift);
  descale(z, kXyzShift);
  I fx, fy, fz;
  lookUp(lab::kCbrt, x, fx);
  lookUp(lab::kCbrt, y, fy);
  lookUp(lab::kCbrt, z, fz);
  I l = fy * kLScale + kLOffset, a = (fx - fy) * 500 + kABOffset, bz = (fy - fz) * 200 + kABOffset;
  descaleToByte(l, kLabShift);
  descaleToByte(a, kLabShift);
  descaleToByte(bz, kLabShift);
  packed = l | (a << 8) | (bz << 16);
}

// The scalar steps: for the last pixels of a run, and for processors without AVX2.
void pixelsOneByOne(const std::uint8_t* bgr, int channels, std::uint8_t* lab, int n) {
  for (int i = 0; i < n; ++i, bgr += channels, lab += 3) {
    std::int32_t packed = 0;
    labOf<std::int32_t>(bgr[0], bgr[1], bgr[2], packed);
    lab[0] = static_cast<std::uint8_t>(packed);
    lab[1] = static_cast<std::uint8_t>(packed >> 8);
    lab[2] = static_cast<std::uint8_t>(packed >> 16);
  }
}

#if VELMORI_RUNTIME_DISPATCH || defined(__AVX2__)
#define VELMORI_LAB_LANES 1

using Lanes = Vec<8>::I;
typedef std::uint8_t LaneBytes __attribute__((vector_size(32)));

// Eight pixels, one per lane, blue in the low byte; the top byte is not read. Three-byte pixels
// are moved into place by two shuffles, from 32 bytes: 8 past the 24 of these pixels.
VELMORI_INLINE void loadPixels(const std::uint8_t* bgr, int channels, Lanes& pixels) {
  std::memcpy(&pixels, bgr, sizeof pixels);
  if (channels == 4) return;
  // Each 16-byte half starts at its first pixel (bytes 0 and 12), then each pixel gets its lane.
  pixels = __builtin_shufflevector(pixels, pixels, 0, 1, 2, 3, 3, 4, 5, 6);
  const LaneBytes bytes = reinterpret_cast<LaneBytes>(pixels);
  pixels =
      reinterpret_cast<Lanes>(__builtin_shufflevector(bytes, bytes, 0, 1, 2, 2, 3, 4, 5, 5, 6, 7, 8, 8, 9, 10, 11, 11,
                                                      16, 17, 18, 18, 19, 20, 21, 21, 22, 23, 24, 24, 25, 26, 27, 27));
}

// The low three bytes of each lane, in order, as 24 bytes; 8 more bytes are written after them.
VELMORI_INLINE void storeLab(const Lanes& packed, std::uint8_t* lab) {
  const LaneBytes bytes = reinterpret_cast<LaneBytes>(packed);
  Lanes moved = reinterpret_cast<Lanes>(__builtin_shufflevector(bytes, bytes, 0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14,
                                                                15, 15, 15, 15, 16, 17, 18, 20, 21, 22, 24, 25, 26, 28,
                                                                29, 30, 31, 31, 31, 31));
  moved = __builtin_shufflevector(moved, moved, 0, 1, 2, 4, 5, 6, 7, 7);
  std::memcpy(lab, &moved, sizeof moved);
}

// Eight pixels at a time while the 8 bytes read (three-byte pixels) and written past them still
// lie inside the n pixels: three pixels to spare. Returns how many pixels were converted.
VELMORI_INLINE int pixelsByEights(const std::uint8_t* bgr, int channels, std::uint8_t* lab, int n) {
  constexpr int kStep = 8, kSpare = 3;
  int i = 0;
  for (; i + kStep + kSpare <= n; i += kStep, bgr += channels * kStep, lab += 3 * kStep) {
    Lanes pixels, packed;
    loadPixels(bgr, channels, pixels);
    labOf<Lanes>(pixels & 255, (pixels >> 8) & 255, (pixels >> 16) & 255, packed);
    storeLab(packed, lab);
  }
  return i;
}

#if VELMORI_RUNTIME_DISPATCH
VELMORI_TARGET_AVX2 int pixelsByEightsAvx2(const std::uint8_t* bgr, int channels, std::uint8_t* lab, int n) {
  return pixelsByEights(bgr, channels, lab, n);
}
#endif
#else
#define VELMORI_LAB_LANES 0
#endif

bool overlaps(const cv::Mat& a, const cv::Mat& b) {
  return a.data != nullptr && b.data != nullptr && a.datastart < b.dataend && b.datastart < a.dataend;
}

}  // namespace

void bgrToLab(const std::uint8_t* bgr, int channels, std::uint8_t* lab, int n) {
  int done = 0;
#if VELMORI_RUNTIME_DISPATCH
  if (cpu().avx2) done = pixelsByEightsAvx2(bgr, channels, lab, n);
#elif VELMORI_LAB_LANES
  done = pixelsByEights(bgr, channels, lab, n);
#endif
  pixelsOneByOne(bgr + static_cast<std::ptrdiff_t>(done) * channels, channels,
                 lab + 3 * static_cast<std::ptrdiff_t>(done), n - done);
}

void bgrToLab(const cv::Mat& src, cv::Mat& dst) {
  if (src.dims != 2 || src.empty() || src.depth() != CV_8U || (src.channels() != 3 && src.channels() != 4)) {
    cv::cvtColor(src, dst, cv::COLOR_BGR2Lab);
    return;
  }
  const cv::Mat in = src;                // holds the pixels when dst is src
  if (overlaps(in, dst)) dst.release();  // the vector steps write ahead of what they read
  dst.create(in.size(), CV_8UC3);
  const int channels = in.channels();
  if (in.isContinuous() && dst.isContinuous() && in.total() <= static_cast<std::size_t>(INT_MAX)) {
    bgrToLab(in.data, channels, dst.data, static_cast<int>(in.total()));
    return;
  }
  for (int r = 0; r < in.rows; ++r) bgrToLab(in.ptr<std::uint8_t>(r), channels, dst.ptr<std::uint8_t>(r), in.cols);
}

}  // namespace velmori::kernels
