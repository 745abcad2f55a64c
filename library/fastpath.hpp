#pragma once
// Library-internal: what the models' single passes need from a Space beyond its public
// interface. Not installed.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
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

/// What one evaluation has learned about the focus: whether it is a box mask, and its box.
/// Valid while no host code runs, which is what the quiet rule of the models ensures.
struct FocusShape {
  bool known = false;
  std::optional<cv::Rect> box;
};

/// One input of a model as a single pass reads it: a map and, for the Space's own "diff" and
/// "diff_sq" modifiers, the focus-weighted mean to subtract (and whether to square), so the
/// modified map need not be written out first.
struct Input {
  enum Kind { Plain, Diff, DiffSquared };
  cv::Mat map;
  float mean = 0.0f;
  Kind kind = Plain;
  // The mean is the plain mean over the focus box: the weighted mean only while the map is finite
  // outside the box. A pass that finds otherwise asks Access::exactMean and goes again.
  bool meanOverBox = false;

  /// The map that Space::field gives for the input: the modifier's result, made here.
  cv::Mat materialize(Space& space) const;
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
  static Input input(Space& space, const Identifier& id, FocusShape& focus);
  /// The focus-weighted mean of `base` for the Space's own modifiers, and whether it was taken
  /// over the focus box alone (see Input::meanOverBox). base and the focus are one-channel float
  /// maps of one size.
  static std::pair<float, bool> focusMean(Space& space, const cv::Mat& base, FocusShape& shape);
  /// The focus-weighted mean of `base` by Field::collapse's steps.
  static float exactMean(Space& space, const cv::Mat& base);
  /// The relation fields of describe's loop for the current landmark, made ahead of it (see
  /// space.cpp), or nothing.
  struct Ahead {
    Identifier key;
    Field field;
    std::function<void()> print;  // the model's range lines
  };
  static std::vector<Ahead> relationsAhead(
      Space& space, const std::map<Identifier, std::shared_ptr<representation::Representation>>& models);
};

/// Raises OpenCV's exception for an empty operand of the models' matrix arithmetic, as its
/// matrix expressions do ("Matrix operand is an empty matrix.").
void requireOperand(const cv::Mat& m);

}  // namespace velmori::core::detail

namespace velmori::representation::detail {

/// The fields of several Gaussian models, evaluated in one pass that reads shared inputs once,
/// each with the printer of its range lines (as evaluating the models one after the other would
/// print them). Nothing when that cannot be done without a request that prints, runs or raises
/// something (then nothing was printed or stored).
struct Evaluated {
  core::Field field;
  std::function<void()> print;
};
std::optional<std::vector<Evaluated>> evaluateTogether(core::Space& space, const std::vector<const Gaussian*>& models);

}  // namespace velmori::representation::detail
