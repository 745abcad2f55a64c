#include <velmori/toolkit/concepts.hpp>

#include <cctype>
#include <cmath>
#include <set>

#include <opencv2/imgproc.hpp>

#include <velmori/space.hpp>
#include <velmori/toolkit/files.hpp>

#include "json_text.hpp"
#include "posix.hpp"

namespace velmori::toolkit {

using nlohmann::json;
using representation::Type;

namespace {

const std::map<std::string, Type>& typeNames() {
  static const std::map<std::string, Type> names = {{"dimension", representation::Dimension},
                                                    {"object", representation::Object},
                                                    {"attribute", representation::Attribute},
                                                    {"relation", representation::Relation},
                                                    {"comparative", representation::Comparative}};
  return names;
}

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
  if (!std::isfinite(v) || std::fabs(v) > 3.0e38) fail(concept, field, "number out of range");
  return static_cast<float>(v);
}

std::map<std::string, float> weights(const json& object, const std::string& concept, const std::string& field) {
  if (!object.contains(field)) fail(concept, field, "missing");
  const json& value = object.at(field);
  if (!value.is_object()) fail(concept, field, "expected an object of numbers by dimension");
  std::map<std::string, float> out;
  for (const auto& [key, v] : value.items()) {
    if (!isName(key)) fail(concept, field, "bad dimension name '" + key + "'");
    out[key] = number(v, concept, field + "." + key);
  }
  return out;
}

void checkGaussian(const Concept& c) {
  for (const auto& [key, mu] : c.mus) {
    (void)mu;
    if (!c.sigmas.count(key)) fail(c.name, "sigmas", "no entry for '" + key + "' (every key of 'mus' needs one)");
    if (!c.thetas.count(key)) fail(c.name, "thetas", "no entry for '" + key + "' (every key of 'mus' needs one)");
    if (!(c.sigmas.at(key) > 0.0f)) fail(c.name, "sigmas." + key, "a spread must be positive");
  }
}

Concept parseConcept(const std::string& name, const json& value) {
  if (!isName(name)) fail(name, "", "a concept name uses letters, digits, '_', '-' and '.' only");
  if (parseIdentifier(name).str() != name || !parseIdentifier(name).modifier.empty())
    fail(name, "", "a concept name may not end in '_diff' or '_diff_sq'");
  if (!value.is_object()) fail(name, "", "expected an object");
  static const std::set<std::string> known = {"type", "model", "thetas", "mus", "sigmas", "n", "threshold"};
  for (const auto& item : value.items())
    if (!known.count(item.key())) fail(name, item.key(), "unknown field");
  Concept c;
  c.name = name;
  if (!value.contains("type") || !value["type"].is_string()) fail(name, "type", "missing or not a string");
  try {
    c.type = parseType(value["type"].get<std::string>());
  } catch (const InputError& e) {
    fail(name, "type", e.what());
  }
  if (!value.contains("model") || !value["model"].is_string()) fail(name, "model", "missing or not a string");
  const std::string model = value["model"].get<std::string>();
  if (model != "linear" && model != "gaussian")
    fail(name, "model", "unknown model '" + model + "' (expected linear or gaussian)");
  c.model = model == "linear" ? Concept::Model::Linear : Concept::Model::Gaussian;
  c.thetas = weights(value, name, "thetas");
  if (c.model == Concept::Model::Gaussian) {
    c.mus = weights(value, name, "mus");
    c.sigmas = weights(value, name, "sigmas");
    if (value.contains("n")) {
      if (!value["n"].is_number_integer()) fail(name, "n", "expected an integer");
      const auto n = value["n"].get<long long>();
      if (n < 0 || n > 1000000000) fail(name, "n", "out of range");
      c.n = static_cast<int>(n);
    }
    checkGaussian(c);
  } else if (value.contains("mus") || value.contains("sigmas") || value.contains("n")) {
    fail(name, value.contains("mus") ? "mus" : value.contains("sigmas") ? "sigmas" : "n",
         "only a gaussian model has this field");
  }
  if (value.contains("threshold")) {
    if (c.type != representation::Object) fail(name, "threshold", "only an object concept has a threshold");
    c.threshold = number(value["threshold"], name, "threshold");
  }
  return c;
}

json toJson(const std::map<std::string, float>& values) {
  json out = json::object();
  for (const auto& [key, v] : values) out[key] = v;
  return out;
}

json toJson(const Concept& c) {
  json out = {{"type", typeName(c.type)}, {"thetas", toJson(c.thetas)}};
  out["model"] = c.model == Concept::Model::Linear ? "linear" : "gaussian";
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

// Readers take a shared lock on the writer's lock file, if there is one: a file with several
// hard links is rewritten in place, and must not be read half-way.
std::string lockPath(const std::string& target) { return target + ".lock"; }

ConceptSet readUnlocked(const std::string& path, const ConceptLimits& limits) {
  const std::string text = readRegularFile(path, limits.maxBytes, "concepts file");
  try {
    return parseConcepts(text, limits);
  } catch (const LimitError& e) {
    throw LimitError("concepts file '" + path + "': " + e.what(), e.limit);
  } catch (const InputError& e) {
    throw InputError("concepts file '" + path + "': " + e.what());
  }
}

bool exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// Writes under the lock the caller holds.
void writeLocked(const std::string& target, const std::string& shown, const ConceptSet& concepts) {
  try {
    detail::replaceFileContents(target, formatConcepts(concepts), "concepts file");
  } catch (const InputError& e) {
    if (target == shown) throw;
    throw InputError(std::string(e.what()) + " (the target of '" + shown + "')");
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

core::Identifier parseIdentifier(const std::string& text) {
  for (const std::string modifier : {"diff_sq", "diff"})
    if (endsWith(text, "_" + modifier))
      return core::Identifier(text.substr(0, text.size() - modifier.size() - 1), modifier);
  return core::Identifier(text);
}

bool isName(const std::string& text) {
  if (text.empty() || text.size() > 200) return false;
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
  if (doc.contains("version") && doc["version"] != 1) throw InputError("unsupported version " + doc["version"].dump().substr(0, 40));
  if (!doc.contains("concepts") || !doc["concepts"].is_object())
    throw InputError("missing the object 'concepts'");
  if (doc["concepts"].size() > limits.maxConcepts)
    throw LimitError("holds " + std::to_string(doc["concepts"].size()) + " concepts, more than the limit of " +
                         std::to_string(limits.maxConcepts),
                     "max-concepts");
  ConceptSet out;
  for (const auto& [name, value] : doc["concepts"].items()) out.emplace(name, parseConcept(name, value));
  return out;
}

std::string formatConcepts(const ConceptSet& concepts) {
  json doc = {{"version", 1}, {"concepts", json::object()}};
  for (const auto& [name, c] : concepts) doc["concepts"][name] = toJson(c);
  return doc.dump(2) + "\n";
}

ConceptSet readConcepts(const std::string& path, const ConceptLimits& limits) {
  const std::string target = detail::resolveLinks(path);
  const detail::FileLock lock(lockPath(target), false);
  return readUnlocked(path, limits);
}

void writeConcepts(const std::string& path, const ConceptSet& concepts) {
  const std::string target = detail::resolveLinks(path);
  const detail::FileLock lock(lockPath(target), true);
  const detail::SignalHold hold;
  writeLocked(target, path, concepts);
}

void updateConcepts(const std::string& path, const std::function<void(ConceptSet&)>& change,
                    const ConceptLimits& limits) {
  const std::string target = detail::resolveLinks(path);
  const detail::FileLock lock(lockPath(target), true);
  const detail::SignalHold hold;
  ConceptSet concepts = exists(target) ? readUnlocked(path, limits) : ConceptSet{};
  change(concepts);
  writeLocked(target, path, concepts);
}

std::vector<std::string> mergeConcepts(ConceptSet& into, const ConceptSet& from) {
  std::vector<std::string> replaced;
  for (const auto& [name, concept] : from) {
    if (into.count(name)) replaced.push_back(name);
    into[name] = concept;
  }
  return replaced;
}

std::unique_ptr<representation::Representation> makeModel(const Concept& c) {
  if (c.model == Concept::Model::Linear)
    return std::make_unique<representation::Linear>(c.type, toPoint(c.thetas));
  return std::make_unique<representation::Gaussian>(c.type, toPoint(c.mus), toPoint(c.sigmas),
                                                    toPoint(c.thetas), c.n);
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

void registerConcepts(core::Space& space, const ConceptSet& concepts) {
  for (const auto& [name, c] : concepts) {
    const std::shared_ptr<representation::Representation> model = makeModel(c);
    if (c.type != representation::Object) {
      space.addRepresentation(core::Identifier(name), model.get());
      continue;
    }
    const float threshold = c.threshold;
    const std::string key = name;
    // One pass into a buffer kept from image to image: values above the threshold stay, the
    // rest (NaN too, which compares false) become 0. The Field takes its own copy.
    auto kept = std::make_shared<cv::Mat>();
    space.addObjects([model, threshold, key, kept](core::Space& s) {
      cv::threshold(model->evaluate(s).mat, *kept, threshold, 0.0, cv::THRESH_TOZERO);
      return core::FieldSet{{key, core::Field(*kept)}};
    });
  }
}

}  // namespace velmori::toolkit
