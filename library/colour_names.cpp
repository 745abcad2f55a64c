#include <velmori/colour_names.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>

#include <velmori/colour.hpp>
#include <velmori/space.hpp>

#include "fastpath.hpp"

namespace velmori::representation {

using core::Field;
using core::FieldSet;
using core::Identifier;
using core::Space;

namespace {

enum Name : int { Red, Orange, Yellow, Green, Cyan, Blue, Purple, Pink, Brown, Black, White, Grey };

// A region of CIELAB where a name holds fully: lightness L* from..to, chroma C* from..to, and for
// a chromatic name the hue angle h (degrees) from..to, counter-clockwise (a range may pass 0).
// Outside it, the membership falls as exp(-d^2 / 2), d the distance outside the region with
// lightness over 5 L*, chroma over 5 C* and hue as the arc at the pixel's chroma over 5 a*b*
// units: so hue counts little near grey, where it is unreliable, and fully for strong colours.
struct Region {
  Name name;
  double lightnessFrom, lightnessTo, chromaFrom, chromaTo;
  double hueFrom, hueTo;  // both 0 for an achromatic name: no hue
};

constexpr double kNone = std::numeric_limits<double>::infinity();
constexpr double kLightnessSoftness = 4.0, kChromaSoftness = 3.5, kHueSoftness = 3.5;

// The regions follow the boundaries of the basic colour terms in CIELAB (Berlin and Kay's terms,
// the focal colours and extents of Sturges and Whitfield's and Boynton and Olson's naming
// studies), set where the names change for shaded and lit versions of one surface, not only for
// flat patches. Shading a surface scales its light, which keeps the hue angle and lowers lightness
// and chroma together; so a name keeps its hue range from dark to light, and only where people
// name a lightness differently does the region end: red stays red down to black (an apple in
// shade, a dark red cup) but turns pink when light and weak; orange turns brown when dark;
// yellow turns green (olive) when dark, so yellow needs L* above 62; purple turns pink when
// light. The boundaries between hues lie at the hue angles where sRGB colours change name:
// crimson (h 25) and sRGB red (h 40) are red, sRGB orange (h 60) and amber (h 73) orange, sRGB
// yellow (h 102) yellow, teal and sRGB cyan (h 196) cyan, sky blue (h 236) and sRGB blue (h 306)
// blue, sRGB purple (h 328, L* 30) purple, hot pink (h 350) pink.
constexpr Region kRegions[] = {
    // Red, dark or bright; at the bluish end only dark (wine), else pink.
    {Red, 0, 62, 28, kNone, 12, 47},
    {Red, 0, 34, 25, kNone, 340, 12},
    // Orange: light and strong; darker or weaker it is brown.
    {Orange, 44, 100, 40, kNone, 47, 80},
    // Yellow: light only; dark yellow is olive, a green.
    {Yellow, 58, 100, 26, kNone, 80, 108},
    // Green, including olive (dark yellow) and yellow-green.
    {Green, 0, 100, 12, kNone, 108, 180},
    {Green, 0, 58, 14, kNone, 86, 108},
    {Cyan, 0, 100, 12, kNone, 180, 228},
    {Blue, 0, 100, 12, kNone, 228, 308},
    // Purple: dark; light purples are pink (magenta, violet, orchid).
    {Purple, 0, 54, 12, kNone, 308, 340},
    // Pink: light and mid reds and purples, and light weak reds and oranges (salmon, peach).
    {Pink, 54, 100, 12, kNone, 308, 340},
    {Pink, 34, 100, 14, kNone, 340, 12},
    {Pink, 62, 100, 12, 60, 12, 47},
    // Brown: dark oranges and yellows, weak dark reds, and weak light oranges (wood, tan).
    {Brown, 0, 44, 10, kNone, 47, 86},
    {Brown, 0, 50, 10, 28, 12, 47},
    {Brown, 44, 80, 12, 40, 47, 80},
    // The achromatic names, by lightness: a white in shade still reads white down to L* 72.
    {Black, 0, 20, 0, 11, 0, 0},
    {Grey, 20, 70, 0, 10, 0, 0},
    {White, 70, 100, 0, 13, 0, 0},
};

// Below this sum of memberships a colour fits no name well; the scores then shrink towards 0.
constexpr double kFloor = 1e-3;

double outside(double v, double from, double to) { return v < from ? from - v : (v > to ? v - to : 0.0); }

// Degrees from h to the hue range [from, to] (counter-clockwise, possibly passing 0); 0 inside.
double hueOutside(double h, double from, double to) {
  const auto wrap = [](double d) { return std::fmod(std::fmod(d, 360.0) + 360.0, 360.0); };
  const double width = wrap(to - from), at = wrap(h - from);
  if (at <= width) return 0.0;
  return std::min(at - width, 360.0 - at);
}

double membership(const Region& r, double lightness, double chroma, double hue) {
  const double dl = outside(lightness, r.lightnessFrom, r.lightnessTo) / kLightnessSoftness;
  const double dc = outside(chroma, r.chromaFrom, r.chromaTo) / kChromaSoftness;
  double dh = 0.0;
  if (r.hueFrom != r.hueTo) dh = chroma * hueOutside(hue, r.hueFrom, r.hueTo) * CV_PI / 180.0 / kHueSoftness;
  const double d2 = dl * dl + dc * dc + dh * dh;
  return d2 > 60.0 ? 0.0 : std::exp(-0.5 * d2);
}

// The table: for each cell of 8-bit CIELAB, 4 levels of each channel wide (64^3 cells), the
// scores of every name at the cell's centre, in 1/255 steps. 3 MiB, made once per process at the
// first colour-name map (the model is evaluated only near each region, so this takes a few
// milliseconds).
constexpr int kStep = 4;
constexpr int kLevels = 256 / kStep;
constexpr std::size_t kStride = 16;  // a cell's scores padded to 16 bytes, one load per pixel

using Table = std::vector<std::uint8_t>;

Table makeTable() {
  Table table(static_cast<std::size_t>(kLevels) * kLevels * kLevels * kStride, 0);
  for (int l = 0; l < kLevels; ++l) {
    const double lightness = (l * kStep + 0.5 * (kStep - 1)) * 100.0 / 255.0;
    for (int a = 0; a < kLevels; ++a) {
      for (int b = 0; b < kLevels; ++b) {
        const auto scores = colourNameScores(lightness, a * kStep + 0.5 * (kStep - 1) - 128.0,
                                             b * kStep + 0.5 * (kStep - 1) - 128.0);
        std::uint8_t* cell = &table[((static_cast<std::size_t>(l) * kLevels + a) * kLevels + b) * kStride];
        for (std::size_t k = 0; k < kColourNameCount; ++k)
          cell[k] = static_cast<std::uint8_t>(std::lround(scores[k] * 255.0f));
      }
    }
  }
  return table;
}

const Table& table() {
  static const Table made = makeTable();
  return made;
}

int cellOf(float scaled, float scale, float offset) {
  const float v = scaled * scale + offset;  // the 8-bit channel value
  return std::clamp(static_cast<int>(v * (1.0f / kStep)), 0, kLevels - 1);
}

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

const std::vector<std::string>& colourNames() {
  static const std::vector<std::string> names = {"red",  "orange", "yellow", "green", "cyan",  "blue",
                                                 "purple", "pink", "brown",  "black", "white", "grey"};
  return names;
}

std::optional<std::string> canonicalColourName(const std::string& word) {
  static const std::map<std::string, std::string> synonyms = {
      {"gray", "grey"}, {"teal", "cyan"}, {"turquoise", "cyan"}, {"violet", "purple"}, {"magenta", "pink"}};
  const auto& names = colourNames();
  if (std::find(names.begin(), names.end(), word) != names.end()) return word;
  const auto hit = synonyms.find(word);
  if (hit != synonyms.end()) return hit->second;
  return std::nullopt;
}

std::array<float, kColourNameCount> colourNameScores(double lightness, double a, double b) {
  const double chroma = std::hypot(a, b);
  const double hue = std::atan2(b, a) * 180.0 / CV_PI;
  std::array<double, kColourNameCount> best{};
  for (const Region& r : kRegions) best[r.name] = std::max(best[r.name], membership(r, lightness, chroma, hue));
  double sum = kFloor;
  for (double m : best) sum += m;
  std::array<float, kColourNameCount> out{};
  for (std::size_t k = 0; k < kColourNameCount; ++k) out[k] = static_cast<float>(best[k] / sum);
  return out;
}

std::array<float, kColourNameCount> tabledColourNameScores(unsigned char l8, unsigned char a8, unsigned char b8) {
  const std::uint8_t* cell =
      &table()[((static_cast<std::size_t>(l8 / kStep) * kLevels + a8 / kStep) * kLevels + b8 / kStep) * kStride];
  std::array<float, kColourNameCount> out{};
  for (std::size_t k = 0; k < kColourNameCount; ++k) out[k] = cell[k] / 255.0f;
  return out;
}

Identifier colourNameMap(const std::string& name) { return Identifier("colourname_" + name); }

FieldSet colourNameMaps(Space& space) {
  const cv::Mat lightness = space.field(Identifier("lightness")).mat;
  const cv::Mat greenred = space.field(Identifier("greenred")).mat;
  const cv::Mat blueyellow = space.field(Identifier("blueyellow")).mat;
  for (const cv::Mat* m : {&lightness, &greenred, &blueyellow}) {
    if (m->dims != 2 || m->type() != CV_32FC1 || m->size() != space.size) {
      CV_Error(cv::Error::StsUnmatchedSizes, "colour names: lightness, greenred and blueyellow must be CV_32F maps of the image's size");
    }
  }
  const Table& cells = table();
  std::array<cv::Mat, kColourNameCount> maps;
  for (cv::Mat& m : maps) m = space.empty().mat;  // the Space's own buffers, handed back below
  std::array<float*, kColourNameCount> out{};
  for (int r = 0; r < space.size.height; ++r) {
    const float* l = lightness.ptr<float>(r);
    const float* ga = greenred.ptr<float>(r);
    const float* by = blueyellow.ptr<float>(r);
    for (std::size_t k = 0; k < kColourNameCount; ++k) out[k] = maps[k].ptr<float>(r);
    for (int c = 0; c < space.size.width; ++c) {
      if (std::isnan(l[c]) || std::isnan(ga[c]) || std::isnan(by[c])) {
        for (std::size_t k = 0; k < kColourNameCount; ++k) out[k][c] = std::numeric_limits<float>::quiet_NaN();
        continue;
      }
      const std::size_t index =
          (static_cast<std::size_t>(cellOf(l[c], kByteScale, kByteOffset)) * kLevels +
           static_cast<std::size_t>(cellOf(ga[c], kByteScale, kByteOffset))) * kLevels +
          static_cast<std::size_t>(cellOf(by[c], kByteScale, kByteOffset));
      const std::uint8_t* cell = &cells[index * kStride];
      for (std::size_t k = 0; k < kColourNameCount; ++k) out[k][c] = cell[k] * (1.0f / 255.0f);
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
