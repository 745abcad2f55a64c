// The colour-naming model's maps (velmori/colour_names.hpp): each pixel's cell of the table, made
// once per image, and each name's map read from the table at those cells.

#include <velmori/colour_names.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <velmori/colour.hpp>
#include <velmori/dimensions.hpp>
#include <velmori/space.hpp>

#include "colour_name_table.hpp"
#include "colour_planes.hpp"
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

// The light's colour (grey-world over the surfaces that are grey or white): a tinted light gives
// every neutral surface its tint, while coloured surfaces keep their own chroma; so the mean a* and
// b* of the lit pixels of little chroma (C* under kNeutralChroma, L* over kNeutralLightness, not
// black: noise and dark shadow carry no light's colour) is the light's. Half of it is taken out
// (kAdaptation), by von Kries scaling in XYZ: a viewer adapts to a picture's light only in part,
// and a scene whose grey surfaces are really tinted (a blue-grey floor) is then only half
// mistaken. Measured on spheres under eight lamps of many tints (quality/colour_spheres.py's
// spheres, lamps from blue to amber, green and magenta): 497 of 560 named right without it, 518
// with half, 518 with three quarters, 516 with a third; its own 350 spheres 315, 315, 313, 314.
constexpr float kNeutralChroma = 15.0f;
constexpr float kNeutralLightness = 30.0f;
constexpr double kAdaptation = 0.5;
// Below this shift of white (a*b* units) the light is taken for white: it would move no cell.
constexpr double kLeastTint = 1.0;

// How an image's colours are named as they would be under full white light.
struct SceneLight {
  float factor = 1.0f;  // on L* + 16, a* and b*
  // a* -> a* * aScale + aShift * (L* + 16), the same for b*: the von Kries scaling of X and Z
  // (a* = 500 (fx - fy), b* = 200 (fy - fz), fy = (L* + 16) / 116, fx and fz divided by the
  // light's). The identity when the light is white.
  float aScale = 1.0f, aShift = 0.0f, bScale = 1.0f, bShift = 0.0f;
  bool tinted() const { return aScale != 1.0f || bScale != 1.0f; }
};

// Rows and columns a step apart, the step a hundredth of the shorter side (so at least a hundred
// lines each way): a percentile needs no more, and a small image is read whole.
int sampleStep(cv::Size size) { return std::max(1, std::min(size.height, size.width) / kSampledLines); }

// The light of an image from its colour planes, read every `rowStep` rows and `step` columns.
SceneLight lightOf(const cv::Mat& lightness, const cv::Mat& greenred, const cv::Mat& blueyellow, int rowStep,
                   int step) {
  std::array<double, 256> counts{};
  double total = 0.0, neutral = 0.0, sumX = 0.0, sumZ = 0.0;
  constexpr float kLeastNeutral8 = kNeutralLightness * 255.0f / 100.0f;
  for (int r = 0; r < lightness.rows; r += rowStep) {
    const float* l = lightness.ptr<float>(r);
    const float* a = greenred.ptr<float>(r);
    const float* b = blueyellow.ptr<float>(r);
    for (int c = 0; c < lightness.cols; c += step) {
      if (!(l[c] == l[c])) continue;
      const float byte = std::min(std::max(l[c] * kByteScale + kByteOffset, 0.0f), 255.0f);
      counts[static_cast<std::size_t>(byte)] += 1.0;
      total += 1.0;
      const float ga = a[c] * kByteScale + kByteOffset - 128.0f, by = b[c] * kByteScale + kByteOffset - 128.0f;
      if (byte > kLeastNeutral8 && ga * ga + by * by < kNeutralChroma * kNeutralChroma) {  // false for NaN
        // This surface's fx / fy - 1 and 1 - fz / fy: the light's, if the surface is neutral.
        const double fy = (byte * 100.0 / 255.0 + 16.0) / 116.0;
        neutral += 1.0;
        sumX += ga / 500.0 / fy;
        sumZ += by / 200.0 / fy;
      }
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
  SceneLight light;
  const float lightest = (static_cast<float>(bright) + 0.5f) * 100.0f / 255.0f;
  light.factor = std::clamp((kAnchor + 16.0f) / (lightest + 16.0f), 1.0f, kMostExposure);
  if (neutral == 0.0) return light;
  // The light's fx / fy and fz / fy, taken out by half; a white's a* and b* move by 500 (x - 1)
  // and 200 (1 - z).
  const double x = 1.0 + kAdaptation * sumX / neutral, z = 1.0 - kAdaptation * sumZ / neutral;
  if (std::hypot(500.0 * (x - 1.0), 200.0 * (1.0 - z)) < kLeastTint) return light;
  light.aScale = static_cast<float>(1.0 / x);
  light.aShift = static_cast<float>(500.0 / 116.0 * (1.0 / x - 1.0));
  light.bScale = static_cast<float>(1.0 / z);
  light.bShift = static_cast<float>(200.0 / 116.0 * (1.0 - 1.0 / z));
  return light;
}

std::int32_t levelOf(float byte) {
  return static_cast<std::int32_t>(std::min(std::max(byte, 0.0f), 255.0f) * kCellScale);
}

// The cells of n pixels as floats (exact: fewer than 2^24 cells), NaN where a value is NaN, their
// colours seen under `light`'s white and exposed first.
void cellsOf(const float* l, const float* a, const float* b, int n, const SceneLight& light, float* cells) {
  // In 8-bit units: L8 = L* * 2.55, so (L* + 16) * f - 16 is (L8 + 40.8) * f - 40.8; a8 - 128 and
  // b8 - 128 scale by f.
  constexpr float kToe = 16.0f * 255.0f / 100.0f;
  const float f = light.factor;
  if (!light.tinted()) {
    if (kernels::cellsOfColours(l, a, b, n, f, kToe, table::kStep, table::kLevels, cells)) return;  // no NaN
    for (int c = 0; c < n; ++c) {
      const bool known = l[c] == l[c] && a[c] == a[c] && b[c] == b[c];
      const float l8 = (l[c] * kByteScale + kByteOffset + kToe) * f - kToe;
      const float a8 = a[c] * kByteScale * f + kByteOffset, b8 = b[c] * kByteScale * f + kByteOffset;
      cells[c] = known ? static_cast<float>((levelOf(l8) * table::kLevels + levelOf(a8)) * table::kLevels + levelOf(b8))
                       : std::numeric_limits<float>::quiet_NaN();
    }
    return;
  }
  // A tinted light: a* and b* adapted in CIELAB units first (NaN stays NaN through the sums).
  const float tint[4] = {light.aScale, light.aShift, light.bScale, light.bShift};
  if (kernels::cellsOfAdaptedColours(l, a, b, n, f, kToe, tint, table::kStep, table::kLevels, cells)) return;
  constexpr float kLightnessUnits = 100.0f / 255.0f;
  for (int c = 0; c < n; ++c) {
    const float l8 = l[c] * kByteScale + kByteOffset;
    const float toe = l8 * kLightnessUnits + 16.0f;  // L* + 16
    const float ga = (a[c] * kByteScale + kByteOffset - 128.0f) * light.aScale + light.aShift * toe;
    const float by = (b[c] * kByteScale + kByteOffset - 128.0f) * light.bScale + light.bShift * toe;
    const float le = (l8 + kToe) * f - kToe, ae = ga * f + 128.0f, be = by * f + 128.0f;
    cells[c] = le == le && ae == ae && be == be
                   ? static_cast<float>((levelOf(le) * table::kLevels + levelOf(ae)) * table::kLevels + levelOf(be))
                   : std::numeric_limits<float>::quiet_NaN();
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

namespace {

// The cell map from the colour fields themselves.
cv::Mat cellsFromFields(Space& space) {
  const cv::Mat lightness = space.field(Identifier("lightness")).mat;
  const cv::Mat greenred = space.field(Identifier("greenred")).mat;
  const cv::Mat blueyellow = space.field(Identifier("blueyellow")).mat;
  for (const cv::Mat* m : {&lightness, &greenred, &blueyellow}) {
    if (m->dims != 2 || m->type() != CV_32FC1 || m->size() != space.size) {
      CV_Error(cv::Error::StsUnmatchedSizes,
               "colour names: lightness, greenred and blueyellow must be CV_32F maps of the image's size");
    }
  }
  const int step = sampleStep(space.size);
  const SceneLight light = lightOf(lightness, greenred, blueyellow, step, step);
  cv::Mat cells = core::detail::Access::map(space, space.size, CV_32F);  // every pixel written below
  for (int r = 0; r < space.size.height; ++r)
    cellsOf(lightness.ptr<float>(r), greenred.ptr<float>(r), blueyellow.ptr<float>(r), space.size.width, light,
            cells.ptr<float>(r));
  return cells;
}

// The same map from the image's own 8-bit CIELAB ("colourlab", a quarter of the three float
// fields' memory, which colourPixels reads too), the light read from its sampled rows and the cells a band of
// rows at a time from small planes of the fields' values (colour_planes.hpp): the image-sized
// float fields are never made. For a process that names one photo they were most of the colour
// names' cost (their memory touched for the first time).
std::optional<cv::Mat> cellsFromImage(Space& space) {
  const std::optional<cv::Mat> image = core::detail::colourLabOf(space);
  if (!image) return std::nullopt;
  const cv::Mat& lab = *image;
  const cv::Size size = space.size;
  const int step = sampleStep(size);
  // Only the pixels the light is read from, in the same order (a quarter of the rows' planes in
  // floats, fresh memory each image, had cost more than the cells).
  cv::Mat sampledLab((size.height + step - 1) / step, (size.width + step - 1) / step, CV_8UC3);
  for (int r = 0, row = 0; r < size.height; r += step, ++row) {
    const cv::Vec3b* from = lab.ptr<cv::Vec3b>(r);
    cv::Vec3b* to = sampledLab.ptr<cv::Vec3b>(row);
    for (int c = 0, column = 0; c < size.width; c += step, ++column) to[column] = from[c];
  }
  const std::array<cv::Mat, 3> sampled = core::detail::colourPlanesOfLab(sampledLab);
  const SceneLight light = lightOf(sampled[0], sampled[1], sampled[2], 1, 1);
  cv::Mat cells = core::detail::Access::map(space, size, CV_32F);  // every pixel written below
  const int band = std::max(1, 8192 / std::max(1, size.width));    // planes of 32 KiB or so
  for (int first = 0; first < size.height; first += band) {
    const int rows = std::min(band, size.height - first);
    const std::array<cv::Mat, 3> planes = core::detail::colourPlanesOfLab(lab.rowRange(first, first + rows));
    for (int r = 0; r < rows; ++r)
      cellsOf(planes[0].ptr<float>(r), planes[1].ptr<float>(r), planes[2].ptr<float>(r), size.width, light,
              cells.ptr<float>(first + r));
  }
  return cells;
}

}  // namespace

FieldSet colourCells(Space& space) {
  // Straight from an 8-bit image unless its colour fields are there already (or are a host's own).
  std::optional<cv::Mat> cells = cellsFromImage(space);
  if (!cells) cells = cellsFromFields(space);
  return {{colourCellMap().str(), core::detail::adopt(*cells)}};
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
  for (int r = 0; r < space.size.height; ++r) valuesAt(cells.ptr<float>(r), space.size.width, out.ptr<float>(r));
  return core::detail::adopt(out);
}

void ColourName::valuesAt(const float* cell, int n, float* value) const {
  const unsigned char* plane = table::kScores + index * table::kCells;
  constexpr float kMaxCell = static_cast<float>(table::kCells - 1);
  if (kernels::scoresAtCells(plane, cell, n, kMaxCell, value)) return;  // every value a cell
  for (int c = 0; c < n; ++c) {
    // A host's own cell map could hold anything: NaN stays NaN, other values are clamped.
    value[c] =
        cell[c] == cell[c]
            ? static_cast<float>(plane[static_cast<std::size_t>(std::clamp(cell[c], 0.0f, kMaxCell))]) * (1.0f / 255.0f)
            : std::numeric_limits<float>::quiet_NaN();
  }
}

Representation* ColourName::clone() const { return new ColourName(*this); }

void addColourNames(Space& space) {
  space.generators.insert_or_assign(colourCellMap(), colourCells);
  space.generators.insert_or_assign(core::detail::colourLabMap(), core::detail::colourLab);
  for (const auto& name : colourNames()) {
    ColourName model(name);
    space.addRepresentation(Identifier(name), &model);
  }
}

}  // namespace velmori::representation
