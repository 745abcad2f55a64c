#pragma once
// The straightforward reference frame: the same work as the library's frame benchmark, written
// the obvious way with one whole-map OpenCV call per step and a fresh map for every intermediate.
// It shares no code with the library, so the frame benchmark can check its results against it.

#include <vector>

#include <velmori/structs.hpp>

#include "scene.hpp"

namespace bench {

/// update + colour + the attribute Gaussians + detection over the object maps + describe with
/// the relation Gaussians over the colour "diff" fields. Prints the same range lines as the
/// library's Gaussian model, to nowhere().
std::vector<velmori::core::Description> referenceFrame(const Scene& scene, const std::vector<GaussianSpec>& attributes,
                                                       const std::vector<GaussianSpec>& relations);

}  // namespace bench
