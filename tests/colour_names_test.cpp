// The colour-naming model of the default vocabulary: the names it gives shaded, lit, dark, pale
// and highlighted versions of each colour, its maps, and the words that name its colours.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <velmori/colour.hpp>
#include <velmori/colour_names.hpp>
#include <velmori/dimensions.hpp>
#include <velmori/space.hpp>

namespace {

using velmori::core::Identifier;
using velmori::core::Space;
namespace rep = velmori::representation;

// sRGB <-> linear light, to shade a surface as light does: scaling its linear light.
double linearOf(int c) {
  const double v = c / 255.0;
  return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}
int encoded(double v) {
  v = std::clamp(v, 0.0, 1.0);
  return static_cast<int>(std::lround(255.0 * (v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055)));
}

// How a surface of one colour is seen: each keeps the colour's name.
enum class Light { Plain, Shaded, Dark, Deep, Lit, Highlit, Pale, Grey };

cv::Vec3b seen(cv::Vec3b rgb, Light light) {
  cv::Vec3b out;
  for (int k = 0; k < 3; ++k) {
    const double v = linearOf(rgb[k]);
    double shown = v;
    switch (light) {
      case Light::Plain: break;
      case Light::Shaded: shown = 0.5 * v; break;           // half the light
      case Light::Dark: shown = 0.25 * v; break;            // a quarter of it
      case Light::Deep: shown = 0.05 * v; break;            // a twentieth: a dark metal, deep shade
      case Light::Lit: shown = 1.3 * v; break;              // brighter, clipped
      case Light::Highlit: shown = 0.75 * v + 0.25; break;  // a quarter of the lamp's white reflected
      case Light::Pale: shown = 0.65 * v + 0.28; break;     // mixed with a light grey
      case Light::Grey: shown = 0.6 * v + 0.08; break;      // under a grey, flat light
    }
    out[k] = static_cast<uchar>(encoded(shown));
  }
  return out;
}

// The scores of every name for one sRGB colour, as the maps give them, beside a white that anchors
// the image's lightness (so that the colour is named as it is, not as if the image were dim).
std::array<float, rep::kColourNameCount> mapScores(cv::Vec3b rgb) {
  Space space;
  space.setProgressLines(false);
  cv::Mat image(1, 2, CV_8UC3, cv::Scalar(255, 255, 255));
  image.at<cv::Vec3b>(0, 0) = cv::Vec3b(rgb[2], rgb[1], rgb[0]);
  space.update(image);
  space.addDimension(velmori::dimensions::color);
  rep::addColourNames(space);
  std::array<float, rep::kColourNameCount> out{};
  for (std::size_t k = 0; k < out.size(); ++k)
    out[k] = space.field(Identifier(rep::colourNames()[k])).mat.at<float>(0, 0);
  return out;
}

struct NamedColour {
  const char* name;
  cv::Vec3b rgb;
  Light light;
  const char* expected;
  float margin;  // the winner's score at least this far above every other name's
};

void PrintTo(const NamedColour& c, std::ostream* os) { *os << c.name; }

class ColourNaming : public ::testing::TestWithParam<NamedColour> {};

TEST_P(ColourNaming, WinsClearlyOverTheOtherNames) {
  const NamedColour& c = GetParam();
  const cv::Vec3b rgb = seen(c.rgb, c.light);
  const auto scores = mapScores(rgb);
  const auto& names = rep::colourNames();
  const auto expected = std::find(names.begin(), names.end(), c.expected) - names.begin();
  float others = 0.0f;
  std::string runnerUp;
  for (std::size_t k = 0; k < scores.size(); ++k)
    if (static_cast<std::ptrdiff_t>(k) != expected && scores[k] > others) others = scores[k], runnerUp = names[k];
  EXPECT_GE(scores[static_cast<std::size_t>(expected)] - others, c.margin)
      << "rgb " << rgb << ": " << c.expected << " " << scores[static_cast<std::size_t>(expected)] << ", " << runnerUp
      << " " << others;
}

const cv::Vec3b kRed{200, 30, 35}, kOrange{240, 120, 20}, kYellow{240, 210, 40}, kGreen{50, 160, 70},
    kCyan{0, 170, 190}, kBlue{40, 80, 200}, kPurple{120, 50, 160}, kPink{240, 130, 170}, kBrown{120, 70, 35},
    kBlack{20, 20, 22}, kWhite{240, 240, 235}, kGrey{128, 128, 128};

INSTANTIATE_TEST_SUITE_P(
    Colours, ColourNaming,
    ::testing::Values(
        // Red keeps its name from bright to dark (not brown), and under grey light; lit weakly it is pink.
        NamedColour{"red", kRed, Light::Plain, "red", 0.8f},
        NamedColour{"red_shaded", kRed, Light::Shaded, "red", 0.8f},
        NamedColour{"red_dark", kRed, Light::Dark, "red", 0.8f}, NamedColour{"red_lit", kRed, Light::Lit, "red", 0.8f},
        NamedColour{"red_in_grey_light", kRed, Light::Grey, "red", 0.6f},
        NamedColour{"maroon", {128, 0, 0}, Light::Plain, "red", 0.6f},
        NamedColour{"crimson", {220, 20, 60}, Light::Plain, "red", 0.8f},
        NamedColour{"red_highlit_is_pink", kRed, Light::Highlit, "pink", 0.2f},
        NamedColour{"orange", kOrange, Light::Plain, "orange", 0.8f},
        NamedColour{"orange_shaded", kOrange, Light::Shaded, "orange", 0.8f},
        NamedColour{"orange_lit", kOrange, Light::Lit, "orange", 0.8f},
        NamedColour{"orange_pale", kOrange, Light::Pale, "orange", 0.1f},
        NamedColour{"amber", {255, 165, 0}, Light::Plain, "orange", 0.6f},
        // Yellow keeps its name lit, pale, highlighted, under grey light and in shade while its
        // chroma is clear; olive, greener than any yellow, and khaki, too weak, are green (near
        // grey, where hue counts less, the margins between them are narrow).
        NamedColour{"yellow", kYellow, Light::Plain, "yellow", 0.8f},
        NamedColour{"yellow_shaded", kYellow, Light::Shaded, "yellow", 0.3f},
        NamedColour{"yellow_lit", kYellow, Light::Lit, "yellow", 0.8f},
        NamedColour{"yellow_highlit", kYellow, Light::Highlit, "yellow", 0.8f},
        NamedColour{"yellow_pale", kYellow, Light::Pale, "yellow", 0.8f},
        NamedColour{"yellow_in_grey_light", kYellow, Light::Grey, "yellow", 0.8f},
        NamedColour{"yellow_dark", kYellow, Light::Dark, "yellow", 0.4f},
        NamedColour{"yellow_deep_shade", kYellow, Light::Deep, "yellow", 0.05f},
        NamedColour{"olive", {128, 128, 0}, Light::Plain, "green", 0.3f},
        NamedColour{"olive_shaded", {128, 128, 0}, Light::Shaded, "green", 0.2f},
        NamedColour{"olive_xkcd", {110, 117, 14}, Light::Plain, "green", 0.5f},
        NamedColour{"khaki_dark", {120, 115, 70}, Light::Plain, "green", 0.1f},
        NamedColour{"olive_drab", {107, 142, 35}, Light::Plain, "green", 0.8f},
        NamedColour{"green", kGreen, Light::Plain, "green", 0.8f},
        NamedColour{"green_dark", kGreen, Light::Dark, "green", 0.8f},
        NamedColour{"green_pale", kGreen, Light::Pale, "green", 0.8f},
        NamedColour{"cyan", kCyan, Light::Plain, "cyan", 0.6f},
        NamedColour{"cyan_shaded", kCyan, Light::Shaded, "cyan", 0.6f},
        NamedColour{"cyan_dark", kCyan, Light::Dark, "cyan", 0.2f},
        NamedColour{"cyan_lit", kCyan, Light::Lit, "cyan", 0.6f},
        NamedColour{"teal", {0, 128, 128}, Light::Plain, "cyan", 0.6f},
        NamedColour{"turquoise", {64, 224, 208}, Light::Plain, "cyan", 0.3f},
        NamedColour{"blue", kBlue, Light::Plain, "blue", 0.8f},
        NamedColour{"blue_dark", kBlue, Light::Dark, "blue", 0.8f},
        NamedColour{"blue_pale", kBlue, Light::Pale, "blue", 0.5f},
        NamedColour{"blue_in_grey_light", kBlue, Light::Grey, "blue", 0.8f},
        NamedColour{"navy", {0, 0, 128}, Light::Plain, "blue", 0.3f},
        // Blue and purple meet at a hue angle that grows with chroma: sRGB blue (h 306, C* 134) is
        // blue, a dark weak violet at h 307 (C* 26; blue before, and still near the soft edge) purple.
        NamedColour{"blue_srgb", {0, 0, 255}, Light::Plain, "blue", 0.3f},
        NamedColour{"violet_dark", {46, 32, 70}, Light::Plain, "purple", 0.05f},
        NamedColour{"purple", kPurple, Light::Plain, "purple", 0.8f},
        NamedColour{"purple_shaded", kPurple, Light::Shaded, "purple", 0.5f},
        NamedColour{"purple_dark", kPurple, Light::Dark, "purple", 0.3f},
        NamedColour{"purple_highlit", kPurple, Light::Highlit, "purple", 0.3f},
        NamedColour{"purple_in_grey_light", kPurple, Light::Grey, "purple", 0.2f},
        NamedColour{"pink", kPink, Light::Plain, "pink", 0.8f},
        NamedColour{"pink_shaded", kPink, Light::Shaded, "pink", 0.8f},
        NamedColour{"pink_pale", kPink, Light::Pale, "pink", 0.8f},
        NamedColour{"hot_pink", {255, 105, 180}, Light::Plain, "pink", 0.8f},
        // Light and weak, pink reaches h 332 (a pink under a warm lamp, half its tint taken out,
        // lies there); plum and orchid, bluer, are purple.
        NamedColour{"dusty_pink", {185, 135, 170}, Light::Plain, "pink", 0.3f},
        NamedColour{"plum", {221, 160, 221}, Light::Plain, "purple", 0.3f},
        NamedColour{"orchid", {218, 112, 214}, Light::Plain, "purple", 0.3f},
        NamedColour{"brown", kBrown, Light::Plain, "brown", 0.6f},
        NamedColour{"brown_shaded", kBrown, Light::Shaded, "brown", 0.6f},
        NamedColour{"brown_dark", kBrown, Light::Dark, "brown", 0.6f},
        NamedColour{"wood", {176, 128, 84}, Light::Plain, "brown", 0.2f},
        // The achromatic names by lightness alone; a tint of grey light or a little chroma does not
        // make a colour of them.
        NamedColour{"black", kBlack, Light::Plain, "black", 0.8f},
        NamedColour{"black_lit", kBlack, Light::Lit, "black", 0.8f},
        NamedColour{"white", kWhite, Light::Plain, "white", 0.8f},
        NamedColour{"white_in_grey_light", kWhite, Light::Grey, "white", 0.8f},
        NamedColour{"grey", kGrey, Light::Plain, "grey", 0.8f},
        NamedColour{"grey_shaded", kGrey, Light::Shaded, "grey", 0.8f},
        NamedColour{"grey_dark", kGrey, Light::Dark, "grey", 0.5f},
        NamedColour{"blue_grey", {108, 119, 128}, Light::Plain, "grey", 0.3f},
        // Mid greys, which the 3D scenes' metal and shaded objects showed read black or white.
        NamedColour{"mid_grey_dark", {90, 90, 90}, Light::Plain, "grey", 0.6f},
        NamedColour{"mid_grey_light", {150, 150, 150}, Light::Plain, "grey", 0.3f},
        NamedColour{"warm_grey", {128, 122, 110}, Light::Plain, "grey", 0.3f}),
    [](const auto& info) { return std::string(info.param.name); });

// A scene under a tinted lamp: a grey table over most of it, a white card and one surface of
// `rgb`, each surface's linear light its albedo times the lamp's (r, g, b).
cv::Mat underLamp(cv::Vec3b rgb, cv::Vec3d lamp) {
  const auto lit = [&](cv::Vec3b albedo) {
    cv::Vec3b bgr;
    for (int k = 0; k < 3; ++k) bgr[2 - k] = static_cast<uchar>(encoded(linearOf(albedo[k]) * lamp[k]));
    return bgr;
  };
  cv::Mat image(20, 20, CV_8UC3, lit({150, 150, 148}));
  image(cv::Rect(0, 0, 4, 4)).setTo(lit({240, 240, 238}));
  image(cv::Rect(8, 8, 6, 6)).setTo(lit(rgb));
  return image;
}

struct TintedCase {
  const char* name;
  cv::Vec3b rgb;
  cv::Vec3d lamp;
  const char* expected;
  const char* mistaken;  // what the tint alone would make of it
  float margin;          // the name's score at least this far above the mistaken one's
};

void PrintTo(const TintedCase& c, std::ostream* os) { *os << c.name; }

class TintedLight : public ::testing::TestWithParam<TintedCase> {};

// The scene's grey and white surfaces show the lamp's tint, and half of it is taken out before
// naming: under a blue lamp a pale pink stays pink and a grey grey (they read purple and blue);
// what a weaker tint leaves alone keeps its name (a pale pink under a bluish lamp, a white under
// a warm one, a strong red under a blue one).
TEST_P(TintedLight, ColoursAreNamedAsUnderWhiteLight) {
  const TintedCase& c = GetParam();
  Space space;
  space.setProgressLines(false);
  space.update(underLamp(c.rgb, c.lamp));
  space.addDimension(velmori::dimensions::color);
  rep::addColourNames(space);
  const float expected = space.field(Identifier(c.expected)).mat.at<float>(10, 10);
  for (const auto& name : rep::colourNames()) {
    if (name == c.expected) continue;
    EXPECT_GT(expected, space.field(Identifier(name)).mat.at<float>(10, 10)) << name;
  }
  EXPECT_GT(expected, space.field(Identifier(c.mistaken)).mat.at<float>(10, 10) + c.margin);
}

INSTANTIATE_TEST_SUITE_P(
    Lamps, TintedLight,
    ::testing::Values(
        TintedCase{"pale_pink_under_a_bluish_tint", {250, 170, 190}, {0.7, 0.8, 1.0}, "pink", "purple", 0.1f},
        // Half of a strong tint stays: the pink only just wins.
        TintedCase{"pale_pink_under_a_blue_tint", {250, 170, 190}, {0.55, 0.7, 1.0}, "pink", "purple", 0.0f},
        TintedCase{"white_under_a_warm_lamp", {240, 240, 235}, {1.0, 0.82, 0.6}, "white", "orange", 0.3f},
        TintedCase{"grey_under_a_blue_lamp", {128, 128, 128}, {0.55, 0.7, 1.0}, "grey", "blue", 0.3f},
        TintedCase{"red_under_a_blue_lamp", {200, 30, 35}, {0.55, 0.7, 1.0}, "red", "pink", 0.3f}),
    [](const auto& info) { return std::string(info.param.name); });

// The cell map of an 8-bit image comes straight from its CIELAB, without the colour fields,
// unless they are there already: both ways give the same cells, bit for bit, under a white and
// a tinted light, for 3 and 4 channels and sizes that split into bands unevenly.
TEST(ColourNameMaps, CellsWithoutTheColourFieldsAreTheFieldsCells) {
  std::mt19937 random(11);
  for (const cv::Size size : {cv::Size(37, 23), cv::Size(301, 97)}) {
    for (const bool tinted : {false, true}) {
      for (const int type : {CV_8UC3, CV_8UC4}) {
        cv::Mat image(size, type);
        cv::randu(image, 0, 256);
        if (tinted) image(cv::Rect(0, 0, size.width, size.height / 2)).setTo(cv::Scalar(190, 160, 150, 255));
        const auto cellsOf = [&](bool fieldsFirst) {
          Space space;
          space.setProgressLines(false);
          space.update(image);
          space.addDimension(velmori::dimensions::color);
          rep::addColourNames(space);
          if (fieldsFirst) space.field(Identifier("lightness"));
          const cv::Mat cells = space.field(rep::colourCellMap()).mat.clone();
          EXPECT_EQ(space.cached().count(Identifier("lightness")) > 0, fieldsFirst);
          return cells;
        };
        EXPECT_EQ(cv::norm(cellsOf(false), cellsOf(true), cv::NORM_INF), 0.0) << size << " " << tinted << " " << type;
      }
    }
  }
}

// A float (0..1) or 16-bit image is named as its 8-bit copy: the same best name at every pixel,
// each name's score within the table's neighbouring cells (before, a float image's a* and b*
// sat 128 steps off and its colours were named wrong).
TEST(ColourNameMaps, FloatAndSixteenBitImagesAreNamedAsTheirEightBitCopy) {
  const std::vector<cv::Vec3b> palette = {kRed,    kOrange, kYellow, kGreen, kCyan,  kBlue,
                                          kPurple, kPink,   kBrown,  kBlack, kWhite, kGrey};
  cv::Mat eight(1, static_cast<int>(palette.size()) + 1, CV_8UC3, cv::Scalar(255, 255, 255));
  for (std::size_t k = 0; k < palette.size(); ++k)
    eight.at<cv::Vec3b>(0, static_cast<int>(k)) = cv::Vec3b(palette[k][2], palette[k][1], palette[k][0]);
  const auto mapsOf = [](const cv::Mat& image) {
    Space space;
    space.setProgressLines(false);
    space.update(image);
    space.addDimension(velmori::dimensions::color);
    rep::addColourNames(space);
    std::vector<cv::Mat> maps;
    for (const auto& name : rep::colourNames()) maps.push_back(space.field(Identifier(name)).mat.clone());
    return maps;
  };
  const std::vector<cv::Mat> want = mapsOf(eight);
  cv::Mat floats, sixteen;
  eight.convertTo(floats, CV_32F, 1.0 / 255);
  eight.convertTo(sixteen, CV_16U, 257);
  for (const cv::Mat& image : {floats, sixteen}) {
    const std::vector<cv::Mat> got = mapsOf(image);
    for (int c = 0; c < eight.cols; ++c) {
      std::size_t best = 0, bestWanted = 0;
      for (std::size_t k = 0; k < got.size(); ++k) {
        EXPECT_NEAR(got[k].at<float>(0, c), want[k].at<float>(0, c), 0.1f) << rep::colourNames()[k] << " at " << c;
        if (got[k].at<float>(0, c) > got[best].at<float>(0, c)) best = k;
        if (want[k].at<float>(0, c) > want[bestWanted].at<float>(0, c)) bestWanted = k;
      }
      EXPECT_EQ(rep::colourNames()[best], rep::colourNames()[bestWanted])
          << "pixel " << c << " depth " << image.depth();
    }
  }
}

// Scores are shares: every pixel's scores sum to 1 (up to the table's 1/255 steps) and lie in
// [0, 1]; and the table agrees with the model it is made of wherever the model's best name is clear.
TEST(ColourNameMaps, AreSharesThatTheTableKeepsFromTheModel) {
  std::mt19937 random(7);
  std::uniform_int_distribution<int> byte(0, 255);
  cv::Mat image(40, 50, CV_8UC3);
  for (int r = 0; r < image.rows; ++r)
    for (int c = 0; c < image.cols; ++c)
      image.at<cv::Vec3b>(r, c) = cv::Vec3b(byte(random), byte(random), byte(random));
  Space space;
  space.setProgressLines(false);
  space.update(image);
  space.addDimension(velmori::dimensions::color);
  rep::addColourNames(space);
  std::vector<cv::Mat> maps;
  for (const auto& name : rep::colourNames()) maps.push_back(space.field(Identifier(name)).mat);
  cv::Mat lab;
  cv::cvtColor(image, lab, cv::COLOR_BGR2Lab);
  int clear = 0;
  for (int r = 0; r < image.rows; ++r)
    for (int c = 0; c < image.cols; ++c) {
      float sum = 0.0f;
      std::size_t best = 0;
      for (std::size_t k = 0; k < maps.size(); ++k) {
        const float v = maps[k].at<float>(r, c);
        ASSERT_GE(v, 0.0f);
        ASSERT_LE(v, 1.0f);
        sum += v;
        if (v > maps[best].at<float>(r, c)) best = k;
      }
      EXPECT_NEAR(sum, 1.0f, 12 * 0.5f / 255.0f + 1e-3f);  // each score rounded to 1/255
      const cv::Vec3b p = lab.at<cv::Vec3b>(r, c);
      auto model = rep::colourNameScores(p[0] * 100.0 / 255.0, p[1] - 128.0, p[2] - 128.0);
      std::array<float, rep::kColourNameCount> sorted = model;
      std::sort(sorted.rbegin(), sorted.rend());
      if (sorted[0] - sorted[1] < 0.5f) continue;  // near a boundary the cell may fall either side
      ++clear;
      EXPECT_EQ(
          rep::colourNames()[best],
          rep::colourNames()[static_cast<std::size_t>(std::max_element(model.begin(), model.end()) - model.begin())])
          << "Lab " << p;
    }
  EXPECT_GT(clear, image.total() / 2);
}

// The lightest part of an image is taken for white: a scene in dim light is named as under full
// light (white, not grey), up to a limit, so that a dark scene stays dark.
TEST(ColourNameMaps, ADimSceneIsNamedAsInFullLight) {
  const auto best = [](double light) {
    cv::Mat image(1, 2, CV_8UC3);
    const cv::Vec3b yellow = seen(kYellow, Light::Plain), white = seen(kWhite, Light::Plain);
    for (int k = 0; k < 3; ++k) {  // BGR, the light scaled
      image.at<cv::Vec3b>(0, 0)[2 - k] = static_cast<uchar>(encoded(light * linearOf(yellow[k])));
      image.at<cv::Vec3b>(0, 1)[2 - k] = static_cast<uchar>(encoded(light * linearOf(white[k])));
    }
    Space space;
    space.setProgressLines(false);
    space.update(image);
    space.addDimension(velmori::dimensions::color);
    rep::addColourNames(space);
    std::string names[2];
    for (int c = 0; c < 2; ++c) {
      float top = -1.0f;
      for (const auto& name : rep::colourNames()) {
        const float v = space.field(Identifier(name)).mat.at<float>(0, c);
        if (v > top) top = v, names[c] = name;
      }
    }
    return names[0] + " " + names[1];
  };
  EXPECT_EQ(best(1.0), "yellow white");
  EXPECT_EQ(best(0.5), "yellow white");  // half the light: the white grey without the anchor
  EXPECT_EQ(best(0.05), "yellow grey");  // far too dark to be brought up: the white grey, the yellow in shade
}

// Grey and white under one light: the grey, however bright the light, is told from the white
// beside it, and the white, in dimmer light, is still white.
TEST(ColourNameMaps, GreyAndWhiteUnderOneLightKeepTheirNames) {
  for (const double light : {1.0, 0.7, 0.5, 0.35}) {
    cv::Mat image(1, 3, CV_8UC3);
    const cv::Vec3b surfaces[3] = {kWhite, {150, 150, 150}, kGrey};
    for (int c = 0; c < 3; ++c)
      for (int k = 0; k < 3; ++k)
        image.at<cv::Vec3b>(0, c)[2 - k] = static_cast<uchar>(encoded(light * linearOf(surfaces[c][k])));
    Space space;
    space.setProgressLines(false);
    space.update(image);
    space.addDimension(velmori::dimensions::color);
    rep::addColourNames(space);
    std::string names;
    for (int c = 0; c < 3; ++c) {
      float top = -1.0f;
      std::string name;
      for (const auto& n : rep::colourNames()) {
        const float v = space.field(Identifier(n)).mat.at<float>(0, c);
        if (v > top) top = v, name = n;
      }
      names += (c ? " " : "") + name;
    }
    EXPECT_EQ(names, "white grey grey") << "light " << light;
  }
}

// A pixel with a NaN input is NaN in every map; its neighbours are named as ever.
TEST(ColourNameMaps, NaNInputsGiveNaNScores) {
  Space space;
  space.setProgressLines(false);
  cv::Mat image(1, 4, CV_8UC3, cv::Scalar(35, 30, 200));
  image.at<cv::Vec3b>(0, 3) = cv::Vec3b(255, 255, 255);  // the lightest pixel: white
  space.update(image);
  space.addDimension(velmori::dimensions::color);
  const velmori::core::FieldSet lab = velmori::dimensions::color(space);
  space.addDimension([lab](Space&) {  // the image's colour fields, one value NaN
    velmori::core::FieldSet out;
    for (const auto& [name, field] : lab) {
      cv::Mat m = field.mat.clone();
      if (name == "greenred") m.at<float>(0, 1) = std::numeric_limits<float>::quiet_NaN();
      out.emplace(name, velmori::core::Field(m));
    }
    return out;
  });
  rep::addColourNames(space);
  for (const auto& name : rep::colourNames()) {
    const cv::Mat map = space.field(Identifier(name)).mat;
    EXPECT_TRUE(std::isnan(map.at<float>(0, 1))) << name;
    EXPECT_FALSE(std::isnan(map.at<float>(0, 0))) << name;
    EXPECT_EQ(map.at<float>(0, 0), map.at<float>(0, 2)) << name;
  }
  EXPECT_GT(space.field(Identifier("red")).mat.at<float>(0, 2), 0.8f);
}

// The words a user may write for the names, and the errors for a word that names none.
struct ColourWord {
  const char* word;
  const char* name;  // empty: no colour
};

TEST(ColourWords, SynonymsStandForTheirNames) {
  for (const ColourWord& w : {ColourWord{"cyan", "cyan"}, ColourWord{"teal", "cyan"}, ColourWord{"turquoise", "cyan"},
                              ColourWord{"gray", "grey"}, ColourWord{"grey", "grey"}, ColourWord{"violet", "purple"},
                              ColourWord{"magenta", "pink"}, ColourWord{"red", "red"}, ColourWord{"mauve", ""},
                              ColourWord{"Red", ""}, ColourWord{"", ""}, ColourWord{"colourname_red", ""}}) {
    const auto name = rep::canonicalColourName(w.word);
    EXPECT_EQ(name.value_or(""), w.name) << w.word;
  }
  // The joint models of learn --colour take the same words.
  EXPECT_EQ(rep::basicColour("teal").mean, rep::basicColour("cyan").mean);
  EXPECT_EQ(rep::basicColour("turquoise").mean, rep::basicColour("cyan").mean);
  EXPECT_EQ(rep::basicColourNames(), rep::colourNames());
  try {
    rep::ColourName("teal");  // a model is made for a name, not a synonym
    FAIL() << "no error";
  } catch (const rep::ModelError& e) {
    const std::string message = e.what();
    EXPECT_NE(message.find("'teal'"), std::string::npos) << message;
    EXPECT_NE(message.find("cyan"), std::string::npos) << message;
  }
}

// Every name is an attribute that reads its map; a model registered afterwards under a name
// replaces it, and the other names still read the maps.
TEST(ColourNameMaps, NamesAreAttributesAUserModelReplaces) {
  Space space;
  space.setProgressLines(false);
  cv::Mat image(2, 2, CV_8UC3, cv::Scalar(35, 30, 200));  // BGR red
  image.at<cv::Vec3b>(0, 0) = cv::Vec3b(255, 255, 255);
  space.update(image);
  space.addDimension(velmori::dimensions::color);
  rep::addColourNames(space);
  ASSERT_EQ(space.representations.size(), rep::kColourNameCount);
  for (const auto& name : rep::colourNames())
    EXPECT_NE(dynamic_cast<const rep::ColourName*>(space.representations.at(Identifier(name)).get()), nullptr) << name;
  rep::Linear always(rep::Attribute, {{Identifier("bias"), 0.25f}});
  space.addDimension(velmori::dimensions::bias);
  space.addRepresentation(Identifier("red"), &always);
  EXPECT_FLOAT_EQ(space.field(Identifier("red")).mat.at<float>(1, 1), 0.25f);
  EXPECT_LT(space.field(Identifier("orange")).mat.at<float>(1, 1), 0.05f);
}

}  // namespace
