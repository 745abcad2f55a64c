#pragma once
// Joint colour models: a Gaussian with a full covariance over several dimension fields, learned
// from example regions (and counter-examples that set its boundary), and the basic colour names
// defined from colour science.

#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include <velmori/error.hpp>
#include <velmori/representation.hpp>
#include <velmori/structs.hpp>

namespace velmori::core {
class Space;
}

namespace velmori::representation {

/// Raised for a joint model that cannot be built: parameters of the wrong shape or not finite,
/// no example samples, counter-examples that overlap the examples, an unknown colour name.
class ModelError : public core::Error {
 public:
  explicit ModelError(const std::string& what) : core::Error(what) {}
};

/// A joint Gaussian over several dimension fields: exp(-d^2 / 2), with d the Mahalanobis
/// distance of the pixel's values from `mean` under `covariance`. 1 at the mean, 0.5 at
/// d = sqrt(2 ln 2) = 1.18, falling with the distance in every direction, so opposite
/// deviations never cancel (unlike Gaussian's weighted sum of standard scores).
/// A pixel where any input is NaN gets NaN.
class JointGaussian : public Representation {
 public:
  /// The smallest spread along any principal axis, in units of the dimensions: a covariance
  /// that is singular (a flat example region) or not positive is raised to it, never inverted
  /// as it is.
  static constexpr float kMinSpread = 0.01f;

  /// The input fields, in order.
  const std::vector<core::Identifier> dimensions;
  /// One value per dimension.
  const std::vector<float> mean;
  /// The covariance in use, row-major, dimensions x dimensions: the given one, made symmetric,
  /// with every variance along its principal axes at least kMinSpread^2.
  const std::vector<float> covariance;

  /// Throws ModelError when `dimensions` is empty or repeats a name, when `mean` or
  /// `covariance` has the wrong size, or when a value is not finite.
  JointGaussian(Type type, std::vector<core::Identifier> dimensions, std::vector<float> mean,
                std::vector<float> covariance);

  /// The field for the Space's current image; the inputs must be CV_32F maps of its size
  /// (cv::Exception otherwise). Prints nothing.
  core::Field evaluate(core::Space& space) const override;
  Representation* clone() const override;

  /// The values of n pixels, the inputs given as one pointer per dimension (in order) to n
  /// floats each: the computation evaluate makes for every row of the image.
  void evaluatePixels(const float* const* inputs, int n, float* out) const;

  /// The squared Mahalanobis distance of one point (one value per dimension, in order).
  double distanceSquared(const float* values) const;
  /// The model's value at one point: exp(-distanceSquared / 2).
  float valueAt(const std::vector<float>& values) const;

 private:
  // Whitening rows: y = whitening * (x - mean) has d^2 = |y|^2.
  std::vector<double> whitening;
  // The same in single precision, for the pixel loops.
  std::vector<float> weights;
};

/// How learnJointGaussian sets the boundary (the 0.5 level) of a model.
struct JointLearning {
  /// Share of the example pixels that end up at or above 0.5.
  float coverage = 0.9f;
  /// Share of the counter-example pixels that end up below 0.5.
  float exclusion = 0.95f;
  /// Smallest spread along any axis, in units of the dimensions (0.04 is 1.3 L* in lightness and
  /// 3.4 a* or b* in greenred and blueyellow): a flat example region gives this spread.
  float minSpread = 0.04f;
};

/// The values of `dimensions` over `region` of the Space's current image, one row per pixel and
/// one CV_32F column per dimension; with a `mask` (CV_8U, the region's size) only its non-zero
/// pixels. Pixels with a value that is not finite are left out. cv::Exception when the region
/// does not lie inside the image or the mask does not fit.
cv::Mat sampleRegion(core::Space& space, const std::vector<core::Identifier>& dimensions, cv::Rect region,
                     const cv::Mat& mask = cv::Mat());

/// Learns a joint Gaussian from example samples (rows of `examples`, one column per dimension,
/// as sampleRegion gives): their mean and covariance, widened so that `coverage` of them lie at
/// or above 0.5, then narrowed, along the directions where counter-examples (rows of
/// `counterExamples`, optional) come too close, until `exclusion` of those lie below 0.5.
/// Throws ModelError when there are no examples, a sample has the wrong number of columns, or
/// the counter-examples overlap the examples (fewer than half of the example pixels would stay
/// at or above 0.5).
JointGaussian learnJointGaussian(Type type, std::vector<core::Identifier> dimensions, const cv::Mat& examples,
                                 const cv::Mat& counterExamples = cv::Mat(), const JointLearning& options = {});

/// The basic colour names, in order: red, orange, yellow, green, cyan, blue, purple, pink, brown,
/// black, white, grey (the names of representation::colourNames).
const std::vector<std::string>& basicColourNames();

/// The attribute model of a basic colour name over lightness, greenred and blueyellow (the
/// fields of velmori::dimensions::color). The centres lie near the focal colours of the basic
/// colour categories in CIELAB and the spreads follow each category's extent in lightness,
/// chroma and hue, so neighbouring categories meet near their naming boundaries; nothing is
/// learned from a photo. A synonym stands for its name (canonicalColourName: gray, teal,
/// turquoise, violet, magenta). Throws ModelError for any other name, listing the known ones.
/// The default vocabulary names colours with the naming model of colour_names.hpp instead;
/// this model is what `learn --colour` stores in a concepts file.
JointGaussian basicColour(const std::string& name);

/// Registers every basic colour name as an attribute model (Space::addRepresentation); the
/// Space needs the color dimensions registered to evaluate them.
void addBasicColours(core::Space& space);

}  // namespace velmori::representation
