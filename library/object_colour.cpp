#include <velmori/object_colour.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <velmori/colour_names.hpp>
#include <velmori/space.hpp>

#include "boxes.hpp"
#include "colour_planes.hpp"
#include "kernels/score.hpp"

namespace velmori::core {

namespace {

// An object counts as of clear colour when a quarter of its pixels have at least this chroma (C*):
// then a bright pixel with little chroma is the lamp's reflection, not the object's colour.
constexpr double kClearChroma = 15.0;
// A highlight lies this far (L*) above the object's median lightness, with under this share of
// its chroma.
constexpr double kHighlightRise = 8.0;
constexpr double kHighlightChromaShare = 0.5;
// Deep shadow: under this share of the object's median lightness, on an object not dark itself.
constexpr double kShadowShare = 0.45;
constexpr double kDarkObject = 12.0;
// A dark object (median L* under kDarkObject) whose upper quartile of chroma reaches this is a
// dark mirror or a shaded coloured surface: only its lit pixels carry its hue, the rest read
// black. A black object's pixels have no clear chroma anywhere (upper quartile 7 or less on the
// 3D scenes' black rubber and metal), so it stays black.
constexpr double kDarkChromatic = 10.0;
// Of such an object, the pixels with at least this share of that chroma are its colour (unless
// under a third would remain: then the chroma is more likely a neighbour's, caught in the mask).
constexpr double kDarkChromaShare = 0.5;
// Below this share of the mask left, the measure keeps the whole mask.
constexpr double kLeastKept = 1.0 / 3.0;

// The value under which `share` of the values lie, to a bin of a histogram over 0..top (values
// outside go to the end bins): medians and quartiles of an object's pixels without sorting them.
class Histogram {
 public:
  static constexpr int kBins = 512;
  explicit Histogram(float top) : scale(kBins / top) {}
  void add(float v) {
    if (v != v) return;  // NaN: no value
    ++counts[static_cast<std::size_t>(std::clamp(v * scale, 0.0f, kBins - 1.0f))];
  }
  float quantile(double share) const {
    double total = 0.0;
    for (std::uint32_t c : counts) total += c;
    double seen = 0.0;
    for (int k = 0; k < kBins; ++k) {
      seen += counts[static_cast<std::size_t>(k)];
      if (seen > share * total) return (static_cast<float>(k) + 0.5f) / scale;
    }
    return (kBins - 0.5f) / scale;
  }

 private:
  float scale;
  std::array<std::uint32_t, kBins> counts{};  // whole counts: adding one is quicker than in double
};

// velmori::dimensions::color's units: (8-bit Lab / 255 - 0.5) * 3.
float lightnessOf(float v) { return (v / 3.0f + 0.5f) * 100.0f; }
float opponentOf(float v) { return (v / 3.0f + 0.5f) * 255.0f - 128.0f; }

// The lightness (L*) and chroma (C*) of each pixel of the object's mask, row by row.
struct MaskColours {
  std::vector<float> lightness, chroma;
  void add(float l, float a, float b) {
    lightness.push_back(l);
    chroma.push_back(std::sqrt(a * a + b * b));
  }
};

// Straight from the image's 8-bit CIELAB over the box, through the fields' value of each code:
// the same numbers as from the fields' planes, without making them.
MaskColours coloursOfLab(const cv::Mat& lab, const cv::Mat& mask) {
  std::array<float, 256> lightness{}, opponent{};
  const cv::Mat& values = detail::colourFieldValues();
  for (std::size_t c = 0; c < 256; ++c) {
    lightness[c] = lightnessOf(values.at<float>(0, static_cast<int>(c)));
    opponent[c] = opponentOf(values.at<float>(0, static_cast<int>(c)));
  }
  MaskColours out;
  const std::size_t count = static_cast<std::size_t>(cv::countNonZero(mask));
  out.lightness.reserve(count);
  out.chroma.reserve(count);
  for (int r = 0; r < mask.rows; ++r) {
    const uchar* m = mask.ptr<uchar>(r);
    const uchar* p = lab.ptr<uchar>(r);
    for (int c = 0; c < mask.cols; ++c)
      if (m[c] != 0) out.add(lightness[p[3 * c]], opponent[p[3 * c + 1]], opponent[p[3 * c + 2]]);
  }
  return out;
}

// The same from the fields' planes over the box (a host's own fields, or fields made already).
MaskColours coloursOfPlanes(const std::vector<cv::Mat>& planes, const cv::Mat& mask) {
  MaskColours out;
  for (int r = 0; r < mask.rows; ++r) {
    const uchar* m = mask.ptr<uchar>(r);
    const float *l = planes[0].ptr<float>(r), *a = planes[1].ptr<float>(r), *b = planes[2].ptr<float>(r);
    for (int c = 0; c < mask.cols; ++c)
      if (m[c] != 0) out.add(lightnessOf(l[c]), opponentOf(a[c]), opponentOf(b[c]));
  }
  return out;
}

MaskColours coloursOf(Space& space, cv::Rect box, const cv::Mat& mask) {
  if (const std::optional<cv::Mat> lab = detail::colourLabOf(space)) {
    if ((box & cv::Rect(0, 0, lab->cols, lab->rows)) != box)
      CV_Error(cv::Error::StsOutOfRange, "colour planes: the region does not lie inside the image");
    return coloursOfLab((*lab)(box), mask);
  }
  const auto own = detail::colourPlanesOf(space, box);
  return coloursOfPlanes(own ? std::vector<cv::Mat>(own->begin(), own->end())
                             : space.fields({Identifier("lightness"), Identifier("greenred"), Identifier("blueyellow")},
                                            box),
                         mask);
}

}  // namespace

bool isColourWord(const std::string& name) { return representation::canonicalColourName(name).has_value(); }

DetectedObject colourPixels(Space& space, const DetectedObject& object) {
  const cv::Rect box(object.object.x, object.object.y, object.object.w, object.object.h);
  if (object.mask.type() != CV_8UC1 || object.mask.size() != box.size()) {
    CV_Error(cv::Error::StsUnmatchedSizes, "the object's mask must be CV_8U of its box's size");
  }
  if (box.area() == 0) return object;
  // The box's colour from the image's 8-bit CIELAB when the colour names read it, without the
  // image-sized colour fields (colour_planes.hpp).
  const MaskColours colours = coloursOf(space, box, object.mask);
  const std::vector<float>&lightness = colours.lightness, &chroma = colours.chroma;
  Histogram lightnessCounts(100.0f), chromaCounts(182.0f);  // L* to 100, C* to 128 * sqrt(2)
  for (const float l : lightness) lightnessCounts.add(l);
  for (const float ch : chroma) chromaCounts.add(ch);
  if (lightness.empty()) return object;
  const double medianLightness = lightnessCounts.quantile(0.5);
  const double strongChroma = chromaCounts.quantile(0.75);
  const bool clearColour = strongChroma >= kClearChroma;
  const bool shadows = medianLightness >= kDarkObject;
  const bool darkChromatic = !shadows && strongChroma >= kDarkChromatic;
  DetectedObject kept = object;
  kept.mask = object.mask.clone();
  std::size_t i = 0, left = 0;
  for (int r = 0; r < box.height; ++r) {
    uchar* m = kept.mask.ptr<uchar>(r);
    for (int c = 0; c < box.width; ++c) {
      if (m[c] == 0) continue;
      const double l = lightness[i], ch = chroma[i];
      ++i;
      const bool highlight =
          clearColour && l > medianLightness + kHighlightRise && ch < kHighlightChromaShare * strongChroma;
      const bool shadow = shadows && l < kShadowShare * medianLightness;
      const bool unlit = darkChromatic && ch < kDarkChromaShare * strongChroma;
      if (highlight || shadow || unlit) {
        m[c] = 0;
      } else {
        ++left;
      }
    }
  }
  if (static_cast<double>(left) < kLeastKept * static_cast<double>(lightness.size())) return object;
  return kept;
}

std::vector<float> colourNameMeans(Space& space, const std::vector<const representation::ColourName*>& names,
                                   const DetectedObject& object) {
  const cv::Mat cells = space.field(representation::colourCellMap()).mat;
  if (cells.dims != 2 || cells.type() != CV_32FC1 || cells.size() != space.size)
    CV_Error(cv::Error::StsUnmatchedSizes, "colour names: the cell map must be a CV_32F map of the image's size");
  const cv::Rect box = detail::boxOf(object.object);
  if (object.mask.type() != CV_8UC1 || object.mask.size() != box.size())
    CV_Error(cv::Error::StsUnmatchedSizes, "the object's mask must be CV_8U of its box's size");
  if (!detail::liesInside(box, cells.size()))
    CV_Error(cv::Error::StsBadArg, "the object's box does not lie inside the map");
  // maskMean's steps: per row, the sum over the span from the first to the last pixel of the mask
  // (weights 1 on the mask, 0 off it), rows added in double; each name's values made for that
  // span only, name after name (each name's part of the table stays in cache).
  const double count = cv::countNonZero(object.mask);
  std::vector<std::pair<int, int>> spans;  // per row, [first, last)
  cv::Mat weights(box.size(), CV_32F);
  for (int r = 0; r < box.height; ++r) {
    const uchar* m = object.mask.ptr<uchar>(r);
    int first = 0, last = box.width;
    while (first < last && m[first] == 0) ++first;
    while (last > first && m[last - 1] == 0) --last;
    spans.emplace_back(first, last);
    float* w = weights.ptr<float>(r);
    for (int c = first; c < last; ++c) w[c - first] = m[c] != 0 ? 1.0f : 0.0f;
  }
  std::vector<double> sums(names.size(), 0.0);
  std::vector<float> values(static_cast<std::size_t>(box.width));
  for (std::size_t k = 0; k < names.size(); ++k) {
    for (int r = 0; r < box.height; ++r) {
      const auto [first, last] = spans[static_cast<std::size_t>(r)];
      if (first == last) continue;
      names[k]->valuesAt(cells.ptr<float>(box.y + r) + box.x + first, last - first, values.data());
      sums[k] += kernels::clampedWeightedSum(values.data(), weights.ptr<float>(r), last - first);
    }
  }
  std::vector<float> means;
  for (const double sum : sums) means.push_back(count > 0.0 ? static_cast<float>(sum / count) : 0.0f);
  return means;
}

float attributeScore(Space& space, const std::string& name, const cv::Mat& map, const DetectedObject& object) {
  return maskMean(map, isColourWord(name) ? colourPixels(space, object) : object);
}

}  // namespace velmori::core
