/*
 * Builds the small value types the library passes around. A field keeps its own weight map and can
 * average another map under it, and an identifier joins its parts into one text form when it is
 * constructed. The identifier constructors differ just in argument order and end in the first one.
 */
#include <velmori/structs.hpp>

#include <sstream>

#include "classes.hpp"

namespace velmori::core {

// The clone gives the field its own pixels, so later writes to the caller's matrix do not reach
// it.
Field::Field(cv::Mat m) : mat(m.clone()) {}

float Field::collapse(cv::Mat base) const {
  // OpenCV has no element-wise product of two half-float maps: it would call through a null
  // function pointer. Raise its exception instead, as for any other unsupported type.
  if (mat.depth() == CV_16F || base.depth() == CV_16F) {
    CV_Error(cv::Error::StsUnsupportedFormat, "collapse: half-float (CV_16F) maps are not supported");
  }
  cv::Mat comb;
  // The result is a weighted mean over channel 0: weights {1, 3} over values {10, 20} give 70 / 4
  // = 17.5.
  cv::multiply(mat, base, comb, 1.0, -1);
  const auto combined_sum = static_cast<float>(cv::sum(comb)[0]);
  const auto weight_sum = static_cast<float>(cv::sum(mat)[0]);
  return combined_sum / weight_sum;
}

namespace {

// Empty or zero parts are left out: "x", "diff", -1, 7 gives "x_diff_d-1_7l", while "x" alone
// stays "x".
std::string textForm(const std::string& name, const std::string& modifier, std::int32_t dt, std::int64_t id) {
  std::ostringstream os;
  os << name;
  if (!modifier.empty()) os << '_' << modifier;
  if (dt != 0) os << "_d" << dt;
  if (id != 0) os << '_' << id << 'l';
  return os.str();
}

}  // namespace

// The text is built from the members because the parameters have been moved from by then; members
// initialise in declaration order, so `text` must stay declared after `name` and `modifier`.
Identifier::Identifier(std::string name, std::int64_t id, std::int32_t dt, std::string modifier)
    : name(std::move(name)),
      modifier(std::move(modifier)),
      id(id),
      dt(dt),
      text(textForm(this->name, this->modifier, dt, id)) {}

Identifier::Identifier(std::int64_t id, std::string name, std::int32_t dt, std::string modifier)
    : Identifier(std::move(name), id, dt, std::move(modifier)) {}

Identifier::Identifier(std::string name, std::string modifier, std::int32_t dt, std::int64_t id)
    : Identifier(std::move(name), id, dt, std::move(modifier)) {}

std::ostream& operator<<(std::ostream& os, const Identifier& id) { return os << id.str(); }

std::vector<std::int32_t> LocalizedObject::bbox() const { return {x, y, w, h}; }

std::string LocalizedObject::type() const { return detail::bestClass(classes, "nil"); }

}  // namespace velmori::core
