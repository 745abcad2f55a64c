// The real detector: facebook/detr-resnet-50 downloaded through the hub client into the hub
// cache (once; later runs read the cache), run on darknet's photos and compared with what
// PyTorch + transformers gave for the same checkpoint (detr_reference.json, made by
// quality/detr_reference.py). Skipped only when the hub cannot be reached and the model is not
// cached. And the detector's module as hosts meet it: opened on the first load only, its errors
// caught by their own types, a missing or wrong module refused in one line.

#include <velmori/toolkit/detector.hpp>

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include "../../toolkit/detector/detr_detector.hpp"
#include "../../toolkit/detector/digest.hpp"
#include "../../toolkit/detector/hub_file.hpp"
#include "fake_hub.hpp"
#include "temp_folder.hpp"

namespace velmori::testing {
namespace {

namespace tk = velmori::toolkit;
using nlohmann::json;

// The revision the references were made with.
const std::string kRevision = "1d5f47bd3bdd2c4bbfa585418ffe6da5028b4c0b";

std::string photosFolder() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  return std::string(xdg && *xdg ? xdg : std::string(home ? home : "") + "/.cache") + "/velmori/photos";
}

// The records of the reference file, read once.
const json& references() {
  static const json records = [] {
    std::ifstream in(VELMORI_SOURCE_DIR "/tests/toolkit/detr_reference.json");
    return json::parse(in)["records"];
  }();
  return records;
}

double iou(const core::LocalizedObject& a, const std::vector<double>& xyxy) {
  const double x0 = std::max<double>(a.x, xyxy[0]), y0 = std::max<double>(a.y, xyxy[1]);
  const double x1 = std::min<double>(a.x + a.w, xyxy[2]), y1 = std::min<double>(a.y + a.h, xyxy[3]);
  const double inter = std::max(0.0, x1 - x0) * std::max(0.0, y1 - y0);
  const double other = (xyxy[2] - xyxy[0]) * (xyxy[3] - xyxy[1]);
  return inter / (static_cast<double>(a.w) * a.h + other - inter);
}

std::vector<double> softmax(const std::vector<double>& logits) {
  const double top = *std::max_element(logits.begin(), logits.end());
  std::vector<double> p;
  double sum = 0;
  for (const double v : logits) sum += std::exp(v - top);
  for (const double v : logits) p.push_back(std::exp(v - top) / sum);
  return p;
}

class RealDetector : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    try {
      detector = std::make_unique<tk::Detector>(tk::Detector::load(tk::kDefaultDetector, kRevision));
      // The same model from the detector's code itself, for the network's raw answers (a
      // Detector hands out none: its module keeps the network).
      direct = tk::DetrDetector::load(detector->source(), "main", tk::HubOptions());
    } catch (const tk::HubError& e) {
      const bool noHub = e.reason == tk::HubError::Reason::Unreachable || e.reason == tk::HubError::Reason::NotCached;
      (noHub ? skipped : failed) = e.what();
    } catch (const std::exception& e) {
      failed = e.what();
    }
  }
  static void TearDownTestSuite() {
    detector.reset();
    direct.reset();
  }

  void SetUp() override {
    if (!skipped.empty()) GTEST_SKIP() << "the hub cannot be reached and the model is not cached: " << skipped;
    ASSERT_TRUE(failed.empty()) << failed;
  }

  // The photo, fetched by scripts/detector_photos.sh when it is not there yet; its bytes must be
  // those the reference was made from.
  static cv::Mat photo(const json& record) {
    const std::string path = photosFolder() + "/" + record["photo"].get<std::string>();
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
      const std::string fetch = "bash '" VELMORI_SOURCE_DIR "/scripts/detector_photos.sh'";
      EXPECT_EQ(std::system(fetch.c_str()), 0) << "could not fetch the photos with scripts/detector_photos.sh";
      ::stat(path.c_str(), &info);
    }
    const std::string etag = record["sha256"];
    EXPECT_EQ(tk::detail::hashFile(path, etag, static_cast<std::uint64_t>(info.st_size)), etag)
        << path << " is not the photo the reference was made from";
    return cv::imread(path);
  }

  static inline std::unique_ptr<tk::Detector> detector;
  static inline std::shared_ptr<const tk::DetrDetector> direct;
  static inline std::string skipped, failed;
};

// ---------------------------------------------------------------- the forward pass, number by number

class ForwardPass : public RealDetector, public ::testing::WithParamInterface<int> {};

TEST_P(ForwardPass, MatchesTheFrameworkOnEveryPhoto) {
  double worstProbability = 0, worstBox = 0;
  int compared = 0;
  for (const json& record : references()) {
    if (!record.contains("queries") || record["shortest_edge"] != GetParam()) continue;
    SCOPED_TRACE(record["photo"].get<std::string>() + " at " + std::to_string(GetParam()));
    const cv::Mat image = photo(record);
    ASSERT_FALSE(image.empty());
    const tk::DetrOutput out = direct->model().forward(image, record["shortest_edge"], record["longest_edge"]);
    EXPECT_EQ(out.input, cv::Size(record["input"][0], record["input"][1]));
    for (const json& query : record["queries"]) {
      const int q = query["query"];
      const std::vector<double> expected = softmax(query["logits"].get<std::vector<double>>());
      std::vector<double> logits(out.logits.ptr<float>(q), out.logits.ptr<float>(q) + out.logits.cols);
      const std::vector<double> probabilities = softmax(logits);
      ASSERT_EQ(probabilities.size(), expected.size());
      for (std::size_t c = 0; c < expected.size(); ++c)
        worstProbability = std::max(worstProbability, std::abs(probabilities[c] - expected[c]));
      for (int k = 0; k < 4; ++k)
        worstBox = std::max(worstBox, std::abs(out.boxes.at<float>(q, k) - query["box"][k].get<double>()));
      ++compared;
    }
  }
  ASSERT_EQ(compared, 30);  // 10 queries of each of the three photos
  // The reference's logits are rounded to 1e-5 and its boxes to 1e-6: measured here 2e-5 and 6e-7.
  EXPECT_LT(worstProbability, 1e-3);
  EXPECT_LT(worstBox, 1e-3);
  RecordProperty("worst_probability_difference", std::to_string(worstProbability));
  RecordProperty("worst_box_difference", std::to_string(worstBox));
  std::cout << "worst difference from the framework at " << GetParam() << ": probability " << worstProbability
            << ", box " << worstBox << "\n";
}

INSTANTIATE_TEST_SUITE_P(Detector, ForwardPass, ::testing::Values(800, 640, 480),
                         [](const auto& info) { return "shortest_edge_" + std::to_string(info.param); });

// ---------------------------------------------------------------- what it finds

json pipelineOf(const std::string& photoPath) {
  for (const json& record : references())
    if (record.contains("pipeline") && record["photo"] == photoPath) return record;
  return json();
}

class DogPhoto : public RealDetector, public ::testing::WithParamInterface<int> {};

TEST_P(DogPhoto, HasTheDogTheBicycleAndTheTruck) {
  const json record = pipelineOf("usr/share/darknet/data/dog.jpg");
  const cv::Mat image = photo(record);
  const auto found = detector->detect(image, tk::DetectorOptions::working(GetParam()));
  for (const char* name : {"dog", "bicycle", "truck"}) {
    // The framework's own box for it, at its own size.
    std::vector<double> expected;
    for (const json& d : record["pipeline"])
      if (d["label"] == name) expected = d["box"].get<std::vector<double>>();
    ASSERT_EQ(expected.size(), 4u) << name;
    double best = 0;
    for (const auto& object : found)
      if (object.type() == name) best = std::max(best, iou(object, expected));
    EXPECT_GT(best, 0.85) << name << " at working size " << GetParam();
  }
  for (const auto& object : found) {
    EXPECT_TRUE(object.id.empty());
    EXPECT_GE(object.x, 0);
    EXPECT_GE(object.y, 0);
    EXPECT_LE(object.x + object.w, image.cols);
    EXPECT_LE(object.y + object.h, image.rows);
  }
}

INSTANTIATE_TEST_SUITE_P(Detector, DogPhoto, ::testing::Values(800, 640, 480),
                         [](const auto& info) { return "shortest_edge_" + std::to_string(info.param); });

TEST_F(RealDetector, AgreesWithTheFrameworksWholePipeline) {
  // The framework resizes with its own filter. At the model's size each of its detections is
  // ours too, of the same class; measured: IoU 0.85 or more (1 or 2 pixels on the smallest far
  // people of kite.jpg), probabilities within 0.024; as many detections on each photo.
  for (const char* name : {"dog.jpg", "horses.jpg", "kite.jpg"}) {
    const json record = pipelineOf(std::string("usr/share/darknet/data/") + name);
    SCOPED_TRACE(name);
    const auto found = detector->detect(photo(record));
    for (const json& theirs : record["pipeline"]) {
      const auto box = theirs["box"].get<std::vector<double>>();
      double bestIou = 0, score = 0;
      for (const auto& ours : found)
        if (ours.type() == theirs["label"] && iou(ours, box) > bestIou) {
          bestIou = iou(ours, box);
          score = ours.classes.begin()->second;
        }
      EXPECT_GT(bestIou, 0.8) << theirs.dump();
      EXPECT_NEAR(score, theirs["score"].get<double>(), 0.05) << theirs.dump();
    }
    EXPECT_NEAR(static_cast<double>(found.size()), static_cast<double>(record["pipeline"].size()), 1.0);
  }
}

TEST_F(RealDetector, EachWorkerGetsTheSameAnswer) {
  const cv::Mat image = photo(pipelineOf("usr/share/darknet/data/dog.jpg"));
  const tk::DetectorOptions small = tk::DetectorOptions::working(320);
  const auto alone = detector->detect(image, small);
  std::vector<std::vector<core::LocalizedObject>> results(3);
  std::vector<std::thread> threads;
  for (auto& result : results) threads.emplace_back([&] { result = detector->detect(image, small); });
  for (auto& thread : threads) thread.join();
  for (const auto& result : results) {
    ASSERT_EQ(result.size(), alone.size());
    for (std::size_t k = 0; k < alone.size(); ++k) {
      EXPECT_EQ(result[k].bbox(), alone[k].bbox());
      EXPECT_EQ(result[k].classes, alone[k].classes);
    }
  }
}

TEST_F(RealDetector, TheModuleAnswersAsTheDetectorsCode) {
  const cv::Mat image = photo(pipelineOf("usr/share/darknet/data/dog.jpg"));
  const auto options = tk::DetectorOptions::working(320);
  const auto ours = detector->detect(image, options), code = direct->detect(image, options);
  ASSERT_EQ(ours.size(), code.size());
  for (std::size_t k = 0; k < ours.size(); ++k) {
    EXPECT_EQ(ours[k].bbox(), code[k].bbox());
    EXPECT_EQ(ours[k].classes, code[k].classes);
  }
  EXPECT_EQ(detector->labels(), direct->labels());
  EXPECT_EQ(detector->labels().size(), 91u);  // config.json's id2label: COCO's ids 0..90
}

TEST_F(RealDetector, RefusesBadCallsWithTheirOwnErrorType) {
  // Thrown in the module, caught here as the documented type.
  tk::DetectorOptions options;
  options.threshold = 1.5f;
  const cv::Mat image(64, 64, CV_8UC3, cv::Scalar(90, 120, 150));
  EXPECT_THROW(detector->detect(image, options), std::invalid_argument);
  EXPECT_THROW(detector->detect(cv::Mat(), tk::DetectorOptions()), std::invalid_argument);
}

TEST_F(RealDetector, LoadsFromAFolderAsFromTheHub) {
  // The snapshot folder the hub load read is a model folder like any other.
  const tk::Detector local = tk::Detector::load(detector->source());
  EXPECT_EQ(local.source(), detector->source());
  const cv::Mat image = photo(pipelineOf("usr/share/darknet/data/dog.jpg"));
  const auto options = tk::DetectorOptions::working(320);
  const auto ours = local.detect(image, options), theirs = detector->detect(image, options);
  ASSERT_EQ(ours.size(), theirs.size());
  for (std::size_t k = 0; k < ours.size(); ++k) EXPECT_EQ(ours[k].bbox(), theirs[k].bbox());
}

// ---------------------------------------------------------------- folders that hold no model

class ModelFolders : public TempFolder {
 protected:
  std::string refusal(const std::string& model) {
    try {
      tk::Detector::load(model);
    } catch (const tk::HubError& e) {
      return std::string("HubError: ") + e.what();
    } catch (const tk::InputError& e) {
      return e.what();
    }
    return "accepted";
  }
};

TEST_F(ModelFolders, AreRefusedInOneLineNamingWhatIsWrong) {
  // A name that starts like a path is never looked up on the hub.
  EXPECT_EQ(refusal("./no-such-folder"), "no model folder './no-such-folder'");
  const std::string folder = dir.string();
  EXPECT_NE(refusal(folder).find("cannot read model config '" + folder + "/config.json': no such file"),
            std::string::npos);
  writeFile(dir / "config.json", R"({"model_type": "yolos", "id2label": {"0": "a"}})");
  EXPECT_NE(refusal(folder).find("model '" + folder + "': config.json: model_type is \"yolos\""), std::string::npos)
      << refusal(folder);
  writeFile(dir / "config.json", R"({"model_type": "detr", "id2label": {"0": "a"}})");
  writeFile(dir / "model.safetensors", "short");
  EXPECT_NE(refusal(folder).find("safetensors file '" + folder + "/model.safetensors': truncated"), std::string::npos)
      << refusal(folder);
}

// ---------------------------------------------------------------- the module, as hosts meet it

std::string shellQuoted(const std::string& text) {
  std::string out = "'";
  for (const char ch : text) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return out + "'";
}

// What toolkit_detector_probe prints for `model`, run with `environment` ("NAME=value ...").
std::string probe(const std::string& model, const std::string& environment = "") {
  const std::string command =
      environment + " " + shellQuoted(VELMORI_DETECTOR_PROBE) + " " + shellQuoted(model) + " 2>&1";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

TEST(DetectorModule, IsOpenedOnTheFirstLoadAndNotBefore) {
  // A program linking the toolkit maps none of the detector's libraries until it loads a
  // detector; the refusal comes from the module, which is open by then.
  EXPECT_EQ(probe("./no-such-folder"), "before: none\n"
                                       "InputError: no model folder './no-such-folder'\n"
                                       "after: dnn curl crypto module\n");
}

class DetectorModuleErrors : public TempFolder {
 protected:
  void SetUp() override {
    TempFolder::SetUp();
    options.endpoint = hub.endpoint();
    options.cacheDir = (dir / "hub").string();
    options.downloadTimeout = 5;
    options.etagTimeout = 5;
  }

  // The error hubFile itself gives for config.json (the first file a load asks for).
  tk::HubError hubFileError() const {
    try {
      tk::hubFile("acme/detector", "config.json", "main", options);
    } catch (const tk::HubError& e) {
      return e;
    }
    ADD_FAILURE() << "hubFile found config.json";
    return tk::HubError(tk::HubError::Reason::Protocol, "");
  }

  // The error Detector::load gives, through the module.
  template <class Error>
  std::optional<Error> loadError(const std::string& model) const {
    try {
      tk::Detector::load(model, "main", options);
    } catch (const Error& e) {
      return e;
    } catch (const std::exception& e) {
      ADD_FAILURE() << "another error type: " << e.what();
      return std::nullopt;
    }
    ADD_FAILURE() << "loaded " << model;
    return std::nullopt;
  }

  FakeHub hub;
  tk::HubOptions options;
};

TEST_F(DetectorModuleErrors, HubErrorsKeepTheirTypeReasonAndMessage) {
  // Nothing published: the hub answers 404.
  const tk::HubError expected = hubFileError();
  EXPECT_EQ(expected.reason, tk::HubError::Reason::NotAvailable);
  const auto got = loadError<tk::HubError>("acme/detector");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->reason, expected.reason);
  EXPECT_STREQ(got->what(), expected.what());
  // The options crossed over as they were set: offline, nothing is asked and nothing is cached.
  options.offline = true;
  const int asked = hub.count("HEAD") + hub.count("GET");
  const auto offline = loadError<tk::HubError>("acme/detector");
  ASSERT_TRUE(offline);
  EXPECT_EQ(offline->reason, tk::HubError::Reason::NotCached);
  EXPECT_STREQ(offline->what(), hubFileError().what());
  EXPECT_EQ(hub.count("HEAD") + hub.count("GET"), asked);
}

TEST_F(DetectorModuleErrors, ReachAHostThatLinksTheToolkitAloneByType) {
  // toolkit_detector_probe has none of the detector's code: the types it catches are the toolkit
  // library's.
  const std::string environment = "HF_ENDPOINT=" + shellQuoted(hub.endpoint()) +
                                  " HF_HUB_CACHE=" + shellQuoted(options.cacheDir) + " HF_HUB_OFFLINE=0";
  EXPECT_EQ(probe("acme/detector", environment),
            "before: none\nHubError 0: " + std::string(hubFileError().what()) + "\nafter: dnn curl crypto module\n");
  // A name the hub client refuses before asking: an InputError that is no HubError.
  const auto bad = loadError<tk::InputError>("acme/de tector");
  ASSERT_TRUE(bad);
  EXPECT_EQ(dynamic_cast<const tk::HubError*>(&*bad), nullptr);
  EXPECT_STREQ(bad->what(), "'acme/de tector' is not a model name of the form ORG/NAME");
  EXPECT_EQ(probe("acme/de tector", environment),
            "before: none\nInputError: 'acme/de tector' is not a model name of the form ORG/NAME\n"
            "after: dnn curl crypto module\n");
}

// A copy of the toolkit library in a folder of its own, found first through LD_LIBRARY_PATH: its
// modules are looked for in that folder's velmori/.
class DetectorModuleMissing : public TempFolder {
 protected:
  void SetUp() override {
    TempFolder::SetUp();
    fs::copy_file(VELMORI_TOOLKIT_LIBRARY, dir / VELMORI_TOOLKIT_SONAME);
    fs::create_directories(dir / "velmori");
  }
  std::string module() const { return (dir / "velmori" / "velmori-toolkit-detector.so").string(); }
  std::string run() const { return probe("./model", "LD_LIBRARY_PATH=" + shellQuoted(dir.string())); }
};

TEST_F(DetectorModuleMissing, IsOneLineNamingWhereItWasLookedFor) {
  EXPECT_EQ(run(), "before: none\nInputError: cannot load the object detector: " + module() +
                       ": cannot open shared object file: No such file or directory\nafter: none\n");
}

TEST_F(DetectorModuleMissing, AnotherModuleInItsPlaceIsRefused) {
  fs::copy_file(VELMORI_CODECS_MODULE_FILE, module());
  // It was opened (and stays mapped, as every module does), and is not called.
  EXPECT_EQ(run(), "before: none\nInputError: '" + module() +
                       "' is not a velmori object detector module\n"
                       "after: module\n");
}

TEST_F(DetectorModuleMissing, OneOfAnotherBuildIsRefusedUncalled) {
  // Its table has no load function: calling it would crash.
  fs::copy_file(VELMORI_FAKE_DETECTOR_MODULE, module());
  EXPECT_EQ(run(), "before: none\nInputError: '" + module() +
                       "' is an object detector module of another velmori build (interface 2, this toolkit's is 1)\n"
                       "after: module\n");
}

}  // namespace
}  // namespace velmori::testing
