// velmori: describe, query and teach concepts on images from the command line.

#include <iostream>
#include <string>

#include <malloc.h>

#include <CLI/CLI.hpp>
#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/core/utils/logger.hpp>

#include <velmori/toolkit/error.hpp>

#include "arguments.hpp"
#include "commands.hpp"
#include "usage.hpp"

namespace {

using namespace velmori::tool;
using velmori::toolkit::InputError;

// With --verbose the library's progress lines go to standard error, each line in one write so
// that the lines of workers on other threads never mix; without it they are not made at all.
void routeLibraryLines(Commands& c) {
  const velmori::core::ProgressSink toStandardError = [](const std::string& line) { std::cerr << line + '\n'; };
  for (SceneFiles* files : {&c.describe.files, &c.field.files, &c.query.files}) {
    files->progressLines = c.verbose;
    if (c.verbose) files->progressSink = toStandardError;
  }
  c.learn.request.progressLines = c.verbose;
  if (c.verbose) c.learn.request.progressSink = toStandardError;
}

// Works on its own copy: line breaks become spaces, then spaces at the end are dropped, so "bad
// file\n" gives "bad file" and a text of line breaks alone gives an empty string.
std::string oneLine(std::string text) {
  for (char& ch : text)
    if (ch == '\n' || ch == '\r') ch = ' ';
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// Returns the exit status 1, so that a handler can report and leave in one statement; main adds 1
// to it for a bad command line.
int fail(const std::string& message) {
  std::cerr << "velmori: error: " << oneLine(message) << std::endl;
  return 1;
}

int run(CLI::App& app, Commands& c) {
  routeLibraryLines(c);
  // Images run in parallel (--jobs), not the steps within one. 0 runs OpenCV's steps on the calling
  // thread as 1 does, without setting up a TBB task arena first (0.6 ms of every run here).
  cv::setNumThreads(0);
  const std::string name = app.get_subcommands().front()->get_name();
  int status = 0;
  if (name == "describe") status = describe(c.describe, c.limits, std::cout, std::cerr);
  if (name == "field") status = field(c.field, c.limits, std::cout, std::cerr);
  if (name == "query") status = query(c.query, c.limits, std::cout, std::cerr);
  if (name == "learn") status = learn(c.learn, c.limits, std::cout, std::cerr);
  if (name == "vocabulary") status = vocabulary(c.vocabulary, c.limits, std::cout);
  std::cout.flush();
  return status;
}

// Every image allocates and frees maps of its size. By default glibc gives large freed blocks
// back to the kernel at once, and the next image faults the same pages in again (a third of the
// time of a small image). Kept for reuse instead, memory stays at the peak of one image per job.
void keepFreedMemory() {
  // A 3000x2000 map of floats takes 24,000,000 bytes, below the 33,554,432 set here, and is reused
  // from the heap. One of 4000x3000 takes 48,000,000 and is still mapped and returned each time.
  // Setting the value also stops glibc from adjusting the threshold by itself.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);  // glibc's largest: blocks up to 32 MiB come from the heap
  // The heap's free top is given back once it exceeds 1 GiB. The shift still fits the int that
  // mallopt takes; one more bit would not.
  mallopt(M_TRIM_THRESHOLD, 1 << 30);   // and the heap is not shrunk after each image
}

}  // namespace

int main(int argc, char** argv) {
  keepFreedMemory();
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  CLI::App app("velmori: ground concepts in images as heat maps", "velmori");
  app.set_version_flag("--version", std::string("velmori ") + VELMORI_VERSION);
  app.footer("Exit status: 0 when all went well, 1 after an error in the input (images, files, queries), "
             "2 for a bad command line.");
  Commands commands;
  addCommands(app, commands);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
    // As InputError tells it: the arguments it quotes may hold terminal controls.
    std::cerr << "velmori: error: " << InputError(usageMessage(app, e)).what() << std::endl;
    return 2;
  }
  // Every error after the command line is read is an error in the input: status 1.
  int status = 1;
  const std::string error = captureError([&] { status = run(app, commands); });
  return error.empty() ? status : fail(error);
}
