#pragma once
// Synthetic scenes shared by the benchmarks and the reference frame: a colour image with a few
// coloured boxes, one object map per box, and the attribute and relation Gaussian models.

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include <opencv2/core.hpp>

#include <velmori/space.hpp>

namespace bench {

/// One Gaussian concept: per input dimension (text form) its mean, spread and weight.
struct GaussianSpec {
  std::string name;
  velmori::representation::Type type;
  std::vector<std::tuple<std::string, float, float, float>> dims;  // (dimension, mu, sigma, theta)
  bool onDiff = false;  // inputs are the "diff" fields of the colour dimensions
};

struct Scene {
  cv::Mat image;                    // 8-bit BGR
  std::vector<cv::Mat> objectMaps;  // CV_32F, one blob each, named obj0, obj1, ...
  std::vector<cv::Rect> boxes;      // the blobs
};

/// A seeded scene of `size` with `objects` coloured boxes (at most 16).
Scene makeScene(cv::Size size, int objects, std::uint32_t seed = 7);

/// The five attribute Gaussians over lightness, greenred and blueyellow.
std::vector<GaussianSpec> attributeSpecs();
/// Up to four relation Gaussians over the "diff" fields of the colour dimensions.
std::vector<GaussianSpec> relationSpecs(int count);

/// The library model of a concept description.
std::unique_ptr<velmori::representation::Gaussian> toModel(const GaussianSpec& description);

/// The progress sink of the benchmarks' Spaces: each line is made, as for a host that logs the
/// lines, and then dropped.
void dropLine(const std::string& line);
/// A stream that formats what is written to it and drops it: where the reference frame prints.
std::ostream& nowhere();

/// Registers colour (needs the image), the object generators of the scene's maps (the host keeps
/// the maps and hands them out shared, as a detector's output would be) and the given models.
/// The Space's progress lines go to dropLine.
void setUp(velmori::core::Space& space, const Scene& scene, const std::vector<GaussianSpec>& models);

/// Names of the scene's object maps.
std::string objectName(int k);

/// Pins glibc's allocator to its initial policy for large blocks: every block of 128 KiB or more
/// (any map) is a fresh mapping from the kernel, released on free, as in a new process before
/// glibc's adaptive threshold moves. Small blocks come from a heap that keeps its pages.
/// Measurements then do not depend on what earlier benchmarks left on the heap.
void freshMapsFromTheKernel();
/// Lets map-sized blocks come from, and go back to, the heap without returning them to the
/// kernel: no page faults once the heap has grown. Undone by freshMapsFromTheKernel().
void reuseHeapForMaps();

/// Minor plus major page faults of the process so far.
long pageFaults();
/// Resident set size now, in KiB.
long residentKiB();
/// Resets the peak resident size where the kernel allows it; returns whether it did.
bool resetPeakResident();
/// Peak resident set size, in KiB (since the last reset when resetPeakResident succeeded).
long peakResidentKiB();

}  // namespace bench
