#pragma once
// Learning a concept from example regions of images, checked to be usable before it is stored:
// a joint Gaussian (representation::JointGaussian: the examples' mean and full covariance, its
// boundary set by the examples and by optional counter-example regions; the default for
// colours), or the library's Gaussian over the chosen dimensions, learned against the whole
// images (the default for objects and relations).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <velmori/representation.hpp>
#include <velmori/space.hpp>
#include <velmori/toolkit/boxes.hpp>
#include <velmori/toolkit/concepts.hpp>
#include <velmori/toolkit/image.hpp>

namespace velmori::toolkit {

/// One example region.
struct Example {
  std::string image;  // path of the image file
  Box region;
};

/// Parses "IMAGE:x,y,w,h" (the image path may itself hold ':'). Throws InputError, calling the
/// text `what` ("example", "counter-example").
Example parseExample(const std::string& text, const std::string& what = "example");

/// Which model learnConcept fits.
enum class LearnModel {
  /// A joint Gaussian: 1 at the examples' mean, falling with the Mahalanobis distance under
  /// their covariance, scaled so that most example pixels score at least 0.5 and narrowed
  /// towards the counter-examples until most of them score below 0.5. A flat region (singular
  /// covariance) is widened to a small spread, never inverted as it is.
  Joint,
  /// The library's Gaussian (Space::learnGaussian): spreads and weights per dimension from the
  /// examples against the whole images. Takes no counter-examples.
  Gaussian,
};

/// "joint" or "gaussian"; InputError otherwise.
LearnModel parseLearnModel(const std::string& text);
/// "joint" or "gaussian".
std::string toString(LearnModel model);

/// What to learn.
struct LearnRequest {
  std::string concept;  // a name (isName) not ending in _diff or _diff_sq, not "environment"
  representation::Type type = representation::Attribute;  // attribute, relation or object
  /// Unset: the joint model for attribute concepts (colours) and for any concept given
  /// counter-examples; the Gaussian for object and relation concepts otherwise, whose examples
  /// are told apart from the whole images (a joint model of objects of several colours would
  /// take in the table between them).
  std::optional<LearnModel> model;
  std::vector<std::string> dimensions = {"lightness", "greenred", "blueyellow"};
  std::vector<Example> examples;
  /// Regions that are not the concept (joint model only). One that overlaps an example region
  /// of the same image is refused.
  std::vector<Example> counterExamples;
  /// A basic colour name (representation::basicColourNames): the concept is that colour's joint
  /// model, defined from colour science, and nothing is learned (no examples, attribute or
  /// object only).
  std::string colour;
  float threshold = 0.5f;  // object concepts: field values at or below it are background
  ImageLimits limits;
  /// The library's progress lines of the Space the examples are sampled in: made or not
  /// (Space::setProgressLines), and where they go (Space::setProgressSink; empty: std::cout).
  bool progressLines = true;
  core::ProgressSink progressSink;
  /// Memory learning may take: an image whose processing, with the samples it keeps, would take
  /// more is refused from its header (LimitError "memory-budget"; see budget.hpp).
  std::uint64_t memoryBudget = UINT64_MAX;
};

/// What was learned.
struct LearnResult {
  Concept concept;
  std::size_t regions = 0;         // example regions
  std::size_t counterRegions = 0;  // counter-example regions
  std::size_t images = 0;          // images read
  /// Joint model: the share of example pixels scoring at least 0.5, and of counter-example
  /// pixels scoring below 0.5 (1 without counter-examples).
  double examplesInside = 0.0;
  double counterOutside = 1.0;
  /// The images whose files were damaged (LoadedImage::damage), with what the decoder said.
  std::vector<std::pair<std::string, std::string>> damaged;
};

/// Samples one region gives at most: all of its pixels up to this many, else a regular grid.
constexpr std::uint64_t kMaxSamplesPerRegion = std::uint64_t{1} << 18;
/// Samples all the example regions of a request give together at most, and so the
/// counter-example regions, and the whole images the Gaussian learns against: each region's
/// share is cut in proportion when they would give more.
constexpr std::uint64_t kMaxSamples = std::uint64_t{1} << 21;

/// The samples each region of `regions` gives: its pixels up to kMaxSamplesPerRegion, all cut in
/// proportion (each to one at least) so that together they give kMaxSamples at most.
std::vector<std::uint64_t> sampleShares(const std::vector<Example>& regions);

/// The values of `dimensions` over `region` of the Space's current image, one CV_32F row per
/// pixel (representation::sampleRegion), pixels with a value that is not finite left out. A
/// region of more than `maxSamples` pixels gives a regular grid of about that many of them: the
/// mean and covariance need no more, and memory stays bounded.
cv::Mat sampleExamples(core::Space& space, const std::vector<core::Identifier>& dimensions, const cv::Rect& region,
                       std::uint64_t maxSamples = kMaxSamplesPerRegion);

/// The model learned when none is asked for: joint for attribute concepts and for any concept
/// with counter-examples, the Gaussian otherwise.
LearnModel defaultModel(representation::Type type, bool counterExamples);
/// The model learnConcept fits for `request`: its `model`, or the default.
LearnModel modelFor(const LearnRequest& request);

/// Why a concept of `type` may not be named `name`, or empty: the built-in fields (lightness, x,
/// ...), the words of the query language (of, the, under, ...), the relations answers compute
/// from the objects' boxes (left, right, above, below, near), and for anything but an object
/// concept the words for any object (object, thing, item). Such a concept would be stored and
/// never used. (An object concept named "object" is used: it replaces the objectness map.)
std::string reservedName(const std::string& name, representation::Type type);

/// Throws InputError unless `request` can be learned as asked: the concept's name (not a
/// reserved one) and type, at least one example (or a known basic colour and no examples), no
/// counter-examples for the Gaussian model, and no counter-example region overlapping an example
/// region of the same image (the message names both boxes). An unknown colour name lists the
/// known ones.
void checkLearnRequest(const LearnRequest& request);
/// Learns the model the request asks for. Joint: samples the example and counter-example
/// regions of each image and fits representation::learnJointGaussian. Gaussian: samples every
/// example region and, as the environment, every image once, then Space::learnGaussian.
/// Throws InputError for an unreadable image, a region outside its image, an unknown
/// dimension, counter-examples whose colours overlap the examples', and examples that give no
/// usable model (for the Gaussian: flat, or no different from the images).
LearnResult learnConcept(const LearnRequest& request);

/// Learns `request` from regions of the Space's current image, as learnConcept learns from image
/// files: the same checks, samples, models and errors, over the fields the Space has (its own
/// generators and concepts too). Every example and counter-example is a region of that image;
/// their `image` names them in messages and may be empty. The Gaussian is learned against the
/// whole image with this call's samples only: the Space's training samples and models are left
/// as they were, and the concept is returned, not registered. Ignores `limits`, `memoryBudget`
/// and the progress fields (the image is already in the Space, which says where its lines go).
LearnResult learnFromImage(core::Space& space, const LearnRequest& request);

}  // namespace velmori::toolkit
