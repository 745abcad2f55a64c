#pragma once
// The colour-naming model of the default vocabulary: for every pixel, how well each of twelve
// colour names fits its CIELAB colour, the scores of one pixel summing to 1, read from a table over
// quantised 8-bit CIELAB made at build time: each pixel's cell of the table is found once per
// image, and each colour word is an attribute that reads its name's scores at those cells.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <velmori/representation.hpp>
#include <velmori/structs.hpp>

namespace velmori::core {
class Space;
}

namespace velmori::representation {

/// How many names the naming model knows.
constexpr std::size_t kColourNameCount = 12;

/// The names of the naming model, in the order of its scores: red, orange, yellow, green, cyan,
/// blue, purple, pink, brown, black, white, grey.
const std::vector<std::string>& colourNames();

/// The name a colour word stands for: a name of colourNames() itself, or a synonym (gray ->
/// grey; teal, turquoise -> cyan; violet -> purple; magenta -> pink). Empty for any other word.
std::optional<std::string> canonicalColourName(const std::string& word);

/// The scores of every name for one colour given in CIELAB (L* 0..100, a*, b*), in colourNames()
/// order: each name's membership (1 inside the region of lightness, chroma and hue where the name
/// holds, falling off smoothly outside it), divided by the sum of all of them, so the scores sum
/// to 1 and the best name stands clearly above the others. The model the table is made of.
std::array<float, kColourNameCount> colourNameScores(double lightness, double a, double b);

/// The same as the map of each name gives it: read from the table, for the 8-bit CIELAB cell
/// (OpenCV's 8-bit Lab: L* * 255 / 100, a* + 128, b* + 128) that holds the colour.
std::array<float, kColourNameCount> tabledColourNameScores(unsigned char l8, unsigned char a8, unsigned char b8);

/// The identifier of the map of every pixel's cell of the table: "colourcell", a dimension field.
core::Identifier colourCellMap();

/// The cell map for the Space's current image, from the fields lightness, greenred and blueyellow
/// (velmori::dimensions::color, which must be registered): each pixel's cell index as a float, NaN
/// where an input is NaN, the image's colours first seen under white light (half of the light's
/// tint, found on its grey and white surfaces, taken out) and brought up to full light when the
/// scene is dim. For an 8-bit image whose colour fields are dimensions::color's and not made yet,
/// the same cells from the image's own 8-bit CIELAB (the field "colourlab", which addColourNames
/// registers), without making those fields. Made once per image; every name's map reads it.
core::FieldSet colourCells(core::Space& space);

/// A colour word's attribute model: its name's scores read from the table at each pixel's cell, in
/// [0, 1] (NaN where the cell map is NaN). The cell map's generator is registered by addColourNames.
class ColourName : public Representation {
 public:
  /// One of colourNames().
  const std::string name;

  /// Throws ModelError for a name that colourNames() does not hold (a synonym included).
  explicit ColourName(const std::string& name);
  using Representation::clone;
  using Representation::evaluate;
  core::Field evaluate(core::Space& space) const override;
  Representation* clone() const override;
  /// The values of its map at n pixels whose cells are `cells` (a row of the cell map), written
  /// to `values`: what evaluate writes there, so that an object's score needs its box only.
  void valuesAt(const float* cells, int n, float* values) const;

 private:
  std::size_t index;  // of the name in colourNames()
};

/// Registers the generators of the cell map (colourCells) and of "colourlab" (the current 8-bit
/// image's CIELAB, CV_8UC3, which the cells and core::colourPixels read) and every name as a
/// ColourName attribute (replacing a model of the same name).
void addColourNames(core::Space& space);

}  // namespace velmori::representation
