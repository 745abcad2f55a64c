// The velmori tool with the real detector (facebook/detr-resnet-50, from the Hugging Face cache or
// downloaded into it once) on darknet's dog.jpg, run as a user runs it: "the dog left of the
// bicycle" answers the dog, records and tables name the classes, an unknown noun lists the
// detector's. Skipped only when the hub cannot be reached and the model is not cached.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <velmori/toolkit/detector.hpp>

#include "run_tool.hpp"

namespace {

namespace fs = std::filesystem;
namespace tk = velmori::toolkit;
using nlohmann::json;

// Runs the built tool as a separate process on one photo and checks its exit status, output and
// written files. The suite setup loads the detector once and leaves the outcome in two shared
// strings, which the setup of each test reads to skip, fail or go on. It then makes sure the photo
// exists and creates a scratch folder, which takes the captured output and the overlays and is
// removed after the test.
const std::string kTool = VELMORI_TOOL;

// An empty XDG_CACHE_HOME counts as unset, and the path then falls back to .cache under HOME.
std::string photosFolder() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  return std::string(xdg && *xdg ? xdg : std::string(home ? home : "") + "/.cache") + "/velmori/photos";
}

using velmori::testing::Outcome;

class ToolWithDetector : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Loading it here also puts it in the cache the tool reads, whichever runs first.
    try {
      tk::Detector::load(tk::kDefaultDetector);
    } catch (const tk::HubError& e) {
      // Only these two reasons skip the tests; a HubError with another reason makes them fail.
      const bool noHub = e.reason == tk::HubError::Reason::Unreachable || e.reason == tk::HubError::Reason::NotCached;
      (noHub ? skipped : failed) = e.what();
    } catch (const std::exception& e) {
      failed = e.what();
    }
  }

  void SetUp() override {
    if (!skipped.empty()) GTEST_SKIP() << "the hub cannot be reached and the model is not cached: " << skipped;
    ASSERT_TRUE(failed.empty()) << failed;
    dog = photosFolder() + "/usr/share/darknet/data/dog.jpg";
    struct stat info {};
    if (::stat(dog.c_str(), &info) != 0) {
      ASSERT_EQ(std::system("bash '" VELMORI_SOURCE_DIR "/scripts/detector_photos.sh'"), 0)
          << "could not fetch the photos with scripts/detector_photos.sh";
    }
    // The process id keeps test processes running at the same time out of each other's folder.
    dir = fs::temp_directory_path() / ("velmori-detector-" + std::to_string(::getpid()));
    fs::create_directories(dir);
  }
  void TearDown() override {
    // TearDown runs even when SetUp skipped or failed early, and dir is still empty then.
    if (!dir.empty()) fs::remove_all(dir);
  }

  // A run past 300 seconds is ended by timeout with status 124, so the checks on the code fail.
  Outcome run(const std::vector<std::string>& args) const { return velmori::testing::runTool(kTool, args, dir, 300); }

  static inline std::string skipped, failed;
  std::string dog;
  fs::path dir;
};

// Boxes are x, y, width, height. For {143, 221, 177, 320} against {133, 221, 177, 320} the shared
// area is 167 * 320 = 53440 and the union 56640 + 56640 - 53440 = 59840, which gives about 0.89.
double iou(const json& box, const std::vector<int>& truth) {
  const int x0 = std::max(box[0].get<int>(), truth[0]), y0 = std::max(box[1].get<int>(), truth[1]);
  const int x1 = std::min(box[0].get<int>() + box[2].get<int>(), truth[0] + truth[2]);
  const int y1 = std::min(box[1].get<int>() + box[3].get<int>(), truth[1] + truth[3]);
  // Clamping each side at 0 keeps disjoint boxes at 0; two negative sides would otherwise multiply
  // to a positive area.
  const double shared = std::max(0, x1 - x0) * std::max(0, y1 - y0);
  return shared / (box[2].get<double>() * box[3].get<double>() + truth[2] * truth[3] - shared);
}

TEST_F(ToolWithDetector, TheDogLeftOfTheBicycleIsTheDog) {
  const Outcome r = run({"query", dog, "the dog left of the bicycle", "--detector", "default", "--jsonl", "--out",
                         (dir / "q.png").string()});
  ASSERT_EQ(r.code, 0) << r.err;
  const json record = json::parse(r.out);
  EXPECT_EQ(record["parsed"], "left(tr=dog, lm=bicycle)");
  // Must stop the test here: indexing an empty const array below is undefined.
  ASSERT_FALSE(record["answers"].empty()) << r.out;
  const json& best = record["answers"][0];
  EXPECT_EQ(best["id"], "dog_0");
  EXPECT_EQ(best["class"], "dog");
  EXPECT_GT(iou(best["box"], {133, 221, 177, 320}), 0.8) << best["box"];  // the dog, by eye
  EXPECT_EQ(best["landmark"]["id"], "bicycle_0");
  EXPECT_TRUE(fs::exists(dir / "q.png"));
}

TEST_F(ToolWithDetector, RecordsTablesAndOverlaysNameTheClasses) {
  const Outcome records = run({"describe", dog, "--detector", "default", "--jsonl", "--detector-size", "480"});
  ASSERT_EQ(records.code, 0) << records.err;
  std::map<std::string, double> scores;
  const json record = json::parse(records.out);
  for (const json& o : record["objects"]) {
    // A class can occur more than once, so its highest score is kept, starting from 0.
    double& best = scores[o["class"].get<std::string>()];
    best = std::max(best, o["score"].get<double>());
  }
  for (const char* cls : {"dog", "bicycle", "truck"}) {
    // Checked before the lookup below, which would insert a missing class with score 0.
    ASSERT_EQ(scores.count(cls), 1u) << cls << " in " << records.out;
    EXPECT_GT(scores[cls], 0.7) << cls;  // the detector's probability, above its threshold
  }
  const Outcome table = run({"describe", dog, "--detector", "default", "--out", dir.string()});
  ASSERT_EQ(table.code, 0) << table.err;
  // The newline and the space pin the whole id at the start of a row.
  EXPECT_NE(table.out.find("\ndog_0 "), std::string::npos) << table.out;
  // Given a folder, describe names the overlay after the photo.
  EXPECT_TRUE(fs::exists(dir / "dog-objects.png"));
}

TEST_F(ToolWithDetector, AnUnknownNounListsTheDetectorsNouns) {
  const Outcome r = run({"query", dog, "the zebr left of the dog", "--detector", "default"});
  EXPECT_EQ(r.code, 1);
  // The first newline is also the last character, so the message is exactly one line.
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "more than one line: " << r.err;
  EXPECT_NE(r.err.find("the query names 'zebr', which is unknown (nouns: airplane, apple, backpack, "),
            std::string::npos)
      << r.err;
  for (const char* noun : {"cell phone", "dining table", "traffic light", "zebra"})
    EXPECT_NE(r.err.find(noun), std::string::npos) << noun << ": " << r.err;
  EXPECT_EQ(r.err.find("N/A"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("did you mean 'zebra'? To add one, learn it"), std::string::npos) << r.err;
}

}  // namespace
