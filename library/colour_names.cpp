#include <velmori/colour_names.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>

#include <velmori/colour.hpp>
#include <velmori/space.hpp>

#include "colour_name_table.hpp"
#include "fastpath.hpp"

namespace velmori::representation {

using core::Field;
using core::FieldSet;
using core::Identifier;
using core::Space;

namespace {

// Pixels are named a row at a time: the row's cells first (one pass the compiler vectorises), then
// each name's plane read at those cells.
constexpr float kCellScale = 1.0f / static_cast<float>(table::kStep);

// velmori::dimensions::color's units back to 8-bit Lab: value = (byte / 255 - 0.5) * 3.
constexpr float kByteScale = 255.0f / 3.0f;
constexpr float kByteOffset = 127.5f;

const std::vector<Identifier>& mapIds() {
  static const std::vector<Identifier> ids = [] {
    std::vector<Identifier> out;
    for (const auto& name : colourNames()) out.push_back(colourNameMap(name));
    return out;
  }();
  return ids;
}

}  // namespace

std::array<float, kColourNameCount> tabledColourNameScores(unsigned char l8, unsigned char a8, unsigned char b8) {
  const std::size_t cell = table::cellOf(l8, a8, b8);
  std::array<float, kColourNameCount> out{};
  for (std::size_t k = 0; k < kColourNameCount; ++k) out[k] = table::kScores[k * table::kCells + cell] / 255.0f;
  return out;
}

Identifier colourNameMap(const std::string& name) { return Identifier("colourname_" + name); }

namespace {

// The cells of n pixels; false when a value is NaN (the caller then names those pixels NaN).
bool cellsOf(const float* l, const float* a, const float* b, int n, std::int32_t* cells) {
  bool finite = true;
  for (int c = 0; c < n; ++c) finite &= (l[c] == l[c]) & (a[c] == a[c]) & (b[c] == b[c]);
  if (!finite) return false;
  const auto level = [](float v) {
    const float byte = std::min(std::max(v * kByteScale + kByteOffset, 0.0f), 255.0f);
    return static_cast<std::int32_t>(byte * kCellScale);
  };
  for (int c = 0; c < n; ++c)
    cells[c] = (level(l[c]) * table::kLevels + level(a[c])) * table::kLevels + level(b[c]);
  return true;
}

// Name k's scores of n pixels one at a time, NaN where a value is NaN: rows that hold one.
void namePixels(const float* l, const float* a, const float* b, int n, std::size_t k, float* out) {
  for (int c = 0; c < n; ++c) {
    std::int32_t cell = 0;
    out[c] = cellsOf(l + c, a + c, b + c, 1, &cell)
                 ? static_cast<float>(table::kScores[k * table::kCells + static_cast<std::size_t>(cell)]) * (1.0f / 255.0f)
                 : std::numeric_limits<float>::quiet_NaN();
  }
}

}  // namespace

FieldSet colourNameMaps(Space& space) {
  const cv::Mat lightness = space.field(Identifier("lightness")).mat;
  const cv::Mat greenred = space.field(Identifier("greenred")).mat;
  const cv::Mat blueyellow = space.field(Identifier("blueyellow")).mat;
  for (const cv::Mat* m : {&lightness, &greenred, &blueyellow}) {
    if (m->dims != 2 || m->type() != CV_32FC1 || m->size() != space.size) {
      CV_Error(cv::Error::StsUnmatchedSizes,
               "colour names: lightness, greenred and blueyellow must be CV_32F maps of the image's size");
    }
  }
  std::array<cv::Mat, kColourNameCount> maps;
  for (cv::Mat& m : maps) m = core::detail::Access::map(space, space.size, CV_32F);  // every pixel written below
  std::vector<std::int32_t> cells(static_cast<std::size_t>(space.size.width));
  for (int r = 0; r < space.size.height; ++r) {
    const int n = space.size.width;
    const bool finite = cellsOf(lightness.ptr<float>(r), greenred.ptr<float>(r), blueyellow.ptr<float>(r), n, cells.data());
    for (std::size_t k = 0; k < kColourNameCount; ++k) {
      float* out = maps[k].ptr<float>(r);
      if (!finite) {
        namePixels(lightness.ptr<float>(r), greenred.ptr<float>(r), blueyellow.ptr<float>(r), n, k, out);
        continue;
      }
      const unsigned char* plane = table::kScores + k * table::kCells;
      for (int c = 0; c < n; ++c) out[c] = static_cast<float>(plane[cells[static_cast<std::size_t>(c)]]) * (1.0f / 255.0f);
    }
  }
  FieldSet set;
  for (std::size_t k = 0; k < kColourNameCount; ++k) set.emplace(mapIds()[k].str(), core::detail::adopt(maps[k]));
  return set;
}

ColourName::ColourName(const std::string& name) : Representation(Attribute), name(name) {
  const auto& names = colourNames();
  if (std::find(names.begin(), names.end(), name) == names.end()) {
    std::string known;
    for (const auto& n : names) known += (known.empty() ? "" : ", ") + n;
    throw ModelError("unknown colour name '" + name + "'; the known ones are " + known);
  }
}

Field ColourName::evaluate(Space& space) const {
  // The word's field is its name's map itself: the map leaves the cache so that the Space keeps it
  // under the word alone, without a copy (a later request for the map makes all maps again).
  const Identifier map = colourNameMap(name);
  Field field = space.field(map);
  space.forget(map);
  return field;
}

Representation* ColourName::clone() const { return new ColourName(*this); }

void addColourNames(Space& space) {
  for (const Identifier& id : mapIds()) space.generators.insert_or_assign(id, colourNameMaps);
  for (const auto& name : colourNames()) {
    ColourName model(name);
    space.addRepresentation(Identifier(name), &model);
  }
}

}  // namespace velmori::representation
