#pragma once
// Learning a concept from example regions of images: a Gaussian over the chosen dimensions,
// learned against the whole images, checked to be usable before it is stored.

#include <cstddef>
#include <string>
#include <vector>

#include <velmori/representation.hpp>
#include <velmori/toolkit/boxes.hpp>
#include <velmori/toolkit/concepts.hpp>
#include <velmori/toolkit/image.hpp>

namespace velmori::toolkit {

/// One example region.
struct Example {
  std::string image;  // path of the image file
  Box region;
};

/// Parses "IMAGE:x,y,w,h" (the image path may itself hold ':'). Throws InputError.
Example parseExample(const std::string& text);

/// What to learn.
struct LearnRequest {
  std::string concept;  // a name (isName) not ending in _diff or _diff_sq, not "environment"
  representation::Type type = representation::Attribute;  // attribute, relation or object
  std::vector<std::string> dimensions = {"lightness", "greenred", "blueyellow"};
  std::vector<Example> examples;
  float threshold = 0.5f;  // object concepts: field values at or below it are background
  ImageLimits limits;
};

/// What was learned.
struct LearnResult {
  Concept concept;
  std::size_t regions = 0;
  std::size_t images = 0;
};

/// Throws InputError unless `request` names a concept that can be learned (name and type).
void checkLearnRequest(const LearnRequest& request);
/// Samples every example region and, as the environment, every image once, then learns the
/// Gaussian. Throws InputError for an unreadable image, a region outside its image, an unknown
/// dimension, and examples that give no usable model (flat, or no different from the images).
LearnResult learnConcept(const LearnRequest& request);

}  // namespace velmori::toolkit
