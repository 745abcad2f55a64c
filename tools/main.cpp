// velmori: describe, query and teach concepts on images from the command line.

#include <iostream>
#include <streambuf>
#include <string>

#include <CLI/CLI.hpp>
#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>

#include "commands.hpp"
#include "error.hpp"

namespace {

using namespace velmori::tool;

// Swallows what is written to it.
class NullBuffer : public std::streambuf {
 protected:
  int overflow(int ch) override { return traits_type::not_eof(ch); }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// The library reports its progress on std::cout. For the time of the run those lines go nowhere
// (or, with --verbose, to standard error), so that standard output holds only the results.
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

void addSceneFiles(CLI::App* command, SceneFiles& files) {
  command->add_option("--concepts", files.concepts, "Concepts file (JSON) to register");
  command->add_option("--boxes", files.boxes, "Boxes of an external detector (JSON array of {box, classes})");
}

struct Commands {
  DescribeOptions describe;
  FieldOptions field;
  QueryOptions query;
  LearnOptions learn;
};

void addDescribe(CLI::App& app, DescribeOptions& o) {
  auto* c = app.add_subcommand("describe", "Detect the objects of images and print their attribute and relation scores");
  c->add_option("images", o.inputs, "Images or folders of images")->required();
  addSceneFiles(c, o.files);
  c->add_flag("--json", o.json, "Print JSON instead of tables");
  c->add_option("--out", o.outDir, "Folder for the object overlay and one heat map per attribute");
}

void addField(CLI::App& app, FieldOptions& o) {
  auto* c = app.add_subcommand("field", "Write the field of a dimension or concept as a heat map");
  c->add_option("image", o.image, "Image")->required();
  c->add_option("name", o.name, "Field name, e.g. lightness, red, x_diff (needs --attend)")->required();
  c->add_option("--out", o.out, "Heat map PNG to write")->required();
  c->add_option("--attend", o.attend, "Focus box x,y,w,h for relative fields");
  addSceneFiles(c, o.files);
}

void addQuery(CLI::App& app, QueryOptions& o) {
  auto* c = app.add_subcommand("query", "Evaluate a query such as \"red cup left of blue bowl\"");
  c->add_option("image", o.image, "Image")->required();
  c->add_option("query", o.query, "Query text (see the README for the syntax)")->required();
  c->add_option("--out", o.out, "Heat map PNG to write")->required();
  addSceneFiles(c, o.files);
}

void addLearn(CLI::App& app, LearnOptions& o) {
  auto* c = app.add_subcommand("learn", "Learn a concept from example regions and store it in a concepts file");
  c->add_option("--concept", o.concept, "Concept name")->required();
  c->add_option("--type", o.type, "attribute, relation or object")->required();
  c->add_option("--example", o.examples, "Example region IMAGE:x,y,w,h (repeatable)")->required();
  c->add_option("--concepts", o.concepts, "Concepts file to add the concept to (created if missing)")->required();
  o.dimensions = {"lightness", "greenred", "blueyellow"};
  c->add_option("--dimensions", o.dimensions, "Dimensions to sample")->delimiter(',')->capture_default_str();
  c->add_option("--threshold", o.threshold, "Object concepts: field values at or below it are background")
      ->capture_default_str();
}

int run(CLI::App& app, Commands& commands, bool verbose) {
  std::ostream results(std::cout.rdbuf());  // the real standard output, kept for results
  const LibraryOutput quiet(verbose);
  const std::string name = app.get_subcommands().front()->get_name();
  if (name == "describe") describe(commands.describe, results, std::cerr);
  if (name == "field") field(commands.field, results);
  if (name == "query") query(commands.query, results);
  if (name == "learn") learn(commands.learn, results);
  results.flush();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  CLI::App app("velmori: ground concepts in images as heat maps", "velmori");
  bool verbose = false;
  app.add_flag("-v,--verbose", verbose, "Show the library's progress lines on standard error");
  app.require_subcommand(1);
  Commands commands;
  addDescribe(app, commands.describe);
  addField(app, commands.field);
  addQuery(app, commands.query);
  addLearn(app, commands.learn);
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
