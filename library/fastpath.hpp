#pragma once
// Library-internal: what the single-pass loops of the models and generators need from a Space
// beyond its public interface. Not installed.

#include <optional>
#include <vector>

#include <opencv2/core.hpp>

#include <velmori/space.hpp>

namespace velmori::core::detail {

/// A field that takes over a matrix the library has just made (nobody else sees its pixels), so
/// it needs no deep copy.
inline Field adopt(cv::Mat m) {
  Field f;
  f.mat = std::move(m);
  return f;
}

/// One input of a model as a single-pass loop reads it: a map and, for the Space's own "diff"
/// and "diff_sq" modifiers, the focus-weighted mean to subtract (and whether to square), so the
/// modified map need not be written out first.
struct Input {
  enum Kind { Plain, Diff, DiffSquared };
  cv::Mat map;
  float mean = 0.0f;
  Kind kind = Plain;

  /// The map that Space::field gives for the input: the modifier's result, made here.
  cv::Mat materialize() const;
  /// Whether a loop over maps of `size` can read it: one-channel float of that size.
  bool readable(cv::Size size) const;
};

struct Access {
  /// A map of `size` and `type` that nobody else holds, from the Space's pool; not initialised.
  static cv::Mat map(Space& space, cv::Size size, int type);
  /// Whether resolving `id` now is certain to print nothing, run nothing and raise nothing:
  /// a cache hit, or one of the Space's own modifiers over a cached base that fits the focus.
  static bool quiet(Space& space, const Identifier& id);
  /// Resolves `id` exactly as Space::field does, except that the Space's own "diff" and
  /// "diff_sq" are returned as their base map and mean instead of a new map.
  static Input input(Space& space, const Identifier& id);
  /// Tells the Space that `map` holds only finite values, sparing it a scan (for this image).
  static void finite(Space& space, const cv::Mat& map);
};

}  // namespace velmori::core::detail

namespace velmori::representation::detail {

/// The fields of several Gaussian models, evaluated in one pass that reads shared inputs once,
/// with the range lines of each model printed in the given order, as evaluating them one after
/// the other would. Nothing when that cannot be done without a request that prints, runs or
/// raises something (then nothing was printed or stored).
std::optional<std::vector<core::Field>> evaluateTogether(core::Space& space, const std::vector<const Gaussian*>& models);

}  // namespace velmori::representation::detail
