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

}  // namespace velmori::kernels
