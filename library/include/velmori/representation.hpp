#pragma once
// Concept models: the kinds of concept, the model interface, and the Linear and Gaussian models.

#include <velmori/structs.hpp>

namespace velmori::core {
class Space;
}

namespace velmori::representation {

/// The kind of concept a model grounds.
enum Type { Dimension = 0, Object = 1, Attribute = 2, Relation = 3, Comparative = 4 };

/// A concept model: computes its concept's field from other fields of a Space.
/// Models are immutable; one object may be evaluated for any number of images.
///
/// A model overrides evaluate and clone in either form, with or without const: the Space calls
/// the non-const form, whose default calls the const one; through a const reference, the const
/// form's default calls the non-const one. A model that overrides neither form of one of them
/// raises std::logic_error when it is called.
class Representation {
 public:
  const Type type;

  Representation& operator=(const Representation&) = delete;

  /// The concept's field for the Space's current image: single-channel CV_32F of its size.
  /// Requests its inputs through Space::field, which may fill the Space's cache.
  virtual core::Field evaluate(core::Space& space);
  /// A new heap object of the same class and parameters; the caller owns it.
  virtual Representation* clone();
  virtual ~Representation();
  virtual core::Field evaluate(core::Space& space) const;
  virtual Representation* clone() const;

 protected:
  explicit Representation(Type type);
  Representation(const Representation&) = default;  // for clones; no slicing copies from outside
};

/// The weighted sum of the input fields, weights used as given (not normalised). An input whose
/// map is empty raises cv::Exception, as matrix arithmetic on an empty operand does.
class Linear : public Representation {
 public:
  const core::Point thetas;

  Linear(Type type, core::Point thetas);
  using Representation::clone;
  using Representation::evaluate;
  core::Field evaluate(core::Space& space) const override;
  Representation* clone() const override;
};

/// A bell over the weighted sum of standard scores:
/// exp(-s^2 / 2) / (0.38 * sqrt(6.283)), s = sum_d (theta_d / sum theta) * (x_d - mu_d) / sigma_d.
/// Its peak is 1.0498636. Every key of `mus` must also be a key of `sigmas` and `thetas`
/// (std::out_of_range otherwise). An input whose map is empty raises cv::Exception after the
/// lines of the inputs before it, as matrix arithmetic on an empty operand does.
/// Prints one "Genereted <dim>  with range [ min , max ]" line per dimension and one for the
/// result ("Genereted mat with range [ ... ]").
class Gaussian : public Representation {
 public:
  const int n;
  const core::Point mus;
  const core::Point sigmas;
  const core::Point thetas;

  Gaussian(Type type, core::Point mus, core::Point sigmas, core::Point thetas, int n);
  using Representation::clone;
  using Representation::evaluate;
  core::Field evaluate(core::Space& space) const override;
  Representation* clone() const override;
};

}  // namespace velmori::representation
