#include <velmori/colour.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <sstream>

#include <opencv2/core/hal/hal.hpp>

#include <velmori/colour_names.hpp>
#include <velmori/space.hpp>

#include "joint_inputs.hpp"
#include "kernels/joint.hpp"

namespace velmori::representation {

using core::Field;
using core::Identifier;
using core::Space;

namespace {

// d^2 at which the model's value is 0.5: exp(-d^2 / 2) = 0.5.
const double kBoundary = 2.0 * std::log(2.0);

std::string namesOf(const std::vector<Identifier>& dimensions) {
  std::string out;
  for (const auto& d : dimensions) out += (out.empty() ? "" : ", ") + d.str();
  return out;
}

// The principal axes of a symmetric matrix (rows of `axes`) and the variances along them.
void principalAxes(const cv::Mat& symmetric, cv::Mat& variances, cv::Mat& axes) {
  cv::eigen(symmetric, variances, axes);
}

// The symmetric d x d matrix of `values` with every variance along its principal axes raised to
// at least minSpread^2 (a singular or indefinite covariance becomes a narrow but proper one).
cv::Mat regularised(const cv::Mat& covariance, double minSpread) {
  cv::Mat symmetric = 0.5 * (covariance + covariance.t());
  cv::Mat variances, axes;
  principalAxes(symmetric, variances, axes);
  const double floor = minSpread * minSpread;
  for (int k = 0; k < variances.rows; ++k) variances.at<double>(k) = std::max(variances.at<double>(k), floor);
  return axes.t() * cv::Mat::diag(variances) * axes;
}

// The rows W with W^T W = covariance^-1, for a covariance with no variance below the floor.
cv::Mat whiteningOf(const cv::Mat& covariance) {
  cv::Mat variances, axes;
  principalAxes(covariance, variances, axes);
  cv::Mat w = axes.clone();
  for (int k = 0; k < w.rows; ++k) w.row(k) /= std::sqrt(variances.at<double>(k));
  return w;
}

std::vector<float> checkedCovariance(const std::vector<Identifier>& dimensions, const std::vector<float>& mean,
                                     const std::vector<float>& covariance) {
  const std::size_t d = dimensions.size();
  if (d == 0) throw ModelError("a joint model needs at least one dimension");
  std::set<std::string> seen;
  for (const auto& dim : dimensions) {
    if (!seen.insert(dim.str()).second) throw ModelError("the joint model names the dimension " + dim.str() + " twice");
  }
  if (mean.size() != d) {
    throw ModelError("the joint model over " + namesOf(dimensions) + " needs " + std::to_string(d) +
                     " mean values, not " + std::to_string(mean.size()));
  }
  if (covariance.size() != d * d) {
    throw ModelError("the joint model over " + namesOf(dimensions) + " needs " + std::to_string(d * d) +
                     " covariance values (" + std::to_string(d) + " x " + std::to_string(d) + "), not " +
                     std::to_string(covariance.size()));
  }
  const auto finite = [](float v) { return std::isfinite(v); };
  if (!std::all_of(mean.begin(), mean.end(), finite) || !std::all_of(covariance.begin(), covariance.end(), finite)) {
    throw ModelError("the joint model over " + namesOf(dimensions) +
                     " has a mean or covariance value that is not finite");
  }
  cv::Mat given(static_cast<int>(d), static_cast<int>(d), CV_64F);
  for (std::size_t k = 0; k < d * d; ++k) given.at<double>(static_cast<int>(k)) = covariance[k];
  const cv::Mat used = regularised(given, JointGaussian::kMinSpread);
  std::vector<float> out(d * d);
  for (std::size_t k = 0; k < d * d; ++k) out[k] = static_cast<float>(used.at<double>(static_cast<int>(k)));
  return out;
}

cv::Mat toMat(const std::vector<float>& values, int rows) {
  cv::Mat m(rows, static_cast<int>(values.size()) / rows, CV_64F);
  for (std::size_t k = 0; k < values.size(); ++k) m.at<double>(static_cast<int>(k)) = values[k];
  return m;
}

std::vector<double> rowMajor(const cv::Mat& m) {
  const cv::Mat c = m.isContinuous() ? m : m.clone();
  return std::vector<double>(c.ptr<double>(), c.ptr<double>() + c.total());
}

}  // namespace

JointGaussian::JointGaussian(Type type, std::vector<Identifier> dimensions, std::vector<float> mean,
                             std::vector<float> covariance)
    : Representation(type),
      dimensions(std::move(dimensions)),
      mean(std::move(mean)),
      covariance(checkedCovariance(this->dimensions, this->mean, covariance)),
      whitening(rowMajor(whiteningOf(toMat(this->covariance, static_cast<int>(this->dimensions.size()))))),
      weights(whitening.begin(), whitening.end()) {}

Representation* JointGaussian::clone() const { return new JointGaussian(*this); }

double JointGaussian::distanceSquared(const float* values) const {
  const std::size_t d = dimensions.size();
  double sum = 0.0;
  for (std::size_t k = 0; k < d; ++k) {
    double y = 0.0;
    for (std::size_t j = 0; j < d; ++j) y += whitening[k * d + j] * (static_cast<double>(values[j]) - mean[j]);
    sum += y * y;
  }
  return sum;
}

float JointGaussian::valueAt(const std::vector<float>& values) const {
  if (values.size() != dimensions.size()) {
    throw ModelError("the joint model over " + namesOf(dimensions) + " takes " + std::to_string(dimensions.size()) +
                     " values, not " + std::to_string(values.size()));
  }
  return static_cast<float>(std::exp(-0.5 * distanceSquared(values.data())));
}

namespace {

constexpr int kBlock = 512;   // a block of every input stays in the first-level cache
constexpr int kMaxLanes = 8;  // input pointers kept on the stack; more go to the heap

}  // namespace

void JointGaussian::evaluatePixels(const float* const* inputs, int n, float* out) const {
  const int d = static_cast<int>(dimensions.size());
  float q[kBlock], t[kBlock], e[kBlock];  // written before they are read
  std::array<const float*, kMaxLanes> few{};
  std::vector<const float*> many;
  if (d > kMaxLanes) many.assign(inputs, inputs + d);
  const float** x = d > kMaxLanes ? many.data() : few.data();
  std::copy(inputs, inputs + d, x);
  for (int first = 0; first < n; first += kBlock) {
    const int m = std::min(kBlock, n - first);
    kernels::squaredDistances(x, mean.data(), weights.data(), d, m, q, t);
    cv::hal::exp32f(t, e, m);
    kernels::keepUndefined(q, e, m, out + first);
    for (int k = 0; k < d; ++k) x[k] += m;
  }
}

Field JointGaussian::evaluate(Space& space) const {
  const std::vector<cv::Mat> inputs = detail::jointInputs(space, *this);
  const cv::Size size = space.size;
  Field out = space.empty();
  std::vector<const float*> rows(inputs.size());
  for (int r = 0; r < size.height; ++r) {
    for (std::size_t k = 0; k < inputs.size(); ++k) rows[k] = inputs[k].ptr<float>(r);
    evaluatePixels(rows.data(), size.width, out.mat.ptr<float>(r));
  }
  return out;
}

// --- learning ---

cv::Mat sampleRegion(Space& space, const std::vector<Identifier>& dimensions, cv::Rect region, const cv::Mat& mask) {
  const std::vector<cv::Mat> maps = space.fields(dimensions, region);  // cv::Exception when outside
  if (!mask.empty() && (mask.type() != CV_8UC1 || mask.size() != region.size())) {
    CV_Error(cv::Error::StsUnmatchedSizes, "sampleRegion: the mask must be CV_8U of the region's size");
  }
  for (std::size_t k = 0; k < maps.size(); ++k) {
    if (maps[k].type() != CV_32FC1) {
      CV_Error(cv::Error::StsUnsupportedFormat, "sampleRegion: the field " + dimensions[k].str() + " is not CV_32F");
    }
  }
  const int d = static_cast<int>(dimensions.size());
  cv::Mat samples(0, d, CV_32F);
  // Only the masked pixels: a sparse mask over a large region must not reserve the whole region.
  samples.reserve(static_cast<std::size_t>(mask.empty() ? region.area() : cv::countNonZero(mask)));
  cv::Mat row(1, d, CV_32F);
  for (int r = 0; r < region.height; ++r) {
    for (int c = 0; c < region.width; ++c) {
      if (!mask.empty() && mask.at<uchar>(r, c) == 0) continue;
      bool finite = true;
      for (int k = 0; k < d; ++k) {
        const float v = maps[static_cast<std::size_t>(k)].at<float>(r, c);
        finite = finite && std::isfinite(v);
        row.at<float>(k) = v;
      }
      if (finite) samples.push_back(row);
    }
  }
  return samples;
}

namespace {

void checkSamples(const cv::Mat& samples, int d, const char* what, const std::vector<Identifier>& dimensions) {
  if (samples.empty()) return;
  if (samples.type() != CV_32FC1 || samples.cols != d) {
    throw ModelError(std::string("the ") + what + " must be CV_32F rows of " + std::to_string(d) + " values (" +
                     namesOf(dimensions) + ")");
  }
  if (!cv::checkRange(samples)) throw ModelError(std::string("the ") + what + " hold a value that is not finite");
}

// Squared distances of the rows of `samples` from `mean` under the whitening rows `w`.
std::vector<double> squaredDistancesOf(const cv::Mat& samples, const cv::Mat& mean, const cv::Mat& w) {
  cv::Mat centred;
  samples.convertTo(centred, CV_64F);
  centred -= cv::repeat(mean, centred.rows, 1);
  const cv::Mat y = centred * w.t();
  std::vector<double> out(static_cast<std::size_t>(y.rows));
  for (int i = 0; i < y.rows; ++i) out[static_cast<std::size_t>(i)] = y.row(i).dot(y.row(i));
  return out;
}

double quantile(std::vector<double> values, double share) {
  const auto k = static_cast<std::size_t>(std::clamp(std::ceil(share * static_cast<double>(values.size())) - 1.0, 0.0,
                                                     static_cast<double>(values.size() - 1)));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
  return values[k];
}

double shareWithin(const std::vector<double>& d2, double limit) {
  const auto inside = std::count_if(d2.begin(), d2.end(), [&](double v) { return v <= limit; });
  return static_cast<double>(inside) / static_cast<double>(d2.size());
}

// Narrows the covariance along the directions towards the counter-examples that lie inside the
// boundary, one direction at a time, until `exclusion` of them lie outside it.
cv::Mat excludeCounterExamples(cv::Mat covariance, const cv::Mat& mean, const cv::Mat& counter, double exclusion) {
  const double target = 2.0 * std::log(1.0 / 0.45);  // a little outside the 0.5 boundary
  const int d = covariance.rows;
  for (int round = 0; round < 2 * d; ++round) {
    const cv::Mat w = whiteningOf(covariance);
    cv::Mat centred;
    counter.convertTo(centred, CV_64F);
    centred -= cv::repeat(mean, centred.rows, 1);
    const cv::Mat y = centred * w.t();
    cv::Mat pull(1, d, CV_64F, cv::Scalar(0));
    int inside = 0;
    for (int i = 0; i < y.rows; ++i) {
      if (y.row(i).dot(y.row(i)) < target) {
        pull += y.row(i);
        ++inside;
      }
    }
    if (inside <= (1.0 - exclusion) * y.rows) break;
    const double length = cv::norm(pull);
    if (length < 1e-12) break;  // counter-examples right at the mean: nothing to narrow towards
    const cv::Mat u = pull / length;
    // Stretching the metric along u by alpha moves a point y out to |y|^2 + alpha (u.y)^2.
    std::vector<double> needed;
    for (int i = 0; i < y.rows; ++i) {
      const double r2 = y.row(i).dot(y.row(i)), p = y.row(i).dot(u);
      if (r2 >= target) {
        needed.push_back(0.0);
      } else {
        needed.push_back(p * p > 1e-12 ? (target - r2) / (p * p) : std::numeric_limits<double>::infinity());
      }
    }
    double alpha = quantile(needed, exclusion);
    if (!std::isfinite(alpha)) {
      alpha = 0.0;
      for (double v : needed) alpha = std::isfinite(v) ? std::max(alpha, v) : alpha;
    }
    if (alpha <= 0.0) break;
    const cv::Mat v = w.t() * u.t();  // the direction in the dimensions' own units
    const cv::Mat precision = covariance.inv(cv::DECOMP_SVD) + alpha * (v * v.t());
    covariance = precision.inv(cv::DECOMP_SVD);
    covariance = 0.5 * (covariance + covariance.t());
  }
  return covariance;
}

}  // namespace

JointGaussian learnJointGaussian(Type type, std::vector<Identifier> dimensions, const cv::Mat& examples,
                                 const cv::Mat& counterExamples, const JointLearning& options) {
  const int d = static_cast<int>(dimensions.size());
  if (d == 0) throw ModelError("a joint model needs at least one dimension");
  if (examples.empty()) throw ModelError("no example samples to learn the joint model over " + namesOf(dimensions));
  checkSamples(examples, d, "example samples", dimensions);
  checkSamples(counterExamples, d, "counter-example samples", dimensions);
  const bool sensible = options.coverage > 0.0f && options.coverage < 1.0f && options.exclusion > 0.0f &&
                        options.exclusion <= 1.0f && options.minSpread > 0.0f && std::isfinite(options.minSpread);
  if (!sensible) throw ModelError("learning options: coverage in (0, 1), exclusion in (0, 1], minSpread above 0");

  cv::Mat sampleCovariance, mean;
  cv::calcCovarMatrix(examples, sampleCovariance, mean, cv::COVAR_NORMAL | cv::COVAR_ROWS | cv::COVAR_SCALE, CV_64F);
  // Scale the samples' covariance so that `coverage` of them fall inside the 0.5 boundary; a
  // flat region (no spread at all) scales to nothing and the floor takes over.
  const cv::Mat tight = regularised(sampleCovariance, 1e-6);
  const double reach = quantile(squaredDistancesOf(examples, mean, whiteningOf(tight)), options.coverage);
  cv::Mat covariance = regularised(sampleCovariance * (reach / kBoundary), options.minSpread);

  if (!counterExamples.empty()) {
    covariance = excludeCounterExamples(covariance, mean, counterExamples, options.exclusion);
    const double kept =
        shareWithin(squaredDistancesOf(examples, mean, whiteningOf(regularised(covariance, JointGaussian::kMinSpread))),
                    kBoundary);
    if (kept < 0.5) {
      std::ostringstream msg;
      msg << "the counter-examples overlap the examples of the joint model over " << namesOf(dimensions) << ": only "
          << std::lround(kept * 100.0) << "% of the example pixels would stay at or above 0.5";
      throw ModelError(msg.str());
    }
  }
  std::vector<float> meanValues(static_cast<std::size_t>(d)), covarianceValues(static_cast<std::size_t>(d * d));
  for (int k = 0; k < d; ++k) meanValues[static_cast<std::size_t>(k)] = static_cast<float>(mean.at<double>(k));
  for (int k = 0; k < d * d; ++k)
    covarianceValues[static_cast<std::size_t>(k)] = static_cast<float>(covariance.at<double>(k));
  return JointGaussian(type, std::move(dimensions), std::move(meanValues), std::move(covarianceValues));
}

// --- the basic colour names ---

namespace {

// A colour category in CIELAB (D65): its centre as lightness L*, chroma C* and hue angle h
// (degrees), and its spreads along lightness, chroma (towards and away from grey) and hue (across,
// in a*b* units). The achromatic categories have no hue: their chroma spread is the same in every
// direction of a*b*.
struct Category {
  const char* name;
  double lightness, chroma, hue;
  double lightnessSpread, chromaSpread, hueSpread;
};

// Centres near the focal colours of the eleven basic colour terms (Berlin and Kay; Sturges and
// Whitfield's CIELAB centroids): focal red lies at a lower hue angle (about 30 degrees) than sRGB's
// red primary, orange and yellow are light, brown is a dark, weak orange. The hue spreads let
// neighbouring hues meet halfway; the lightness spreads are wide for the hues that keep their
// name from dark to light (green, blue) and narrow for the ones that change name with lightness
// (orange turns brown when dark, red turns pink when light). White spreads far down in lightness:
// a white object in shade or far from the lamp still reads as white (down to L* about 67, where
// white and grey meet), so grey sits lower, between black and that boundary. Yellow too keeps
// its name, and most of its score, in shade (L* 65 and below), where no other name fits better.
// Cyan (teal, turquoise) lies between green and blue, weaker than either at its focal colour.
constexpr std::array<Category, 12> kCategories = {{
    {"red", 45, 80, 30, 25, 22, 11},
    {"orange", 66, 85, 60, 14, 27, 18},
    {"yellow", 90, 80, 98, 22, 32, 14},
    {"green", 58, 70, 142, 35, 30, 22},
    {"cyan", 66, 42, 200, 30, 22, 14},
    {"blue", 50, 72, -80, 30, 30, 20},
    {"purple", 38, 68, -35, 20, 22, 12},
    {"pink", 72, 52, -2, 17, 22, 18},
    {"brown", 33, 33, 58, 20, 14, 14},
    {"black", 6, 0, 0, 10, 7, 7},
    {"white", 97, 0, 0, 18, 12, 12},
    {"grey", 46, 0, 0, 13, 9, 9},
}};

// velmori::dimensions::color's units: lightness = (L* / 100 - 0.5) * 3, greenred and blueyellow =
// ((a* + 128) / 255 - 0.5) * 3, the 8-bit Lab planes of OpenCV scaled to -1.5 .. 1.5.
constexpr double kLightnessScale = 3.0 / 100.0;
constexpr double kOpponentScale = 3.0 / 255.0;
constexpr double kOpponentOffset = 0.5 * 3.0 / 255.0;

JointGaussian modelOf(const Category& c) {
  const double h = c.hue * CV_PI / 180.0;
  const cv::Vec3d centre(c.lightness, c.chroma * std::cos(h), c.chroma * std::sin(h));
  // Axes of the category in L*a*b*: lightness, chroma (radial), hue (tangential).
  const cv::Matx33d axes(1, 0, 0, 0, std::cos(h), std::sin(h), 0, -std::sin(h), std::cos(h));
  const cv::Matx33d spreads = cv::Matx33d::diag({c.lightnessSpread * c.lightnessSpread, c.chromaSpread * c.chromaSpread,
                                                 c.hueSpread * c.hueSpread});
  const cv::Matx33d lab = axes.t() * spreads * axes;
  const cv::Matx33d scale = cv::Matx33d::diag({kLightnessScale, kOpponentScale, kOpponentScale});
  const cv::Matx33d cov = scale * lab * scale;
  std::vector<float> mean = {static_cast<float>(centre[0] * kLightnessScale - 1.5),
                             static_cast<float>(centre[1] * kOpponentScale + kOpponentOffset),
                             static_cast<float>(centre[2] * kOpponentScale + kOpponentOffset)};
  std::vector<float> covariance(9);
  for (int k = 0; k < 9; ++k) covariance[static_cast<std::size_t>(k)] = static_cast<float>(cov.val[k]);
  return JointGaussian(Attribute, {Identifier("lightness"), Identifier("greenred"), Identifier("blueyellow")},
                       std::move(mean), std::move(covariance));
}

}  // namespace

const std::vector<std::string>& basicColourNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& c : kCategories) out.emplace_back(c.name);
    return out;
  }();
  return names;
}

JointGaussian basicColour(const std::string& name) {
  const std::optional<std::string> wanted = canonicalColourName(name);
  for (const auto& c : kCategories) {
    if (wanted && *wanted == c.name) return modelOf(c);
  }
  std::string known;
  for (const auto& n : basicColourNames()) known += (known.empty() ? "" : ", ") + n;
  throw ModelError("unknown colour name '" + name + "'; the known ones are " + known);
}

void addBasicColours(Space& space) {
  for (const auto& name : basicColourNames()) {
    JointGaussian model = basicColour(name);
    space.addRepresentation(Identifier(name), &model);
  }
}

}  // namespace velmori::representation
