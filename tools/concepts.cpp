/*
 * Converts concepts between their JSON file, the in-memory ConceptSet and the models a Space works
 * with. Reading is strict: unknown fields, wrong types and numbers out of range end in an
 * InputError that names the concept and, where known, the field. Writing emits only fields the
 * reader accepts, and replaces the file by renaming a finished temporary one over it.
 * registerConcepts then builds a model per concept and adds it to the Space, object concepts as
 * generators with a threshold.
 */
#include "concepts.hpp"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <velmori/space.hpp>

namespace velmori::tool {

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
  // The text must be longer than the tail, so "_diff" alone does not match and parseIdentifier
  // never makes an identifier with an empty name.
  return text.size() > tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Errors about one concept name it and, when known, the field.
[[noreturn]] void fail(const std::string& concept, const std::string& field, const std::string& what) {
  std::string where = "concept '" + concept + "'";
  if (!field.empty()) where += ", field '" + field + "'";
  throw InputError(where + ": " + what);
}

float number(const json& value, const std::string& concept, const std::string& field) {
  // The offending value is cut to 40 characters to keep the message on one short line.
  if (!value.is_number()) fail(concept, field, "expected a number, found " + value.dump().substr(0, 40));
  const double v = value.get<double>();
  // Checked as a double and kept below the largest float, about 3.4e38, so the cast cannot
  // overflow to infinity.
  if (!std::isfinite(v) || std::fabs(v) > 3.0e38) fail(concept, field, "number out of range");
  return static_cast<float>(v);
}

// The field must be present, but an empty object is accepted and gives an empty map.
std::map<std::string, float> weights(const json& object, const std::string& concept, const std::string& field) {
  if (!object.contains(field)) fail(concept, field, "missing");
  const json& value = object.at(field);
  if (!value.is_object()) fail(concept, field, "expected an object of numbers by dimension");
  std::map<std::string, float> out;
  for (const auto& [key, v] : value.items()) {
    if (!isName(key)) fail(concept, field, "bad dimension name '" + key + "'");
    // The key is added to the field name, so an error points at the entry, as in "thetas.x_diff".
    out[key] = number(v, concept, field + "." + key);
  }
  return out;
}

// Goes by the keys of mus: each needs a weight and a positive spread. The at() call is reached
// only once the entry is known to exist.
void checkGaussian(const Concept& c) {
  for (const auto& [key, mu] : c.mus) {
    (void)mu;
    if (!c.sigmas.count(key)) fail(c.name, "sigmas", "no entry for '" + key + "' (every key of 'mus' needs one)");
    if (!c.thetas.count(key)) fail(c.name, "thetas", "no entry for '" + key + "' (every key of 'mus' needs one)");
    // The negated form also refuses NaN.
    if (!(c.sigmas.at(key) > 0.0f)) fail(c.name, "sigmas." + key, "a spread must be positive");
  }
}

Concept parseConcept(const std::string& name, const json& value) {
  if (!isName(name)) fail(name, "", "a concept name uses letters, digits, '_', '-' and '.' only");
  // A name has to survive the identifier parser unchanged. "size_diff" would split into "size"
  // with the modifier "diff", and so is refused.
  if (parseIdentifier(name).str() != name || !parseIdentifier(name).modifier.empty())
    fail(name, "", "a concept name may not end in '_diff' or '_diff_sq'");
  if (!value.is_object()) fail(name, "", "expected an object");
  static const std::set<std::string> known = {"type", "model", "thetas", "mus", "sigmas", "n", "threshold"};
  // Refusing unknown fields turns a misspelt "treshold" into an error instead of a silently used
  // default.
  for (const auto& item : value.items())
    if (!known.count(item.key())) fail(name, item.key(), "unknown field");
  Concept c;
  c.name = name;
  if (!value.contains("type") || !value["type"].is_string()) fail(name, "type", "missing or not a string");
  try {
    c.type = parseType(value["type"].get<std::string>());
  } catch (const InputError& e) {
    // Throws again with the concept and field in front, which parseType does not know.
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
      // The upper bound fits an int, so the narrowing below loses nothing.
      if (n < 0 || n > 1000000000) fail(name, "n", "out of range");
      c.n = static_cast<int>(n);
    }
    checkGaussian(c);
  } else if (value.contains("mus") || value.contains("sigmas") || value.contains("n")) {
    // Names the first of the three that is present, in the order mus, sigmas, n.
    fail(name, value.contains("mus") ? "mus" : value.contains("sigmas") ? "sigmas" : "n",
         "only a gaussian model has this field");
  }
  // When the field is absent, the value a new Concept starts with stays.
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

// Mirrors the rules of parseConcept: mus, sigmas and n only for a gaussian model, a threshold only
// for an object. An extra field here would make the written file unreadable.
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
  // Splits each key back into name and modifier; fromPoint joins them again with str().
  for (const auto& [key, v] : values) out.emplace(parseIdentifier(key), v);
  return out;
}

std::map<std::string, float> fromPoint(const core::Point& point) {
  std::map<std::string, float> out;
  for (const auto& [id, v] : point) out[id.str()] = v;
  return out;
}

// The message of a JSON parse error without the library's "[json.exception...] " prefix.
std::string plainMessage(const json::exception& e) {
  std::string text = e.what();
  const auto end = text.find("] ");
  return end == std::string::npos ? text : text.substr(end + 2);
}

}  // namespace

representation::Type parseType(const std::string& text) {
  const auto it = typeNames().find(text);
  if (it == typeNames().end())
    throw InputError("unknown concept type '" + text +
                     "' (expected attribute, relation, object, comparative or dimension)");
  return it->second;
}

// Searches the same table as parseType backwards, so a type added there works in both directions.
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
  // Read as unsigned char because std::isalnum is undefined for negative values.
  for (const unsigned char ch : text)
    if (!std::isalnum(ch) && ch != '_' && ch != '-' && ch != '.') return false;
  return true;
}

ConceptSet parseConcepts(const std::string& text) {
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::exception& e) {  // parse_error, and out_of_range for a number too large
    throw InputError("malformed JSON: " + plainMessage(e));
  }
  if (!doc.is_object()) throw InputError("expected a JSON object with the field 'concepts'");
  for (const auto& item : doc.items())
    if (item.key() != "version" && item.key() != "concepts")
      throw InputError("unknown top-level field '" + item.key() + "'");
  // The version may be left out; when given, it must equal 1, the value formatConcepts writes.
  if (doc.contains("version") && doc["version"] != 1) throw InputError("unsupported version " + doc["version"].dump().substr(0, 40));
  if (!doc.contains("concepts") || !doc["concepts"].is_object())
    throw InputError("missing the object 'concepts'");
  ConceptSet out;
  for (const auto& [name, value] : doc["concepts"].items()) out.emplace(name, parseConcept(name, value));
  return out;
}

std::string formatConcepts(const ConceptSet& concepts) {
  json doc = {{"version", 1}, {"concepts", json::object()}};
  for (const auto& [name, c] : concepts) doc["concepts"][name] = toJson(c);
  return doc.dump(2) + "\n";
}

ConceptSet readConcepts(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw InputError("cannot read concepts file '" + path + "'");
  std::ostringstream text;
  text << in.rdbuf();
  // An empty file is no read error; it goes on to the parser and is reported there as malformed
  // JSON.
  if (in.bad()) throw InputError("cannot read concepts file '" + path + "'");
  try {
    return parseConcepts(text.str());
  } catch (const InputError& e) {
    // parseConcepts knows only the text, so the path is added here.
    throw InputError("concepts file '" + path + "': " + e.what());
  }
}

// Writes the whole text to a temporary file and renames it over the target. A failure on the way
// leaves the old file as it was.
void writeConcepts(const std::string& path, const ConceptSet& concepts) {
  const std::string text = formatConcepts(concepts);
  // In the target's own folder, because rename works only within one file system. mkstemp replaces
  // the X characters in place, so temp then holds the real name.
  std::string temp = path + ".tmp-XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) throw InputError("cannot write a temporary file next to '" + path + "'");
  std::size_t done = 0;
  while (done < text.size()) {
    // write may take fewer bytes than asked, so the loop continues from where it stopped.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  // fsync comes before the rename, so the new name does not point to data that has not reached the
  // disk. mkstemp creates the file for its owner only, and fchmod opens it for reading by others.
  const bool ok = done == text.size() && ::fsync(fd) == 0 && ::fchmod(fd, 0644) == 0;
  // The order of the tests matters: close runs whatever happened before, and rename only when the
  // data is complete and the close succeeded.
  if (::close(fd) != 0 || !ok || std::rename(temp.c_str(), path.c_str()) != 0) {
    std::remove(temp.c_str());
    throw InputError("cannot write concepts file '" + path + "'");
  }
}

std::unique_ptr<representation::Representation> makeModel(const Concept& c) {
  if (c.model == Concept::Model::Linear)
    return std::make_unique<representation::Linear>(c.type, toPoint(c.thetas));
  return std::make_unique<representation::Gaussian>(c.type, toPoint(c.mus), toPoint(c.sigmas),
                                                    toPoint(c.thetas), c.n);
}

// The way back from makeModel for a gaussian. A model carries no threshold, so the concept keeps
// its initial one.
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
    // Captured by value, since the generator can run after this loop has ended; the shared pointer
    // keeps the model alive as long as the generator exists.
    space.addObjects([model, threshold, key](core::Space& s) {
      // Cloned so that clearing values below does not write into a matrix that something else may
      // hold.
      cv::Mat map = model->evaluate(s).mat.clone();
      // Strictly above: with a threshold of 0.5, 0.7 keeps its value while 0.5 and 0.3 become 0.
      map.setTo(0.0f, ~(map > threshold));  // also clears NaN, which compares false
      return core::FieldSet{{key, core::Field(map)}};
    });
  }
}

}  // namespace velmori::tool
