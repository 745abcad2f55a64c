#pragma once
// The memory a run may take: each image is let in from its header, before it is decoded, with
// what its processing takes at most, so that a small file whose header claims a huge image
// cannot make a run of several jobs take all the memory there is.

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include <velmori/toolkit/detector.hpp>
#include <velmori/toolkit/image.hpp>

namespace velmori::toolkit {

/// What is done with an image, for the memory it takes.
enum class ImageWork {
  Describe,  // detection and every attribute and relation score, heat maps drawn
  Query,     // detection and the fields of the queries' words (queryWords of them)
  Field,     // one field drawn as a heat map
  Learn,     // the samples of example regions (bounded apart: learn.hpp)
};

/// The most memory processing one image of `header`'s size takes for `work`, decoding included,
/// in bytes: peaks measured per pixel on photos, with a quarter more to spare. `queryWords`: the
/// distinct words of the queries (each may keep a field of the image's size).
std::uint64_t imageMemory(const ImageHeader& header, ImageWork work, std::size_t queryWords = 0);

/// The memory `detector`'s model holds once loaded, shared by all the images of a run: its weights
/// as the network and the transformer keep them, and the module's libraries (measured: 195 MiB
/// for facebook/detr-resnet-50, whose weights file is 159 MiB), from the size of its weights
/// file, with a quarter more to spare.
std::uint64_t detectorModelMemory(const Detector& detector);

/// The most memory one detection at `options`' working size takes besides the image: the
/// network's activations, measured at 218 to 308 bytes per pixel of the working size (427x320 to
/// 1600x1200), counted over shortestEdge x longestEdge, which no image's working size passes,
/// and the network of its own that each detection running at once holds (20 MiB), with a quarter
/// more to spare.
std::uint64_t detectionMemory(const DetectorOptions& options);

/// What is left of a memory budget of `bytes` for the images once `detector`'s model is held.
/// Throws LimitError ("memory-budget") when the model alone takes more.
std::uint64_t budgetBesideDetector(std::uint64_t bytes, const Detector& detector);

/// Three quarters of the memory this process may use (the machine's, or its control group's
/// limit when lower): the default budget.
std::uint64_t defaultMemoryBudget();

/// The memory the images of a run take at once, shared by `workers` that each process one image
/// at a time. Each worker owns a quarter of its even share outright: an image that fits in it is
/// let in at once, and its worker may keep its maps for the next image. A larger image takes the
/// rest from what the workers share, waiting while other workers' images hold it, and its worker
/// lets go of its maps when done (Grant::shared). An image larger than one image may be (the
/// shared part and a worker's own) is refused. Thread-safe.
class MemoryBudget {
 public:
  MemoryBudget(std::uint64_t bytes, unsigned workers);
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  /// The memory one image holds, given back when the grant is destroyed.
  class Grant {
   public:
    Grant() = default;
    Grant(Grant&& other) noexcept;
    Grant& operator=(Grant&& other) noexcept;
    Grant(const Grant&) = delete;
    Grant& operator=(const Grant&) = delete;
    ~Grant();
    /// Whether the image took memory the workers share: its maps must go once it is done.
    bool shared() const { return fromShared > 0; }

   private:
    friend class MemoryBudget;
    Grant(MemoryBudget* budget, std::uint64_t fromShared) : budget(budget), fromShared(fromShared) {}
    void giveBack();
    MemoryBudget* budget = nullptr;
    std::uint64_t fromShared = 0;
  };

  /// Lets in an image that takes `bytes` (imageMemory), waiting as said above. Throws
  /// LimitError ("memory-budget") when it takes more than one image may; `header` names its size.
  Grant admit(const ImageHeader& header, std::uint64_t bytes);

  std::uint64_t bytes() const { return total; }
  /// What one image may take.
  std::uint64_t largestImage() const { return own + sharedPart; }

 private:
  std::uint64_t total, own, sharedPart;
  std::uint64_t sharedInUse = 0;
  std::mutex mutex;
  std::condition_variable released;
};

}  // namespace velmori::toolkit
