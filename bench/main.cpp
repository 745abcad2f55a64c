// Runs the benchmarks with the library's progress lines dropped, prints Google Benchmark's
// table and then one "name: value" line per headline figure, computed from the medians (or the
// single runs) of this process.

#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include <unistd.h>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

#include "scene.hpp"

namespace {

// What is kept of one benchmark, with times in seconds whatever unit the benchmark reports in, so
// that any two can be divided.
struct Figure {
  double seconds = 0.0;  // real time per iteration
  double cpuSeconds = 0.0;
  std::map<std::string, double> counters;
};

// Prints the usual table and, on the way, stores one Figure per benchmark name for main to read
// once all runs are over.
class HeadlineReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, Figure> figures;

  explicit HeadlineReporter(bool colour) : ConsoleReporter(colour ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      const bool single = run.run_type == Run::RT_Iteration;
      // Failed runs and the other aggregates, such as mean and deviation, are left out. A skipped
      // benchmark therefore has no entry, and main prints no figure for it.
      if (run.error_occurred || (!median && !single)) continue;
      // This name carries no aggregate suffix, so the single runs and their median share one key.
      const std::string name = run.run_name.str();
      // A median wins in either order: it overwrites single runs stored earlier, and later single
      // runs are ignored here. Without a median, the last single run stays.
      if (single && medians.count(name)) continue;
      if (median) medians[name] = true;
      Figure f;
      // The adjusted time is per iteration in the run's own unit, and the multiplier is the number
      // of those units in a second: 12.5 ms / 1000 gives 0.0125 s.
      f.seconds = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
      f.cpuSeconds = run.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
      for (const auto& [key, counter] : run.counters) f.counters[key] = counter.value;
      figures[name] = f;
    }
  }

 private:
  std::map<std::string, bool> medians;
};

// Precision here means significant digits: 2.3456 prints as 2.35 and 123.456 as 123.5, while
// 12345.6 turns into 1.235e+04.
void line(std::ostream& os, const std::string& name, double value) {
  std::ostringstream text;
  text.precision(value < 10 ? 3 : 4);
  text << value;
  os << name << ": " << text.str() << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  cv::setNumThreads(1);  // one core, as a host's frame thread
  // Done before any benchmark allocates its maps; BM_ReferenceFrameWarmHeap relies on this being
  // the setting to return to.
  bench::freshMapsFromTheKernel();
  std::ostream& out = std::cout;  // the benchmarks' Spaces drop their lines (bench::dropLine)

  // Initialize takes the flags it knows out of argv, so whatever is left afterwards is an unknown
  // argument and ends the program with 1.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  HeadlineReporter reporter(isatty(STDOUT_FILENO) != 0);  // colours on a terminal only
  reporter.SetOutputStream(&out);
  reporter.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const auto& f = reporter.figures;
  const auto has = [&](const std::string& k) { return f.count(k) != 0; };
  // at throws for a missing name, so callers test has first; a command-line filter can leave any
  // of these benchmarks out.
  const auto sec = [&](const std::string& k) { return f.at(k).seconds; };
  // Prints a over b, or nothing if either is missing. For a speedup the slower one goes first: 20
  // ms over 5 ms prints 4.
  const auto ratio = [&](const std::string& name, const std::string& a, const std::string& b) {
    if (has(a) && has(b)) line(out, name, sec(a) / sec(b));
  };
  out << "\n";
  if (has("BM_Frame/640/480")) {
    line(out, "frame_ms_640x480", sec("BM_Frame/640/480") * 1e3);
    line(out, "frame_cpu_ms_640x480", f.at("BM_Frame/640/480").cpuSeconds * 1e3);
    ratio("speedup_over_reference", "BM_ReferenceFrame/640/480", "BM_Frame/640/480");
    ratio("speedup_over_reference_on_a_warm_heap", "BM_ReferenceFrameWarmHeap/640/480", "BM_Frame/640/480");
    const auto& c = f.at("BM_Frame/640/480").counters;
    if (c.count("faults/frame")) line(out, "page_faults_per_frame", c.at("faults/frame"));
    if (c.count("peak_MiB")) line(out, "frame_peak_memory_MiB", c.at("peak_MiB"));
    if (c.count("before_MiB")) line(out, "resident_before_the_frame_MiB", c.at("before_MiB"));
    ratio("frame_1920x1080_over_640x480", "BM_Frame/1920/1080", "BM_Frame/640/480");
  }
  // The full name has a suffix after 1000, so the entry is found by its beginning: rfind from
  // position 0 matches at the start or not at all.
  for (const auto& [name, figure] : f) {
    if (name.rfind("BM_FrameMemory/1000", 0) == 0 && figure.counters.count("growth_KiB")) {
      line(out, "memory_growth_over_1000_frames_KiB", figure.counters.at("growth_KiB"));
    }
  }
  ratio("gaussian3_over_read3write1_floor", "BM_Gaussian/3/640/480", "BM_FloorRead3Write1/640/480");
  ratio("linear3_over_read3write1_floor", "BM_Linear/3/640/480", "BM_FloorRead3Write1/640/480");
  ratio("color_over_cvtColor", "BM_Color/640/480", "BM_CvtColor/640/480");
  ratio("lookup1000_over_std_map", "BM_IdentifierLookup/1000", "BM_StringMapLookup/1000");
  if (has("BM_DetectSplit/640/480")) line(out, "detect_split_ms_640x480", sec("BM_DetectSplit/640/480") * 1e3);
  if (has("BM_DescribeDefault/640/480"))
    line(out, "describe_default_ms_640x480", sec("BM_DescribeDefault/640/480") * 1e3);
  if (has("BM_FieldCacheHit")) line(out, "field_cache_hit_ns", sec("BM_FieldCacheHit") * 1e9);
  out << std::flush;
  return 0;
}
