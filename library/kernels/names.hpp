#pragma once
// Library-internal: a colour name's scores read from its plane of the naming table at each pixel's
// cell (colour_names.cpp).

#include <cstdint>

namespace velmori::kernels {

/// out[i] = plane[cells[i]] / 255 for n pixels, each cell a whole number in [0, maxCell] stored
/// as a float. False, with `out` left unspecified, when a cell is not in that range (NaN
/// included): the caller then reads those pixels itself. The plane must be readable 3 bytes past
/// maxCell: the AVX2 build reads 4 bytes at each cell and keeps the first.
bool scoresAtCells(const std::uint8_t* plane, const float* cells, int n, float maxCell, float* out);

/// The table cells of n pixels from their colour fields (velmori::dimensions::color's units), as
/// floats: each channel brought back to 8 bits (value * 85 + 127.5), lightness exposed as
/// (L8 + toe) * factor - toe and the opponent channels as (v8 - 128) * factor + 128, clamped to
/// [0, 255], divided by `step` and combined as (l * levels + a) * levels + b. False, with `cells`
/// left unspecified, when a value is NaN: the caller then reads those pixels itself.
bool cellsOfColours(const float* l, const float* a, const float* b, int n, float factor, float toe, int step,
                    int levels, float* cells);

/// As cellsOfColours, under a tinted light: the opponent channels first adapted in CIELAB units,
/// a* -> a* * tint[0] + tint[1] * (L* + 16) and b* -> b* * tint[2] + tint[3] * (L* + 16) (L* =
/// L8 * 100 / 255, a* = v8 - 128), then exposed as (v - 128) * factor + 128 would be.
bool cellsOfAdaptedColours(const float* l, const float* a, const float* b, int n, float factor, float toe,
                           const float* tint, int step, int levels, float* cells);

}  // namespace velmori::kernels
