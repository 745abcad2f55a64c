#pragma once
// The subcommands of the velmori tool: each puts toolkit calls together and prints. Results go
// to `out`, messages and progress to `err`; each returns the exit status (0, or 1 after errors)
// and throws InputError for input that stops it before it starts.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <velmori/toolkit/answers.hpp>
#include <velmori/toolkit/boxes.hpp>
#include <velmori/toolkit/budget.hpp>
#include <velmori/toolkit/concepts.hpp>
#include <velmori/toolkit/detector.hpp>
#include <velmori/toolkit/image.hpp>
#include <velmori/toolkit/masks.hpp>
#include <velmori/toolkit/learn.hpp>
#include <velmori/toolkit/report.hpp>

namespace velmori::tool {

/// The limits every subcommand accepts, with their flags.
struct Limits {
  toolkit::ImageLimits image;
  toolkit::ConceptLimits concepts;
  toolkit::BoxLimits boxes;
  toolkit::SceneLimits scene;
  std::uint64_t memoryBudget = toolkit::defaultMemoryBudget();  // for all the images in work at once
};

/// The detector's working size unless --detector-size says otherwise.
inline constexpr int kDetectorSize = toolkit::kDefaultDetectorSize;

/// Files that every scene-reading subcommand accepts.
struct SceneFiles {
  std::string concepts;            // concepts file, may be empty
  std::string boxes;               // boxes file of an external detector, may be empty
  bool noDefaults = false;         // leave out the default vocabulary
  toolkit::ObjectOptions objects;  // detection options, and whether boxes replace detection
  std::string detector;            // --detector: a hub model name or a folder; empty: none
  toolkit::DetectorOptions detectorOptions = toolkit::DetectorOptions::working(kDetectorSize);
  toolkit::MaskOptions masks;       // how boxes get their masks (--masks)
  bool progressLines = false;       // the library's progress lines (--verbose)
  core::ProgressSink progressSink;  // where they go; empty: std::cout
};

/// How a batch of images runs.
struct BatchOptions {
  unsigned jobs = 0;       // 0: one per core
  bool failFast = false;   // stop at the first image that fails
  bool recursive = false;  // folders with their subfolders
  bool progress = false;   // a progress bar even when standard error is no terminal
};

struct DescribeOptions {
  std::vector<std::string> inputs;  // images and folders of images
  SceneFiles files;
  std::string outDir;  // overlay and heat maps go here when set
  bool json = false;   // one JSON document at the end
  bool jsonl = false;  // one JSON record per image, as each finishes
  BatchOptions batch;
};

struct FieldOptions {
  std::string image;
  std::string name;
  std::string out;
  std::optional<toolkit::Box> attend;  // the focus of relative fields
  SceneFiles files;
};

struct QueryOptions {
  std::vector<std::string> inputs;   // images and folders; without --query/--queries the last is the query
  std::vector<std::string> queries;  // --query
  std::string queriesFile;           // --queries
  std::string out;                   // a .png file for one heat map, else a folder
  bool json = false;                 // one JSON document at the end
  bool jsonl = false;                // one JSON record per (image, query), image by image
  bool explain = false;
  std::size_t top = 0;             // answers shown per query; 0: all
  std::size_t maxQueries = 10000;  // queries per run (--query and --queries together)
  SceneFiles files;
  BatchOptions batch;
};

struct LearnOptions {
  toolkit::LearnRequest request;  // checked as the command line is read; its limits are set by learn
  std::string concepts;           // the concepts file to add the concept to
};

struct VocabularyOptions {
  std::string concepts;     // a concepts file whose concepts are listed too, may be empty
  bool noDefaults = false;  // leave out the default vocabulary's concepts
};

int describe(const DescribeOptions& options, const Limits& limits, std::ostream& out, std::ostream& err);
int field(const FieldOptions& options, const Limits& limits, std::ostream& out, std::ostream& err);
int query(const QueryOptions& options, const Limits& limits, std::ostream& out, std::ostream& err);
int learn(const LearnOptions& options, const Limits& limits, std::ostream& out, std::ostream& err);
/// The words a query or a report may use: the default vocabulary, the shape, size and material
/// words, and a concepts file's concepts (which replace default words of their name).
int vocabulary(const VocabularyOptions& options, const Limits& limits, std::ostream& out);

/// The one-line message of whatever `work` throws, or empty when it succeeds. A limit names the
/// flag that raises it; an unknown word, how to add it; OpenCV's errors start "OpenCV: ". Errors of
/// the work on `image` (when given) name it, but for those of a query's words, which are the query's.
std::string captureError(const std::function<void()>& work, const std::string& image = {});

}  // namespace velmori::tool
