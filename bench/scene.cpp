/*
 * Builds the benchmarks' input and reads the process's memory figures. makeScene() and the two
 * spec functions return plain data, which setUp() registers with a Space, converting each spec
 * through toModel(). The allocator functions change settings of the whole process, so they belong
 * before the allocations being measured, while pageFaults() is a running total and needs a reading
 * before and after.
 */
#include "scene.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <streambuf>
#include <string>

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <velmori/dimensions.hpp>

namespace bench {

using velmori::core::Field;
using velmori::core::FieldSet;
using velmori::core::Identifier;
using velmori::core::Point;
using velmori::core::Space;
using velmori::representation::Attribute;
using velmori::representation::Relation;

void dropLine(const std::string&) {}

std::ostream& nowhere() {
  // Keeps no put area, so every write reaches it and is swallowed; it holds no state, so any
  // number of threads may write to it.
  struct Swallow : std::streambuf {
    int overflow(int c) override { return c; }
    // Reporting all n characters as written keeps the stream good; a smaller count would set
    // badbit, and later output would skip its formatting.
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
  };
  static Swallow swallow;
  static std::ostream stream(&swallow);
  return stream;
}

Scene makeScene(cv::Size size, int objects, std::uint32_t seed) {
  // One generator feeds the whole scene, noise first, so a changed size or an added draw also
  // alters the boxes that follow.
  std::mt19937 rng(seed);
  Scene scene;
  // A smooth background with a little noise, so the colour planes are not flat.
  scene.image.create(size, CV_8UC3);
  std::uniform_int_distribution<int> noise(-6, 6);
  for (int r = 0; r < size.height; ++r) {
    auto* row = scene.image.ptr<cv::Vec3b>(r);
    for (int c = 0; c < size.width; ++c) {
      const int g = 60 + 100 * c / std::max(1, size.width);
      const int b = 80 + 90 * r / std::max(1, size.height);
      row[c] = cv::Vec3b(cv::saturate_cast<uchar>(b + noise(rng)), cv::saturate_cast<uchar>(g + noise(rng)),
                         cv::saturate_cast<uchar>(110 + noise(rng)));
    }
  }
  // Boxes on a 4 x 4 grid of cells, one per object, with a random colour and extent.
  const int cellW = size.width / 4, cellH = size.height / 4;
  std::uniform_int_distribution<int> channel(0, 255);
  for (int k = 0; k < std::min(objects, 16); ++k) {
    const int cx = (k % 4) * cellW, cy = (k / 4) * cellH;
    std::uniform_int_distribution<int> w(cellW / 3, cellW * 2 / 3), h(cellH / 3, cellH * 2 / 3);
    const int bw = w(rng), bh = h(rng);
    // The margin keeps boxes of neighbouring cells at least 16 pixels apart. The upper bound must
    // not fall below 8, which for the widest box takes cells of at least 46 pixels: 46 - 30 - 8 =
    // 8.
    std::uniform_int_distribution<int> ox(8, cellW - bw - 8), oy(8, cellH - bh - 8);
    const cv::Rect box(cx + ox(rng), cy + oy(rng), bw, bh);
    scene.image(box).setTo(cv::Scalar(channel(rng), channel(rng), channel(rng)));
    cv::Mat map = cv::Mat::zeros(size, CV_32F);
    map(box).setTo(0.9);
    scene.objectMaps.push_back(map);
    scene.boxes.push_back(box);
  }
  return scene;
}

// Means and spreads are in scaled plane units, where a byte c becomes (c / 255 - 0.5) * 3: the
// lightness mean 1.1 of "bright" is a byte of about 221.
std::vector<GaussianSpec> attributeSpecs() {
  return {
      {"blue",
       Attribute,
       {{"lightness", 0.0f, 0.9f, 0.2f}, {"greenred", 0.0f, 0.5f, 0.3f}, {"blueyellow", -0.9f, 0.4f, 2.0f}},
       false},
      {"bright",
       Attribute,
       {{"lightness", 1.1f, 0.3f, 2.5f}, {"greenred", 0.0f, 0.8f, 0.1f}, {"blueyellow", 0.0f, 0.8f, 0.1f}},
       false},
      {"dark",
       Attribute,
       {{"lightness", -1.0f, 0.3f, 2.5f}, {"greenred", 0.0f, 0.8f, 0.1f}, {"blueyellow", 0.0f, 0.8f, 0.1f}},
       false},
      {"green",
       Attribute,
       {{"lightness", 0.1f, 0.7f, 0.3f}, {"greenred", -0.8f, 0.3f, 2.2f}, {"blueyellow", 0.3f, 0.6f, 0.4f}},
       false},
      {"red",
       Attribute,
       {{"lightness", 0.0f, 0.8f, 0.3f}, {"greenred", 0.8f, 0.3f, 2.0f}, {"blueyellow", 0.3f, 0.5f, 0.5f}},
       false},
  };
}

std::vector<GaussianSpec> relationSpecs(int count) {
  std::vector<GaussianSpec> all = {
      {"similar",
       Relation,
       {{"lightness_diff", 0.0f, 0.3f, 1.0f},
        {"greenred_diff", 0.0f, 0.3f, 1.0f},
        {"blueyellow_diff", 0.0f, 0.3f, 1.0f}},
       true},
      {"lighter",
       Relation,
       {{"lightness_diff", 0.8f, 0.4f, 2.0f},
        {"greenred_diff", 0.0f, 1.0f, 0.3f},
        {"blueyellow_diff", 0.0f, 1.0f, 0.3f}},
       true},
      {"redder",
       Relation,
       {{"lightness_diff", 0.0f, 1.0f, 0.3f},
        {"greenred_diff", 0.6f, 0.4f, 2.0f},
        {"blueyellow_diff", 0.0f, 1.0f, 0.3f}},
       true},
      {"bluer",
       Relation,
       {{"lightness_diff", 0.0f, 1.0f, 0.3f},
        {"greenred_diff", 0.0f, 1.0f, 0.3f},
        {"blueyellow_diff", -0.6f, 0.4f, 2.0f}},
       true},
  };
  // Keeps the front of the list: 2 gives similar and lighter, and a negative count gives none.
  all.resize(static_cast<std::size_t>(std::clamp(count, 0, 4)));
  return all;
}

namespace {

// Splits "lightness_diff" into lightness and diff; text without the suffix is passed on whole.
Identifier dimension(const std::string& text) {
  const auto cut = text.find("_diff");
  if (cut == std::string::npos) return Identifier(text);
  return Identifier(text.substr(0, cut), std::string("diff"));
}

}  // namespace

std::unique_ptr<velmori::representation::Gaussian> toModel(const GaussianSpec& model) {
  Point mus, sigmas, thetas;
  for (const auto& [dim, mu, sigma, theta] : model.dims) {
    mus.emplace(dimension(dim), mu);
    sigmas.emplace(dimension(dim), sigma);
    thetas.emplace(dimension(dim), theta);
  }
  return std::make_unique<velmori::representation::Gaussian>(model.type, mus, sigmas, thetas, 1);
}

std::string objectName(int k) { return "obj" + std::to_string(k); }

void setUp(Space& space, const Scene& scene, const std::vector<GaussianSpec>& models) {
  space.setProgressSink(dropLine);
  space.update(scene.image);
  space.addDimension(velmori::dimensions::color);
  for (std::size_t k = 0; k < scene.objectMaps.size(); ++k) {
    const std::string name = objectName(static_cast<int>(k));
    const cv::Mat map = scene.objectMaps[k];
    // Capturing by value lets the generator outlive this loop; copying a cv::Mat shares the pixels
    // and keeps them alive.
    space.addObjects([name, map](Space&) {
      Field f;
      f.mat = map;  // shared with the host, so the Space stores its own copy
      return FieldSet{{name, f}};
    });
  }
  for (const auto& description : models) {
    const auto model = toModel(description);
    // The model is only lent here: the unique_ptr destroys it at the end of each pass.
    space.addRepresentation(Identifier(description.name), model.get());
  }
}

void freshMapsFromTheKernel() {
  // A 640 x 480 CV_32F map takes 1,228,800 bytes, above the 131,072 set here, so it gets its own
  // mapping.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);         // glibc's initial value, kept from now on
  mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);  // small blocks: the heap keeps its pages
}

void reuseHeapForMaps() {
  mallopt(M_MMAP_THRESHOLD, 512 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 1024 * 1024 * 1024);
}

long pageFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt + usage.ru_majflt;
}

long residentKiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  // statm counts pages; with 4096-byte pages the factor is 4. If the file cannot be read, the
  // result is 0.
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

bool resetPeakResident() {
  std::ofstream clear("/proc/self/clear_refs");
  // Writing 5 resets the peak counter. The flush sends it now, so a refused write shows in the
  // state tested next.
  clear << "5" << std::flush;
  return static_cast<bool>(clear);
}

long peakResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // stol skips the blanks after the 6-character label and stops before the unit.
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  // Used when no VmHWM line turns up; Linux gives ru_maxrss in KiB too.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace bench
