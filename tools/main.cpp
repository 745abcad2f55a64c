// velmori: describe, query and teach concepts on images from the command line.

#include <iostream>
#include <streambuf>
#include <string>

#include <malloc.h>

#include <CLI/CLI.hpp>
#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/core/utils/logger.hpp>

#include <velmori/toolkit/error.hpp>

#include "commands.hpp"

namespace {

using namespace velmori::tool;
using velmori::toolkit::InputError;

// Swallows what is written to it; it keeps no state, so any number of threads may write to it.
class NullBuffer : public std::streambuf {
 protected:
  int overflow(int ch) override { return traits_type::not_eof(ch); }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// The library reports its progress on std::cout. For the whole run, once and before any worker
// starts, those lines go nowhere (or, with --verbose, to standard error), so that standard
// output holds only the results.
class LibraryOutput {
 public:
  explicit LibraryOutput(bool verbose) : saved(std::cout.rdbuf(verbose ? std::cerr.rdbuf() : &null)) {}
  ~LibraryOutput() { std::cout.rdbuf(saved); }
  LibraryOutput(const LibraryOutput&) = delete;
  LibraryOutput& operator=(const LibraryOutput&) = delete;

 private:
  NullBuffer null;
  std::streambuf* saved;
};

std::string oneLine(std::string text) {
  for (char& ch : text)
    if (ch == '\n' || ch == '\r') ch = ' ';
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

int fail(const std::string& message) {
  std::cerr << "velmori: error: " << oneLine(message) << std::endl;
  return 1;
}

struct Commands {
  Limits limits;
  DescribeOptions describe;
  FieldOptions field;
  QueryOptions query;
  LearnOptions learn;
};

void addSceneFiles(CLI::App* command, SceneFiles& files) {
  command->add_option("--concepts", files.concepts, "Concepts file (JSON) to register");
  command->add_option("--boxes", files.boxes,
                      "Boxes of an external detector (JSON array of {box, classes}); they replace detection");
  command->add_flag("--boxes-and-detect", files.objects.detectWithBoxes, "With --boxes: detect objects as well");
  command->add_flag("--no-defaults", files.noDefaults,
                    "Leave out the default vocabulary (colour names, relations, objectness)");
  velmori::core::DetectionOptions& d = files.objects.detection;
  command
      ->add_option("--threshold", d.threshold,
                   "Detection: object map threshold (default: 0.5, or the lowest threshold of the object concepts)")
      ->each([&files](const std::string&) { files.objects.conceptThresholds = false; });
  command->add_option("--smoothing", d.smoothing, "Detection: smoothing sigma as a fraction of the longer side")
      ->capture_default_str()
      ->check(CLI::Range(0.0f, 0.1f));
  command->add_option("--min-size", d.minArea, "Detection: smallest object, as a fraction of the image's pixels")
      ->capture_default_str()
      ->check(CLI::Range(0.0f, 1.0f));
  command->add_option("--max-size", d.maxArea, "Detection: largest object box, as a fraction of the image")
      ->capture_default_str()
      ->check(CLI::Range(0.0f, 1.0f));
  command->add_flag("--allow-large", d.allowImageSized, "Detection: keep objects larger than --max-size");
  command->add_flag("!--no-split", d.split, "Detection: keep touching objects together");
}

void addImageLimits(CLI::App* command, Limits& limits) {
  command->add_option("--max-pixels", limits.image.maxPixels, "Largest image, in pixels (checked before decoding)")
      ->check(CLI::Range(std::uint64_t{1}, velmori::toolkit::ImageLimits::kLargestMaxPixels))
      ->capture_default_str();
  command
      ->add_option("--memory-budget", limits.memoryBudget,
                   "Memory for the images in work at once, such as 4G (checked from each header before decoding; "
                   "default: three quarters of this machine's)")
      ->transform(CLI::AsSizeValue(false))
      ->check(CLI::PositiveNumber);
}

void addSceneLimits(CLI::App* command, Limits& limits) {
  addImageLimits(command, limits);
  command->add_option("--max-concepts", limits.concepts.maxConcepts, "Most concepts in the concepts file")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  command->add_option("--max-boxes", limits.boxes.maxBoxes, "Most records in the boxes file")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
}

void addBatch(CLI::App* command, BatchOptions& batch) {
  command->add_option("-j,--jobs", batch.jobs, "Images processed at once (default: one per core)")
      ->check(CLI::Range(1u, 1024u));
  auto* keepGoing = command->add_flag("--keep-going", "Go on after an image fails (the default)");
  command->add_flag("--fail-fast", batch.failFast, "Stop at the first image that fails")->excludes(keepGoing);
  command->add_flag("-r,--recursive", batch.recursive, "Take the images in subfolders of folders too");
  command->add_flag("--progress", batch.progress, "Show the progress bar even when standard error is no terminal");
}

void addDescribe(CLI::App& app, Commands& c) {
  DescribeOptions& o = c.describe;
  auto* d = app.add_subcommand("describe", "Detect the objects of images and print their attribute and relation scores");
  d->add_option("images", o.inputs, "Images or folders of images")->required();
  addSceneFiles(d, o.files);
  auto* json = d->add_flag("--json", o.json, "Print one JSON document at the end instead of tables");
  d->add_flag("--jsonl", o.jsonl, "Print one JSON record per image as each finishes")->excludes(json);
  d->add_option("--out", o.outDir, "Folder for the object overlay and one heat map per attribute of each image");
  addBatch(d, o.batch);
  addSceneLimits(d, c.limits);
  d->add_option("--max-objects", c.limits.scene.maxObjects, "Most objects per image")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
}

void addField(CLI::App& app, Commands& c) {
  FieldOptions& o = c.field;
  auto* f = app.add_subcommand("field", "Write the field of a dimension or concept as a heat map");
  f->add_option("image", o.image, "Image")->required();
  f->add_option("name", o.name, "Field name, e.g. lightness, red, x_diff (needs --attend)")->required();
  f->add_option("--out", o.out, "Heat map PNG to write")->required();
  f->add_option("--attend", o.attend, "Focus box x,y,w,h for relative fields");
  addSceneFiles(f, o.files);
  addSceneLimits(f, c.limits);
}

void addQuery(CLI::App& app, Commands& c) {
  QueryOptions& o = c.query;
  auto* q = app.add_subcommand("query", "Evaluate queries such as \"red cup left of blue bowl\" on images");
  q->add_option("images", o.inputs, "Images or folders of images; without --query or --queries, the last is the query")
      ->required();
  q->add_option("-q,--query", o.queries, "Query text (repeatable; see the README for the syntax)");
  q->add_option("--queries", o.queriesFile, "File of queries, one per line ('#' starts a comment line)");
  q->add_option("--out", o.out, "Heat map PNG to write (one image and one query), or a folder for them");
  auto* json = q->add_flag("--json", o.json, "Print one JSON record per image and query");
  q->add_flag("--jsonl", o.json, "The same as --json")->excludes(json);
  q->add_flag("--explain", o.explain, "Explain how each query was read");
  q->add_option("--top", o.top, "Answers shown per query (0: all)")->capture_default_str();
  addSceneFiles(q, o.files);
  addBatch(q, o.batch);
  addSceneLimits(q, c.limits);
  q->add_option("--max-objects", c.limits.scene.maxObjects, "Most objects per image")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
}

void addLearn(CLI::App& app, Commands& c) {
  LearnOptions& o = c.learn;
  auto* l = app.add_subcommand("learn", "Learn a concept from example regions and store it in a concepts file");
  l->add_option("--concept", o.concept, "Concept name")->required();
  l->add_option("--type", o.type, "attribute, relation or object")->required();
  auto* example = l->add_option("--example", o.examples, "Example region IMAGE:x,y,w,h (repeatable)");
  auto* counter = l->add_option("--counter", o.counters,
                                "Counter-example region IMAGE:x,y,w,h, something the concept is not (repeatable; "
                                "joint model only): it sets the model's boundary");
  auto* model = l->add_option("--model", o.model,
                              "joint: full covariance of the dimensions, 1 at the examples' mean (the default for "
                              "attributes and with --counter); gaussian: the library's Gaussian learned against "
                              "the whole images (the default for objects and relations)")
                    ->check(CLI::IsMember({"joint", "gaussian"}));
  l->add_option("--concepts", o.concepts, "Concepts file to add the concept to (created if missing)")->required();
  o.dimensions = {"lightness", "greenred", "blueyellow"};
  auto* dims = l->add_option("--dimensions", o.dimensions, "Dimensions to sample")->delimiter(',')->capture_default_str();
  l->add_option("--threshold", o.threshold, "Object concepts: field values at or below it are background")
      ->capture_default_str();
  l->add_option("--colour,--color", o.colour,
                "Store a basic colour name (red, orange, yellow, green, blue, purple, pink, brown, black, white, "
                "grey) as a joint model defined from colour science, instead of learning from examples")
      ->excludes(example)
      ->excludes(counter)
      ->excludes(model)
      ->excludes(dims);
  addImageLimits(l, c.limits);
  l->add_option("--max-concepts", c.limits.concepts.maxConcepts, "Most concepts in the concepts file")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
}

int run(CLI::App& app, Commands& c, bool verbose) {
  std::ostream results(std::cout.rdbuf());  // the real standard output, kept for results
  const LibraryOutput quiet(verbose);
  for (SceneFiles* files : {&c.describe.files, &c.field.files, &c.query.files}) files->progressLines = verbose;
  cv::setNumThreads(1);  // images run in parallel (--jobs), not the steps within one
  const std::string name = app.get_subcommands().front()->get_name();
  int status = 0;
  if (name == "describe") status = describe(c.describe, c.limits, results, std::cerr);
  if (name == "field") status = field(c.field, c.limits, results, std::cerr);
  if (name == "query") status = query(c.query, c.limits, results, std::cerr);
  if (name == "learn") status = learn(c.learn, c.limits, results, std::cerr);
  results.flush();
  return status;
}

// Every image allocates and frees maps of its size. By default glibc gives large freed blocks
// back to the kernel at once, and the next image faults the same pages in again (a third of the
// time of a small image). Kept for reuse instead, memory stays at the peak of one image per job.
void keepFreedMemory() {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);  // glibc's largest: blocks up to 32 MiB come from the heap
  mallopt(M_TRIM_THRESHOLD, 1 << 30);   // and the heap is not shrunk after each image
}

}  // namespace

int main(int argc, char** argv) {
  keepFreedMemory();
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  CLI::App app("velmori: ground concepts in images as heat maps", "velmori");
  bool verbose = false;
  app.add_flag("-v,--verbose", verbose, "Show the library's progress lines on standard error");
  app.require_subcommand(1);
  Commands commands;
  addDescribe(app, commands);
  addField(app, commands);
  addQuery(app, commands);
  addLearn(app, commands);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);
    return fail(std::string(e.what()) + " (see velmori --help)") + 1;
  }
  try {
    return run(app, commands, verbose);
  } catch (const InputError& e) {
    return fail(e.what());
  } catch (const cv::Exception& e) {
    return fail("OpenCV: " + e.err);
  } catch (std::runtime_error* e) {
    const std::string message = e->what();
    delete e;
    return fail(message);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}
