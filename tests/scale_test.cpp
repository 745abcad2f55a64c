// An 8K frame (7680x4320) through colour, a learned concept and detection, with the process's peak
// memory reported against the size of the image.

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <velmori/dimensions.hpp>
#include <velmori/representation.hpp>
#include <velmori/space.hpp>

#include "support.hpp"

namespace {

using velmori::core::FieldSet;
using velmori::core::Identifier;
using velmori::core::Space;
namespace repr = velmori::representation;

constexpr int kWidth = 7680;
constexpr int kHeight = 4320;

double peakMegabytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

// The process's resident memory now.
double residentMegabytes() {
  long pages = 0, resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

constexpr double kMb = 1024.0 * 1024.0;

// A noisy grey-green scene with one red rectangle. The noise is a seeded 64x64 tile repeated
// over the frame: every run sees the same pixels, and making them costs little.
cv::Mat scene(const cv::Rect& red) {
  cv::Mat tile(64, 64, CV_8UC3);
  cv::RNG rng(20261216);
  rng.fill(tile, cv::RNG::UNIFORM, cv::Scalar::all(0), cv::Scalar::all(17));  // 0..16
  cv::Mat image;
  cv::repeat(tile, kHeight / 64 + 1, kWidth / 64, image);
  image = image.rowRange(0, kHeight).clone();
  image += cv::Scalar(90, 110, 100);
  image(red) += cv::Scalar(-50, -70, 100);  // (40, 40, 200) plus the noise
  return image;
}

TEST(Scale, EightKFrameThroughColourLearningAndDetection) {
  auto quiet = std::make_unique<velmori::test::CoutCapture>();

  const cv::Rect red(3000, 1500, 800, 600);
  const cv::Mat image = scene(red);
  const double before = peakMegabytes();

  // Registration runs each generator once; a host does it once, on whatever frame it has.
  Space space;
  space.update(cv::Mat(8, 8, CV_8UC3, cv::Scalar::all(128)));
  space.addDimension(velmori::dimensions::color);
  // Objects where the learned concept is strong.
  space.addObjects([](Space& s) {
    cv::Mat map = s.field(Identifier("red")).mat;
    cv::Mat strong;
    if (!map.empty()) cv::threshold(map, strong, 0.5, 1.0, cv::THRESH_BINARY);
    return FieldSet{{"thing", strong}};
  });

  space.update(image);
  const std::vector<Identifier> dims = {Identifier("lightness"), Identifier("greenred"), Identifier("blueyellow")};

  // A concept learned from a region inside the red rectangle against the whole (reduced) scene.
  space.addTrainingData(Identifier("environment"), dims, std::nullopt, 3);
  space.addTrainingData(Identifier("red"), dims, cv::Rect(3100, 1600, 400, 300), 0);
  space.learnGaussian(Identifier("red"), repr::Attribute);

  const auto objects = space.detectObjects();
  quiet.reset();

  const cv::Mat concept = space.field(Identifier("red")).mat;
  ASSERT_EQ(concept.size(), cv::Size(kWidth, kHeight));
  const double inside = cv::mean(concept(red))[0];
  const double outside = cv::mean(concept(cv::Rect(0, 0, 2000, 1000)))[0];
  EXPECT_GT(inside, 0.5);
  EXPECT_LT(outside, 0.01);

  // The blob of the rectangle, grown by the smoothing (6 px a side), is the one object.
  ASSERT_EQ(objects.size(), 1u);
  const cv::Rect box(objects[0].x, objects[0].y, objects[0].w, objects[0].h);
  EXPECT_EQ(box & red, red);
  EXPECT_LE(box.width, red.width + 12);
  EXPECT_LE(box.height, red.height + 12);

  const double peak = peakMegabytes();
  const double imageMb = static_cast<double>(kWidth) * kHeight * 3 / kMb;
  const double mapMb = static_cast<double>(kWidth) * kHeight * 4 / kMb;
  // `before` already holds the host's own copy of the frame; what the Space added is the rest.
  const double added = peak - before;
  std::printf("8K frame (%.0f MB as 8-bit BGR, %.0f MB per float map): peak RSS %.0f MB, of which %.0f MB "
              "before the Space existed; the Space added %.0f MB = %.1f x the image = %.1f float maps\n",
              imageMb, mapMb, peak, before, added, added / imageMb, added / mapMb);
  RecordProperty("peak_rss_mb", static_cast<int>(peak));

  // What the Space holds once the frame is done: its cached fields (the frame's answers), the
  // buffers its pool keeps for the next frame (within its limit; most are the cached fields
  // themselves) and detection's working maps. releaseMemory frees what nobody else holds.
  double cachedMb = 0.0;
  for (const auto& entry : space.cached()) {
    cachedMb += static_cast<double>(entry.second.mat.total() * entry.second.mat.elemSize()) / kMb;
  }
  const double pooledMb = static_cast<double>(space.pooledBytes()) / kMb;
  const double residentAfter = residentMegabytes();
  EXPECT_LE(space.pooledBytes(), space.poolLimit());
  space.releaseMemory();
  const double residentReleased = residentMegabytes();
  std::printf("after the frame: resident %.0f MB, of which %.0f MB cached fields; pool %.0f MB (limit %.0f MB); "
              "after releaseMemory: resident %.0f MB, pool %.0f MB (the buffers still in use)\n",
              residentAfter, cachedMb, pooledMb, static_cast<double>(space.poolLimit()) / kMb, residentReleased,
              static_cast<double>(space.pooledBytes()) / kMb);
  RecordProperty("resident_after_frame_mb", static_cast<int>(residentAfter));
  RecordProperty("resident_after_release_mb", static_cast<int>(residentReleased));
}

}  // namespace
