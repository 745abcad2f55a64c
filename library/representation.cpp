#include <velmori/representation.hpp>

#include <cmath>
#include <iostream>
#include <stdexcept>

#include <velmori/space.hpp>

namespace velmori::representation {

using core::Field;
using core::Identifier;
using core::Point;
using core::Space;

namespace {

Field adopt(cv::Mat m) {
  Field f;
  f.mat = std::move(m);
  return f;
}

float lookup(const Point& params, const Identifier& dim, const char* what) {
  const auto it = params.find(dim);
  if (it == params.end()) {
    throw std::out_of_range(std::string("Gaussian has no ") + what + " for " + dim.str());
  }
  return it->second;
}

void printRange(const std::string& label, const cv::Mat& m) {
  double lo = 0.0, hi = 0.0;
  cv::minMaxIdx(m, &lo, &hi);
  std::cout << "Genereted " << label << " with range [ " << lo << " , " << hi << " ]" << std::endl;
}

// The bell's divisor: 0.38 * sqrt(6.283), in double precision (not 2*pi: the peak is 1.0498636).
const double kBellDivisor = std::sqrt(6.283) * 0.38;

}  // namespace

Representation::Representation(Type type) : type(type) {}
Representation::~Representation() = default;

Linear::Linear(Type type, Point thetas) : Representation(type), thetas(std::move(thetas)) {}

Field Linear::evaluate(Space& space) const {
  cv::Mat res = space.empty().mat;
  for (const auto& [dim, weight] : thetas) {
    const cv::Mat input = space.field(dim).mat;
    cv::scaleAdd(input, static_cast<double>(weight), res, res);
  }
  return adopt(res);
}

Representation* Linear::clone() const { return new Linear(type, thetas); }

Gaussian::Gaussian(Type type, Point mus, Point sigmas, Point thetas, int n)
    : Representation(type), n(n), mus(std::move(mus)), sigmas(std::move(sigmas)), thetas(std::move(thetas)) {}

Field Gaussian::evaluate(Space& space) const {
  cv::Mat res = space.empty().mat;
  float sum_theta = 0.0f;
  for (const auto& entry : thetas) sum_theta += entry.second;
  for (const auto& [dim, mu] : mus) {
    const cv::Mat input = space.field(dim).mat;
    const float sigma = lookup(sigmas, dim, "sigma");
    const float theta = lookup(thetas, dim, "theta");
    cv::Mat zs;
    cv::subtract(input, cv::Scalar::all(mu), zs);
    cv::divide(zs, cv::Scalar::all(sigma), zs);
    cv::multiply(zs, cv::Scalar::all(theta / sum_theta), zs);
    printRange(dim.str() + " ", zs);
    cv::add(res, zs, res);
  }
  cv::multiply(res, res, res, 1.0);
  res.convertTo(res, -1, -0.5);
  cv::exp(res, res);
  res.convertTo(res, -1, 1.0 / kBellDivisor);
  printRange("mat", res);
  return adopt(res);
}

Representation* Gaussian::clone() const { return new Gaussian(type, mus, sigmas, thetas, n); }

}  // namespace velmori::representation
