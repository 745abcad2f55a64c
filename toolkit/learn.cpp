#include <velmori/toolkit/learn.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <set>

#include <velmori/colour.hpp>
#include <velmori/space.hpp>
#include <velmori/toolkit/budget.hpp>
#include <velmori/toolkit/error.hpp>
#include <velmori/toolkit/query.hpp>
#include <velmori/toolkit/relations.hpp>
#include <velmori/toolkit/scene.hpp>
#include <velmori/toolkit/vocabulary.hpp>

#include "names.hpp"

namespace velmori::toolkit {

using core::Identifier;

namespace {

// Accepts only names in the vocabulary of `space`, so the dimensions must be registered before the
// call. The result keeps the order of the request.
std::vector<Identifier> learnDimensions(const LearnRequest& request, core::Space& space) {
  std::set<std::string> known;
  for (const auto& entry : space.vocabulary()) known.insert(entry.first.str());
  std::vector<Identifier> dims;
  for (const std::string& name : request.dimensions) {
    if (!known.count(name)) throw InputError("unknown dimension '" + name + "' (known: " + knownNames(space) + ")");
    dims.emplace_back(name);
  }
  if (dims.empty()) throw InputError("no dimensions to learn from");
  return dims;
}

// The images of the examples, then of the counter-examples, each once, in order of first use.
std::vector<std::string> imagesInOrder(const LearnRequest& request) {
  std::vector<std::string> order;
  // Examples come first, so an image in both lists keeps its place among the examples and is
  // loaded only once for both kinds of region.
  for (const auto* list : {&request.examples, &request.counterExamples})
    for (const Example& e : *list)
      if (std::find(order.begin(), order.end(), e.image) == order.end()) order.push_back(e.image);
  return order;
}

// Before the first image's dimensions: the Space's progress lines as the request says, its
// dimensions, and the request's dimensions checked against them.
void prepareSpace(core::Space& space, const LearnRequest& request, std::vector<Identifier>& dims) {
  if (!dims.empty()) return;
  space.setProgressLines(request.progressLines);
  if (request.progressSink) space.setProgressSink(request.progressSink);
  addDimensions(space);
  dims = learnDimensions(request, space);
}

// ---------------------------------------------------------------- how many samples

std::uint64_t areaOf(const Box& box) {
  if (box.width <= 0 || box.height <= 0) return 0;  // refused when checked against its image
  constexpr std::int64_t kSide = std::int64_t{1} << 31;
  const auto side = [&](std::int64_t length) { return static_cast<std::uint64_t>(std::min(length, kSide)); };
  return side(box.width) * side(box.height);
}

}  // namespace

std::vector<std::uint64_t> sampleShares(const std::vector<Example>& list) {
  std::vector<std::uint64_t> out;
  std::uint64_t sum = 0;
  for (const Example& e : list) {
    out.push_back(std::min(areaOf(e.region), kMaxSamplesPerRegion));
    sum += out.back();
  }
  if (sum > kMaxSamples)
    for (std::uint64_t& n : out) n = std::max<std::uint64_t>(1, n * kMaxSamples / sum);
  return out;
}

namespace {

// The step of a regular grid that takes about `samples` of `area` pixels.
int gridStep(double area, std::uint64_t samples) {
  return static_cast<int>(std::ceil(std::sqrt(area / static_cast<double>(std::max<std::uint64_t>(samples, 1)))));
}

// What learning keeps besides the Space of the current image: every sample as a float per
// dimension, twice over for the store's growth and once more for the copy learning makes.
std::uint64_t sampleMemory(const LearnRequest& request, bool environment) {
  std::uint64_t samples = 0;
  for (const auto* list : {&request.examples, &request.counterExamples})
    for (const std::uint64_t n : sampleShares(*list)) samples += n;
  if (environment) samples += kMaxSamples;
  return samples * request.dimensions.size() * sizeof(float) * 3;
}

// The image at `path`, refused from its header when learning from it would take more than the
// request's memory budget; a damaged file is noted in `result`.
cv::Mat loadForLearning(const std::string& path, const LearnRequest& request, bool environment, LearnResult& result) {
  MemoryBudget budget(request.memoryBudget, 1);
  const std::uint64_t samples = sampleMemory(request, environment);
  const LoadedImage loaded = readImage(path, request.limits, [&](const ImageHeader& header) {
    budget.admit(header, imageMemory(header, ImageWork::Learn) + samples);
  });
  if (!loaded.damage.empty()) result.damaged.emplace_back(path, loaded.damage);
  return loaded.pixels;
}

// "IMAGE:x,y,w,h", or "x,y,w,h" for a region of the current image (no image named).
std::string exampleText(const Example& e) {
  return e.image.empty() ? toString(e.region) : e.image + ":" + toString(e.region);
}

using Regions = std::vector<std::pair<cv::Rect, std::uint64_t>>;

// The regions of `examples` on the image at `path` (every region when unset), checked to lie
// inside it ("example IMAGE:x,y,w,h: box ... lies outside", or "example: box ..." for a region
// of the current image, whose box says it all), with the samples each may give.
Regions regionsOn(const std::optional<std::string>& path, const std::vector<Example>& examples, const cv::Size& size,
                  const std::string& what) {
  const std::vector<std::uint64_t> allowed = sampleShares(examples);
  Regions regions;
  for (std::size_t k = 0; k < examples.size(); ++k) {
    const Example& e = examples[k];
    if (!path || e.image == *path)
      regions.emplace_back(checkInside(e.region, size, what + (e.image.empty() ? "" : " " + exampleText(e))),
                           allowed[k]);
  }
  return regions;
}

// The share of sample rows that fall on the wanted side of the model's 0.5 boundary. With 4 rows,
// 3 of them within it, the result is 0.75 for `inside` true and 0.25 for false. No samples give
// 1.0, which is what a request without counter-examples reports. Rows must be floats in the
// dimension order of the model.
double shareOf(const representation::JointGaussian& model, const cv::Mat& samples, bool inside) {
  if (samples.empty()) return 1.0;
  const double boundary = 2.0 * std::log(2.0);  // d^2 where the model's value is 0.5
  std::size_t count = 0;
  for (int r = 0; r < samples.rows; ++r) {
    // A sample exactly on the boundary (d^2 = 2 ln 2, about 1.386) counts as inside.
    const bool in = model.distanceSquared(samples.ptr<float>(r)) <= boundary;
    count += in == inside ? 1 : 0;
  }
  return static_cast<double>(count) / samples.rows;
}

// The pixels of the example and of the counter-example regions, one row per pixel.
struct JointSamples {
  cv::Mat examples, counters;
};

// Adds the samples of `positive` and `negative` regions of the Space's current image.
void sampleJoint(core::Space& space, const std::vector<Identifier>& dims, const Regions& positive,
                 const Regions& negative, JointSamples& samples, LearnResult& result) {
  for (const auto& [region, allowed] : positive)
    samples.examples.push_back(sampleExamples(space, dims, region, allowed));
  for (const auto& [region, allowed] : negative)
    samples.counters.push_back(sampleExamples(space, dims, region, allowed));
  result.regions += positive.size();
  result.counterRegions += negative.size();
}

void fitJoint(const LearnRequest& request, const std::vector<Identifier>& dims, const JointSamples& samples,
              LearnResult& result) {
  const std::string what = "learning '" + request.concept + "'";
  if (samples.examples.empty()) throw InputError(what + ": the example regions hold no pixel with finite values");
  try {
    const representation::JointGaussian model =
        representation::learnJointGaussian(request.type, dims, samples.examples, samples.counters);
    result.concept = fromJoint(request.concept, model);
    result.examplesInside = shareOf(model, samples.examples, true);
    result.counterOutside = shareOf(model, samples.counters, false);
  } catch (const representation::ModelError& e) {
    throw InputError(what + ": " + e.what());
  }
  if (result.concept.type == representation::Object) result.concept.threshold = request.threshold;
}

LearnResult learnJoint(const LearnRequest& request) {
  core::Space space;
  LearnResult result;
  std::vector<Identifier> dims;
  JointSamples samples;
  const std::vector<std::string> order = imagesInOrder(request);
  for (const std::string& path : order) {
    const cv::Mat image = loadForLearning(path, request, false, result);
    const Regions positive = regionsOn(path, request.examples, image.size(), "example");
    const Regions negative = regionsOn(path, request.counterExamples, image.size(), "counter-example");
    space.update(image);
    prepareSpace(space, request, dims);
    sampleJoint(space, dims, positive, negative, samples, result);
  }
  result.images = order.size();
  fitJoint(request, dims, samples, result);
  return result;
}

// Appends the values of `dims` over `region` (the whole image when unset) to the samples of
// `id`: every pixel, as Space::addTrainingData takes them, or a regular grid of about `allowed`.
void addSamples(core::Space& space, const Identifier& id, const std::vector<Identifier>& dims,
                const std::optional<cv::Rect>& region, std::uint64_t allowed) {
  const cv::Rect area = region ? *region : cv::Rect(0, 0, space.size.width, space.size.height);
  if (static_cast<std::uint64_t>(area.area()) <= allowed) {
    space.addTrainingData(id, dims, region, 0);
    return;
  }
  const int step = gridStep(area.area(), allowed);
  const std::vector<cv::Mat> maps = space.fields(dims, std::nullopt);
  for (std::size_t n = 0; n < dims.size(); ++n) {
    cv::Mat values = maps[n];
    if (values.depth() != CV_32F) values.convertTo(values, CV_32F);
    std::vector<float>& store = space.trainingData[id][dims[n]];
    for (int r = area.y; r < area.y + area.height; r += step) {
      const float* row = values.ptr<float>(r);
      for (int c = area.x; c < area.x + area.width; c += step) store.push_back(row[c * values.channels()]);
    }
  }
}

// Samples every example region and, as the environment, every image once (in order of first use).
void sample(const LearnRequest& request, core::Space& space, LearnResult& result) {
  std::vector<std::string> order;
  for (const Example& e : request.examples)
    if (std::find(order.begin(), order.end(), e.image) == order.end()) order.push_back(e.image);
  std::vector<Identifier> dims;
  for (const std::string& path : order) {
    const cv::Mat image = loadForLearning(path, request, true, result);
    const Regions regions = regionsOn(path, request.examples, image.size(), "example");
    space.update(image);
    prepareSpace(space, request, dims);
    for (const auto& [region, allowed] : regions) addSamples(space, Identifier(request.concept), dims, region, allowed);
    addSamples(space, Identifier("environment"), dims, std::nullopt, kMaxSamples / order.size());
    result.regions += regions.size();
  }
  result.images = order.size();
}

// Refuses statistics that cannot serve as a concept: a value that is not finite, a spread of zero,
// or weights that add up to nothing. Thetas of 0.3 and 0 pass with a sum of 0.3; 0 and 0 are
// refused.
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

// The library's Gaussian of the samples in the Space under the concept's name against those
// under "environment", checked to be usable. Registers it in the Space (Space::learnGaussian).
Concept fitGaussian(core::Space& space, const LearnRequest& request) {
  const Identifier id(request.concept);
  try {
    space.learnGaussian(id, request.type);
  } catch (std::runtime_error* error) {  // "Environment empty" comes as a pointer, the handler owns it
    const std::string message = error->what();
    delete error;
    throw InputError("learning '" + request.concept + "' failed: " + message);
  }
  const std::unique_ptr<representation::Representation> model(space.representation(id).value());
  const auto* gaussian = dynamic_cast<const representation::Gaussian*>(model.get());
  if (!gaussian) throw InputError("learning '" + request.concept + "' gave no Gaussian model");
  Concept learned = fromGaussian(request.concept, *gaussian);
  if (learned.type == representation::Object) learned.threshold = request.threshold;
  checkLearned(learned);
  return learned;
}

// While it lives, the Space's training samples under the concept's name and "environment" and
// its model of the concept's name are set aside, so that learning sees this call's samples only;
// then they are put back as they were, whatever happened meanwhile.
class SetAside {
 public:
  SetAside(core::Space& space, const Identifier& concept) : space(space), names{concept, Identifier("environment")} {
    if (const auto model = space.representations.find(concept); model != space.representations.end())
      savedModel = model->second;
    for (std::size_t k = 0; k < names.size(); ++k) {
      const auto found = space.trainingData.find(names[k]);
      if (found == space.trainingData.end()) continue;
      savedSamples[k] = std::move(found->second);
      space.trainingData.erase(found);
    }
  }
  ~SetAside() {
    for (std::size_t k = 0; k < names.size(); ++k) {
      space.trainingData.erase(names[k]);
      if (savedSamples[k]) space.trainingData.emplace(names[k], std::move(*savedSamples[k]));
    }
    space.representations.erase(names[0]);
    if (savedModel) space.representations.emplace(names[0], savedModel);
  }
  SetAside(const SetAside&) = delete;
  SetAside& operator=(const SetAside&) = delete;

 private:
  core::Space& space;
  std::array<Identifier, 2> names;
  std::array<std::optional<std::map<Identifier, std::vector<float>>>, 2> savedSamples;
  std::shared_ptr<representation::Representation> savedModel;
};

// ---------------------------------------------------------------- reserved names

// The fields every image has: the built-in dimensions and the image itself.
const std::set<std::string>& builtInFields() {
  static const std::set<std::string> names = [] {
    core::Space space;
    addDimensions(space);  // registered by name, without an image
    std::set<std::string> out = {"current"};
    for (const auto& entry : space.vocabulary())
      if (entry.second == representation::Dimension) out.insert(entry.first.str());
    return out;
  }();
  return names;
}

// Whether a query reads `name` before a noun as an attribute of that name.
bool readAsAWord(const std::string& name) {
  try {
    const QueryNode node = parseQuery(name + " object");
    return node.kind == QueryNode::Kind::Attribute && node.name == name && node.lm &&
           node.lm->kind == QueryNode::Kind::Object;
  } catch (const QueryError&) {
    return false;
  }
}

}  // namespace

std::string reservedName(const std::string& name, representation::Type type) {
  if (builtInFields().count(name))
    return "'" + name + "' is a built-in field of every image (" + detail::joinNames(builtInFields()) + ")";
  const std::vector<std::string>& relations = defaultRelations();
  if (std::find(relations.begin(), relations.end(), name) != relations.end())
    return "'" + name + "' is a relation that answers compute from the objects' boxes";
  if (isSizeComparative(name)) return "'" + name + "' is a comparative that answers compute from the objects' masks";
  if (type != representation::Object && (name == "object" || name == "thing" || name == "item"))
    return "'" + name + "' names any object in queries (an object concept may be named so)";
  if (name == "environment") return "'environment' is kept for the samples of whole images";
  if (!readAsAWord(name)) return "'" + name + "' is a word of the query language, never read as a concept's name";
  return "";
}

// Splits at the last colon, so a path may hold colons itself: "a:b.png:1,2,3,4" gives the image
// "a:b.png" and the box "1,2,3,4". A colon in first place would leave no image name and is
// refused.
Example parseExample(const std::string& text, const std::string& what) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) throw InputError(what + " '" + text + "': expected IMAGE:x,y,w,h");
  return {text.substr(0, colon), parseBox(text.substr(colon + 1), what + " '" + text + "'")};
}

cv::Mat sampleExamples(core::Space& space, const std::vector<Identifier>& dims, const cv::Rect& region,
                       std::uint64_t maxSamples) {
  const auto area = static_cast<double>(region.area());
  if (area <= static_cast<double>(maxSamples)) return representation::sampleRegion(space, dims, region);
  const int step = gridStep(area, maxSamples);
  cv::Mat grid = cv::Mat::zeros(region.size(), CV_8U);
  for (int r = 0; r < grid.rows; r += step)
    for (int c = 0; c < grid.cols; c += step) grid.at<uchar>(r, c) = 1;
  return representation::sampleRegion(space, dims, region, grid);
}

std::string toString(LearnModel model) { return model == LearnModel::Joint ? "joint" : "gaussian"; }

// Attributes, and any type with counter-examples, get the joint model; relations and objects
// without counter-examples get the Gaussian one.
LearnModel defaultModel(representation::Type type, bool counterExamples) {
  return type == representation::Attribute || counterExamples ? LearnModel::Joint : LearnModel::Gaussian;
}

LearnModel modelFor(const LearnRequest& request) {
  return request.model ? *request.model : defaultModel(request.type, !request.counterExamples.empty());
}

LearnModel parseLearnModel(const std::string& text) {
  if (text == "joint") return LearnModel::Joint;
  if (text == "gaussian") return LearnModel::Gaussian;
  throw InputError("unknown model '" + text.substr(0, 40) + "' (expected joint or gaussian)");
}

namespace {

// The file an example names, for comparing the examples of one image given under two spellings.
std::string sameFile(const std::string& path) {
  // The error_code overloads keep file system failures from throwing; each failure falls back to a
  // less resolved spelling of the path.
  std::error_code error;
  const auto absolute = std::filesystem::absolute(path, error);
  if (error) return path;
  const auto canonical = std::filesystem::weakly_canonical(absolute, error);
  return error ? absolute.lexically_normal().string() : canonical.string();
}

// One past the last column (or row) of a box, saturated: the numbers come from a command line.
std::int64_t endOf(std::int64_t start, std::int64_t length) {
  std::int64_t end = 0;
  return __builtin_add_overflow(start, length, &end) ? std::numeric_limits<std::int64_t>::max() : end;
}

// Ends are exclusive, so boxes that only touch do not overlap: x 0 with width 10 and x 10 fail the
// test 10 < 10.
bool overlap(const Box& a, const Box& b) {
  return a.x < endOf(b.x, b.width) && b.x < endOf(a.x, a.width) && a.y < endOf(b.y, b.height) &&
         b.y < endOf(a.y, a.height);
}

void checkNoOverlap(const LearnRequest& request) {
  for (const Example& counter : request.counterExamples) {
    for (const Example& example : request.examples) {
      if (overlap(counter.region, example.region) && sameFile(counter.image) == sameFile(example.image))
        throw InputError("counter-example " + exampleText(counter) + " overlaps example " + exampleText(example) +
                         " (a counter-example must show what the concept is not)");
    }
  }
}

}  // namespace

void checkLearnRequest(const LearnRequest& request) {
  if (!isName(request.concept) || !parseIdentifier(request.concept).modifier.empty())
    throw InputError("concept name '" + request.concept +
                     "': use letters, digits, '_', '-' and '.', not ending in _diff or _diff_sq");
  const std::string reserved = reservedName(request.concept, request.type);
  if (!reserved.empty()) throw InputError("concept name " + reserved + ": choose another name");
  const auto type = request.type;
  if (type != representation::Attribute && type != representation::Relation && type != representation::Object)
    throw InputError("concept type '" + typeName(type) + "': learning makes attribute, relation or object concepts");
  if (!request.colour.empty()) {
    if (!request.examples.empty() || !request.counterExamples.empty())
      throw InputError("a basic colour is defined without examples or counter-examples");
    if (type == representation::Relation || request.model == LearnModel::Gaussian)
      throw InputError("a basic colour makes a joint attribute or object concept");
    basicColourConcept(request.colour);  // an unknown name lists the known ones
    return;
  }
  if (request.examples.empty()) throw InputError("no example regions to learn from");
  if (modelFor(request) == LearnModel::Gaussian && !request.counterExamples.empty())
    throw InputError("counter-examples are taken by the joint model only, not by the gaussian one");
  checkNoOverlap(request);
}

namespace {

// A basic colour's joint model under the request's name and type: nothing to learn.
LearnResult colourConcept(const LearnRequest& request) {
  LearnResult result;
  result.concept = basicColourConcept(request.colour);
  result.concept.name = request.concept;
  result.concept.type = request.type;
  if (request.type == representation::Object) result.concept.threshold = request.threshold;
  return result;
}

}  // namespace

LearnResult learnConcept(const LearnRequest& request) {
  checkLearnRequest(request);
  if (!request.colour.empty()) return colourConcept(request);
  if (modelFor(request) == LearnModel::Joint) return learnJoint(request);
  core::Space space;
  LearnResult result;
  sample(request, space, result);
  result.concept = fitGaussian(space, request);
  return result;
}

LearnResult learnFromImage(core::Space& space, const LearnRequest& request) {
  checkLearnRequest(request);
  if (!request.colour.empty()) return colourConcept(request);
  const std::vector<Identifier> dims = learnDimensions(request, space);
  const Regions positive = regionsOn(std::nullopt, request.examples, space.size, "example");
  LearnResult result;
  result.images = 1;
  if (modelFor(request) == LearnModel::Joint) {
    JointSamples samples;
    const Regions negative = regionsOn(std::nullopt, request.counterExamples, space.size, "counter-example");
    sampleJoint(space, dims, positive, negative, samples, result);
    fitJoint(request, dims, samples, result);
    return result;
  }
  const Identifier id(request.concept);
  const SetAside aside(space, id);
  for (const auto& [region, allowed] : positive) addSamples(space, id, dims, region, allowed);
  addSamples(space, Identifier("environment"), dims, std::nullopt, kMaxSamples);
  result.regions = positive.size();
  result.concept = fitGaussian(space, request);
  return result;
}

}  // namespace velmori::toolkit
