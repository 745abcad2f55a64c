#include "commands.hpp"

#include <algorithm>
#include <filesystem>
#include <cctype>
#include <functional>
#include <memory>
#include <new>
#include <set>

#include <unistd.h>

#include <opencv2/core/utility.hpp>

#include <velmori/graph.hpp>
#include <velmori/space.hpp>
#include <velmori/toolkit/batch.hpp>
#include <velmori/toolkit/budget.hpp>
#include <velmori/toolkit/detected.hpp>
#include <velmori/toolkit/files.hpp>
#include <velmori/toolkit/image.hpp>
#include <velmori/toolkit/learn.hpp>
#include <velmori/toolkit/nouns.hpp>
#include <velmori/toolkit/object_words.hpp>
#include <velmori/toolkit/query.hpp>
#include <velmori/toolkit/render.hpp>
#include <velmori/toolkit/scene.hpp>
#include <velmori/toolkit/teaching.hpp>
#include <velmori/toolkit/query_words.hpp>
#include <velmori/toolkit/vocabulary.hpp>

#include "printing.hpp"
#include "suggest.hpp"

namespace velmori::tool {

namespace fs = std::filesystem;
namespace tk = velmori::toolkit;
using toolkit::InputError;

namespace {

// ---------------------------------------------------------------- errors

// How a user teaches the tool a word it does not know (a word known as something else, used as
// an attribute, is a mistake in the query instead), and the known word it may be a typo of.
std::string howToAdd(const tk::UnknownWordError& e) {
  const std::string teach = tk::howToTeach(e, tk::Host::Tool);
  if (teach.empty()) return "";
  std::vector<std::string> known(e.known.begin(), e.known.end());
  known.insert(known.end(), e.nouns.begin(), e.nouns.end());
  const std::string typo = didYouMean(e.words.front(), known);
  return (typo.empty() ? "; to add one, " : typo + " To add one, ") + teach;
}

// An error about one image names it. The toolkit's image readers do ("cannot read image 'PATH':
// ..."); what fails later (out of memory, OpenCV's "Failed to allocate", a limit, an output)
// gets the image in front, so that a batch's error line says which image it was.
std::string aboutImage(const std::string& image, const std::string& message) {
  const std::string named = "'" + tk::printable(image) + "'";
  if (image.empty() || message.find(named) != std::string::npos) return message;
  return "image " + named + ": " + message;
}

}  // namespace

// The tool's one translation of errors into messages: only what a message tells apart is caught
// apart (a hint, the image named or not, OpenCV's own text, the library's pointer); velmori's
// other errors (core::Error) and the standard library's give their what().
std::string captureError(const std::function<void()>& work, const std::string& image) {
  try {
    work();
    return "";
  } catch (const tk::LimitError& e) {
    return aboutImage(image, std::string(e.what()) + " (raise it with --" + e.limit + ")");
  } catch (const tk::UnknownWordError& e) {
    return e.what() + howToAdd(e);
  } catch (const tk::QueryError& e) {
    return e.what();
  } catch (const cv::Exception& e) {
    return aboutImage(image, "OpenCV: " + e.err);
  } catch (std::runtime_error* e) {  // Space::learnGaussian's "Environment empty" comes as a pointer
    const std::string message = e->what();
    delete e;
    return aboutImage(image, message);
  } catch (const std::bad_alloc&) {
    return aboutImage(image, "out of memory (lower --jobs, or the limits)");
  } catch (const std::exception& e) {
    return aboutImage(image, e.what());
  }
}

namespace {

// Rethrows what stops a subcommand before it starts with the hint a limit needs.
void orStop(const std::function<void()>& work) {
  // An empty string stands for success, so only the text tells the two outcomes apart. The
  // original exception type is gone after this; callers see an InputError.
  const std::string error = captureError(work);
  if (!error.empty()) throw InputError(error);
}

// ---------------------------------------------------------------- batches

unsigned jobsFor(const BatchOptions& batch, std::size_t items) {
  // One job per core, with a detector too: its networks run side by side, one per job, and
  // the cores the jobs leave go to its threads (shareCores).
  const unsigned wanted = batch.jobs > 0 ? batch.jobs : tk::availableCores();
  // Never more workers than items and never fewer than one: 8 wanted for 3 images gives 3, and an
  // empty batch still gives 1, so there is a Scene for worker 0.
  return static_cast<unsigned>(std::max<std::size_t>(1, std::min<std::size_t>(wanted, items)));
}

bool progressShown(const BatchOptions& batch, std::size_t items) {
  // A single item gets no bar, even when --progress asks for one.
  return items > 1 && (batch.progress || ::isatty(STDERR_FILENO) == 1);
}

// A detector's network and the masks run on OpenCV's threads, the images' other work on the
// jobs: the cores are shared out between them, never jobs x threads beyond the cores.
void shareCores(const tk::SceneInputs& inputs, unsigned jobs) {
  if (!inputs.detector) return;
  const unsigned threads = tk::detectorThreads(jobs, tk::availableCores());
  cv::setNumThreads(threads > 1 ? static_cast<int>(threads) : 0);  // 0: on the calling thread, as main sets
}

// The memory budget of a run's images: what the detector's model leaves of it.
std::uint64_t imagesBudget(const Limits& limits, const tk::SceneInputs& inputs) {
  std::uint64_t bytes = limits.memoryBudget;
  if (inputs.detector) orStop([&] { bytes = tk::budgetBesideDetector(limits.memoryBudget, *inputs.detector); });
  return bytes;
}

// What a detection takes besides the image's own work.
std::uint64_t detectionShare(const tk::SceneInputs& inputs) {
  return inputs.detector ? tk::detectionMemory(inputs.detectorOptions) : 0;
}

// One Scene per worker, all with the same inputs.
std::vector<std::unique_ptr<tk::Scene>> scenesFor(const std::shared_ptr<const tk::SceneInputs>& inputs, unsigned jobs) {
  std::vector<std::unique_ptr<tk::Scene>> scenes;
  // The worker number indexes this list, so a Scene, which changes with each load, stays with one
  // worker. Only the const inputs are shared.
  for (unsigned k = 0; k < jobs; ++k) scenes.push_back(std::make_unique<tk::Scene>(inputs));
  return scenes;
}

std::vector<tk::ImageInput> imagesOf(const std::vector<std::string>& arguments, const BatchOptions& batch,
                                     std::ostream& err) {
  std::size_t skipped = 0;
  std::vector<tk::ImageInput> images = tk::findImages(arguments, batch.recursive, &skipped);
  if (skipped > 0)
    err << "velmori: note: skipped " << skipped << (skipped == 1 ? " subfolder" : " subfolders")
        << " (give -r to include subfolders)\n";
  return images;
}

// The output name of an image without its extension: "sub/photo.jpg" -> "sub/photo".
std::string stemOf(const std::string& relative) {
  const auto slash = relative.find_last_of('/');
  const auto dot = relative.find_last_of('.');
  // A dot counts only behind the last slash and not directly after it, so "a.b/photo" and
  // "sub/.jpg" stay whole.
  const bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
  return hasExtension ? relative.substr(0, dot) : relative;
}

std::shared_ptr<const tk::SceneInputs> readInputs(const SceneFiles& files, const Limits& limits) {
  std::shared_ptr<const tk::SceneInputs> inputs;
  orStop([&] {
    tk::SceneInputs read = tk::readSceneInputs(files.concepts, files.boxes, limits.concepts, limits.boxes);
    read.defaultVocabulary = !files.noDefaults;
    read.objects = files.objects;
    read.progressLines = files.progressLines;
    read.progressSink = files.progressSink;
    read.masks = files.masks;
    if (!files.detector.empty()) {
      read.detector = std::make_shared<const tk::Detector>(tk::Detector::load(files.detector));
      read.detectorOptions = files.detectorOptions;
    }
    inputs = std::make_shared<const tk::SceneInputs>(std::move(read));
  });
  return inputs;
}

// Registers the run's input files with the output folder. The callers do this before their first
// plan(), so that a planned name can be checked against them. An empty path means the file was not
// given.
void protectInputs(tk::OutputFolder& folder, const std::vector<tk::ImageInput>& images, const SceneFiles& files) {
  for (const tk::ImageInput& image : images) folder.protect(image.path);
  if (!files.concepts.empty()) folder.protect(files.concepts);
  if (!files.boxes.empty()) folder.protect(files.boxes);
}

// The outcome of one image: what to print, the errors and warnings to tell, and how many items
// failed.
struct ImageResult {
  std::string text;                  // its tables
  std::vector<std::string> records;  // or its JSON records (--json, --jsonl)
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
  std::size_t failed = 0;
};

std::string damageWarning(const std::string& path, const std::string& damage) {
  return "image '" + tk::printable(path) + "' is damaged (" + tk::printable(damage) +
         "): the parts the decoder could not read are made up, so its objects may be wrong";
}

void tell(std::ostream& err, const ImageResult& result) {
  for (const std::string& warning : result.warnings) err << "velmori: warning: " << warning << '\n';
  for (const std::string& error : result.errors) err << "velmori: error: " << error << '\n';
}

// The distinct words of the queries: each may keep a field of the image's size.
std::size_t distinctWords(const std::vector<std::string>& texts) {
  std::set<std::string> words;
  for (const std::string& text : texts) {
    std::string word;
    for (const char ch : text + " ") {
      if (std::isalnum(static_cast<unsigned char>(ch)) || ch == '_' || ch == '-' || ch == '.') {
        word += ch;
      } else if (!word.empty()) {
        words.insert(word);
        word.clear();
      }
    }
  }
  return words.size();
}

// What a batch reports at its end; a single item's error said it all already.
int finish(std::size_t failed, std::size_t total, const std::string& what, bool stopped, std::ostream& err) {
  if (stopped) err << "velmori: stopped at the first error (--fail-fast)\n";
  if (failed == 0) return 0;
  // The total is the whole batch, including items that --fail-fast left undone: a stop at the
  // first of 10 images reads "1 of 10 images failed".
  if (total > 1) err << "velmori: error: " << failed << " of " << total << " " << what << " failed\n";
  return 1;
}

// The folder and the name of a file path: "out/q.png" -> ("out", "q.png"), "q.png" -> (".", "q.png").
std::pair<std::string, std::string> splitPath(const std::string& path) {
  const fs::path file(path);
  const fs::path folder = file.parent_path();
  return {folder.empty() ? "." : folder.string(), file.filename().string()};
}

// An output folder without its trailing slashes, so that the paths of its outputs read
// "out/x.png", never "out//x.png".
std::string folderPath(const std::string& path) {
  fs::path folder(path);
  while (!folder.has_filename() && folder.has_relative_path()) folder = folder.parent_path();
  return folder.string();
}

// The records of --json as one document, {"<key>": [record, ...]} with one record per line,
// written as each record is delivered: a batch holds only the records in work, never all of them
// (80 images of 200 objects held 1.2 GB of records until the end).
class Document {
 public:
  Document(std::ostream& out, std::string key) : out(out), key(std::move(key)) {}
  void add(const std::string& record) { out << (records++ > 0 ? ",\n  " : "{\"" + key + "\": [\n  ") << record; }
  void finish() { out << (records > 0 ? "\n]}\n" : "{\"" + key + "\": []}\n") << std::flush; }

 private:
  std::ostream& out;
  std::string key;
  std::size_t records = 0;
};

// One image's output, as it is delivered: its records a line each (--jsonl) or into the one
// document (--json), else its tables, a blank line between images.
void printResult(std::ostream& out, const ImageResult& result, bool jsonl, Document& document, std::size_t& printed) {
  if (jsonl) {
    for (const std::string& record : result.records) out << record << '\n';
    out << std::flush;
    return;
  }
  for (const std::string& record : result.records) document.add(record);
  if (!result.text.empty()) out << (printed++ > 0 ? "\n" : "") << result.text << std::flush;
}

// A batch's results as they come, in input order: the image's warnings and errors told, its
// output printed, the progress bar stepped; after the first failure with --fail-fast, no more.
class Delivery {
 public:
  Delivery(std::ostream& out, std::ostream& err, const std::vector<tk::ImageInput>& images, const BatchOptions& batch,
           bool jsonl, const std::string& documentKey)
      : out(out),
        err(err),
        images(images),
        batch(batch),
        jsonl(jsonl),
        progress(err, images.size(), progressShown(batch, images.size())),
        document(out, documentKey) {}

  bool operator()(std::size_t k, ImageResult& result) {
    progress.clear();
    tell(err, result);
    failed += result.failed;
    succeeded += result.failed == 0 ? 1 : 0;
    printResult(out, result, jsonl, document, printed);
    progress.step(k + 1, images[k].path);
    stopped = batch.failFast && !result.errors.empty() && k + 1 < images.size();
    return !stopped;
  }

  /// Ends the one document of --json.
  void finishDocument() { document.finish(); }

  std::size_t failed = 0, succeeded = 0;
  bool stopped = false;

 private:
  std::ostream& out;
  std::ostream& err;
  const std::vector<tk::ImageInput>& images;
  const BatchOptions& batch;
  const bool jsonl;
  ProgressBar progress;
  Document document;
  std::size_t printed = 0;
};

// ---------------------------------------------------------------- query input

bool endsWithPng(const std::string& path) {
  if (path.size() < 4) return false;
  std::string tail = path.substr(path.size() - 4);
  // Taking unsigned char matters: std::tolower is undefined for the negative values a plain char
  // can hold.
  std::transform(tail.begin(), tail.end(), tail.begin(), [](unsigned char c) { return std::tolower(c); });
  return tail == ".png";
}

// One query per line; blank lines and lines starting with '#' are skipped.
std::vector<std::string> readQueries(const std::string& path) {
  // 1 MiB, the size passed to the reader as the most it should accept.
  constexpr std::uint64_t kMaxBytes = 1u << 20;
  const std::string text = tk::readRegularFile(path, kMaxBytes, "queries file");
  std::vector<std::string> queries;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    // The last line may lack its newline; it then ends where the text ends, and the step past the
    // end finishes the loop.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    // Files with Windows line ends leave a carriage return here, which would otherwise become part
    // of the query.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto first = line.find_first_not_of(" \t");
    // The first character that is no space or tab decides, so an indented '#' is a comment too. A
    // kept line keeps its indentation.
    if (first != std::string::npos && line[first] != '#') queries.push_back(line);
    start = end + 1;
  }
  if (queries.empty()) throw InputError("queries file '" + path + "' holds no queries");
  return queries;
}

}  // namespace

// ---------------------------------------------------------------- describe

int describe(const DescribeOptions& options, const Limits& limits, std::ostream& out, std::ostream& err) {
  const auto inputs = readInputs(options.files, limits);
  const std::vector<tk::ImageInput> images = imagesOf(options.inputs, options.batch, err);
  const std::set<std::string> attributes = tk::attributeNames(*inputs);  // the Space's key order

  // Every picture is named before any is written: a collision, an input or a link in the way
  // stops the run here.
  std::unique_ptr<tk::OutputFolder> folder;
  if (!options.outDir.empty()) {
    folder = std::make_unique<tk::OutputFolder>(folderPath(options.outDir));
    protectInputs(*folder, images, options.files);
    for (const tk::ImageInput& image : images) {
      const std::string stem = stemOf(image.relative);
      folder->plan(stem + "-objects.png", image.path);
      for (const std::string& name : attributes) folder->plan(stem + "-field-" + name + ".png", image.path);
    }
  }

  const unsigned jobs = jobsFor(options.batch, images.size());
  shareCores(*inputs, jobs);
  const auto scenes = scenesFor(inputs, jobs);
  tk::MemoryBudget budget(imagesBudget(limits, *inputs), jobs);
  const bool records = options.json || options.jsonl;
  const auto task = [&](std::size_t k, unsigned worker) {
    const tk::ImageInput& input = images[k];
    ImageResult result;
    tk::Scene& scene = *scenes[worker];
    tk::MemoryBudget::Grant memory;
    const std::string error = captureError(
        [&] {
          const tk::LoadedImage loaded = tk::readImage(input.path, limits.image, [&](const tk::ImageHeader& header) {
            memory = budget.admit(header, tk::imageMemory(header, tk::ImageWork::Describe) + detectionShare(*inputs));
          });
          if (!loaded.damage.empty()) result.warnings.push_back(damageWarning(input.path, loaded.damage));
          const cv::Mat& image = loaded.pixels;
          scene.load(image);
          const std::string stem = stemOf(input.relative);
          tk::FieldSink sink;
          if (folder)
            sink = [&](const std::string& name, const cv::Mat& map) {
              folder->write(stem + "-field-" + name + ".png",
                            tk::encodePng(tk::renderHeatmap(map, {name, image, tk::HeatScale::Scores})));
            };
          tk::SceneReport report = tk::describeObjects(scene.space(), scene.objects(), input.path, limits.scene, sink);
          report.damage = loaded.damage;
          if (folder) {
            folder->write(stem + "-objects.png", tk::encodePng(tk::drawObjects(image, report)));
          }
          if (records) {
            result.records.push_back(tk::reportRecord(report));
          } else {
            result.text = formatReport(report);
          }
          if (!records && report.objects.empty() && !scene.session().findsObjects())
            result.text += "  (nothing to find objects with: give --concepts with object concepts or --boxes, or drop "
                           "--no-defaults)\n";
        },
        input.path);
    if (!error.empty()) {
      result.errors.push_back(error);
      result.failed = 1;
      result.text.clear();
      result.records.clear();
      if (records) result.records.push_back(tk::errorRecord(input.path, error));
    }
    if (memory.shared()) scene.release();  // a large image's maps are not kept for the next one
    return result;
  };

  Delivery delivery(out, err, images, options.batch, options.jsonl, "images");
  tk::runOrdered<ImageResult>(images.size(), jobs, task, std::ref(delivery));
  if (options.json) delivery.finishDocument();
  const std::size_t failed = delivery.failed, succeeded = delivery.succeeded;
  const bool stopped = delivery.stopped;
  if (folder && succeeded > 0)
    err << "wrote the object overlay" << (attributes.empty() ? "" : " and attribute heat maps") << " of "
        << plural(succeeded, "image", "images") << " to " << folder->root() << '\n';
  return finish(failed, images.size(), images.size() == 1 ? "image" : "images", stopped, err);
}

// ---------------------------------------------------------------- field

int field(const FieldOptions& options, const Limits& limits, std::ostream& out, std::ostream& err) {
  const auto inputs = readInputs(options.files, limits);
  const std::pair<std::string, std::string> where = splitPath(options.out);
  const std::string& name = where.second;
  tk::OutputFolder folder(where.first);
  protectInputs(folder, {{options.image, options.image}}, options.files);
  folder.plan(name, options.image);
  orStop([&] {
    tk::MemoryBudget budget(limits.memoryBudget, 1);
    tk::MemoryBudget::Grant memory;
    const tk::LoadedImage image = tk::readImage(options.image, limits.image, [&](const tk::ImageHeader& header) {
      memory = budget.admit(header, tk::imageMemory(header, tk::ImageWork::Field));
    });
    if (!image.damage.empty()) err << "velmori: warning: " << damageWarning(options.image, image.damage) << '\n';
    tk::Scene scene(inputs);
    scene.load(image.pixels);
    const core::Field map = tk::groundField(scene.space(), options.name, options.attend, "--attend");
    const tk::HeatmapStyle style(options.name, image.pixels, tk::heatScale(scene.space(), options.name),
                                 options.attend);
    folder.write(name, tk::encodePng(tk::renderHeatmap(map.mat, style)));
    out << options.name << ": " << statsLine(tk::fieldStats(map.mat)) << '\n' << "wrote " << options.out << '\n';
  });
  return 0;
}

// ---------------------------------------------------------------- query

int query(const QueryOptions& options, const Limits& limits, std::ostream& out, std::ostream& err) {
  std::vector<std::string> arguments = options.inputs;
  std::vector<std::string> texts = options.queries;
  if (!options.queriesFile.empty()) {
    const std::vector<std::string> more = readQueries(options.queriesFile);
    texts.insert(texts.end(), more.begin(), more.end());
  }
  if (texts.empty()) {  // the older form, velmori query IMAGE "QUERY", which parsing made sure of
    texts.push_back(arguments.back());
    arguments.pop_back();
  }
  // 250,000 queries (a 1 MB file) took 71 s on one small image.
  orStop([&] {
    if (texts.size() > options.maxQueries)
      throw tk::LimitError("the run has " + std::to_string(texts.size()) + " queries, more than the limit of " +
                               std::to_string(options.maxQueries),
                           "max-queries");
  });
  std::vector<tk::QueryNode> parsed;
  for (std::size_t q = 0; q < texts.size(); ++q) {
    try {
      parsed.push_back(tk::parseQuery(texts[q]));
    } catch (const tk::QueryError& e) {
      if (texts.size() == 1) throw;
      throw InputError("query " + std::to_string(q + 1) + " ('" + texts[q] + "'): " + e.what());
    }
  }
  const auto inputs = readInputs(options.files, limits);
  const std::vector<tk::ImageInput> images = imagesOf(arguments, options.batch, err);

  // The heat maps: one file named by --out, or one per (image, query) in the --out folder.
  std::unique_ptr<tk::OutputFolder> folder;
  std::vector<std::vector<std::string>> pictures(images.size());  // relative names, per image and query
  std::vector<std::vector<std::string>> shown(images.size());     // the paths printed for them
  if (!options.out.empty()) {
    const std::size_t count = images.size() * texts.size();
    const bool oneFile = endsWithPng(options.out);
    if (oneFile && count != 1)
      throw InputError("--out '" + options.out + "' names one picture, but there are " + std::to_string(count) +
                       " heat maps to write: give a folder");
    const auto [parent, file] = splitPath(options.out);
    folder = std::make_unique<tk::OutputFolder>(oneFile ? parent : folderPath(options.out));
    protectInputs(*folder, images, options.files);
    if (!options.queriesFile.empty()) folder->protect(options.queriesFile);
    for (std::size_t k = 0; k < images.size(); ++k)
      for (std::size_t q = 0; q < texts.size(); ++q) {
        const std::string name =
            oneFile ? file
                    : stemOf(images[k].relative) + "-query" + (texts.size() == 1 ? "" : std::to_string(q + 1)) + ".png";
        const std::string full = folder->plan(name, images[k].path);
        pictures[k].push_back(name);
        shown[k].push_back(oneFile ? options.out : full);
      }
  }

  const unsigned jobs = jobsFor(options.batch, images.size());
  shareCores(*inputs, jobs);
  const auto scenes = scenesFor(inputs, jobs);
  const bool records = options.json || options.jsonl;
  tk::MemoryBudget budget(imagesBudget(limits, *inputs), jobs);
  const std::size_t words = distinctWords(texts);
  const auto task = [&](std::size_t k, unsigned worker) {
    const tk::ImageInput& input = images[k];
    ImageResult result;
    tk::Scene& scene = *scenes[worker];
    cv::Mat image;
    tk::MemoryBudget::Grant memory;
    std::string damage;
    const std::string imageError = captureError(
        [&] {
          const tk::LoadedImage loaded = tk::readImage(input.path, limits.image, [&](const tk::ImageHeader& header) {
            memory =
                budget.admit(header, tk::imageMemory(header, tk::ImageWork::Query, words) + detectionShare(*inputs));
          });
          damage = loaded.damage;
          if (!damage.empty()) result.warnings.push_back(damageWarning(input.path, damage));
          scene.load(image = loaded.pixels);
        },
        input.path);
    for (std::size_t q = 0; q < texts.size(); ++q) {
      std::optional<std::string> heatmap;
      std::string text;
      const std::string error =
          !imageError.empty()
              ? imageError
              : captureError(
                    [&] {
                      const std::vector<core::DetectedObject>& objects = scene.objects();
                      tk::checkObjectCount(objects.size(), limits.scene);
                      const tk::ObjectAnswers answered =
                          tk::answerObjects(scene.space(), parsed[q], texts[q], objects, options.top);
                      const tk::QueryResult& found = answered.result;
                      const std::vector<tk::Answer>& answers = answered.answers;
                      if (folder) {
                        folder->write(pictures[k][q], tk::encodePng(tk::renderAnswers(image, answered, objects)));
                        heatmap = shown[k][q];
                      }
                      if (records) {
                        text = tk::queryRecord(input.path, found, heatmap, answers, objects, damage);
                      } else {
                        text = tk::printable(input.path) + ": " + tk::printable(texts[q]) + "\n" +
                               formatAnswers(found, answers, objects, heatmap);
                        if (options.explain)
                          text += tk::explain(found.parsed, scene.space());  // its nouns read as classes
                      }
                    },
                    input.path);
      if (!error.empty()) {
        if (imageError.empty() || q == 0) result.errors.push_back(error);  // an image's error once
        ++result.failed;
        text = records ? tk::queryErrorRecord(input.path, texts[q], error) : "";
      }
      if (records) result.records.push_back(text);
      else if (!text.empty()) result.text += (result.text.empty() ? "" : "\n") + text;
    }
    if (memory.shared()) scene.release();  // a large image's maps are not kept for the next one
    return result;
  };

  Delivery delivery(out, err, images, options.batch, options.jsonl, "results");
  tk::runOrdered<ImageResult>(images.size(), jobs, task, std::ref(delivery));
  if (options.json) delivery.finishDocument();
  const std::size_t failed = delivery.failed;
  const bool stopped = delivery.stopped;
  return finish(failed, images.size() * texts.size(), images.size() * texts.size() == 1 ? "query" : "queries", stopped,
                err);
}

// ---------------------------------------------------------------- learn

int learn(const LearnOptions& options, const Limits& limits, std::ostream& out, std::ostream& err) {
  tk::LearnRequest request = options.request;
  request.limits = limits.image;
  request.memoryBudget = limits.memoryBudget;
  // A concepts file that cannot be read stops learn before the work, not after it.
  orStop([&] {
    if (::access(options.concepts.c_str(), F_OK) == 0) tk::readConcepts(options.concepts, limits.concepts);
  });
  tk::LearnResult learned;
  orStop([&] { learned = tk::learnConcept(request); });
  for (const auto& [path, damage] : learned.damaged) err << "velmori: warning: " << damageWarning(path, damage) << '\n';
  bool replaced = false;
  std::size_t count = 0;
  orStop([&] {
    tk::updateConcepts(
        options.concepts,
        [&](tk::ConceptSet& concepts) {
          replaced = concepts.count(learned.concept.name) > 0;
          if (!replaced && concepts.size() >= limits.concepts.maxConcepts)
            throw tk::LimitError("concepts file '" + options.concepts + "' is full: it holds " +
                                     std::to_string(concepts.size()) + " concepts, the limit",
                                 "max-concepts");
          concepts[learned.concept.name] = learned.concept;
          count = concepts.size();
        },
        limits.concepts);
  });
  out << formatLearned(learned) << (replaced ? "replaced " : "added ") << learned.concept.name << " in "
      << options.concepts << " (" << plural(count, "concept", "concepts") << ")\n";
  return 0;
}

// ---------------------------------------------------------------- vocabulary

namespace {

std::string kindOf(representation::Type type) {
  switch (type) {
    case representation::Object: return "object";
    case representation::Attribute: return "attribute";
    case representation::Relation: return "relation";
    case representation::Comparative: return "comparative";
    case representation::Dimension: break;
  }
  return "dimension";
}

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : ", ") + word;
  return text.empty() ? "-" : text;
}

}  // namespace

int vocabulary(const VocabularyOptions& options, const Limits& limits, std::ostream& out) {
  const tk::ConceptSet concepts =
      options.concepts.empty() ? tk::ConceptSet{} : tk::readConcepts(options.concepts, limits.concepts);
  std::vector<VocabularyRow> rows;
  const auto add = [&](const std::string& word, const std::string& kind, const std::string& scored,
                       const std::vector<std::string>& synonyms) {
    if (!concepts.count(word)) rows.push_back({word, kind, scored, joined(synonyms)});
  };
  if (!options.noDefaults) {
    for (const std::string& name : tk::defaultAttributes()) add(name, "colour", "per pixel, meaned over the mask", {});
    add(tk::kDefaultObject, "object", "per pixel: objectness", {});
  }
  for (const std::string& name : tk::defaultRelations())
    add(name, "relation", "per pair of objects, from the boxes", {});
  for (const tk::ObjectWord& word : tk::objectWords())
    add(word.name, tk::familyName(word.family),
        word.family == tk::WordFamily::Size ? "per object, against the others" : "per object", word.synonyms);
  for (const tk::QueryWord& word : tk::queryWords()) add(word.name, word.kind, word.scored, word.synonyms);
  for (const auto& [name, concept] : concepts) rows.push_back({name, kindOf(concept.type), options.concepts, "-"});
  out << formatVocabulary(rows);
  return 0;
}

}  // namespace velmori::tool
