/*
 * Turns JSON text into a set of checked concepts, turns such a set back into text, and builds from
 * each concept the model a Space evaluates. Reading goes from parseConcepts through parseConcept
 * for each entry and ends with a check across the whole set. Writing checks every concept again,
 * because a set may have been put together in code and never parsed. The functions that write a
 * file repeat their whole round, lock included, when another writer created the file first. A
 * rejected concept surfaces as an InputError that names it, and an exceeded set limit as a
 * LimitError that carries the limit's name.
 */
#include <velmori/toolkit/concepts.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <iomanip>
#include <limits>
#include <set>
#include <sstream>
#include <string_view>

#include <opencv2/imgproc.hpp>

#include <velmori/space.hpp>

#include "json_text.hpp"
#include "posix.hpp"
#include "shared_file.hpp"

namespace velmori::toolkit {

using nlohmann::json;
using representation::Type;

namespace {

// Serves both directions: parseType looks a name up, typeName searches the values. A type added
// here is therefore read and written alike, but the list of expected names in parseType's message
// is separate text.
const std::map<std::string, Type>& typeNames() {
  static const std::map<std::string, Type> names = {{"dimension", representation::Dimension},
                                                    {"object", representation::Object},
                                                    {"attribute", representation::Attribute},
                                                    {"relation", representation::Relation},
                                                    {"comparative", representation::Comparative}};
  return names;
}

// The text must be strictly longer than the tail, so "_diff" alone does not count as ending in
// "_diff" and parseIdentifier never produces an empty base name.
bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() > tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Errors about one concept name it and, when known, the field.
[[noreturn]] void fail(const std::string& concept, const std::string& field, const std::string& what) {
  std::string where = "concept '" + concept + "'";
  if (!field.empty()) where += ", field '" + field + "'";
  throw InputError(where + ": " + what);
}

float number(const json& value, const std::string& concept, const std::string& field) {
  if (!value.is_number()) fail(concept, field, "expected a number, found " + value.dump().substr(0, 40));
  const double v = value.get<double>();
  // The bound lies below the largest float (about 3.4e38), so the cast that follows cannot
  // overflow: 1e39 is refused. Tiny values do pass and may round to zero; a sigma of 1e-60 becomes
  // 0 and is then refused by checkGaussian.
  if (!std::isfinite(v) || std::fabs(v) > 3.0e38) fail(concept, field, "number out of range");
  return static_cast<float>(v);
}

// The field itself is required, but an empty object is accepted and gives an empty map. Keys are
// kept as written, with any "_diff" ending; toPoint splits them when the model is built.
std::map<std::string, float> weights(const json& object, const std::string& concept, const std::string& field) {
  if (!object.contains(field)) fail(concept, field, "missing");
  const json& value = object.at(field);
  if (!value.is_object()) fail(concept, field, "expected an object of numbers by dimension");
  std::map<std::string, float> out;
  for (const auto& [key, v] : value.items()) {
    if (!isName(key)) fail(concept, field, "bad dimension name '" + key + "'");
    // The path in the message includes the key, as in "thetas.red_diff".
    out[key] = number(v, concept, field + "." + key);
  }
  return out;
}

// Joint models are small: a covariance of d x d values is decomposed when the model is built.
constexpr std::size_t kMaxJointDimensions = 16;

// Numbers read from JSON are already finite after number(); this guards concepts filled in by code
// before they are written or, for joint models, decomposed.
void checkFinite(const Concept& c, const std::string& field, float value) {
  if (!std::isfinite(value)) fail(c.name, field, "not a finite number (NaN or infinity)");
}

void checkFinite(const Concept& c, const std::string& field, const std::map<std::string, float>& values) {
  for (const auto& [key, v] : values) checkFinite(c, field + "." + key, v);
}

// The keys of `mus` decide what is looked up, and each needs a sigma and a theta. A key found only
// in `sigmas` or `thetas` is not reported.
void checkGaussian(const Concept& c) {
  for (const auto& [key, mu] : c.mus) {
    (void)mu;
    if (!c.sigmas.count(key)) fail(c.name, "sigmas", "no entry for '" + key + "' (every key of 'mus' needs one)");
    if (!c.thetas.count(key)) fail(c.name, "thetas", "no entry for '" + key + "' (every key of 'mus' needs one)");
    // Written as a negated comparison so that NaN, for which every comparison is false, is refused
    // along with zero and negative values.
    if (!(c.sigmas.at(key) > 0.0f)) fail(c.name, "sigmas." + key, "a spread must be positive");
  }
}

// A number as a message shows it: the few digits a float holds, not its double expansion.
std::string shown(double value) {
  std::ostringstream text;
  text << std::setprecision(7) << value;
  return text.str();
}

std::string cellName(std::size_t row, std::size_t column) {
  return "covariance[" + std::to_string(row) + "][" + std::to_string(column) + "]";
}

// Shared by parseJoint, which calls it before copying any name, and checkJoint, which also sees
// concepts that never were JSON.
void checkDimensionCount(const std::string& concept, std::size_t d) {
  if (d > kMaxJointDimensions)
    fail(concept, "dimensions",
         std::to_string(d) + " dimensions, more than the " + std::to_string(kMaxJointDimensions) +
             " a joint model may have");
}

// The order of the checks matters: the dimension count is bounded before d * d is used, the sizes
// are settled before any cell is indexed, and the values are known to be finite before they are
// compared and decomposed.
void checkJoint(const Concept& c) {
  const std::size_t d = c.dimensions.size();
  if (d == 0) fail(c.name, "dimensions", "a joint model needs at least one dimension");
  checkDimensionCount(c.name, d);
  std::set<std::string> seen;
  for (const std::string& dim : c.dimensions) {
    if (!isName(dim)) fail(c.name, "dimensions", "bad dimension name '" + dim.substr(0, 40) + "'");
    // Names are compared as text, so "red" and "red_diff" are two different dimensions, while
    // "red" listed twice is refused.
    if (!seen.insert(dim).second) fail(c.name, "dimensions", "names '" + dim + "' twice");
  }
  if (c.mean.size() != d)
    fail(c.name, "mean",
         "expected " + std::to_string(d) + " values (one per dimension), found " + std::to_string(c.mean.size()));
  if (c.covariance.size() != d * d)
    fail(c.name, "covariance",
         "expected " + std::to_string(d) + " rows of " + std::to_string(d) + " values, found " +
             std::to_string(c.covariance.size()) + " values");
  for (std::size_t k = 0; k < d; ++k) checkFinite(c, "mean[" + std::to_string(k) + "]", c.mean[k]);
  double largest = 0.0;
  for (std::size_t k = 0; k < d * d; ++k) {
    // The covariance is stored row after row, so with d = 3 the value at k = 5 is reported as
    // covariance[1][2].
    checkFinite(c, cellName(k / d, k % d), c.covariance[k]);
    largest = std::max(largest, std::fabs(static_cast<double>(c.covariance[k])));
  }
  // Symmetric up to the rounding of single-precision values written as text.
  for (std::size_t r = 0; r < d; ++r) {
    for (std::size_t col = r + 1; col < d; ++col) {
      const double a = c.covariance[r * d + col], b = c.covariance[col * d + r];
      // The tolerance scales with the largest absolute value in the matrix: if that is 200,
      // mirrored cells may differ by up to 0.002. An all-zero matrix passes here and is refused
      // below for having no positive variance.
      if (std::fabs(a - b) > 1e-5 * largest)
        fail(c.name, "covariance",
             "not symmetric: " + cellName(r, col) + " is " + shown(a) + " but " + cellName(col, r) + " is " + shown(b));
    }
  }
  cv::Mat matrix(static_cast<int>(d), static_cast<int>(d), CV_64F);
  for (std::size_t k = 0; k < d * d; ++k) matrix.at<double>(static_cast<int>(k)) = c.covariance[k];
  cv::Mat variances;
  // cv::eigen expects a symmetric matrix, so averaging with the transpose removes the small
  // differences tolerated above. The eigenvalues are the variances along the principal axes.
  // Positive diagonal values are not enough: [[1, 2], [2, 1]] has eigenvalues 3 and -1 and is
  // refused.
  cv::eigen(0.5 * (matrix + matrix.t()), variances);
  double smallest = std::numeric_limits<double>::infinity();
  for (int k = 0; k < variances.rows; ++k) smallest = std::min(smallest, variances.at<double>(k));
  if (!(smallest > 0.0))
    fail(c.name, "covariance",
         "not positive definite (its smallest variance along an axis is " + shown(smallest) + ")");
}

// An array of at most kMaxJointDimensions numbers.
std::vector<float> numbers(const json& value, const std::string& concept, const std::string& field) {
  if (!value.is_array()) fail(concept, field, "expected an array of numbers");
  // Checked before any element is converted, so an overlong array costs no more than its parsing.
  if (value.size() > kMaxJointDimensions)
    fail(concept, field,
         "holds " + std::to_string(value.size()) + " values, more than " + std::to_string(kMaxJointDimensions));
  std::vector<float> out;
  for (std::size_t k = 0; k < value.size(); ++k)
    out.push_back(number(value[k], concept, field + "[" + std::to_string(k) + "]"));
  return out;
}

// Checks only the shape of the JSON and fills `c`, whose name must already be set for the
// messages. Duplicate names, symmetry and positive definiteness are left to checkJoint, which
// parseConcept calls right after. "threshold" is not among the refused fields, since a joint model
// may belong to an object concept.
void parseJoint(const json& value, Concept& c) {
  for (const char* other : {"thetas", "mus", "sigmas", "n"})
    if (value.contains(other))
      fail(c.name, other, "a joint model has no such field (it has dimensions, mean, covariance)");
  for (const char* needed : {"dimensions", "mean", "covariance"})
    if (!value.contains(needed)) fail(c.name, needed, "missing");
  const json& dims = value["dimensions"];
  if (!dims.is_array()) fail(c.name, "dimensions", "expected an array of dimension names");
  checkDimensionCount(c.name, dims.size());  // before reading them: an array may be long
  for (const json& dim : dims) {
    if (!dim.is_string()) fail(c.name, "dimensions", "expected dimension names, found " + dim.dump().substr(0, 40));
    c.dimensions.push_back(dim.get<std::string>());
  }
  c.mean = numbers(value["mean"], c.name, "mean");
  const json& rows = value["covariance"];
  const auto isRow = [](const json& row) { return row.is_array(); };
  if (!rows.is_array() || !std::all_of(rows.begin(), rows.end(), isRow))
    fail(c.name, "covariance", "expected an array of rows (an array of numbers per dimension)");
  // The row count here and the row lengths below are compared with the dimensions separately, so
  // that a message can point at the row that is wrong; checkJoint sees only the flat total.
  if (rows.size() != c.dimensions.size())
    fail(c.name, "covariance",
         "expected " + std::to_string(c.dimensions.size()) + " rows (one per dimension), found " +
             std::to_string(rows.size()));
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const std::vector<float> row = numbers(rows[r], c.name, "covariance[" + std::to_string(r) + "]");
    if (row.size() != c.dimensions.size())
      fail(c.name, "covariance[" + std::to_string(r) + "]",
           "expected " + std::to_string(c.dimensions.size()) + " values, found " + std::to_string(row.size()));
    // Appending whole rows gives the layout checkJoint and jointJson rely on: cell (r, col) sits
    // at r * d + col.
    c.covariance.insert(c.covariance.end(), row.begin(), row.end());
  }
}

Concept parseConcept(const std::string& name, const json& value) {
  if (!isName(name)) fail(name, "", "a concept name uses letters, digits, '_', '-' and '.' only");
  // Such a name would be ambiguous: "red_diff" parses as the base "red" with the modifier "diff",
  // so a reference to it would lead to "red" and not to the concept stored under the full name.
  if (parseIdentifier(name).str() != name || !parseIdentifier(name).modifier.empty())
    fail(name, "", "a concept name may not end in '_diff' or '_diff_sq'");
  if (!value.is_object()) fail(name, "", "expected an object");
  // The union of the fields of all models. A field that is known but belongs to another model is
  // refused further down, with a message that says which model it goes with.
  static const std::set<std::string> known = {"type", "model",      "thetas", "mus",        "sigmas",
                                              "n",    "dimensions", "mean",   "covariance", "threshold"};
  for (const auto& item : value.items())
    if (!known.count(item.key())) fail(name, item.key(), "unknown field");
  Concept c;
  c.name = name;
  if (!value.contains("type") || !value["type"].is_string()) fail(name, "type", "missing or not a string");
  // parseType knows nothing of the concept being read, so its error is caught and thrown again
  // with the concept and field in front.
  try {
    c.type = parseType(value["type"].get<std::string>());
  } catch (const InputError& e) {
    fail(name, "type", e.what());
  }
  if (!value.contains("model") || !value["model"].is_string()) fail(name, "model", "missing or not a string");
  const std::string model = value["model"].get<std::string>();
  if (model != "linear" && model != "gaussian" && model != "joint")
    fail(name, "model", "unknown model '" + model.substr(0, 40) + "' (expected linear, gaussian or joint)");
  // The last branch can only mean "joint", because any other text was refused just above.
  c.model = model == "linear"     ? Concept::Model::Linear
            : model == "gaussian" ? Concept::Model::Gaussian
                                  : Concept::Model::Joint;
  if (c.model == Concept::Model::Joint) {
    parseJoint(value, c);
    checkJoint(c);
  } else if (value.contains("dimensions") || value.contains("mean") || value.contains("covariance")) {
    fail(name,
         value.contains("dimensions") ? "dimensions"
         : value.contains("mean")     ? "mean"
                                      : "covariance",
         "only a joint model has this field");
  } else {
    c.thetas = weights(value, name, "thetas");
  }
  if (c.model == Concept::Model::Gaussian) {
    c.mus = weights(value, name, "mus");
    c.sigmas = weights(value, name, "sigmas");
    if (value.contains("n")) {
      if (!value["n"].is_number_integer()) fail(name, "n", "expected an integer");
      // Read into a wide integer so that the range is tested before narrowing: 3000000000 is
      // refused here instead of being cut down to fit an int. When "n" is absent, the default of
      // Concept stays.
      const auto n = value["n"].get<long long>();
      if (n < 0 || n > 1000000000) fail(name, "n", "out of range");
      c.n = static_cast<int>(n);
    }
    checkGaussian(c);
  } else if (c.model == Concept::Model::Linear &&
             (value.contains("mus") || value.contains("sigmas") || value.contains("n"))) {
    fail(name,
         value.contains("mus")      ? "mus"
         : value.contains("sigmas") ? "sigmas"
                                    : "n",
         "only a gaussian model has this field");
  }
  // Optional even for an object concept, which then keeps the default threshold of Concept.
  if (value.contains("threshold")) {
    if (c.type != representation::Object) fail(name, "threshold", "only an object concept has a threshold");
    c.threshold = number(value["threshold"], name, "threshold");
  }
  return c;
}

// A float widens to double exactly, so the text may show more digits than expected (0.1f appears
// as 0.10000000149011612), and converting it back gives the same float.
json toJson(const std::map<std::string, float>& values) {
  json out = json::object();
  for (const auto& [key, v] : values) out[key] = v;
  return out;
}

// These words must stay the ones parseConcept accepts, or a written file could not be read again.
const char* modelName(Concept::Model model) {
  switch (model) {
    case Concept::Model::Linear: return "linear";
    case Concept::Model::Gaussian: return "gaussian";
    case Concept::Model::Joint: return "joint";
  }
  return "unknown";
}

// Needs a covariance of exactly d * d values, since the row ranges are cut without a check;
// formatConcepts runs checkConcept first. With d = 3, row 1 is made of the values 3 to 5.
json jointJson(const Concept& c) {
  const std::size_t d = c.dimensions.size();
  json rows = json::array();
  for (std::size_t r = 0; r < d; ++r)
    rows.push_back(std::vector<float>(c.covariance.begin() + static_cast<std::ptrdiff_t>(r * d),
                                      c.covariance.begin() + static_cast<std::ptrdiff_t>((r + 1) * d)));
  return {{"dimensions", c.dimensions}, {"mean", c.mean}, {"covariance", rows}};
}

// Writes just the fields that parseConcept allows for the model and type. An "n" on a linear
// concept, or a threshold on one that is not an object, would make the file unreadable.
json toJson(const Concept& c) {
  json out = {{"type", typeName(c.type)}, {"model", modelName(c.model)}};
  if (c.model == Concept::Model::Joint) {
    out.update(jointJson(c));
  } else {
    out["thetas"] = toJson(c.thetas);
  }
  if (c.model == Concept::Model::Gaussian) {
    out["mus"] = toJson(c.mus);
    out["sigmas"] = toJson(c.sigmas);
    out["n"] = c.n;
  }
  if (c.type == representation::Object) out["threshold"] = c.threshold;
  return out;
}

core::Point toPoint(const std::map<std::string, float>& values) {
  core::Point out;
  for (const auto& [key, v] : values) out.emplace(parseIdentifier(key), v);
  return out;
}

std::map<std::string, float> fromPoint(const core::Point& point) {
  std::map<std::string, float> out;
  for (const auto& [id, v] : point) out[id.str()] = v;
  return out;
}

// Every concept of `concepts` is made, directly or through others, of at most `most` other
// concepts of the set: evaluating a concept keeps the field of each concept it is made of in the
// Space's cache, a map of the image's size apiece (999 concepts, each over the next, took 4.7 GB
// at 1280x960). Throws LimitError ("max-concept-inputs") naming the first concept beyond it.
void checkConceptInputs(const ConceptSet& concepts, std::size_t most) {
  // The views point at the keys of `concepts`, which outlives this map, so no name is copied.
  std::map<std::string_view, std::vector<std::string_view>> inputs;  // the direct ones, in the set
  for (const auto& [name, c] : concepts) {
    std::vector<std::string_view>& direct = inputs[name];
    for (const std::string& used : namesUsed(c)) {
      const auto found = concepts.find(used);
      // Takes the set's own key and not `used`, which belongs to a temporary set that is gone
      // after the loop. Names outside the set are not concepts of it and do not count.
      if (found != concepts.end()) direct.push_back(found->first);
    }
  }
  for (const auto& [name, direct] : inputs) {
    std::set<std::string_view> reached;
    // An explicit stack for a depth-first walk, so a long chain of concepts does not deepen the
    // call stack. Pushing in reverse makes the inputs come off in their original order, which is
    // the order the message lists them in.
    std::vector<std::string_view> order, next(direct.rbegin(), direct.rend());
    while (!next.empty()) {
      const std::string_view input = next.back();
      next.pop_back();
      // Skipping the concept itself and whatever was already reached ends the walk on a cycle, and
      // counts an input shared by several concepts once.
      if (input == name || !reached.insert(input).second) continue;
      order.push_back(input);
      // With `most` at 2 and a chain a, b, c, d, the walk from a reaches b, c and then d, and the
      // third one throws. Stopping there bounds the walk for each concept, however large the set
      // is.
      if (order.size() > most) {
        std::string shown;  // the first three
        for (std::size_t k = 0; k < order.size() && k < 3; ++k)
          shown += (k > 0 ? ", '" : "'") + std::string(order[k]) + "'";
        if (order.size() > 3) shown += ", ...";
        throw LimitError("concept '" + std::string(name) + "' is made of more than " + std::to_string(most) +
                             " other concepts, directly or through others (" + shown +
                             "): each keeps a map of the image's size while it is evaluated",
                         "max-concept-inputs");
      }
      // The lookup cannot fail: only names found in the set are pushed, and the first loop made an
      // entry for each of them, even for those without inputs.
      const std::vector<std::string_view>& more = inputs.at(input);
      next.insert(next.end(), more.rbegin(), more.rend());
    }
  }
}

ConceptSet parseFile(const std::string& path, const std::string& text, const ConceptLimits& limits) {
  try {
    return parseConcepts(text, limits);
  } catch (const LimitError& e) {
    // Thrown again as the same type with its limit name, so that a caller can still tell which
    // limit was hit.
    throw LimitError("concepts file '" + path + "': " + e.what(), e.limit);
  } catch (const InputError& e) {
    throw InputError("concepts file '" + path + "': " + e.what());
  }
}

// Writes under the exclusive lock `file` holds; false when another writer created the file first.
bool writeLocked(detail::SharedFile& file, const std::string& path, const ConceptSet& concepts) {
  // Formatted before the file is touched, so a concept that fails its check throws while the old
  // contents are still in place.
  const std::string text = formatConcepts(concepts);
  try {
    return file.replace(text);
  } catch (const InputError& e) {
    if (file.target() == path) throw;
    throw InputError(std::string(e.what()) + " (the target of '" + path + "')");
  }
}

}  // namespace

representation::Type parseType(const std::string& text) {
  const auto it = typeNames().find(text);
  if (it == typeNames().end())
    throw InputError("unknown concept type '" + text +
                     "' (expected attribute, relation, object, comparative or dimension)");
  return it->second;
}

std::string typeName(representation::Type type) {
  for (const auto& [name, t] : typeNames())
    if (t == type) return name;
  return "unknown";
}

// Splits off one ending at most, the outermost: "red_diff_sq" has 11 characters, and dropping the
// 7 of "diff_sq" and the underscore leaves "red". Text without such an ending becomes an
// identifier with no modifier.
core::Identifier parseIdentifier(const std::string& text) {
  for (const std::string modifier : {"diff_sq", "diff"})
    if (endsWith(text, "_" + modifier))
      return core::Identifier(text.substr(0, text.size() - modifier.size() - 1), modifier);
  return core::Identifier(text);
}

// Modifiers are dropped, so a concept that reads both "red" and "red_diff" uses one name. The
// result may include names that are not concepts of any set.
std::set<std::string> namesUsed(const Concept& c) {
  std::set<std::string> names;
  for (const auto* weights : {&c.thetas, &c.mus, &c.sigmas})
    for (const auto& entry : *weights) names.insert(parseIdentifier(entry.first).name);
  for (const std::string& dimension : c.dimensions) names.insert(parseIdentifier(dimension).name);
  return names;
}

bool isName(const std::string& text) {
  if (text.empty() || text.size() > 200) return false;
  // The unsigned type matters: std::isalnum is undefined for negative values, which a plain char
  // can hold for bytes above 127.
  for (const unsigned char ch : text)
    if (!std::isalnum(ch) && ch != '_' && ch != '-' && ch != '.') return false;
  return true;
}

ConceptSet parseConcepts(const std::string& text, const ConceptLimits& limits) {
  const json doc = detail::parseJson(text, limits.maxDepth);
  if (!doc.is_object()) throw InputError("expected a JSON object with the field 'concepts'");
  for (const auto& item : doc.items())
    if (item.key() != "version" && item.key() != "concepts")
      throw InputError("unknown top-level field '" + item.key() + "'");
  // The version may be left out. The comparison is by JSON value, so the string "1" is refused.
  if (doc.contains("version") && doc["version"] != 1)
    throw InputError("unsupported version " + doc["version"].dump().substr(0, 40));
  if (!doc.contains("concepts") || !doc["concepts"].is_object()) throw InputError("missing the object 'concepts'");
  if (doc["concepts"].size() > limits.maxConcepts)
    throw LimitError("holds " + std::to_string(doc["concepts"].size()) + " concepts, more than the limit of " +
                         std::to_string(limits.maxConcepts),
                     "max-concepts");
  ConceptSet out;
  for (const auto& [name, value] : doc["concepts"].items()) out.emplace(name, parseConcept(name, value));
  // Must wait until every entry is parsed, because a concept may read one that comes later in the
  // document.
  checkConceptInputs(out, limits.maxConceptInputs);
  return out;
}

void checkConcept(const Concept& c) {
  if (!isName(c.name) || !parseIdentifier(c.name).modifier.empty())
    fail(c.name, "", "a concept name uses letters, digits, '_', '-' and '.' only, not ending in '_diff' or '_diff_sq'");
  // JSON has no NaN or infinity, and the library would write null in their place, which number()
  // refuses on reading. The threshold of other types is not written, so it is not checked.
  if (c.type == representation::Object) checkFinite(c, "threshold", c.threshold);
  if (c.model == Concept::Model::Joint) {
    checkJoint(c);
    return;
  }
  checkFinite(c, "thetas", c.thetas);
  if (c.model != Concept::Model::Gaussian) return;
  checkFinite(c, "mus", c.mus);
  // Needed besides checkGaussian, whose test for a positive spread an infinite sigma would pass.
  checkFinite(c, "sigmas", c.sigmas);
  checkGaussian(c);
}

std::string formatConcepts(const ConceptSet& concepts) {
  json doc = {{"version", 1}, {"concepts", json::object()}};
  for (const auto& [name, c] : concepts) {
    Concept named = c;  // written, so checked, under its key
    named.name = name;
    checkConcept(named);
    doc["concepts"][name] = toJson(c);
  }
  return doc.dump(2) + "\n";
}

ConceptSet readConcepts(const std::string& path, const ConceptLimits& limits) {
  const detail::SharedFile file(path, false, "concepts file");
  return parseFile(path, file.read(limits.maxBytes), limits);
}

void writeConcepts(const std::string& path, const ConceptSet& concepts) {
  // Each round makes a new SharedFile, so that after losing the race to create the file the next
  // attempt works on the one that now exists.
  for (;;) {
    detail::SharedFile file(path, true, "concepts file");
    const detail::SignalHold hold;
    if (writeLocked(file, path, concepts)) return;
  }
}

void updateConcepts(const std::string& path, const std::function<void(ConceptSet&)>& change,
                    const ConceptLimits& limits) {
  // A file that did not exist may be created by another writer meanwhile: then start again from it.
  for (;;) {
    detail::SharedFile file(path, true, "concepts file");
    const detail::SignalHold hold;
    // A missing file counts as an empty set, so the first update creates it. Reading and writing
    // go through the same locked `file`, which keeps other lock holders from changing it in
    // between.
    ConceptSet concepts = file.exists() ? parseFile(path, file.read(limits.maxBytes), limits) : ConceptSet{};
    // May run more than once, each time on a freshly read set, so `change` should not rely on
    // being called a single time. If it throws, nothing is written.
    change(concepts);
    if (writeLocked(file, path, concepts)) return;
  }
}

std::vector<std::string> mergeConcepts(ConceptSet& into, const ConceptSet& from) {
  std::vector<std::string> replaced;
  for (const auto& [name, concept] : from) {
    // Has to come before the assignment, after which every name would be found. The incoming
    // concept replaces the old one entirely; fields are not combined.
    if (into.count(name)) replaced.push_back(name);
    into[name] = concept;
  }
  return replaced;
}

// Does not check the concept itself; it expects one that came through parseConcept or
// checkConcept. The names become identifiers here, so "red_diff" turns into "red" with its
// modifier.
std::unique_ptr<representation::Representation> makeModel(const Concept& c) {
  if (c.model == Concept::Model::Joint) {
    std::vector<core::Identifier> dims;
    for (const std::string& dim : c.dimensions) dims.push_back(parseIdentifier(dim));
    try {
      return std::make_unique<representation::JointGaussian>(c.type, std::move(dims), c.mean, c.covariance);
    } catch (const representation::ModelError& e) {
      // fail never returns, so a joint concept cannot slip through to the Gaussian at the end.
      fail(c.name, "", e.what());
    }
  }
  if (c.model == Concept::Model::Linear) return std::make_unique<representation::Linear>(c.type, toPoint(c.thetas));
  return std::make_unique<representation::Gaussian>(c.type, toPoint(c.mus), toPoint(c.sigmas), toPoint(c.thetas), c.n);
}

Concept fromGaussian(const std::string& name, const representation::Gaussian& model) {
  Concept c;
  c.name = name;
  c.type = model.type;
  c.model = Concept::Model::Gaussian;
  c.mus = fromPoint(model.mus);
  c.sigmas = fromPoint(model.sigmas);
  c.thetas = fromPoint(model.thetas);
  c.n = model.n;
  return c;
}

// The dimensions are stored as text with their modifiers, which makeModel parses back. The
// threshold keeps its default, since the model has none.
Concept fromJoint(const std::string& name, const representation::JointGaussian& model) {
  Concept c;
  c.name = name;
  c.type = model.type;
  c.model = Concept::Model::Joint;
  for (const core::Identifier& dim : model.dimensions) c.dimensions.push_back(dim.str());
  c.mean = model.mean;
  c.covariance = model.covariance;
  return c;
}

Concept basicColourConcept(const std::string& name) {
  try {
    return fromJoint(name, representation::basicColour(name));
  } catch (const representation::ModelError& e) {
    throw InputError(e.what());
  }
}

void registerConcepts(core::Space& space, const ConceptSet& concepts) {
  for (const auto& [name, c] : concepts) {
    const std::shared_ptr<representation::Representation> model = makeModel(c);
    if (c.type != representation::Object) {
      space.addRepresentation(core::Identifier(name), model.get());
      continue;
    }
    // Copies, like the shared model, so that the callback holds no reference into `concepts`,
    // which may be gone by the time the Space runs it.
    const float threshold = c.threshold;
    const std::string key = name;
    // One pass in place over the Field's own copy of the model's map: values above the threshold
    // stay, the rest (NaN too, which compares false) become 0. No buffer is kept per concept
    // between images, so memory does not grow with the number of object concepts.
    space.addObjects([model, threshold, key](core::Space& s) {
      core::Field field(model->evaluate(s).mat);
      // The comparison is strict: with a threshold of 0.5, a value of 0.7 stays 0.7 and exactly
      // 0.5 becomes 0. The 0.0 argument is a maximum that THRESH_TOZERO does not use.
      cv::threshold(field.mat, field.mat, threshold, 0.0, cv::THRESH_TOZERO);
      return core::FieldSet{{key, field}};
    });
  }
}

}  // namespace velmori::toolkit
