#pragma once
// Core records: fields, identifiers, detected objects and scene descriptions.

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace velmori::core {

/// A map of one value per pixel: the answer to every question about the current image.
/// Built from a matrix it takes a deep copy; copied, it shares pixels with its source.
class Field {
  std::optional<float> point;  // carried along by copies; the library never sets or reads it

 public:
  /// The map: single-channel CV_32F of the image size, except for the image "current" itself.
  cv::Mat mat;

  Field() = default;
  /// Deep-copies `m`: the field never shares pixels with the matrix it was built from.
  Field(cv::Mat m);  // NOLINT(google-explicit-constructor): fields are made from maps everywhere

  /// The mean of `base` weighted by this field's map, in single precision:
  /// sum(mat * base) / sum(mat). A weight sum of 0 gives NaN or an infinity (IEEE).
  /// Throws cv::Exception when the sizes or types differ.
  float collapse(cv::Mat base) const;
};

/// The name of something a Space can ground. Compared, ordered and printed through its text
/// form: name, then "_modifier", then "_d<dt>", then "_<id>l", each part only when set.
/// Identifiers with equal text forms are the same key everywhere.
class Identifier {
 public:
  const std::string name;
  const std::string modifier;
  const std::int64_t id;
  const std::int32_t dt;

  Identifier(std::string name, std::int64_t id = 0, std::int32_t dt = 0, std::string modifier = "");
  Identifier(std::int64_t id, std::string name, std::int32_t dt = 0, std::string modifier = "");
  Identifier(std::string name, std::string modifier, std::int32_t dt = 0, std::int64_t id = 0);
  Identifier(const Identifier&) = default;
  Identifier(Identifier&&) = default;  // the members are constant: moving copies them
  Identifier& operator=(const Identifier&) = delete;
  Identifier& operator=(Identifier&&) = delete;

  /// The text form, built once at construction.
  const std::string& str() const { return text; }

 private:
  const std::string text;
};

// Inline: every map lookup keyed by Identifier makes several of these comparisons.
inline bool operator==(const Identifier& a, const Identifier& b) { return a.str() == b.str(); }
inline bool operator!=(const Identifier& a, const Identifier& b) { return !(a == b); }
/// Byte-wise order of the text forms: the order of every map keyed by Identifier.
inline bool operator<(const Identifier& a, const Identifier& b) { return a.str() < b.str(); }
/// Writes the text form and nothing else.
std::ostream& operator<<(std::ostream& os, const Identifier& id);

/// Parameters of concept models: one value per identifier.
using Point = std::map<Identifier, float>;
/// What a generator returns: fields by name.
using FieldSet = std::map<std::string, Field>;

/// One detected object: class scores and a box covering columns x..x+w-1 and rows y..y+h-1.
class LocalizedObject {
 public:
  std::string id;
  std::map<std::string, float> classes;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t w = 0;
  std::int32_t h = 0;

  /// {x, y, w, h}.
  std::vector<std::int32_t> bbox() const;
  /// The class with the highest score above 0 (the first by name on a tie), or "nil".
  std::string type() const;
};

struct RelDescription {
  std::string relation;
  std::string landmark_id;
  float value = 0.0f;
};

struct AttrDescription {
  std::string attribute;
  float value = 0.0f;
};

/// One object of the scene: its attribute scores and its relation scores towards each landmark.
struct Description {
  std::string trajector_id;
  std::vector<AttrDescription> attributes;
  std::vector<RelDescription> relations;
};

}  // namespace velmori::core
