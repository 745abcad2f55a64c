// The colour-naming model's maps (velmori/colour_names.hpp): each pixel's cell of the table, made
// once per image, and each name's map read from the table at those cells.

#include <velmori/colour_names.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <velmori/colour.hpp>
#include <velmori/space.hpp>

#include "colour_name_table.hpp"
#include "fastpath.hpp"
#include "kernels/names.hpp"

namespace velmori::representation {

using core::Field;
using core::FieldSet;
using core::Identifier;
using core::Space;

namespace {

// velmori::dimensions::color's units back to 8-bit Lab: value = (byte / 255 - 0.5) * 3.
constexpr float kByteScale = 255.0f / 3.0f;
constexpr float kByteOffset = 127.5f;
constexpr float kCellScale = 1.0f / static_cast<float>(table::kStep);

void checkMap(const cv::Mat& m, const char* what) {
  if (m.dims != 2 || m.type() != CV_32FC1) {
    CV_Error(cv::Error::StsUnmatchedSizes, std::string("colour names: ") + what + " must be a CV_32F map");
  }
}

// Lightness anchoring (Gilchrist's anchoring rule: the lightest surface of a scene is seen as
// white): an image whose lightest pixels stay well below white was taken in dim light or under-
// exposed, and its colours are named as they would be under full light. Scaling an image's light
// by k scales L* + 16, a* and b* by k^(1/3) (CIELAB's cube root, above its linear toe), so that
// factor brings the image's 99th lightness percentile up to kAnchor; it is at most kMostExposure
// (a dark scene stays dark) and never below 1 (a bright one is left as it is).
constexpr float kAnchor = 92.0f;
constexpr float kMostExposure = 1.3f;
constexpr double kBrightShare = 0.99;
constexpr int kSampledLines = 100;

struct Exposure {
  float factor = 1.0f;  // on L* + 16, a* and b*
};

Exposure exposureOf(const cv::Mat& lightness) {
  // Rows and columns a step apart, the step a hundredth of the shorter side (so at least a
  // hundred lines each way): a percentile needs no more, and a small image is read whole.
  const int step = std::max(1, std::min(lightness.rows, lightness.cols) / kSampledLines);
  std::array<double, 256> counts{};
  double total = 0.0;
  for (int r = 0; r < lightness.rows; r += step) {
    const float* l = lightness.ptr<float>(r);
    for (int c = 0; c < lightness.cols; c += step) {
      if (!(l[c] == l[c])) continue;
      const float byte = std::min(std::max(l[c] * kByteScale + kByteOffset, 0.0f), 255.0f);
      counts[static_cast<std::size_t>(byte)] += 1.0;
      total += 1.0;
    }
  }
  if (total == 0.0) return {};
  double seen = 0.0;
  int bright = 255;
  for (int k = 0; k < 256; ++k) {
    seen += counts[static_cast<std::size_t>(k)];
    if (seen >= kBrightShare * total) {
      bright = k;
      break;
    }
  }
  const float lightest = (static_cast<float>(bright) + 0.5f) * 100.0f / 255.0f;
  return {std::clamp((kAnchor + 16.0f) / (lightest + 16.0f), 1.0f, kMostExposure)};
}

// The cells of n pixels as floats (exact: fewer than 2^24 cells), NaN where a value is NaN, their
// colours exposed by `e` first.
void cellsOf(const float* l, const float* a, const float* b, int n, Exposure e, float* cells) {
  // In 8-bit units: L8 = L* * 2.55, so (L* + 16) * f - 16 is (L8 + 40.8) * f - 40.8; a8 - 128 and
  // b8 - 128 scale by f.
  constexpr float kToe = 16.0f * 255.0f / 100.0f;
  const float f = e.factor;
  const auto level = [](float byte) {
    return static_cast<std::int32_t>(std::min(std::max(byte, 0.0f), 255.0f) * kCellScale);
  };
  const auto cellOf = [&](int c) {
    const float l8 = (l[c] * kByteScale + kByteOffset + kToe) * f - kToe;
    const float a8 = a[c] * kByteScale * f + kByteOffset, b8 = b[c] * kByteScale * f + kByteOffset;
    return static_cast<float>((level(l8) * table::kLevels + level(a8)) * table::kLevels + level(b8));
  };
  if (kernels::cellsOfColours(l, a, b, n, f, kToe, table::kStep, table::kLevels, cells)) return;  // no NaN
  for (int c = 0; c < n; ++c) {
    const bool known = l[c] == l[c] && a[c] == a[c] && b[c] == b[c];
    cells[c] = known ? cellOf(c) : std::numeric_limits<float>::quiet_NaN();
  }
}

}  // namespace

std::array<float, kColourNameCount> tabledColourNameScores(unsigned char l8, unsigned char a8, unsigned char b8) {
  const std::size_t cell = table::cellOf(l8, a8, b8);
  std::array<float, kColourNameCount> out{};
  for (std::size_t k = 0; k < kColourNameCount; ++k) out[k] = table::kScores[k * table::kCells + cell] / 255.0f;
  return out;
}

Identifier colourCellMap() { return Identifier("colourcell"); }

FieldSet colourCells(Space& space) {
  const cv::Mat lightness = space.field(Identifier("lightness")).mat;
  const cv::Mat greenred = space.field(Identifier("greenred")).mat;
  const cv::Mat blueyellow = space.field(Identifier("blueyellow")).mat;
  for (const cv::Mat* m : {&lightness, &greenred, &blueyellow}) {
    if (m->dims != 2 || m->type() != CV_32FC1 || m->size() != space.size) {
      CV_Error(cv::Error::StsUnmatchedSizes,
               "colour names: lightness, greenred and blueyellow must be CV_32F maps of the image's size");
    }
  }
  const Exposure exposure = exposureOf(lightness);
  cv::Mat cells = core::detail::Access::map(space, space.size, CV_32F);  // every pixel written below
  for (int r = 0; r < space.size.height; ++r)
    cellsOf(lightness.ptr<float>(r), greenred.ptr<float>(r), blueyellow.ptr<float>(r), space.size.width, exposure,
            cells.ptr<float>(r));
  return {{colourCellMap().str(), core::detail::adopt(cells)}};
}

ColourName::ColourName(const std::string& name) : Representation(Attribute), name(name), index(0) {
  const auto& names = colourNames();
  const auto found = std::find(names.begin(), names.end(), name);
  if (found == names.end()) {
    std::string known;
    for (const auto& n : names) known += (known.empty() ? "" : ", ") + n;
    throw ModelError("unknown colour name '" + name + "'; the known ones are " + known);
  }
  index = static_cast<std::size_t>(found - names.begin());
}

Field ColourName::evaluate(Space& space) const {
  const cv::Mat cells = space.field(colourCellMap()).mat;
  checkMap(cells, "the cell map");
  if (cells.size() != space.size)
    CV_Error(cv::Error::StsUnmatchedSizes, "colour names: the cell map is not of the image's size");
  cv::Mat out = core::detail::Access::map(space, space.size, CV_32F);
  const unsigned char* plane = table::kScores + index * table::kCells;
  constexpr float kMaxCell = static_cast<float>(table::kCells - 1);
  for (int r = 0; r < space.size.height; ++r) {
    const float* cell = cells.ptr<float>(r);
    float* value = out.ptr<float>(r);
    const int n = space.size.width;
    if (kernels::scoresAtCells(plane, cell, n, kMaxCell, value)) continue;  // every value a cell
    for (int c = 0; c < n; ++c) {
      // A host's own cell map could hold anything: NaN stays NaN, other values are clamped.
      value[c] = cell[c] == cell[c]
                     ? static_cast<float>(plane[static_cast<std::size_t>(std::clamp(cell[c], 0.0f, kMaxCell))]) *
                           (1.0f / 255.0f)
                     : std::numeric_limits<float>::quiet_NaN();
    }
  }
  return core::detail::adopt(out);
}

Representation* ColourName::clone() const { return new ColourName(*this); }

void addColourNames(Space& space) {
  space.generators.insert_or_assign(colourCellMap(), colourCells);
  for (const auto& name : colourNames()) {
    ColourName model(name);
    space.addRepresentation(Identifier(name), &model);
  }
}

}  // namespace velmori::representation
