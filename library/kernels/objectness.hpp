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

}  // namespace velmori::kernels
