#pragma once
// The concepts file: JSON holding Linear, Gaussian and joint Gaussian concept models with their
// kind.
//
//   {
//     "version": 1,
//     "concepts": {
//       "red":  { "type": "attribute", "model": "gaussian", "n": 1,
//                 "mus": {"greenred": 0.9, ...}, "sigmas": {...}, "thetas": {...} },
//       "left": { "type": "relation", "model": "linear", "thetas": {"x_diff": -1.0} },
//       "cup":  { "type": "object", "model": "gaussian", ..., "threshold": 0.5 },
//       "teal": { "type": "attribute", "model": "joint",
//                 "dimensions": ["lightness", "greenred", "blueyellow"],
//                 "mean": [0.1, -0.4, -0.2],
//                 "covariance": [[0.02, 0, 0], [0, 0.01, 0.002], [0, 0.002, 0.01]] }
//     }
//   }
//
// Parameter keys and joint dimensions are identifier text forms: a trailing "_diff" or "_diff_sq"
// is the modifier of that name. A joint model (representation::JointGaussian) is 1 at "mean" and
// falls with the Mahalanobis distance under "covariance" (one row per dimension; symmetric,
// positive definite). Object concepts become object maps for detection: their field, with every
// value at or below "threshold" set to 0.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <velmori/colour.hpp>
#include <velmori/representation.hpp>
#include <velmori/structs.hpp>
#include <velmori/toolkit/error.hpp>

namespace velmori::core {
class Space;
}

namespace velmori::toolkit {

/// One concept of a concepts file.
struct Concept {
  enum class Model { Linear, Gaussian, Joint };

  std::string name;
  representation::Type type = representation::Attribute;
  Model model = Model::Linear;
  std::map<std::string, float> thetas;  // Linear and Gaussian: weights, keyed by identifier text form
  std::map<std::string, float> mus;     // Gaussian only, same keys as sigmas
  std::map<std::string, float> sigmas;  // Gaussian only, all positive
  int n = 1;                            // Gaussian only
  std::vector<std::string> dimensions;  // Joint only: identifier text forms, in order, no repeats
  std::vector<float> mean;              // Joint only: one value per dimension
  std::vector<float> covariance;        // Joint only: row-major, dimensions x dimensions, symmetric
                                        // positive definite
  float threshold = 0.5f;               // object concepts only
};

/// Concepts by name.
using ConceptSet = std::map<std::string, Concept>;

/// What a concepts file may hold; each limit is refused with its own message.
struct ConceptLimits {
  std::uint64_t maxBytes = 16u << 20;  // size of the file
  int maxDepth = 32;                   // nesting of JSON objects and arrays (a valid file needs 3)
  std::size_t maxConcepts = 1000;      // concepts in one file
  /// Other concepts of the file one concept is made of, directly or through others: each keeps
  /// a map of the image's size while the concept is evaluated.
  std::size_t maxConceptInputs = 8;
};

/// Parses the text of a concepts file. Throws InputError for malformed or truncated JSON
/// (with line and column), for nesting, a concept count or a concept made of more concepts over
/// `limits` (LimitError), and for a bad concept (naming the concept and the field).
ConceptSet parseConcepts(const std::string& text, const ConceptLimits& limits = {});
/// The JSON text of `concepts`, keys sorted, ending with a newline; parseConcepts reads it back
/// and formatConcepts of that gives the same text. Throws InputError, naming the concept, for a
/// concept parseConcepts would refuse (a value that is not finite, a joint model of the wrong
/// shape or with a covariance that is not symmetric positive definite).
std::string formatConcepts(const ConceptSet& concepts);
/// Throws InputError, naming the concept and the field, unless `concept` is one parseConcepts
/// accepts: finite numbers, positive spreads, a joint model's sizes, distinct dimensions and a
/// symmetric positive definite covariance.
void checkConcept(const Concept& concept);
/// Reads and parses the file at `path`: a regular file only (a FIFO or a device is refused, never
/// waited on), within `limits`. Waits while a writer of this toolkit has it locked; of a file a
/// killed writer left mid-rewrite, reads the document it had or the one it was writing.
/// Throws InputError, naming the path.
ConceptSet readConcepts(const std::string& path, const ConceptLimits& limits = {});

/// Writes the file whole and durably. A symbolic link is written through to its target (the
/// link stays); the file keeps its mode, owner and hard links, and a new one gets 0666 minus the
/// umask. The writer holds an exclusive flock on the file itself, which every name of it shares
/// (readers take a shared one), and SIGINT, SIGTERM, SIGHUP and SIGQUIT wait until the file is
/// whole. The text goes to a temporary file in the same folder, fsynced, renamed over the target,
/// then the folder is fsynced; a file with several hard links (or whose owner cannot be kept) is
/// rewritten in place in steps that each leave a reader the old or the new document, even when
/// the writer is killed. Throws InputError; no temporary file is left behind.
void writeConcepts(const std::string& path, const ConceptSet& concepts);
/// Reads the file (an empty set when it does not exist), lets `change` modify the set and
/// writes the result as writeConcepts does, all under the one lock, so concurrent updates (also
/// from other processes) never lose each other's concepts. Nothing is written when `change`
/// throws; the exception passes through.
void updateConcepts(const std::string& path, const std::function<void(ConceptSet&)>& change,
                    const ConceptLimits& limits = {});

/// Adds every concept of `from` to `into`, replacing those of the same name; returns the names
/// that were replaced.
std::vector<std::string> mergeConcepts(ConceptSet& into, const ConceptSet& from);

/// "attribute" -> representation::Attribute, and so on for all five kinds; InputError otherwise.
representation::Type parseType(const std::string& text);
/// The lower-case name of a kind ("relation").
std::string typeName(representation::Type type);
/// The identifier a text form stands for: "x_diff" is x with the modifier "diff", "x_diff_sq"
/// x with "diff_sq"; any other text is a plain name.
core::Identifier parseIdentifier(const std::string& text);
/// The names a concept's field is made of, by their base name ("x" for "x_diff").
std::set<std::string> namesUsed(const Concept& concept);
/// Whether `text` is a usable concept or dimension name: letters, digits, '_', '-' and '.'.
bool isName(const std::string& text);

/// A new model for the concept: representation::Linear, Gaussian or JointGaussian. A joint
/// model built from a stored concept gives the same field, bit for bit, as the model it was
/// stored from.
std::unique_ptr<representation::Representation> makeModel(const Concept& concept);
/// The concept holding the parameters of a learned model.
Concept fromGaussian(const std::string& name, const representation::Gaussian& model);
/// The concept holding a joint model: its dimensions, mean and covariance in use.
Concept fromJoint(const std::string& name, const representation::JointGaussian& model);
/// A basic colour name (representation::basicColourNames) as a joint attribute concept named
/// `name`. Throws InputError for any other name, listing the known ones.
Concept basicColourConcept(const std::string& name);
/// Registers every concept: object concepts as object generators (for detection), the others
/// as models. Needs the space to have an image.
void registerConcepts(core::Space& space, const ConceptSet& concepts);

}  // namespace velmori::toolkit
