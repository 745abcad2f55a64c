// The full frame: update + colour + 5 attribute Gaussians + detection over 5 object maps +
// describe with 3 relation Gaussians over the colour "diff" fields; the straightforward
// reference of the same frame; and memory over 1000 frames.

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <velmori/space.hpp>

#include "reference_frame.hpp"
#include "scene.hpp"

namespace bench {
namespace {

using velmori::core::Description;
using velmori::core::Identifier;
using velmori::core::Space;

// BM_Frame also checks the length of the first description against this number, so the scene and
// that check change together.
constexpr int kObjects = 5;
constexpr int kRelations = 3;

// Holds everything one frame needs. Attributes and relations stay in separate lists because the
// reference takes them separately, while setUp takes one joined list.
struct FrameSetup {
  Scene scene;
  std::vector<GaussianSpec> attributes = attributeSpecs();
  std::vector<GaussianSpec> relations = relationSpecs(kRelations);
  std::unique_ptr<Space> space = std::make_unique<Space>();
  std::vector<Identifier> attributeIds;

  explicit FrameSetup(cv::Size size) : scene(makeScene(size, kObjects)) {
    // A joined copy, so that attributes keeps the attribute models alone and attributeIds below is
    // filled without the relations.
    auto models = attributes;
    models.insert(models.end(), relations.begin(), relations.end());
    setUp(*space, scene, models);
    for (const auto& model : attributes) attributeIds.emplace_back(model.name);
  }

  // The update comes first, so that the fields, the detection and the description all belong to
  // the new image. The attribute fields are requested by name before describe, so their cost is
  // part of the frame even if the description would not ask for them.
  std::vector<Description> frame() {
    space->update(scene.image);
    benchmark::DoNotOptimize(space->field(Identifier("lightness")).mat.data);
    for (const auto& id : attributeIds) benchmark::DoNotOptimize(space->field(id).mat.data);
    benchmark::DoNotOptimize(space->detectObjects().size());
    return space->describe();
  }
};

// The tolerance is absolute up to a magnitude of 1 and relative to b above it: 1e-6 for b = 0.5,
// but 2e-4 for b = 200. A NaN on either side makes the comparison false, so it counts as a
// difference.
bool close(float a, float b) { return std::fabs(a - b) <= 1e-6f * std::max(1.0f, std::fabs(b)); }

// Empty when the two descriptions agree, else what differs first.
std::string compare(const std::vector<Description>& got, const std::vector<Description>& want) {
  // The lengths must match before the loop, because k indexes both lists. Entries are paired by
  // position, so the same objects in another order count as a difference.
  if (got.size() != want.size()) return "object count differs";
  for (std::size_t k = 0; k < got.size(); ++k) {
    const auto &g = got[k], &w = want[k];
    if (g.trajector_id != w.trajector_id) return "ids differ: " + g.trajector_id + " vs " + w.trajector_id;
    // Checked before the inner loops for the same reason: their indices run over g and are used on
    // w as well.
    if (g.attributes.size() != w.attributes.size() || g.relations.size() != w.relations.size()) {
      return "entry count differs for " + g.trajector_id;
    }
    for (std::size_t a = 0; a < g.attributes.size(); ++a) {
      if (g.attributes[a].attribute != w.attributes[a].attribute ||
          !close(g.attributes[a].value, w.attributes[a].value)) {
        return "attribute differs for " + g.trajector_id + ": " + g.attributes[a].attribute;
      }
    }
    for (std::size_t r = 0; r < g.relations.size(); ++r) {
      const auto &gr = g.relations[r], &wr = w.relations[r];
      if (gr.relation != wr.relation || gr.landmark_id != wr.landmark_id || !close(gr.value, wr.value)) {
        return "relation differs for " + g.trajector_id + ": " + gr.relation + " to " + gr.landmark_id;
      }
    }
  }
  return {};
}

// Checks one frame against the reference before timing anything, so a wrong result is reported as
// an error and gets no time. The library may call this function several times while it looks for
// an iteration count, and the check and warm-up then run again.
void BM_Frame(benchmark::State& state) {
  const cv::Size size(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  std::vector<Description> want;
  {
    // The reference's scene is confined to this block and released before the memory readings
    // start; the expected descriptions are what stays.
    const Scene scene = makeScene(size, kObjects);
    want = referenceFrame(scene, attributeSpecs(), relationSpecs(kRelations));
  }
  // Peak memory from here on: the process, the scene the host keeps, and the Space at work.
  const long before = residentKiB();
  const bool peakReset = resetPeakResident();
  FrameSetup setup(size);
  const auto first = setup.frame();  // warm-up frame: pools and caches fill here
  if (const auto why = compare(first, want); !why.empty()) {
    state.SkipWithError(("result differs from the reference: " + why).c_str());
    return;
  }
  if (first.size() != kObjects) state.SkipWithError("detection missed an object");
  // With the checked frame above, four frames run before the fault count starts, which keeps
  // first-use page faults out of faults/frame.
  for (int k = 0; k < 3; ++k) setup.frame();
  const long faults = pageFaults();
  for (auto _ : state) benchmark::DoNotOptimize(setup.frame().size());
  const double frames = static_cast<double>(state.iterations());
  state.counters["faults/frame"] = static_cast<double>(pageFaults() - faults) / frames;
  // The peak is reported only if it could be reset; otherwise it could still hold the peak of an
  // earlier benchmark in the same process.
  if (peakReset) {
    state.counters["peak_MiB"] = static_cast<double>(peakResidentKiB()) / 1024.0;
    state.counters["before_MiB"] = static_cast<double>(before) / 1024.0;
  }
}
BENCHMARK(BM_Frame)->Args({640, 480})->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond);

void BM_ReferenceFrame(benchmark::State& state) {
  const FrameSetup setup({static_cast<int>(state.range(0)), static_cast<int>(state.range(1))});
  benchmark::DoNotOptimize(referenceFrame(setup.scene, setup.attributes, setup.relations).size());
  const long faults = pageFaults();
  for (auto _ : state) {
    benchmark::DoNotOptimize(referenceFrame(setup.scene, setup.attributes, setup.relations).size());
  }
  state.counters["faults/frame"] = static_cast<double>(pageFaults() - faults) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ReferenceFrame)->Args({640, 480})->Unit(benchmark::kMillisecond);

// The reference's arithmetic alone: its fresh maps come from a heap that keeps its pages.
void BM_ReferenceFrameWarmHeap(benchmark::State& state) {
  // The heap setting is process-wide, so it is switched back after the run; otherwise the
  // benchmarks that follow would run on the warm heap too.
  reuseHeapForMaps();
  BM_ReferenceFrame(state);
  freshMapsFromTheKernel();
}
BENCHMARK(BM_ReferenceFrameWarmHeap)->Args({640, 480})->Unit(benchmark::kMillisecond);

// Resident memory after 1000 frames against after the first 10.
void BM_FrameMemory(benchmark::State& state) {
  // The total number of frames, the first 10 included: with 1000, the growth is measured over the
  // remaining 990.
  const int frames = static_cast<int>(state.range(0));
  for (auto _ : state) {
    FrameSetup setup({640, 480});
    for (int k = 0; k < 10; ++k) setup.frame();
    const long before = residentKiB();
    for (int k = 10; k < frames; ++k) setup.frame();
    state.counters["growth_KiB"] = static_cast<double>(residentKiB() - before);
    state.counters["resident_MiB"] = static_cast<double>(residentKiB()) / 1024.0;
  }
}
// One iteration is enough, as the result is the memory counters and not the time. The fixed
// iteration count adds a suffix to the benchmark's name, which is why main looks for it by prefix.
BENCHMARK(BM_FrameMemory)->Arg(1000)->Iterations(1)->Repetitions(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bench
