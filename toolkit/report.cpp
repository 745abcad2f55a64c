#include <velmori/toolkit/report.hpp>

#include <cmath>
#include <map>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include <velmori/space.hpp>
#include <velmori/toolkit/object_words.hpp>
#include <velmori/toolkit/relations.hpp>
#include <velmori/toolkit/session.hpp>

#include "concept_fields.hpp"

namespace velmori::toolkit {

using nlohmann::json;

namespace {

using Models = std::vector<std::pair<core::Identifier, std::shared_ptr<representation::Representation>>>;

// The models of one type in key order (the order Space::describe scores them in).
Models modelsOf(core::Space& space, representation::Type type) {
  Models out;
  for (const auto& [id, model] : space.representations)
    if (model->type == type) out.emplace_back(id, model);
  return out;
}

// Scores to six decimals: single-precision noise beyond that only hides the numbers.
double rounded(float value) { return std::isfinite(value) ? std::round(value * 1e6) / 1e6 : value; }

json number(float value) {
  if (!std::isfinite(value)) return nullptr;  // JSON has no NaN or infinity
  return rounded(value);
}

// The indent of -1 puts the record on a single line. Invalid UTF-8, which a file name may contain,
// is replaced instead of making the library throw, so the record is still written.
std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// A record of a damaged image says so; records of whole images stay as they were.
void markDamage(json& record, const std::string& damage) {
  if (damage.empty()) return;
  record["damaged"] = true;
  record["damage"] = damage;
}

// A report of the image's objects with no scores yet, and the names of the attributes it will
// hold. Throws LimitError beyond the limit of objects.
SceneReport emptyReport(core::Space& space, const std::string& image, const SceneLimits& limits,
                        const std::vector<core::LocalizedObject>& objects, const Models& attributes) {
  checkObjectCount(objects.size(), limits);
  SceneReport report;
  report.image = image;
  report.size = space.size;
  for (const core::LocalizedObject& object : objects) report.objects.push_back({object, {}, {}, {}});
  for (const auto& entry : attributes) report.attributes.push_back(entry.first.str());
  return report;
}

// The object words no attribute concept replaces, scored for every object.
void addObjectWords(core::Space& space, const std::vector<core::DetectedObject>& objects, SceneReport& report) {
  const auto current = space.cached().find(core::Identifier("current"));
  if (objects.empty() || current == space.cached().end()) return;
  const std::vector<std::vector<float>> scores = scoreObjectWords(current->second.mat, objects);
  const std::vector<ObjectWord>& words = objectWords();
  for (std::size_t k = 0; k < words.size(); ++k) {
    const auto concept = space.representations.find(core::Identifier(words[k].name));
    if (concept != space.representations.end() && concept->second->type == representation::Attribute) continue;
    report.words.push_back(words[k].name);
    for (std::size_t i = 0; i < objects.size(); ++i) report.objects[i].words.push_back({words[k].name, scores[i][k]});
  }
}

// The depth relations between every two objects the picture gives a depth cue for
// (measures.hpp), after the relation concepts' scores; a pair without one has no entry, as the
// query answers no such pair.
void addDepthRelations(const std::vector<core::DetectedObject>& objects, RelationScores& scores, SceneReport& report) {
  for (std::size_t i = 0; i < objects.size(); ++i)
    for (std::size_t j = 0; j < objects.size(); ++j) {
      if (i == j || scores.cueMissing("behind", i, j)) continue;
      for (const char* name : {"behind", "in_front"})
        report.objects[i].relations.push_back({name, objects[j].object.id, scores(name, i, j)});
    }
}

}  // namespace

SceneReport describeObjects(core::Space& space, const std::vector<core::DetectedObject>& objects,
                            const std::string& image, const SceneLimits& limits, const FieldSink& sink) {
  std::vector<core::LocalizedObject> found;
  for (const core::DetectedObject& o : objects) found.push_back(o.object);
  const auto attributes = modelsOf(space, representation::Attribute);
  const auto relations = modelsOf(space, representation::Relation);
  SceneReport report = emptyReport(space, image, limits, found, attributes);
  if (!objects.empty() || sink) {
    std::vector<core::Identifier> ids;
    for (const auto& entry : attributes) ids.push_back(entry.first);
    for (ObjectReport& o : report.objects)
      for (const core::Identifier& id : ids) o.attributes.push_back({id.str(), 0.0f});
    detail::ObjectScores scored(space, objects);
    const auto place = [&](std::size_t k, const std::vector<float>& values) {
      for (std::size_t i = 0; i < objects.size(); ++i) report.objects[i].attributes[k].value = values[i];
    };
    // Without a sink for the maps, the colour names are scored over the objects' boxes only: their
    // twelve image-sized maps were most of a description's time after objectness.
    const std::vector<std::optional<std::vector<float>>> withoutMaps =
        sink ? std::vector<std::optional<std::vector<float>>>(ids.size()) : scored.withoutMaps(ids);
    std::vector<core::Identifier> mapped;
    std::vector<std::size_t> places;
    for (std::size_t k = 0; k < ids.size(); ++k) {
      if (withoutMaps[k]) {
        place(k, *withoutMaps[k]);
      } else {
        mapped.push_back(ids[k]);
        places.push_back(k);
      }
    }
    // The concepts an attribute reads come first: the scores go to their places in key order.
    detail::eachConceptField(space, mapped, [&](std::size_t k, const cv::Mat& map) {
      place(places[k], scored.of(mapped[k].str(), map));
      if (sink) sink(mapped[k].str(), map);
    });
  }
  addObjectWords(space, objects, report);
  // Relation by relation, landmark by landmark (as RelationScores asks), each score in its place:
  // per trajector, landmark by landmark, relation by relation. What a relation's fields read of
  // other concepts is let go of before the next relation.
  const std::size_t others = objects.size() > 1 ? objects.size() - 1 : 0;
  for (ObjectReport& o : report.objects) o.relations.resize(others * relations.size());
  RelationScores scores(space, objects);
  detail::ConceptsCachedMeanwhile inputs(space);
  for (std::size_t r = 0; r < relations.size() && others > 0; ++r) {
    const std::string& name = relations[r].first.name;
    for (std::size_t j = 0; j < objects.size(); ++j)
      for (std::size_t i = 0; i < objects.size(); ++i)
        if (i != j)
          report.objects[i].relations[(j < i ? j : j - 1) * relations.size() + r] = {name, objects[j].object.id,
                                                                                     scores(name, i, j)};
    inputs.forget();
  }
  if (!relations.empty()) addDepthRelations(objects, scores, report);
  return report;
}

namespace {

// The text of a record, written as it is made: what nlohmann::json's dump(-1) writes for the same
// values (keys in byte order, numbers and strings through its own dump), without building the
// tree. A report of 200 objects with 100 relation concepts holds 4 million relation scores: their
// tree took 2.2 GB, and freeing it allocates too, so running out of memory there aborted the run.
class RecordText {
 public:
  explicit RecordText(std::size_t expected) { text.reserve(expected); }

  RecordText& raw(const char* literal) {
    text += literal;
    return *this;
  }
  // `"name":`, for the record's own keys (plain ASCII).
  RecordText& key(const char* name) {
    text += '"';
    text += name;
    text += "\":";
    return *this;
  }
  RecordText& string(const std::string& value) {
    text += dump(json(value));
    return *this;
  }
  // A string met many times in one record (a relation's name, a landmark's id), escaped once.
  RecordText& repeated(std::string_view value) {
    auto found = escaped.find(value);
    if (found == escaped.end()) {
      const std::string plain(value);
      found = escaped.emplace(plain, dump(json(plain))).first;
    }
    text += found->second;
    return *this;
  }
  RecordText& score(float value) {
    text += dump(number(value));
    return *this;
  }
  RecordText& integer(long long value) {
    text += std::to_string(value);
    return *this;
  }
  RecordText& box(const core::LocalizedObject& o) {
    raw("[").integer(o.x).raw(",").integer(o.y).raw(",").integer(o.w).raw(",").integer(o.h).raw("]");
    return *this;
  }
  // {name: score, ...} in byte order of the names, the last score of a repeated name kept, as a
  // JSON object holds them.
  template <typename Entries, typename Name, typename Value>
  RecordText& scores(const Entries& entries, Name name, Value value) {
    std::map<std::string_view, float> sorted;
    for (const auto& entry : entries) sorted[name(entry)] = value(entry);
    raw("{");
    bool first = true;
    for (const auto& [key, score] : sorted) {
      if (!first) raw(",");
      first = false;
      repeated(key).raw(":").score(score);
    }
    return raw("}");
  }

  std::string take() { return std::move(text); }

 private:
  std::string text;
  std::map<std::string, std::string, std::less<>> escaped;
};

// About what the record of `report` takes, so that its text is allocated once.
std::size_t expectedSize(const SceneReport& report) {
  std::size_t size = 128 + 2 * report.image.size() + 2 * report.damage.size();
  for (const ObjectReport& o : report.objects) {
    size += 200 + 2 * o.object.id.size();
    for (const auto& [name, score] : o.object.classes) size += name.size() + 16;
    for (const auto& a : o.attributes) size += a.attribute.size() + 16;
    for (const auto& a : o.words) size += a.attribute.size() + 16;
    for (const auto& r : o.relations) size += 48 + r.relation.size() + r.landmark_id.size();
  }
  return size;
}

void writeObject(RecordText& out, const ObjectReport& o) {
  const core::LocalizedObject& object = o.object;
  const auto best = object.classes.find(object.type());
  out.raw("{").key("attributes");
  std::vector<core::AttrDescription> attributes = o.attributes;
  attributes.insert(attributes.end(), o.words.begin(), o.words.end());
  out.scores(
      attributes, [](const core::AttrDescription& a) -> std::string_view { return a.attribute; },
      [](const core::AttrDescription& a) { return a.value; });
  out.raw(",").key("box").box(object);
  out.raw(",").key("class").string(object.type());
  out.raw(",").key("classes");
  out.scores(
      object.classes, [](const auto& entry) -> std::string_view { return entry.first; },
      [](const auto& entry) { return entry.second; });
  out.raw(",").key("id").string(object.id);
  out.raw(",").key("relations").raw("[");
  for (std::size_t k = 0; k < o.relations.size(); ++k) {
    const core::RelDescription& r = o.relations[k];
    out.raw(k > 0 ? ",{" : "{").key("landmark").repeated(r.landmark_id);
    out.raw(",").key("relation").repeated(r.relation);
    out.raw(",").key("value").score(r.value).raw("}");
  }
  out.raw("]");
  out.raw(",").key("score");
  if (best == object.classes.end()) out.raw("null");
  else out.score(best->second);
  out.raw("}");
}

}  // namespace

std::string reportRecord(const SceneReport& report) {
  RecordText out(expectedSize(report));
  out.raw("{");
  if (!report.damage.empty()) out.key("damage").string(report.damage).raw(",").key("damaged").raw("true,");
  out.key("height").integer(report.size.height);
  out.raw(",").key("image").string(report.image);
  out.raw(",").key("objects").raw("[");
  for (std::size_t k = 0; k < report.objects.size(); ++k) {
    if (k > 0) out.raw(",");
    writeObject(out, report.objects[k]);
  }
  out.raw("]");
  out.raw(",").key("width").integer(report.size.width);
  out.raw("}");
  return out.take();
}

std::string errorRecord(const std::string& image, const std::string& message) {
  return dump({{"image", image}, {"error", message}});
}

namespace {

// Builds the part both kinds of query record share. A flat field gives a null peak, and a peak
// outside all objects has a null object, so readers find the same keys in each record.
json queryJson(const std::string& image, const QueryResult& result, const std::optional<std::string>& heatmap,
               json answers) {
  json peak = nullptr;
  if (!result.flat)
    peak = {{"x", result.stats.peak.x},
            {"y", result.stats.peak.y},
            {"value", number(static_cast<float>(result.stats.max))},
            {"object", result.peakObject.empty() ? json(nullptr) : json(result.peakObject)}};
  return {{"image", image},
          {"query", result.text},
          {"parsed", toString(result.parsed)},
          {"answers", std::move(answers)},
          {"peak", peak},
          {"heatmap", heatmap ? json(*heatmap) : json(nullptr)}};
}

}  // namespace

std::string queryRecord(const std::string& image, const QueryResult& result,
                        const std::optional<std::string>& heatmap) {
  return dump(queryJson(image, result, heatmap, json::array()));
}

std::string queryRecord(const std::string& image, const QueryResult& result, const std::optional<std::string>& heatmap,
                        const std::vector<Answer>& answers, const std::vector<core::DetectedObject>& objects,
                        const std::string& damage) {
  const auto box = [](const core::LocalizedObject& o) { return json::array({o.x, o.y, o.w, o.h}); };
  json list = json::array();
  for (const Answer& a : answers) {
    const core::LocalizedObject& o = objects[a.object].object;
    json landmark = nullptr;
    if (a.landmark) landmark = {{"id", objects[*a.landmark].object.id}, {"box", box(objects[*a.landmark].object)}};
    list.push_back(
        {{"id", o.id}, {"box", box(o)}, {"class", o.type()}, {"score", number(a.score)}, {"landmark", landmark}});
  }
  json record = queryJson(image, result, heatmap, std::move(list));
  markDamage(record, damage);
  return dump(record);
}

std::string queryErrorRecord(const std::string& image, const std::string& query, const std::string& message) {
  return dump({{"image", image}, {"query", query}, {"error", message}});
}

}  // namespace velmori::toolkit
