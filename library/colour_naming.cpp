// The colour-naming model (velmori/colour_names.hpp): the regions of CIELAB where each name holds
// and the scores they give. Compiled into the library and into velmori-colour-name-table, which
// makes the library's table from it at build time.

#include <velmori/colour_names.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include <opencv2/core.hpp>

namespace velmori::representation {

namespace {

enum Name : int { Red, Orange, Yellow, Green, Cyan, Blue, Purple, Pink, Brown, Black, White, Grey };

// A region of CIELAB where a name holds fully: lightness L* from..to, chroma C* from..to, and for
// a chromatic name the hue angle h (degrees) from..to, counter-clockwise (a range may pass 0).
// Outside it, the membership falls as exp(-d^2 / 2), d the distance outside the region with
// lightness over 4 L*, chroma over 3.5 C* and hue as the arc at the pixel's chroma over 3.5 a*b*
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
// shade, a dark red cup) but turns pink when light and weak, and brown when dark and weak; orange
// turns brown when dark; a dark yellow stays yellow while its hue is warmer than olive's and its
// chroma clear, but the greener dark yellows (sRGB olive h 103, olive drab h 119) and the weak
// ones (khaki) are green, as English speakers name olive in naming surveys; a strong light purple
// is pink (magenta), a weak one still purple (lilac). The boundaries between
// hues lie at the hue angles where sRGB colours change name and near the published centroids:
// crimson (h 25) and sRGB red (h 40) are red, sRGB orange (h 60) and amber (h 73) orange, sRGB
// yellow (h 102) yellow, teal and sRGB cyan (h 196) cyan, sky blue (h 236) and sRGB blue (h 306)
// blue, sRGB purple (h 328, L* 30) purple, hot pink (h 350) pink. Ranges and edges were then set
// on shaded spheres under several lights (quality/colour_spheres.py) and on training scenes.
constexpr Region kRegions[] = {
    // Red, dark or bright; weak only when lit; at the bluish end only dark (wine), else pink.
    {Red, 0, 62, 34, kNone, 12, 42},
    {Red, 40, 62, 17, kNone, 12, 30},
    {Red, 0, 34, 25, kNone, 340, 12},
    // Reds too strong for their lightness to be pink (an anchored image's lit red; no sRGB colour).
    {Red, 62, 100, 75, kNone, 12, 42},
    // Orange: light and strong; darker or weaker it is brown.
    {Orange, 44, 100, 36, kNone, 42, 80},
    {Orange, 32, 44, 48, kNone, 45, 80},
    {Orange, 65, 100, 26, kNone, 40, 80},
    // Yellow: light, and darker while its chroma stays clear and its hue warm of olive's (h 103).
    {Yellow, 58, 100, 26, kNone, 80, 108},
    {Yellow, 30, 58, 26, kNone, 82, 99},
    {Yellow, 12, 30, 20, kNone, 82, 99},
    // Green, including olive and khaki (the greener dark yellows, and the weak dark ones).
    {Green, 0, 100, 12, kNone, 108, 174},
    {Green, 0, 58, 14, kNone, 99, 108},
    {Green, 0, 58, 14, 20, 86, 99},
    {Cyan, 0, 100, 12, kNone, 174, 228},
    // Blue and purple meet at a hue angle that grows with chroma: CIELAB's lines of one perceived
    // hue bend towards purple in the blues (Hung and Berns' constant-hue loci), so sRGB blue
    // (h 306, C* 134) is blue while a dark weak violet at h 304 is purple.
    {Blue, 0, 54, 50, kNone, 228, 308},
    {Blue, 0, 54, 30, 50, 228, 305},
    {Blue, 0, 54, 12, 30, 228, 302},
    {Blue, 54, 100, 12, kNone, 228, 298},
    // Purple: dark, and light but not strong (lilac, lavender, violet); strong light ones are pink.
    {Purple, 0, 54, 50, kNone, 308, 340},
    {Purple, 0, 54, 30, 50, 305, 340},
    {Purple, 0, 54, 12, 30, 302, 340},
    {Purple, 54, 100, 12, 70, 298, 328},
    // Pink: strong light purples (magenta), light and mid bluish reds, light weak reds (salmon);
    // light ones from h 332, where a pink under a warm lamp lies once half the tint is taken out
    // (plum and orchid, at h 326-328, stay purple).
    {Pink, 54, 100, 70, kNone, 308, 340},
    {Pink, 34, 100, 14, kNone, 340, 12},
    {Pink, 54, 100, 14, kNone, 332, 340},
    {Pink, 62, 100, 12, 60, 12, 40},
    // Brown: dark oranges and yellows, weak dark reds, and weak light oranges (wood, tan).
    {Brown, 0, 44, 12, 48, 42, 82},
    {Brown, 0, 40, 12, 34, 12, 42},
    {Brown, 40, 55, 12, 34, 30, 42},
    {Brown, 44, 65, 15, 36, 42, 80},
    // The achromatic names, by lightness: a white in shade still reads white down to L* 70.
    {Black, 0, 20, 0, 11, 0, 0},
    {Grey, 20, 70, 0, 12, 0, 0},
    {White, 70, 100, 0, 16, 0, 0},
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

}  // namespace

const std::vector<std::string>& colourNames() {
  static const std::vector<std::string> names = {"red",    "orange", "yellow", "green", "cyan",  "blue",
                                                 "purple", "pink",   "brown",  "black", "white", "grey"};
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

}  // namespace velmori::representation
