#pragma once
// Library-internal: the tables of the 8-bit CIELAB conversion (lab.hpp). They are made at build
// time by generator/lab_tables.cpp, with OpenCV's software floating point, into the build tree.

#include <cstdint>

namespace velmori::kernels::lab {

/// The OpenCV version whose headers and software floating point made the tables.
extern const char* const kOpenCvVersion;
/// 8-bit sRGB code -> linear light, scaled by 255 * 2^3.
extern const std::int32_t kGamma[256];
/// XYZ over the white point in units of 1 / (255 * 2^3) -> CIELAB's f(t), scaled by 2^15. The
/// XYZ of 8-bit colours reach at most 255 * 2^3 (white); the table goes on to 1.5 times that.
extern const std::int32_t kCbrt[3072];
/// Linear blue, green, red -> X, Y, Z over the white point, scaled by 2^12; a row per X, Y, Z.
extern const std::int32_t kCoefficients[9];

}  // namespace velmori::kernels::lab
