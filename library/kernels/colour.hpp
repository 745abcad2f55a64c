#pragma once
// Library-internal: the colour dimensions' spread of 8-bit Lab planes into field units.

#include <cstdint>

namespace velmori::kernels {

/// out = (c * (1/255) - 0.5) * 3 in float for every code c: the scale, centre and stretch steps of
/// the whole-map path (convertTo with 1/255, cv::subtract of 0.5, convertTo with 3), one element at
/// a time. The caller uses it only when it gives OpenCV's 256 values, as it does wherever OpenCV's
/// conversions round as the processor does; otherwise lookUpPlane with OpenCV's own values.
void spreadPlane(const std::uint8_t* in, float* out, int n);
/// The same for the three interleaved planes of a Lab band at once.
void spreadBand(const std::uint8_t* lab, float* l, float* a, float* b, int n);
/// Whether streamPlane can write past the caches on this processor.
bool canStream();
/// spreadPlane written past the caches (for planes larger than they are). False, writing nothing,
/// when it cannot: `out` not 32-byte aligned or no AVX2.
bool streamPlane(const std::uint8_t* in, float* out, int n);
/// out = table[c]: OpenCV's values for the 256 codes.
void lookUpPlane(const std::uint8_t* in, const float* table, float* out, int n);

}  // namespace velmori::kernels
