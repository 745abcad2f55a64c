// Micro benchmarks of the library's building blocks at 640x480, 1280x720 and 1920x1080, and the
// memory-bandwidth floor every map operation can be read against.

#include <algorithm>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/imgproc.hpp>

#include <velmori/dimensions.hpp>
#include <velmori/graph.hpp>
#include <velmori/representation.hpp>
#include <velmori/space.hpp>

#include "scene.hpp"

namespace bench {
namespace {

using velmori::core::Field;
using velmori::core::Identifier;
using velmori::core::Point;
using velmori::core::Space;
namespace rep = velmori::representation;

// Width and height become range(0) and range(1), and also the end of the name, as in
// BM_Color/640/480, which main looks up.
void sizes(benchmark::internal::Benchmark* b) {
  for (const auto& [w, h] : {std::pair{640, 480}, {1280, 720}, {1920, 1080}}) b->Args({w, h});
}

// Fits benchmarks whose first two arguments are the size; those with a leading count read range(1)
// and range(2) themselves.
cv::Size sizeOf(const benchmark::State& state) {
  return {static_cast<int>(state.range(0)), static_cast<int>(state.range(1))};
}

// A Space over a scene with colour, bias and position registered and the colour planes cached.
std::unique_ptr<Space> readySpace(const Scene& scene, const std::vector<GaussianSpec>& models = {}) {
  auto space = std::make_unique<Space>();
  setUp(*space, scene, models);
  space->addDimension(velmori::dimensions::bias);
  space->addDimension(velmori::dimensions::position);
  space->field(Identifier("lightness"));
  return space;
}

// Counts 4 bytes per float pixel, so one 640x480 map is 1,228,800 bytes per iteration. The cast
// comes first to make the whole product 64-bit: four 1920x1080 maps are 33,177,600 bytes, which
// would pass the range of int after 65 iterations.
void setMapBytes(benchmark::State& state, cv::Size size, int maps) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * size.area() * 4 * maps);
}

// --- identifiers ---------------------------------------------------------------------------

std::vector<std::string> keyTexts(int n) {
  static const char* stems[] = {"lightness", "greenred", "blueyellow", "red", "left_of", "cup", "near"};
  std::vector<std::string> out;
  for (int k = 0; k < n; ++k) {
    // The running number keeps the keys distinct though the seven stems repeat: k = 0 gives
    // lightness_0, k = 1 gives greenred_1_diff and k = 7 gives lightness_7_diff.
    std::string text = std::string(stems[k % 7]) + "_" + std::to_string(k);
    if (k % 3 == 1) text += "_diff";
    out.push_back(text);
  }
  return out;
}

void BM_IdentifierCompare(benchmark::State& state) {
  // a and b are equal but built separately, and c shares their name, so neither comparison is
  // between plainly different names. The reported time covers both comparisons.
  const Identifier a("lightness", std::string("diff")), b("lightness", std::string("diff")), c("lightness", 0, 2);
  for (auto _ : state) {
    benchmark::DoNotOptimize(a == b);
    benchmark::DoNotOptimize(a < c);
  }
}
BENCHMARK(BM_IdentifierCompare);

// A lookup in a map of state.range(0) keys, probing every key in a shuffled order.
template <typename Key>
void lookupKeys(benchmark::State& state) {
  const auto texts = keyTexts(static_cast<int>(state.range(0)));
  std::map<Key, int> map;
  for (std::size_t k = 0; k < texts.size(); ++k) map.emplace(Key(texts[k]), static_cast<int>(k));
  std::vector<Key> probes;
  std::vector<std::size_t> order(texts.size());
  std::iota(order.begin(), order.end(), 0);
  // The fixed seed gives the same probe order from run to run and for both key types, so their
  // times can be compared.
  std::shuffle(order.begin(), order.end(), std::mt19937(3));
  // The probes are built ahead of the loop, so the time holds the search alone and not the making
  // of a key.
  for (auto k : order) probes.emplace_back(texts[k]);
  std::size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(map.find(probes[next]));
    // Wraps round by comparison instead of a division, which would weigh on so short a loop: with
    // 10 probes, next goes from 9 back to 0. Each probe has its key in the map, so misses are not
    // measured.
    next = next + 1 == probes.size() ? 0 : next + 1;
  }
}

void BM_IdentifierLookup(benchmark::State& state) { lookupKeys<Identifier>(state); }
BENCHMARK(BM_IdentifierLookup)->Arg(10)->Arg(100)->Arg(1000);

// Shares its body with the Identifier version, so the ratio main prints for 1000 keys comes down
// to the key type.
void BM_StringMapLookup(benchmark::State& state) { lookupKeys<std::string>(state); }
BENCHMARK(BM_StringMapLookup)->Arg(10)->Arg(100)->Arg(1000);

void BM_FieldCacheHit(benchmark::State& state) {
  // readySpace has already asked for lightness, so the loop measures fetching a stored field,
  // including the Field object returned.
  const Scene scene = makeScene({640, 480}, 1);
  auto space = readySpace(scene);
  const Identifier id("lightness");
  for (auto _ : state) {
    Field f = space->field(id);
    benchmark::DoNotOptimize(f.mat.data);
  }
}
BENCHMARK(BM_FieldCacheHit);

// --- frame and dimensions --------------------------------------------------------------------

void BM_Update(benchmark::State& state) {
  const Scene scene = makeScene(sizeOf(state), 1);
  Space space;
  // One update before timing, so that the loop measures replacing a frame and not the first one a
  // Space receives.
  space.update(scene.image);
  for (auto _ : state) space.update(scene.image);
}
BENCHMARK(BM_Update)->Apply(sizes)->Unit(benchmark::kMicrosecond);

// The generator is a template argument and is called directly, not through space->field, so the
// maps are produced in each iteration instead of being fetched from the field cache.
template <velmori::core::FieldSet (*Generator)(Space&)>
void BM_Dimension(benchmark::State& state) {
  const Scene scene = makeScene(sizeOf(state), 1);
  auto space = readySpace(scene);
  int maps = 0;
  Generator(*space);  // warm-up: the Space's reused maps exist from here on
  for (auto _ : state) {
    auto set = Generator(*space);
    // The number of maps is taken from the result, so the byte count covers the maps produced and
    // not what was read to make them. The next line needs at least one map in the set.
    maps = static_cast<int>(set.size());
    benchmark::DoNotOptimize(set.begin()->second.mat.data);
  }
  setMapBytes(state, scene.image.size(), maps);
}
BENCHMARK(BM_Dimension<velmori::dimensions::bias>)->Name("BM_Bias")->Apply(sizes)->Unit(benchmark::kMicrosecond);
// The explicit name replaces the template spelling; main finds this benchmark as BM_Color/640/480.
BENCHMARK(BM_Dimension<velmori::dimensions::color>)->Name("BM_Color")->Apply(sizes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Dimension<velmori::dimensions::position>)
    ->Name("BM_Position")
    ->Apply(sizes)
    ->Unit(benchmark::kMicrosecond);

// The yardstick for BM_Color on the same image. lab is declared outside the loop, so it is
// allocated in the first iteration and reused from then on.
void BM_CvtColor(benchmark::State& state) {
  const Scene scene = makeScene(sizeOf(state), 1);
  cv::Mat lab;
  for (auto _ : state) cv::cvtColor(scene.image, lab, cv::COLOR_BGR2Lab);
}
BENCHMARK(BM_CvtColor)->Apply(sizes)->Unit(benchmark::kMicrosecond);

// --- models ----------------------------------------------------------------------------------

const char* kInputs[] = {"lightness", "greenred", "blueyellow", "x", "y", "bias"};

void BM_Linear(benchmark::State& state) {
  const Scene scene = makeScene({static_cast<int>(state.range(1)), static_cast<int>(state.range(2))}, 1);
  auto space = readySpace(scene);
  Point thetas;
  // Each input gets a different weight, from 0.3 for the first to 0.8 for the sixth.
  for (int k = 0; k < state.range(0); ++k) thetas.emplace(Identifier(kInputs[k]), 0.3f + 0.1f * static_cast<float>(k));
  const rep::Linear model(rep::Attribute, thetas);
  model.evaluate(*space);  // inputs cached
  for (auto _ : state) benchmark::DoNotOptimize(model.evaluate(*space).mat.data);
  // The inputs read plus the one map written: 3 inputs make 4 maps, the same count as
  // BM_FloorRead3Write1, so the two throughputs compare directly.
  setMapBytes(state, scene.image.size(), static_cast<int>(state.range(0)) + 1);
}

void BM_Gaussian(benchmark::State& state) {
  const Scene scene = makeScene({static_cast<int>(state.range(1)), static_cast<int>(state.range(2))}, 1);
  auto space = readySpace(scene);
  Point mus, sigmas, thetas;
  // The three points must have the same keys, hence one loop for all of them. For k = 2 the values
  // are 0.2, 0.5 and 1.4; the sigmas start at 0.4 and so stay clear of zero.
  for (int k = 0; k < state.range(0); ++k) {
    mus.emplace(Identifier(kInputs[k]), 0.1f * static_cast<float>(k));
    sigmas.emplace(Identifier(kInputs[k]), 0.4f + 0.05f * static_cast<float>(k));
    thetas.emplace(Identifier(kInputs[k]), 1.0f + 0.2f * static_cast<float>(k));
  }
  const rep::Gaussian model(rep::Attribute, mus, sigmas, thetas, 1);
  // An untimed first evaluation, so that fetching the inputs is not charged to the loop.
  model.evaluate(*space);
  for (auto _ : state) benchmark::DoNotOptimize(model.evaluate(*space).mat.data);
  setMapBytes(state, scene.image.size(), static_cast<int>(state.range(0)) + 1);
}

// The input count comes before the size, which gives names such as BM_Gaussian/3/640/480 and six
// combinations in all.
void modelArgs(benchmark::internal::Benchmark* b) {
  for (int inputs : {3, 6}) {
    for (const auto& [w, h] : {std::pair{640, 480}, {1280, 720}, {1920, 1080}}) b->Args({inputs, w, h});
  }
}
BENCHMARK(BM_Linear)->Apply(modelArgs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Gaussian)->Apply(modelArgs)->Unit(benchmark::kMicrosecond);

// --- modifiers -------------------------------------------------------------------------------

void BM_Modifier(benchmark::State& state, const char* modifier) {
  const Scene scene = makeScene(sizeOf(state), 1);
  auto space = readySpace(scene);
  // front needs at least one box, which the single object of this scene supplies. The box is
  // attended once, so all iterations ask for the same field over the same region.
  const cv::Rect box = scene.boxes.front();
  space->attend(box.x, box.y, box.width, box.height);
  const Identifier id("lightness", std::string(modifier));
  space->field(id);  // warm-up
  for (auto _ : state) benchmark::DoNotOptimize(space->field(id).mat.data);
  setMapBytes(state, scene.image.size(), 2);
}
// The second macro argument becomes part of the name, as in BM_Modifier/diff/640/480, and the
// string is passed on as the modifier.
BENCHMARK_CAPTURE(BM_Modifier, diff, "diff")->Apply(sizes)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Modifier, diff_sq, "diff_sq")->Apply(sizes)->Unit(benchmark::kMicrosecond);

// --- scene analysis --------------------------------------------------------------------------

void BM_DetectObjects(benchmark::State& state) {
  const Scene scene =
      makeScene({static_cast<int>(state.range(1)), static_cast<int>(state.range(2))}, static_cast<int>(state.range(0)));
  auto space = readySpace(scene);
  space->detectObjects();  // object maps cached
  for (auto _ : state) {
    // Empties the stored objects so that detection has to run again; the field cache is left
    // alone, so the object maps need not be rebuilt. The clearing itself is part of the time.
    space->setObjectCache({});
    benchmark::DoNotOptimize(space->detectObjects().size());
  }
}
BENCHMARK(BM_DetectObjects)
    ->Apply([](benchmark::internal::Benchmark* b) {
      // The first number is the scene's object count, which is also the number of object maps to
      // search.
      for (int maps : {1, 5}) {
        for (const auto& [w, h] : {std::pair{640, 480}, {1280, 720}, {1920, 1080}}) b->Args({maps, w, h});
      }
    })
    ->Unit(benchmark::kMicrosecond);

void BM_Describe(benchmark::State& state) {
  const Scene scene = makeScene({640, 480}, static_cast<int>(state.range(0)));
  auto space = readySpace(scene, relationSpecs(static_cast<int>(state.range(1))));
  // Missing objects would leave less to describe and make the time look better than it is, so they
  // are reported as an error.
  if (space->detectObjects().size() != scene.boxes.size()) state.SkipWithError("detection missed an object");
  space->describe();  // warm-up
  for (auto _ : state) benchmark::DoNotOptimize(space->describe().size());
}
// All 16 pairings of object and relation counts. The argument names appear in the benchmark's
// name, so it reads BM_Describe/objects:2/relations:1.
BENCHMARK(BM_Describe)
    ->ArgsProduct({{2, 4, 8, 16}, {1, 2, 3, 4}})
    ->ArgNames({"objects", "relations"})
    ->Unit(benchmark::kMillisecond);

void BM_QueryGraph(benchmark::State& state) {
  const Scene scene = makeScene(sizeOf(state), 2);
  auto models = relationSpecs(1);
  // The query has one relation node and one attribute node, so one model of each kind is
  // registered.
  models.push_back(attributeSpecs().back());
  auto space = readySpace(scene, models);
  space->detectObjects();
  namespace g = velmori::graph;
  // The warm-up evaluates the relation with a landmark and no trajector, on graphs of its own; the
  // attribute node first appears in the timed loop.
  for (int warmUp = 0; warmUp < 2; ++warmUp) {
    auto landmark = std::make_shared<g::Object>(Identifier(objectName(1) + "_2"));
    g::Relation(Identifier("similar"), landmark, std::nullopt).eval(*space);
  }
  for (auto _ : state) {
    // A fresh graph each time: nodes keep their first result.
    auto landmark = std::make_shared<g::Object>(Identifier(objectName(1) + "_2"));
    auto trajector = std::make_shared<g::Attribute>(Identifier("red"), std::nullopt);
    g::Relation root(Identifier("similar"), landmark, trajector);
    benchmark::DoNotOptimize(root.eval(*space).mat.data);
  }
}
BENCHMARK(BM_QueryGraph)->Apply(sizes)->Unit(benchmark::kMicrosecond);

// --- memory-bandwidth floor ------------------------------------------------------------------

void BM_FloorCopy(benchmark::State& state) {
  // Filling the source writes to its pages before timing. dst already has the right size and type,
  // so copyTo reuses its memory instead of allocating.
  const cv::Mat src(sizeOf(state), CV_32F, cv::Scalar(0.5));
  cv::Mat dst(sizeOf(state), CV_32F);
  for (auto _ : state) {
    src.copyTo(dst);
    benchmark::DoNotOptimize(dst.data);
  }
  setMapBytes(state, src.size(), 2);
}
BENCHMARK(BM_FloorCopy)->Apply(sizes)->Unit(benchmark::kMicrosecond);

void BM_FloorRead3Write1(benchmark::State& state) {
  const cv::Mat a(sizeOf(state), CV_32F, cv::Scalar(0.5)), b(sizeOf(state), CV_32F, cv::Scalar(0.25)),
      c(sizeOf(state), CV_32F, cv::Scalar(0.125));
  cv::Mat out(sizeOf(state), CV_32F);
  // The loop below runs over the image as one block. That holds because these maps are freshly
  // allocated and so continuous; a view into a larger image would have gaps between its rows.
  const std::size_t n = a.total();
  for (auto _ : state) {
    const float* pa = a.ptr<float>();
    const float* pb = b.ptr<float>();
    const float* pc = c.ptr<float>();
    float* po = out.ptr<float>();
    for (std::size_t i = 0; i < n; ++i) po[i] = pa[i] + pb[i] + pc[i];
    benchmark::DoNotOptimize(out.data);
    // Makes the compiler treat the output as read by someone else, so the stores have to happen in
    // each iteration.
    benchmark::ClobberMemory();
  }
  // Three maps read and one written: 4,915,200 bytes per iteration at 640x480.
  setMapBytes(state, a.size(), 4);
}
// At 640x480 this is the divisor of main's figures for the three-input Linear and Gaussian, so a
// ratio near 1 means the model costs little more than moving its data.
BENCHMARK(BM_FloorRead3Write1)->Apply(sizes)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace bench
