#pragma once
// Library-internal: the Gaussian model's bell, exp(t) * scale, as OpenCV's exp rounds it.

#include "range.hpp"

namespace velmori::kernels {

/// out = exp(t) * scale for n values (at most kBlock), NaN where t is NaN, and out's range
/// widened. exp is cv::hal::exp32f's, value for value: the same steps as cv::exp of the whole
/// map, then convertTo's scale. (OpenCV's vectorised exp turns NaN into 0 where its scalar tail
/// keeps it; a NaN score must stay NaN, so it is put back.) With `stream`, out goes to memory past
/// the caches, for maps larger than they are.
void scaledExp(const float* t, float scale, float* out, int n, Range* range, bool stream);

}  // namespace velmori::kernels
