#include <velmori/toolkit/learn.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <set>

#include <velmori/colour.hpp>
#include <velmori/space.hpp>
#include <velmori/toolkit/error.hpp>
#include <velmori/toolkit/scene.hpp>
#include <velmori/toolkit/vocabulary.hpp>

namespace velmori::toolkit {

using core::Identifier;

namespace {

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

// The regions of `examples` on the image at `path`, checked to lie inside it.
std::vector<cv::Rect> regionsOn(const std::string& path, const std::vector<Example>& examples, const cv::Size& size,
                                const char* what) {
  std::vector<cv::Rect> regions;
  for (const Example& e : examples)
    if (e.image == path) regions.push_back(checkInside(e.region, size, std::string(what) + " " + path + ":" + toString(e.region)));
  return regions;
}

double shareOf(const representation::JointGaussian& model, const cv::Mat& samples, bool inside) {
  if (samples.empty()) return 1.0;
  const double boundary = 2.0 * std::log(2.0);  // d^2 where the model's value is 0.5
  std::size_t count = 0;
  for (int r = 0; r < samples.rows; ++r) {
    const bool in = model.distanceSquared(samples.ptr<float>(r)) <= boundary;
    count += in == inside ? 1 : 0;
  }
  return static_cast<double>(count) / samples.rows;
}

LearnResult learnJoint(const LearnRequest& request) {
  core::Space space;
  LearnResult result;
  std::vector<Identifier> dims;
  cv::Mat examples, counters;
  const std::vector<std::string> order = imagesInOrder(request);
  for (const std::string& path : order) {
    const cv::Mat image = loadImage(path, request.limits);
    const auto positive = regionsOn(path, request.examples, image.size(), "example");
    const auto negative = regionsOn(path, request.counterExamples, image.size(), "counter-example");
    space.update(image);
    prepareSpace(space, request, dims);
    for (const cv::Rect& region : positive) examples.push_back(sampleExamples(space, dims, region));
    for (const cv::Rect& region : negative) counters.push_back(sampleExamples(space, dims, region));
    result.regions += positive.size();
    result.counterRegions += negative.size();
  }
  result.images = order.size();
  const std::string what = "learning '" + request.concept + "'";
  if (examples.empty()) throw InputError(what + ": the example regions hold no pixel with finite values");
  try {
    const representation::JointGaussian model =
        representation::learnJointGaussian(request.type, dims, examples, counters);
    result.concept = fromJoint(request.concept, model);
    result.examplesInside = shareOf(model, examples, true);
    result.counterOutside = shareOf(model, counters, false);
  } catch (const representation::ModelError& e) {
    throw InputError(what + ": " + e.what());
  }
  if (result.concept.type == representation::Object) result.concept.threshold = request.threshold;
  return result;
}

// Samples every example region and, as the environment, every image once (in order of first use).
void sample(const LearnRequest& request, core::Space& space, LearnResult& result) {
  std::vector<std::string> order;
  for (const Example& e : request.examples)
    if (std::find(order.begin(), order.end(), e.image) == order.end()) order.push_back(e.image);
  std::vector<Identifier> dims;
  for (const std::string& path : order) {
    const cv::Mat image = loadImage(path, request.limits);
    std::vector<cv::Rect> regions;
    for (const Example& e : request.examples)
      if (e.image == path) regions.push_back(checkInside(e.region, image.size(), "example " + path + ":" + toString(e.region)));
    space.update(image);
    prepareSpace(space, request, dims);
    for (const cv::Rect& region : regions) space.addTrainingData(Identifier(request.concept), dims, region, 0);
    space.addTrainingData(Identifier("environment"), dims, std::nullopt, 0);
    result.regions += regions.size();
  }
  result.images = order.size();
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

}  // namespace

Example parseExample(const std::string& text, const std::string& what) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) throw InputError(what + " '" + text + "': expected IMAGE:x,y,w,h");
  return {text.substr(0, colon), parseBox(text.substr(colon + 1), what + " '" + text + "'")};
}

// A region gives at most this many samples, every k-th pixel of a regular grid.
constexpr int kMaxSamplesPerRegion = 1 << 18;

cv::Mat sampleExamples(core::Space& space, const std::vector<Identifier>& dims, const cv::Rect& region) {
  const auto area = static_cast<double>(region.area());
  if (area <= kMaxSamplesPerRegion) return representation::sampleRegion(space, dims, region);
  const int step = static_cast<int>(std::ceil(std::sqrt(area / kMaxSamplesPerRegion)));
  cv::Mat grid = cv::Mat::zeros(region.size(), CV_8U);
  for (int r = 0; r < grid.rows; r += step)
    for (int c = 0; c < grid.cols; c += step) grid.at<uchar>(r, c) = 1;
  return representation::sampleRegion(space, dims, region, grid);
}

std::string toString(LearnModel model) { return model == LearnModel::Joint ? "joint" : "gaussian"; }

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

bool overlap(const Box& a, const Box& b) {
  return a.x < endOf(b.x, b.width) && b.x < endOf(a.x, a.width) && a.y < endOf(b.y, b.height) &&
         b.y < endOf(a.y, a.height);
}

void checkNoOverlap(const LearnRequest& request) {
  for (const Example& counter : request.counterExamples) {
    for (const Example& example : request.examples) {
      if (overlap(counter.region, example.region) && sameFile(counter.image) == sameFile(example.image))
        throw InputError("counter-example " + counter.image + ":" + toString(counter.region) + " overlaps example " +
                         example.image + ":" + toString(example.region) +
                         " (a counter-example must show what the concept is not)");
    }
  }
}

}  // namespace

void checkLearnRequest(const LearnRequest& request) {
  if (!isName(request.concept) || !parseIdentifier(request.concept).modifier.empty())
    throw InputError("concept name '" + request.concept +
                     "': use letters, digits, '_', '-' and '.', not ending in _diff or _diff_sq");
  if (request.concept == "environment")
    throw InputError("concept name: 'environment' is kept for the samples of whole images");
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

LearnResult learnConcept(const LearnRequest& request) {
  checkLearnRequest(request);
  if (!request.colour.empty()) {
    LearnResult result;
    result.concept = basicColourConcept(request.colour);
    result.concept.name = request.concept;
    result.concept.type = request.type;
    if (request.type == representation::Object) result.concept.threshold = request.threshold;
    return result;
  }
  if (modelFor(request) == LearnModel::Joint) return learnJoint(request);
  core::Space space;
  LearnResult result;
  sample(request, space, result);
  const Identifier id(request.concept);
  try {
    space.learnGaussian(id, request.type);
  } catch (std::runtime_error* error) {  // the library's one error of its own comes as a pointer
    const std::string message = error->what();
    delete error;
    throw InputError("learning '" + request.concept + "' failed: " + message);
  }
  const std::unique_ptr<representation::Representation> model(space.representation(id).value());
  const auto* gaussian = dynamic_cast<const representation::Gaussian*>(model.get());
  if (!gaussian) throw InputError("learning '" + request.concept + "' gave no Gaussian model");
  result.concept = fromGaussian(request.concept, *gaussian);
  if (result.concept.type == representation::Object) result.concept.threshold = request.threshold;
  checkLearned(result.concept);
  return result;
}

}  // namespace velmori::toolkit
