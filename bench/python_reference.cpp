// The C++ side of python_overhead_ratio (bench/python_bench.py): the frame of velmori-bench at
// 640x480 (5 object maps, 5 attribute and 3 relation Gaussians), as update + describe, timed
// here; the scene and the models are written out so that the Python side builds the same frame.
//
//   velmori-python-bench-reference OUT_DIR
//
// Writes OUT_DIR/scene.raw (the BGR image), OUT_DIR/obj<k>.raw (float32 object maps),
// OUT_DIR/scene.json (sizes, models) and OUT_DIR/describe.txt (the description, one score a
// line), then prints "cpu_ms_per_frame: X" and "wall_ms_per_frame: Y" (medians of 7 runs).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include <velmori/space.hpp>

#include "scene.hpp"

namespace {

void writeRaw(const std::string& path, const cv::Mat& m) {
  std::ofstream out(path, std::ios::binary);
  const cv::Mat c = m.isContinuous() ? m : m.clone();
  out.write(reinterpret_cast<const char*>(c.data), static_cast<std::streamsize>(c.total() * c.elemSize()));
}

void writeModels(std::ostream& out, const std::vector<bench::GaussianSpec>& specs) {
  for (std::size_t k = 0; k < specs.size(); ++k) {
    const auto& s = specs[k];
    out << (k ? ",\n" : "") << "    {\"name\": \"" << s.name << "\", \"kind\": \""
        << (s.type == velmori::representation::Relation ? "relation" : "attribute") << "\", \"dims\": [";
    for (std::size_t d = 0; d < s.dims.size(); ++d) {
      const auto& [dim, mu, sigma, theta] = s.dims[d];
      char line[160];
      std::snprintf(line, sizeof line, "%s[\"%s\", %.9g, %.9g, %.9g]", d ? ", " : "", dim.c_str(),
                    static_cast<double>(mu), static_cast<double>(sigma), static_cast<double>(theta));
      out << line;
    }
    out << "]}";
  }
}

double cpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: velmori-python-bench-reference OUT_DIR\n";
    return 2;
  }
  const std::string dir = argv[1];
  std::ostream& out = std::cout;  // the Space's progress lines are made, then dropped (bench::setUp)
  cv::setNumThreads(1);

  const bench::Scene scene = bench::makeScene({640, 480}, 5);
  const auto attributes = bench::attributeSpecs();
  const auto relations = bench::relationSpecs(3);
  auto models = attributes;
  models.insert(models.end(), relations.begin(), relations.end());
  velmori::core::Space space;
  bench::setUp(space, scene, models);

  writeRaw(dir + "/scene.raw", scene.image);
  for (std::size_t k = 0; k < scene.objectMaps.size(); ++k) {
    writeRaw(dir + "/" + bench::objectName(static_cast<int>(k)) + ".raw", scene.objectMaps[k]);
  }
  std::ofstream json(dir + "/scene.json");
  json << "{\"width\": 640, \"height\": 480, \"objects\": " << scene.objectMaps.size() << ", \"models\": [\n";
  writeModels(json, models);
  json << "\n]}\n";

  const auto frame = [&] {
    space.update(scene.image);
    return space.describe();
  };
  std::ofstream text(dir + "/describe.txt");
  for (const auto& d : frame()) {
    char value[64];
    for (const auto& a : d.attributes) {
      std::snprintf(value, sizeof value, "%.9g", static_cast<double>(a.value));
      text << d.trajector_id << " attribute " << a.attribute << ' ' << value << '\n';
    }
    for (const auto& r : d.relations) {
      std::snprintf(value, sizeof value, "%.9g", static_cast<double>(r.value));
      text << d.trajector_id << " relation " << r.relation << ' ' << r.landmark_id << ' ' << value << '\n';
    }
  }
  for (int k = 0; k < 20; ++k) frame();  // warm-up: pools and caches fill

  // Median of 7 runs of 50 frames, in process CPU time and in wall-clock time.
  std::vector<double> cpu, wall;
  for (int run = 0; run < 7; ++run) {
    const double c0 = cpuSeconds();
    const auto w0 = std::chrono::steady_clock::now();
    for (int k = 0; k < 50; ++k) frame();
    wall.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count() / 50);
    cpu.push_back((cpuSeconds() - c0) / 50);
  }
  std::sort(cpu.begin(), cpu.end());
  std::sort(wall.begin(), wall.end());
  out << "cpu_ms_per_frame: " << cpu[3] * 1e3 << "\nwall_ms_per_frame: " << wall[3] * 1e3 << '\n';
  return 0;
}
