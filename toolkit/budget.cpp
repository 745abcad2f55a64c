#include <velmori/toolkit/budget.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include <unistd.h>

#include <velmori/toolkit/error.hpp>

namespace velmori::toolkit {

namespace {

// Peak bytes per pixel, measured with the tool on a 4000x3000 photo (max RSS less the empty
// process): describe 35 with heat maps and the sample concepts, a query of one word 25 and 4.2
// more per further word, field 31, learn 17 (joint) to 41 (gaussian, with its environment
// samples, now bounded apart). A quarter more to spare.
std::uint64_t bytesPerPixel(ImageWork work, std::size_t queryWords) {
  switch (work) {
    case ImageWork::Describe: return 44;
    case ImageWork::Query: return 32 + 6 * static_cast<std::uint64_t>(queryWords);
    case ImageWork::Field: return 40;
    case ImageWork::Learn: return 32;
  }
  return 48;
}

constexpr std::uint64_t kMiB = 1 << 20;

std::string inMiB(std::uint64_t bytes) { return std::to_string((bytes + kMiB - 1) / kMiB) + " MiB"; }

// The memory limit of this process's control group (version 2), if it has one.
std::uint64_t groupLimit() {
  std::ifstream groups("/proc/self/cgroup");
  std::string line;
  while (std::getline(groups, line)) {
    if (line.rfind("0::", 0) != 0) continue;
    std::ifstream limit("/sys/fs/cgroup" + line.substr(3) + "/memory.max");
    std::uint64_t bytes = 0;
    if (limit >> bytes) return bytes;  // "max" reads as no number: no limit
  }
  return UINT64_MAX;
}

// Measured with the tool on a 768x576 photo (max RSS with the detector at --detector-size 32 to
// 1200, --masks box, less the same run without it): the model and the module's libraries took
// 36 MiB beside its weights file; a detection at most 308 bytes per pixel of its working size;
// each job detecting at once a network of its own, 20 MiB (--jobs 2 over --jobs 1 at size 32).
constexpr std::uint64_t kDetectorLibraries = 36 * kMiB;
constexpr std::uint64_t kDetectionBytesPerPixel = 308;
constexpr std::uint64_t kNetworkBytes = 20 * kMiB;

std::uint64_t withSpare(std::uint64_t bytes) { return bytes + bytes / 4; }

}  // namespace

std::uint64_t detectorModelMemory(const Detector& detector) {
  std::error_code error;
  const std::uintmax_t weights = std::filesystem::file_size(detector.source() + "/model.safetensors", error);
  // A weights file that cannot be measured now (replaced meanwhile) was read whole: count its cap.
  const std::uint64_t bytes = error ? 8ull << 30 : static_cast<std::uint64_t>(weights);
  return withSpare(bytes + kDetectorLibraries);
}

std::uint64_t detectionMemory(const DetectorOptions& options) {
  const auto pixels = static_cast<std::uint64_t>(std::max(options.shortestEdge, 0)) *
                      static_cast<std::uint64_t>(std::max(options.longestEdge, 0));
  return withSpare(pixels * kDetectionBytesPerPixel + kNetworkBytes);
}

std::uint64_t budgetBesideDetector(std::uint64_t bytes, const Detector& detector) {
  const std::uint64_t model = detectorModelMemory(detector);
  if (model >= bytes)
    throw LimitError("the object detector's model takes up to " + inMiB(model) + ", more than the memory budget of " +
                         inMiB(bytes),
                     "memory-budget");
  return bytes - model;
}

std::uint64_t imageMemory(const ImageHeader& header, ImageWork work, std::size_t queryWords) {
  return header.width * header.height * bytesPerPixel(work, queryWords);
}

std::uint64_t defaultMemoryBudget() {
  const long pages = ::sysconf(_SC_PHYS_PAGES), pageSize = ::sysconf(_SC_PAGESIZE);
  const std::uint64_t machine =
      pages > 0 && pageSize > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize) : 8ull << 30;
  return std::min(machine, groupLimit()) / 4 * 3;
}

MemoryBudget::MemoryBudget(std::uint64_t bytes, unsigned workers)
    : total(bytes), own(bytes / (4 * std::max(workers, 1u))), sharedPart(bytes - own * std::max(workers, 1u)) {}

MemoryBudget::Grant MemoryBudget::admit(const ImageHeader& header, std::uint64_t bytes) {
  if (bytes > largestImage())
    throw LimitError("the image is " + std::to_string(header.width) + "x" + std::to_string(header.height) +
                         ": processing it takes up to " + inMiB(bytes) + ", more than the memory budget of " +
                         inMiB(total) + " lets one image have (" + inMiB(largestImage()) + ")",
                     "memory-budget");
  if (bytes <= own) return Grant();
  const std::uint64_t need = bytes - own;
  std::unique_lock<std::mutex> lock(mutex);
  // Only images in work hold the shared part, and they give it back when done: the wait ends.
  released.wait(lock, [&] { return sharedInUse + need <= sharedPart; });
  sharedInUse += need;
  return Grant(this, need);
}

MemoryBudget::Grant::Grant(Grant&& other) noexcept : budget(other.budget), fromShared(other.fromShared) {
  other.budget = nullptr;
  other.fromShared = 0;
}

MemoryBudget::Grant& MemoryBudget::Grant::operator=(Grant&& other) noexcept {
  if (this != &other) {
    giveBack();
    budget = other.budget;
    fromShared = other.fromShared;
    other.budget = nullptr;
    other.fromShared = 0;
  }
  return *this;
}

MemoryBudget::Grant::~Grant() { giveBack(); }

void MemoryBudget::Grant::giveBack() {
  if (budget == nullptr || fromShared == 0) return;
  {
    const std::lock_guard<std::mutex> lock(budget->mutex);
    budget->sharedInUse -= fromShared;
  }
  budget->released.notify_all();
  budget = nullptr;
  fromShared = 0;
}

}  // namespace velmori::toolkit
