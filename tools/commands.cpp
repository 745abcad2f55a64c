#include "commands.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include <velmori/dimensions.hpp>
#include <velmori/space.hpp>

#include "concepts.hpp"
#include "heatmap.hpp"
#include "query.hpp"

namespace velmori::tool {

namespace fs = std::filesystem;
using core::Identifier;
using core::LocalizedObject;
using core::Space;
using nlohmann::json;

namespace {

// ---------------------------------------------------------------- input

cv::Rect parseBox(const std::string& text, const std::string& what) {
  int x = 0, y = 0, w = 0, h = 0;
  char tail = 0;
  if (std::sscanf(text.c_str(), "%d,%d,%d,%d%c", &x, &y, &w, &h, &tail) != 4)
    throw InputError(what + ": expected x,y,w,h, got '" + text + "'");
  if (w <= 0 || h <= 0) throw InputError(what + ": box " + text + " is empty");
  return {x, y, w, h};
}

std::string boxText(const cv::Rect& box) {
  return std::to_string(box.x) + "," + std::to_string(box.y) + "," + std::to_string(box.width) + "," +
         std::to_string(box.height);
}

void checkInside(const cv::Rect& box, const cv::Size& size, const std::string& what) {
  if (box.x < 0 || box.y < 0 || box.x + box.width > size.width || box.y + box.height > size.height)
    throw InputError(what + ": box " + boxText(box) + " lies outside the " + std::to_string(size.width) + "x" +
                     std::to_string(size.height) + " image");
}

cv::Mat loadImage(const std::string& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) throw InputError("cannot read image '" + path + "': no such file");
  if (fs::is_directory(path, ec)) throw InputError("cannot read image '" + path + "': it is a folder");
  if (!std::ifstream(path, std::ios::binary)) throw InputError("cannot read image '" + path + "': cannot open it");
  cv::Mat image = cv::imread(path, cv::IMREAD_COLOR);
  if (image.empty()) throw InputError("cannot read image '" + path + "': not an image format this tool can decode");
  return image;
}

bool isImageFile(const fs::path& path) {
  static const std::set<std::string> extensions = {".png", ".jpg", ".jpeg", ".bmp", ".tif", ".tiff", ".webp", ".ppm"};
  std::string ext = path.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return extensions.count(ext) > 0;
}

// The images named by `inputs`: files as given, folders as their image files in name order.
std::vector<std::string> listImages(const std::vector<std::string>& inputs) {
  std::vector<std::string> images;
  for (const std::string& input : inputs) {
    std::error_code ec;
    if (!fs::is_directory(input, ec)) {
      images.push_back(input);
      continue;
    }
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(input, ec))
      if (entry.is_regular_file() && isImageFile(entry.path())) found.push_back(entry.path().string());
    if (found.empty()) throw InputError("folder '" + input + "' holds no images");
    std::sort(found.begin(), found.end());
    images.insert(images.end(), found.begin(), found.end());
  }
  return images;
}

json readJsonFile(const std::string& path, const std::string& what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw InputError("cannot read " + what + " '" + path + "'");
  try {
    return json::parse(in);
  } catch (const json::exception& e) {
    std::string message = e.what();
    const auto end = message.find("] ");
    throw InputError(what + " '" + path + "': malformed JSON: " + message.substr(end == std::string::npos ? 0 : end + 2));
  }
}

LocalizedObject boxRecord(const json& record, const std::string& where) {
  if (!record.is_object() || !record.contains("box") || !record["box"].is_array() || record["box"].size() != 4)
    throw InputError(where + ": expected {\"box\": [x, y, w, h], \"classes\": {name: score}}");
  LocalizedObject object;
  std::array<int, 4> box{};
  for (std::size_t k = 0; k < 4; ++k) {
    if (!record["box"][k].is_number_integer()) throw InputError(where + ": box values must be integers");
    box[k] = record["box"][k].get<int>();
  }
  object.x = box[0], object.y = box[1], object.w = box[2], object.h = box[3];
  if (object.w <= 0 || object.h <= 0) throw InputError(where + ": box is empty");
  if (record.contains("classes")) {
    if (!record["classes"].is_object()) throw InputError(where + ": 'classes' must map names to scores");
    for (const auto& [name, score] : record["classes"].items()) {
      if (!score.is_number()) throw InputError(where + ": score of '" + name + "' must be a number");
      object.classes[name] = score.get<float>();
    }
  }
  return object;
}

// A boxes file: an array of {"box": [x, y, w, h], "classes": {...}} records.
std::vector<LocalizedObject> readBoxes(const std::string& path) {
  if (path.empty()) return {};
  const json doc = readJsonFile(path, "boxes file");
  if (!doc.is_array()) throw InputError("boxes file '" + path + "': expected an array of box records");
  std::vector<LocalizedObject> boxes;
  for (std::size_t k = 0; k < doc.size(); ++k)
    boxes.push_back(boxRecord(doc[k], "boxes file '" + path + "', record " + std::to_string(k + 1)));
  return boxes;
}

// ---------------------------------------------------------------- scene

struct Inputs {
  ConceptSet concepts;
  std::vector<LocalizedObject> boxes;
  std::string boxesPath;
};

Inputs readInputs(const SceneFiles& files) {
  Inputs inputs;
  if (!files.concepts.empty()) inputs.concepts = readConcepts(files.concepts);
  inputs.boxes = readBoxes(files.boxes);
  inputs.boxesPath = files.boxes;
  return inputs;
}

void registerDimensions(Space& space) {
  space.addDimension(dimensions::bias);
  space.addDimension(dimensions::color);
  space.addDimension(dimensions::position);
}

// Gives the space the image and registers the dimensions, the concepts and the boxes.
void prepare(Space& space, const cv::Mat& image, const Inputs& inputs) {
  space.update(image);
  registerDimensions(space);
  registerConcepts(space, inputs.concepts);
  if (inputs.boxes.empty()) return;
  std::vector<std::string> classes;
  for (std::size_t k = 0; k < inputs.boxes.size(); ++k) {
    const LocalizedObject& b = inputs.boxes[k];
    checkInside({b.x, b.y, b.w, b.h}, space.size, "boxes file '" + inputs.boxesPath + "', record " + std::to_string(k + 1));
    for (const auto& entry : b.classes) classes.push_back(entry.first);
  }
  const std::vector<LocalizedObject> boxes = inputs.boxes;
  space.addLocalizedObjects([boxes](Space&) { return boxes; }, classes);
}

std::set<std::string> knownNames(Space& space) {
  std::set<std::string> names;
  for (const auto& entry : space.vocabulary()) names.insert(entry.first.str());
  return names;
}

std::string joined(const std::set<std::string>& names) {
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

void writeImage(const std::string& path, const cv::Mat& image) {
  bool ok = false;
  try {
    ok = cv::imwrite(path, image);
  } catch (const cv::Exception&) {
    ok = false;
  }
  if (!ok) throw InputError("cannot write image '" + path + "'");
}

// Two decimals; values that round to zero print as 0.00 (or +0.00), never as -0.00.
std::string number(double value, bool sign = false) {
  if (std::isnan(value)) return "nan";
  std::ostringstream text;
  if (std::fabs(value) < 0.005) value = 0.0;
  text << std::fixed << std::setprecision(2) << (sign ? std::showpos : std::noshowpos) << value;
  return text.str();
}

std::string statsLine(const FieldStats& stats) {
  std::ostringstream text;
  text << "min " << stats.min << "  max " << stats.max << "  mean " << stats.mean;
  if (stats.nonFinite > 0) text << "  (" << stats.nonFinite << " values not finite)";
  return text.str();
}

// ---------------------------------------------------------------- describe

struct SceneReport {
  std::string image;
  cv::Size size;
  std::vector<LocalizedObject> objects;
  std::map<std::string, core::Description> descriptions;  // by object id
  std::vector<std::string> attributes;                     // attribute concepts, in registry order
};

SceneReport analyse(const std::string& path, const cv::Mat& image, const Inputs& inputs, Space& space) {
  prepare(space, image, inputs);
  SceneReport report{path, space.size, space.detectObjects(), {}, {}};
  for (const core::Description& d : space.describe()) report.descriptions[d.trajector_id] = d;
  for (const auto& [id, model] : space.representations)
    if (model->type == representation::Attribute) report.attributes.push_back(id.str());
  return report;
}

std::string classScore(const LocalizedObject& object) {
  const auto it = object.classes.find(object.type());
  return it == object.classes.end() ? "-" : number(it->second);
}

void printRow(std::ostream& out, const std::vector<std::string>& cells, const std::vector<std::size_t>& widths) {
  std::string line;
  for (std::size_t k = 0; k < cells.size(); ++k)
    line += cells[k] + std::string(widths[k] > cells[k].size() ? widths[k] - cells[k].size() + 2 : 2, ' ');
  while (!line.empty() && line.back() == ' ') line.pop_back();
  out << line << '\n';
}

void printTable(std::ostream& out, const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
    widths.resize(std::max(widths.size(), row.size()), 0);
    for (std::size_t k = 0; k < row.size(); ++k) widths[k] = std::max(widths[k], row[k].size());
  }
  for (const auto& row : rows) printRow(out, row, widths);
}

void printObjects(std::ostream& out, const SceneReport& report) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> header = {"object", "box", "class", "score"};
  header.insert(header.end(), report.attributes.begin(), report.attributes.end());
  rows.push_back(header);
  for (const LocalizedObject& object : report.objects) {
    std::vector<std::string> row = {object.id, boxText({object.x, object.y, object.w, object.h}), object.type(),
                                    classScore(object)};
    const auto it = report.descriptions.find(object.id);
    if (it != report.descriptions.end())
      for (const auto& attribute : it->second.attributes) row.push_back(number(attribute.value));
    rows.push_back(row);
  }
  printTable(out, rows);
}

void printRelations(std::ostream& out, const SceneReport& report) {
  std::vector<std::string> relations;  // names in first-seen order
  std::map<std::pair<std::string, std::string>, std::map<std::string, float>> scores;
  for (const auto& [id, d] : report.descriptions)
    for (const auto& r : d.relations) {
      if (std::find(relations.begin(), relations.end(), r.relation) == relations.end()) relations.push_back(r.relation);
      scores[{id, r.landmark_id}][r.relation] = r.value;
    }
  if (relations.empty()) return;
  out << "\nrelation scores (object relative to landmark; above 0 means it holds):\n";
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> header = {"object", "landmark"};
  header.insert(header.end(), relations.begin(), relations.end());
  rows.push_back(header);
  for (const auto& [pair, values] : scores) {
    std::vector<std::string> row = {pair.first, pair.second};
    for (const auto& name : relations) row.push_back(values.count(name) ? number(values.at(name), true) : "-");
    rows.push_back(row);
  }
  printTable(out, rows);
}

void printReport(std::ostream& out, const SceneReport& report) {
  out << report.image << "  " << report.size.width << "x" << report.size.height << "  " << report.objects.size()
      << (report.objects.size() == 1 ? " object" : " objects") << '\n';
  if (report.objects.empty()) return;
  printObjects(out, report);
  printRelations(out, report);
}

// Scores to six decimals: single-precision noise beyond that only hides the numbers.
double rounded(float value) { return std::isfinite(value) ? std::round(value * 1e6) / 1e6 : value; }

json reportJson(const SceneReport& report) {
  json objects = json::array();
  for (const LocalizedObject& object : report.objects) {
    json item = {{"id", object.id}, {"box", {object.x, object.y, object.w, object.h}}, {"class", object.type()},
                 {"classes", json::object()}, {"attributes", json::object()}, {"relations", json::array()}};
    for (const auto& [name, score] : object.classes) item["classes"][name] = rounded(score);
    const auto it = report.descriptions.find(object.id);
    if (it != report.descriptions.end()) {
      for (const auto& a : it->second.attributes) item["attributes"][a.attribute] = rounded(a.value);
      for (const auto& r : it->second.relations)
        item["relations"].push_back({{"relation", r.relation}, {"landmark", r.landmark_id}, {"value", rounded(r.value)}});
    }
    objects.push_back(item);
  }
  return {{"image", report.image}, {"width", report.size.width}, {"height", report.size.height}, {"objects", objects}};
}

void writePictures(const std::string& dir, const SceneReport& report, const cv::Mat& image, Space& space,
                   std::ostream& err) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!fs::is_directory(dir, ec)) throw InputError("cannot create folder '" + dir + "'");
  const std::string stem = fs::path(report.image).stem().string();
  const std::string overlay = (fs::path(dir) / (stem + "-objects.png")).string();
  writeImage(overlay, drawObjects(image, report.objects));
  for (const std::string& name : report.attributes) {
    const cv::Mat map = space.field(Identifier(name)).mat;
    writeImage((fs::path(dir) / (stem + "-" + name + ".png")).string(), renderHeatmap(map, name));
  }
  err << "wrote " << overlay << " and " << report.attributes.size() << " heat maps to " << dir << '\n';
}

class ProgressBar {
 public:
  ProgressBar(std::ostream& err, std::size_t total) : err(err), total(total), shown(total > 3) {}
  void step(std::size_t done, const std::string& name) {
    if (!shown) return;
    const std::size_t width = 30, filled = width * done / total;
    std::string file = fs::path(name).filename().string().substr(0, 30);
    file.resize(30, ' ');  // wipes a longer name left by the previous step
    err << "\r[" << std::string(filled, '#') << std::string(width - filled, '.') << "] " << done << "/" << total << ' '
        << file << std::flush;
    if (done == total) err << '\n';
  }

 private:
  std::ostream& err;
  std::size_t total;
  bool shown;
};

// ---------------------------------------------------------------- learn

struct Example {
  std::string image;
  cv::Rect region;
};

Example parseExample(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0)
    throw InputError("--example '" + text + "': expected IMAGE:x,y,w,h");
  return {text.substr(0, colon), parseBox(text.substr(colon + 1), "--example '" + text + "'")};
}

std::vector<Identifier> learnDimensions(const LearnOptions& options, Space& space) {
  const std::set<std::string> known = knownNames(space);
  std::vector<Identifier> dims;
  for (const std::string& name : options.dimensions) {
    if (!known.count(name)) throw InputError("unknown dimension '" + name + "' (known: " + joined(known) + ")");
    dims.emplace_back(name);
  }
  return dims;
}

// Samples every example region and, as the environment, every image once.
void sample(const LearnOptions& options, Space& space, std::size_t& regions, std::size_t& images) {
  std::vector<Example> examples;
  for (const std::string& text : options.examples) examples.push_back(parseExample(text));
  std::vector<std::string> order;
  for (const Example& e : examples)
    if (std::find(order.begin(), order.end(), e.image) == order.end()) order.push_back(e.image);
  std::vector<Identifier> dims;
  for (const std::string& path : order) {
    const cv::Mat image = loadImage(path);
    for (const Example& e : examples)
      if (e.image == path) checkInside(e.region, image.size(), "--example " + path + ":" + boxText(e.region));
    space.update(image);
    if (dims.empty()) {
      registerDimensions(space);
      dims = learnDimensions(options, space);
    }
    for (const Example& e : examples)
      if (e.image == path) space.addTrainingData(Identifier(options.concept), dims, e.region, 0), ++regions;
    space.addTrainingData(Identifier("environment"), dims, std::nullopt, 0);
  }
  images = order.size();
}

void checkLearned(const Concept& c) {
  float sum = 0.0f;
  for (const auto& [dim, mu] : c.mus) {
    const float sigma = c.sigmas.at(dim), theta = c.thetas.at(dim);
    if (!std::isfinite(mu) || !std::isfinite(sigma) || !std::isfinite(theta))
      throw InputError("learning '" + c.name + "' gave no usable statistics for '" + dim + "'");
    if (!(sigma > 0.0f))
      throw InputError("learning '" + c.name + "': the example regions are flat in '" + dim +
                       "' (spread 0); give larger or more varied regions, or fewer dimensions");
    sum += theta;
  }
  if (!(sum > 0.0f))
    throw InputError("learning '" + c.name + "': the examples do not differ from the whole images in any dimension");
}

Concept learnConcept(const LearnOptions& options, Space& space) {
  const Identifier id(options.concept);
  try {
    space.learnGaussian(id, parseType(options.type));
  } catch (std::runtime_error* error) {
    const std::string message = error->what();
    delete error;
    throw InputError("learning '" + options.concept + "' failed: " + message);
  }
  std::unique_ptr<representation::Representation> model(space.representation(id).value());
  const auto* gaussian = dynamic_cast<const representation::Gaussian*>(model.get());
  if (!gaussian) throw InputError("learning '" + options.concept + "' gave no Gaussian model");
  Concept c = fromGaussian(options.concept, *gaussian);
  if (c.type == representation::Object) c.threshold = options.threshold;
  checkLearned(c);
  return c;
}

void checkLearnOptions(const LearnOptions& options) {
  const Identifier id = parseIdentifier(options.concept);
  if (!isName(options.concept) || !id.modifier.empty())
    throw InputError("--concept '" + options.concept + "': use letters, digits, '_', '-' and '.', not ending in _diff");
  if (options.concept == "environment")
    throw InputError("--concept: the name 'environment' is kept for the samples of whole images");
  const auto type = parseType(options.type);
  if (type != representation::Attribute && type != representation::Relation && type != representation::Object)
    throw InputError("--type '" + options.type + "': learn makes attribute, relation or object concepts");
}

void printLearned(std::ostream& out, const Concept& c, std::size_t regions, std::size_t images) {
  out << "learned " << c.name << " (" << typeName(c.type) << ") from " << regions << (regions == 1 ? " region" : " regions")
      << " in " << images << (images == 1 ? " image" : " images") << '\n';
  std::vector<std::vector<std::string>> rows = {{"  dimension", "mu", "sigma", "theta"}};
  auto cell = [](float v) {
    std::ostringstream t;
    t << std::setprecision(4) << v;
    return t.str();
  };
  for (const auto& [dim, mu] : c.mus) rows.push_back({"  " + dim, cell(mu), cell(c.sigmas.at(dim)), cell(c.thetas.at(dim))});
  printTable(out, rows);
}

// ---------------------------------------------------------------- query

void collectNames(const QueryNode& node, std::vector<std::string>& names) {
  names.push_back(node.name);
  if (node.lm) collectNames(*node.lm, names);
  if (node.tr) collectNames(*node.tr, names);
}

void checkQueryNames(const QueryNode& root, Space& space) {
  std::set<std::string> known = knownNames(space);
  for (const LocalizedObject& object : space.detectObjects()) known.insert(object.id);
  std::vector<std::string> names;
  collectNames(root, names);
  for (const std::string& name : names) {
    const Identifier id = parseIdentifier(name);
    const std::string base = id.modifier.empty() ? name : id.name;
    if (!known.count(base)) throw InputError("the query names '" + name + "', which is unknown (known: " + joined(known) + ")");
  }
}

std::string objectAt(const std::vector<LocalizedObject>& objects, cv::Point at) {
  const LocalizedObject* best = nullptr;
  for (const LocalizedObject& o : objects)
    if (cv::Rect(o.x, o.y, o.w, o.h).contains(at) && (!best || o.w * o.h < best->w * best->h)) best = &o;
  return best ? best->id : "no detected object";
}

}  // namespace

// ---------------------------------------------------------------- subcommands

void describe(const DescribeOptions& options, std::ostream& out, std::ostream& err) {
  const Inputs inputs = readInputs(options.files);
  const std::vector<std::string> images = listImages(options.inputs);
  ProgressBar progress(err, images.size());
  json all = json::array();
  for (std::size_t k = 0; k < images.size(); ++k) {
    const cv::Mat image = loadImage(images[k]);
    Space space;
    const SceneReport report = analyse(images[k], image, inputs, space);
    if (options.json) all.push_back(reportJson(report));
    else printReport(out << (k > 0 ? "\n" : ""), report);
    if (!options.outDir.empty()) writePictures(options.outDir, report, image, space, err);
    progress.step(k + 1, images[k]);
  }
  if (options.json) out << json({{"images", all}}).dump(2) << '\n';
}

void field(const FieldOptions& options, std::ostream& out) {
  const Inputs inputs = readInputs(options.files);
  const cv::Mat image = loadImage(options.image);
  Space space;
  prepare(space, image, inputs);
  const Identifier id = parseIdentifier(options.name);
  const std::set<std::string> known = knownNames(space);
  if (!known.count(id.modifier.empty() ? options.name : id.name))
    throw InputError("unknown field '" + options.name + "' (known: " + joined(known) + ")");
  if (!id.modifier.empty() && options.attend.empty())
    throw InputError("'" + options.name + "' is relative to a focus: give --attend x,y,w,h");
  if (!options.attend.empty()) {
    const cv::Rect box = parseBox(options.attend, "--attend");
    checkInside(box, space.size, "--attend");
    space.attend(box.x, box.y, box.width, box.height);
  }
  const cv::Mat map = space.field(id).mat;
  writeImage(options.out, renderHeatmap(map, options.name));
  out << options.name << ": " << statsLine(fieldStats(map)) << '\n' << "wrote " << options.out << '\n';
}

void query(const QueryOptions& options, std::ostream& out) {
  const QueryNode root = parseQuery(options.query);
  const Inputs inputs = readInputs(options.files);
  const cv::Mat image = loadImage(options.image);
  Space space;
  prepare(space, image, inputs);
  checkQueryNames(root, space);
  const cv::Mat map = buildGraph(root)->eval(space).mat;
  const FieldStats stats = fieldStats(map);
  const bool flat = stats.peak.x < 0 || stats.max <= stats.min;
  writeImage(options.out, flat ? renderHeatmap(map, "query") : renderHeatmap(map, "query", stats.peak));
  out << "query: " << toString(root) << '\n' << "field: " << statsLine(stats) << '\n';
  if (flat)
    out << "peak: none (the field is flat)\n";
  else
    out << "peak: pixel " << stats.peak.x << "," << stats.peak.y << " (value " << stats.max << ") on "
        << objectAt(space.detectObjects(), stats.peak) << '\n';
  out << "wrote " << options.out << '\n';
}

void learn(const LearnOptions& options, std::ostream& out) {
  checkLearnOptions(options);
  std::error_code ec;
  ConceptSet concepts;
  if (fs::exists(options.concepts, ec)) concepts = readConcepts(options.concepts);
  Space space;
  std::size_t regions = 0, images = 0;
  sample(options, space, regions, images);
  const Concept learned = learnConcept(options, space);
  const bool replaced = concepts.count(learned.name) > 0;
  concepts[learned.name] = learned;
  writeConcepts(options.concepts, concepts);
  printLearned(out, learned, regions, images);
  out << (replaced ? "replaced " : "added ") << learned.name << " in " << options.concepts << " (" << concepts.size()
      << " concepts)\n";
}

}  // namespace velmori::tool
