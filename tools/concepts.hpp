#pragma once
// The concepts file: JSON holding Linear and Gaussian concept models with their kind.
//
//   {
//     "version": 1,
//     "concepts": {
//       "red":  { "type": "attribute", "model": "gaussian", "n": 1,
//                 "mus": {"greenred": 0.9, ...}, "sigmas": {...}, "thetas": {...} },
//       "left": { "type": "relation", "model": "linear", "thetas": {"x_diff": -1.0} },
//       "cup":  { "type": "object", "model": "gaussian", ..., "threshold": 0.5 }
//     }
//   }
//
// Parameter keys are identifier text forms: a trailing "_diff" or "_diff_sq" is the modifier
// of that name. Object concepts become object maps for detection: their field, with every
// value at or below "threshold" set to 0.

#include <map>
#include <memory>
#include <string>

#include <velmori/representation.hpp>
#include <velmori/structs.hpp>

#include "error.hpp"

namespace velmori::core {
class Space;
}

namespace velmori::tool {

/// One concept of a concepts file.
struct Concept {
  enum class Model { Linear, Gaussian };

  std::string name;
  representation::Type type = representation::Attribute;
  Model model = Model::Linear;
  std::map<std::string, float> thetas;  // weights, keyed by identifier text form
  std::map<std::string, float> mus;     // Gaussian only, same keys as sigmas
  std::map<std::string, float> sigmas;  // Gaussian only, all positive
  int n = 1;                            // Gaussian only
  float threshold = 0.5f;               // object concepts only
};

/// Concepts by name.
using ConceptSet = std::map<std::string, Concept>;

/// Parses the text of a concepts file. Throws InputError for malformed or truncated JSON
/// (with line and column) and for a bad concept (naming the concept and the field).
ConceptSet parseConcepts(const std::string& text);
/// The JSON text of `concepts`, keys sorted, ending with a newline; parseConcepts reads it back.
std::string formatConcepts(const ConceptSet& concepts);
/// Reads and parses the file at `path`. Throws InputError, prefixed with the path.
ConceptSet readConcepts(const std::string& path);
/// Writes the file atomically: a temporary file in the same folder, flushed, then renamed over
/// `path`, so an interrupted write leaves the old file whole. Throws InputError on failure.
void writeConcepts(const std::string& path, const ConceptSet& concepts);

/// "attribute" -> representation::Attribute, and so on for all five kinds; InputError otherwise.
representation::Type parseType(const std::string& text);
/// The lower-case name of a kind ("relation").
std::string typeName(representation::Type type);
/// The identifier a text form stands for: "x_diff" is x with the modifier "diff", "x_diff_sq"
/// x with "diff_sq"; any other text is a plain name.
core::Identifier parseIdentifier(const std::string& text);
/// Whether `text` is a usable concept or dimension name: letters, digits, '_', '-' and '.'.
bool isName(const std::string& text);

/// A new model for the concept.
std::unique_ptr<representation::Representation> makeModel(const Concept& concept);
/// The concept holding the parameters of a learned model.
Concept fromGaussian(const std::string& name, const representation::Gaussian& model);
/// Registers every concept: object concepts as object generators (for detection), the others
/// as models. Needs the space to have an image.
void registerConcepts(core::Space& space, const ConceptSet& concepts);

}  // namespace velmori::tool
