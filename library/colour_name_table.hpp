#pragma once
// Library-internal: the table of the colour-naming model (velmori/colour_names.hpp) over quantised
// 8-bit CIELAB, made at build time by velmori-colour-name-table (generator/colour_name_table.cpp).

#include <cstddef>

#include <velmori/colour_names.hpp>

namespace velmori::representation::table {

/// Cells are kStep levels of each 8-bit Lab channel wide: kLevels^3 cells.
constexpr int kStep = 4;
constexpr int kLevels = 256 / kStep;
constexpr std::size_t kCells = static_cast<std::size_t>(kLevels) * kLevels * kLevels;

/// The cell of 8-bit channel values (0..255 each).
constexpr std::size_t cellOf(int l8, int a8, int b8) {
  return (static_cast<std::size_t>(l8 / kStep) * kLevels + static_cast<std::size_t>(a8 / kStep)) * kLevels +
         static_cast<std::size_t>(b8 / kStep);
}

/// The 8-bit channel value at the centre of cell level `level`.
constexpr double centreOf(int level) { return level * kStep + 0.5 * (kStep - 1); }

/// One plane per name (colourNames() order), each kCells bytes: the name's score at the cell's
/// centre in 1/255 steps (colourNameScores, rounded); then 4 bytes of 0, so that 4 bytes can be
/// read at any cell (kernels/names.hpp).
constexpr std::size_t kScoresSize = kColourNameCount * kCells + 4;
extern const unsigned char kScores[kScoresSize];

}  // namespace velmori::representation::table
