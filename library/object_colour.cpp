#include <velmori/object_colour.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include <velmori/colour_names.hpp>
#include <velmori/space.hpp>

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
// Below this share of the mask left, the measure keeps the whole mask.
constexpr double kLeastKept = 1.0 / 3.0;
// Of what is left, the pixels that show the surface's own colour best: those at or above the
// median chroma (on metal the rest mirror the grey floor and the dark room), and on an object of
// clear colour those at or above the median lightness too (its shaded side is its colour in less
// light, which the naming model reads as another name: a yellow's shade as olive, a white's as
// grey). Measured on the 3D training scenes' true masks: 51 of 69 objects named right over the
// pixels without highlights and deep shadow, 58 over these.
constexpr double kShownShare = 0.5;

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
    for (double c : counts) total += c;
    double seen = 0.0;
    for (int k = 0; k < kBins; ++k) {
      seen += counts[static_cast<std::size_t>(k)];
      if (seen > share * total) return (static_cast<float>(k) + 0.5f) / scale;
    }
    return (kBins - 0.5f) / scale;
  }

 private:
  float scale;
  std::array<double, kBins> counts{};
};

// Narrows `kept` (a part of `mask`, whose pixels in order have `lightness` and `chroma`) to its
// pixels at or above its median chroma and, when `lit`, its median lightness.
void keepBestShown(const cv::Mat& mask, const std::vector<float>& lightness, const std::vector<float>& chroma, bool lit,
                   cv::Mat& kept) {
  Histogram lightnessCounts(100.0f), chromaCounts(182.0f);
  const auto eachPixel = [&](const auto& visit) {
    std::size_t i = 0;
    for (int r = 0; r < mask.rows; ++r) {
      const uchar* m = mask.ptr<uchar>(r);
      uchar* k = kept.ptr<uchar>(r);
      for (int c = 0; c < mask.cols; ++c) {
        if (m[c] == 0) continue;
        visit(k[c], lightness[i], chroma[i]);
        ++i;
      }
    }
  };
  eachPixel([&](uchar k, float l, float ch) {
    if (k == 0) return;
    lightnessCounts.add(l);
    chromaCounts.add(ch);
  });
  // A histogram's quantile is the middle of its bin: pixels in the bin of the median are kept.
  const float leastLightness = lit ? lightnessCounts.quantile(kShownShare) - 0.5f * 100.0f / Histogram::kBins : 0.0f;
  const float leastChroma = chromaCounts.quantile(kShownShare) - 0.5f * 182.0f / Histogram::kBins;
  eachPixel([&](uchar& k, float l, float ch) {
    if (l < leastLightness || ch < leastChroma) k = 0;
  });
}

}  // namespace

bool isColourWord(const std::string& name) { return representation::canonicalColourName(name).has_value(); }

DetectedObject colourPixels(Space& space, const DetectedObject& object) {
  const cv::Rect box(object.object.x, object.object.y, object.object.w, object.object.h);
  if (object.mask.type() != CV_8UC1 || object.mask.size() != box.size()) {
    CV_Error(cv::Error::StsUnmatchedSizes, "the object's mask must be CV_8U of its box's size");
  }
  if (box.area() == 0) return object;
  const std::vector<cv::Mat> planes =
      space.fields({Identifier("lightness"), Identifier("greenred"), Identifier("blueyellow")}, box);
  // velmori::dimensions::color's units: (8-bit Lab / 255 - 0.5) * 3.
  const auto lightnessOf = [](float v) { return (v / 3.0f + 0.5f) * 100.0f; };
  const auto opponentOf = [](float v) { return (v / 3.0f + 0.5f) * 255.0f - 128.0f; };
  std::vector<float> lightness, chroma;
  Histogram lightnessCounts(100.0f), chromaCounts(182.0f);  // L* to 100, C* to 128 * sqrt(2)
  for (int r = 0; r < box.height; ++r) {
    const uchar* m = object.mask.ptr<uchar>(r);
    const float *l = planes[0].ptr<float>(r), *a = planes[1].ptr<float>(r), *b = planes[2].ptr<float>(r);
    for (int c = 0; c < box.width; ++c) {
      if (m[c] == 0) continue;
      const float ga = opponentOf(a[c]), by = opponentOf(b[c]);
      lightness.push_back(lightnessOf(l[c]));
      chroma.push_back(std::sqrt(ga * ga + by * by));
      lightnessCounts.add(lightness.back());
      chromaCounts.add(chroma.back());
    }
  }
  if (lightness.empty()) return object;
  const double medianLightness = lightnessCounts.quantile(0.5);
  const double strongChroma = chromaCounts.quantile(0.75);
  const bool clearColour = strongChroma >= kClearChroma;
  const bool shadows = medianLightness >= kDarkObject;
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
      if (highlight || shadow) {
        m[c] = 0;
      } else {
        ++left;
      }
    }
  }
  if (static_cast<double>(left) < kLeastKept * static_cast<double>(lightness.size())) return object;
  keepBestShown(object.mask, lightness, chroma, clearColour, kept.mask);
  return kept;
}

float attributeScore(Space& space, const std::string& name, const cv::Mat& map, const DetectedObject& object) {
  return maskMean(map, isColourWord(name) ? colourPixels(space, object) : object);
}

}  // namespace velmori::core
