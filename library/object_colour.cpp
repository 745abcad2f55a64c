#include <velmori/object_colour.hpp>

#include <algorithm>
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

double quantile(std::vector<double> values, double share) {
  const auto k = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
  return values[k];
}

}  // namespace

bool isColourWord(const std::string& name) { return representation::canonicalColourName(name).has_value(); }

DetectedObject colourPixels(Space& space, const DetectedObject& object) {
  const cv::Rect box(object.object.x, object.object.y, object.object.w, object.object.h);
  if (object.mask.type() != CV_8UC1 || object.mask.size() != box.size()) {
    CV_Error(cv::Error::StsUnmatchedSizes, "the object's mask must be CV_8U of its box's size");
  }
  if (box.area() == 0) return object;
  const std::vector<cv::Mat> planes = space.fields({Identifier("lightness"), Identifier("greenred"), Identifier("blueyellow")}, box);
  // velmori::dimensions::color's units: (8-bit Lab / 255 - 0.5) * 3.
  const auto lightnessOf = [](float v) { return (v / 3.0 + 0.5) * 100.0; };
  const auto opponentOf = [](float v) { return (v / 3.0 + 0.5) * 255.0 - 128.0; };
  std::vector<double> lightness, chroma;
  for (int r = 0; r < box.height; ++r) {
    const uchar* m = object.mask.ptr<uchar>(r);
    for (int c = 0; c < box.width; ++c) {
      if (m[c] == 0) continue;
      lightness.push_back(lightnessOf(planes[0].at<float>(r, c)));
      chroma.push_back(std::hypot(opponentOf(planes[1].at<float>(r, c)), opponentOf(planes[2].at<float>(r, c))));
    }
  }
  if (lightness.empty()) return object;
  const double medianLightness = quantile(lightness, 0.5);
  const double strongChroma = quantile(chroma, 0.75);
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
      const bool highlight = clearColour && l > medianLightness + kHighlightRise && ch < kHighlightChromaShare * strongChroma;
      const bool shadow = shadows && l < kShadowShare * medianLightness;
      if (highlight || shadow) {
        m[c] = 0;
      } else {
        ++left;
      }
    }
  }
  if (static_cast<double>(left) < kLeastKept * static_cast<double>(lightness.size())) return object;
  return kept;
}

float attributeScore(Space& space, const std::string& name, const cv::Mat& map, const DetectedObject& object) {
  return maskMean(map, isColourWord(name) ? colourPixels(space, object) : object);
}

}  // namespace velmori::core
