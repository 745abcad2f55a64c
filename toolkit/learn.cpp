#include <velmori/toolkit/learn.hpp>

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>

#include <velmori/dimensions.hpp>
#include <velmori/space.hpp>
#include <velmori/toolkit/error.hpp>
#include <velmori/toolkit/scene.hpp>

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
    if (dims.empty()) {
      space.addDimension(dimensions::bias);
      space.addDimension(dimensions::color);
      space.addDimension(dimensions::position);
      dims = learnDimensions(request, space);
    }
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

Example parseExample(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) throw InputError("example '" + text + "': expected IMAGE:x,y,w,h");
  return {text.substr(0, colon), parseBox(text.substr(colon + 1), "example '" + text + "'")};
}

void checkLearnRequest(const LearnRequest& request) {
  if (!isName(request.concept) || !parseIdentifier(request.concept).modifier.empty())
    throw InputError("concept name '" + request.concept +
                     "': use letters, digits, '_', '-' and '.', not ending in _diff or _diff_sq");
  if (request.concept == "environment")
    throw InputError("concept name: 'environment' is kept for the samples of whole images");
  const auto type = request.type;
  if (type != representation::Attribute && type != representation::Relation && type != representation::Object)
    throw InputError("concept type '" + typeName(type) + "': learning makes attribute, relation or object concepts");
  if (request.examples.empty()) throw InputError("no example regions to learn from");
}

LearnResult learnConcept(const LearnRequest& request) {
  checkLearnRequest(request);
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
