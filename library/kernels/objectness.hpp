#pragma once
// Library-internal: objectness's distance of each pixel from the background's colour modes.

namespace velmori::kernels {

/// One background mode as the pixel loop reads it: the precision P (symmetric: p00 p01 p02 p11
/// p12 p22), P m and m.P m.
struct Mode {
  float p00, p01, p02, p11, p12, p22;
  float pm0, pm1, pm2;
  float mpm;
};

/// The squared distance of each of n pixels (l, a, b: L*, a*, b*) from its nearest mode, each
/// mode taken at the brightness factor k that fits the pixel best within [darkest, brightest], a
/// factor costing shadeCost (k - 1)^2:
/// (x - k m).P (x - k m) + shadeCost (k - 1)^2 = x.P x - 2 k x.P m + k^2 m.P m + shadeCost (k - 1)^2,
/// at least 0. Every pixel takes the same float steps whatever the build and wherever it falls
/// (vector body or tail). count >= 1.
void nearestMode(const float* l, const float* a, const float* b, int n, const Mode* modes, int count, float darkest,
                 float brightest, float shadeCost, float* out);

/// A pixel read against the floor under it, for n pixels: `light` its share of the floor's light,
/// (l + 16) / max(1, fl + 16), and `hue2` the squared distance of its a*, b* from the floor's
/// darkened as much, (a - light fa)^2 + (b - light fb)^2. l, a, b are the pixel's L*, a*, b*,
/// fl, fa, fb the floor's. The same float steps in every build.
void floorLight(const float* l, const float* a, const float* b, const float* fl, const float* fa, const float* fb,
                int n, float* light, float* hue2);

/// The squared distance from the floor of n pixels, from their `light` and the distance `hue` of
/// their a*, b* (floorLight's, square-rooted): contrast max((1 - light) darker, (light - 1)
/// brighter) squared, plus (max(0, hue - (hueDrift + tintDrift max(0, 1 - light))) hueUnit)
/// squared. The same float steps in every build.
void floorDistance2(const float* light, const float* hue, int n, float contrast, float darker, float brighter,
                    float hueDrift, float tintDrift, float hueUnit, float* out);

}  // namespace velmori::kernels
