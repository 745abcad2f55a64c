#include <velmori/toolkit/report.hpp>

#include <cmath>

#include <nlohmann/json.hpp>

#include <velmori/space.hpp>
#include <velmori/toolkit/relations.hpp>
#include <velmori/toolkit/session.hpp>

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

// The field of a concept: from the cache when something asked for it already, else evaluated
// outside the cache (the value Space::field would give), so that it is released as soon as the
// caller lets go of it instead of staying cached until the next image.
cv::Mat conceptField(core::Space& space, const core::Identifier& id, representation::Representation& model) {
  const auto cached = space.cached().find(id);
  if (cached != space.cached().end()) return cached->second.mat;
  return model.evaluate(space).mat;
}

// Scores to six decimals: single-precision noise beyond that only hides the numbers.
double rounded(float value) { return std::isfinite(value) ? std::round(value * 1e6) / 1e6 : value; }

json number(float value) {
  if (!std::isfinite(value)) return nullptr;  // JSON has no NaN or infinity
  return rounded(value);
}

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
  for (const core::LocalizedObject& object : objects) report.objects.push_back({object, {}, {}});
  for (const auto& entry : attributes) report.attributes.push_back(entry.first.str());
  return report;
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
    for (const auto& [id, model] : attributes) {
      const cv::Mat map = conceptField(space, id, *model);
      for (std::size_t i = 0; i < objects.size(); ++i)
        report.objects[i].attributes.push_back({id.str(), core::maskMean(map, objects[i])});
      if (sink) sink(id.str(), map);
    }
  }
  // Landmark by landmark, as RelationScores asks.
  RelationScores scores(space, objects);
  for (std::size_t j = 0; j < objects.size() && objects.size() > 1; ++j) {
    for (const auto& entry : relations)
      for (std::size_t i = 0; i < objects.size(); ++i)
        if (i != j) report.objects[i].relations.push_back({entry.first.name, objects[j].object.id, scores(entry.first.name, i, j)});
  }
  return report;
}

std::string reportRecord(const SceneReport& report) {
  json objects = json::array();
  for (const ObjectReport& o : report.objects) {
    const core::LocalizedObject& object = o.object;
    const auto best = object.classes.find(object.type());
    json item = {{"id", object.id},
                 {"box", {object.x, object.y, object.w, object.h}},
                 {"class", object.type()},
                 {"score", best == object.classes.end() ? json(nullptr) : number(best->second)},
                 {"classes", json::object()},
                 {"attributes", json::object()},
                 {"relations", json::array()}};
    for (const auto& [name, score] : object.classes) item["classes"][name] = number(score);
    for (const auto& a : o.attributes) item["attributes"][a.attribute] = number(a.value);
    for (const auto& r : o.relations)
      item["relations"].push_back({{"relation", r.relation}, {"landmark", r.landmark_id}, {"value", number(r.value)}});
    objects.push_back(std::move(item));
  }
  json record = {{"image", report.image},
                 {"width", report.size.width},
                 {"height", report.size.height},
                 {"objects", std::move(objects)}};
  markDamage(record, report.damage);
  return dump(record);
}

std::string errorRecord(const std::string& image, const std::string& message) {
  return dump({{"image", image}, {"error", message}});
}

namespace {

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

std::string queryRecord(const std::string& image, const QueryResult& result, const std::optional<std::string>& heatmap) {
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
    list.push_back({{"id", o.id}, {"box", box(o)}, {"class", o.type()}, {"score", number(a.score)},
                    {"landmark", landmark}});
  }
  json record = queryJson(image, result, heatmap, std::move(list));
  markDamage(record, damage);
  return dump(record);
}

std::string queryErrorRecord(const std::string& image, const std::string& query, const std::string& message) {
  return dump({{"image", image}, {"query", query}, {"error", message}});
}

}  // namespace velmori::toolkit
