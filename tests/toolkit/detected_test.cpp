// The objects of an image from every source: a detector's objects (here given as boxes with a
// class, and the real facebook/detr-resnet-50 on darknet's dog.jpg), objectness's, and the boxes,
// each object once; and how the cores are shared between a detector's threads and the jobs.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <velmori/space.hpp>
#include <velmori/toolkit/answers.hpp>
#include <velmori/toolkit/detected.hpp>
#include <velmori/toolkit/detector.hpp>
#include <velmori/toolkit/scene.hpp>
#include <velmori/toolkit/vocabulary.hpp>

namespace {

namespace tk = velmori::toolkit;
using velmori::core::DetectedObject;
using velmori::core::LocalizedObject;

const cv::Scalar kRed(40, 30, 210), kBlue(200, 60, 20), kYellow(30, 220, 240);

LocalizedObject named(const std::string& cls, float score, cv::Rect box) {
  LocalizedObject o;
  o.classes[cls] = score;
  o.x = box.x, o.y = box.y, o.w = box.width, o.h = box.height;
  return o;
}

std::vector<std::string> idsOf(const std::vector<DetectedObject>& objects) {
  std::vector<std::string> ids;
  for (const DetectedObject& o : objects) ids.push_back(o.object.id);
  return ids;
}

// A Space with the default vocabulary (objectness) on `image`.
class Gathered : public ::testing::Test {
 protected:
  std::vector<DetectedObject> gather(const cv::Mat& image, const std::vector<LocalizedObject>& detected,
                                     const std::vector<LocalizedObject>& boxes = {},
                                     tk::MaskMethod masks = tk::MaskMethod::GrabCut) {
    space = std::make_unique<velmori::core::Space>();
    space->setProgressLines(false);
    space->update(image);
    tk::addDimensions(*space);
    tk::addDefaultVocabulary(*space);
    tk::MaskOptions options;
    options.method = masks;
    return tk::gatherObjects(*space, image, detected, boxes, tk::ObjectOptions(), options);
  }

  // What objectness alone finds.
  std::vector<DetectedObject> objectness(const cv::Mat& image) { return gather(image, {}); }

  std::unique_ptr<velmori::core::Space> space;
};

cv::Mat discs() {
  cv::Mat image(240, 320, CV_8UC3, cv::Scalar(235, 235, 235));
  cv::circle(image, {80, 120}, 30, kRed, cv::FILLED, cv::LINE_AA);
  cv::circle(image, {240, 120}, 30, kBlue, cv::FILLED, cv::LINE_AA);
  return image;
}

// A red and a yellow disc side by side (an eagle's head and legs, a horse's mane and tail, as
// objectness finds them) and a blue one apart.
cv::Mat parts() {
  cv::Mat image(240, 320, CV_8UC3, cv::Scalar(235, 235, 235));
  cv::circle(image, {60, 80}, 22, kRed, cv::FILLED, cv::LINE_AA);
  cv::circle(image, {150, 80}, 22, kYellow, cv::FILLED, cv::LINE_AA);
  cv::circle(image, {250, 190}, 22, kBlue, cv::FILLED, cv::LINE_AA);
  return image;
}

// The red disc is found by the detector and by objectness: it is the detector's cup, once.
TEST_F(Gathered, ADetectedObjectReplacesItsObjectnessTwin) {
  ASSERT_EQ(objectness(discs()).size(), 2u);
  const auto objects = gather(discs(), {named("cup", 0.9f, {48, 88, 64, 64})});
  EXPECT_EQ(idsOf(objects), (std::vector<std::string>{"cup_0", "object_0"}));
  EXPECT_EQ(objects[0].object.classes, (std::map<std::string, float>{{"cup", 0.9f}}));
  EXPECT_GT(objects[1].object.x, 160);  // the blue disc
  // The Space's object cache holds the same, so graph nodes and ids agree.
  EXPECT_EQ(space->detectObjects().size(), 2u);
}

// The detector's box holds background around the red disc (its mask here the whole box, as a cut
// that took in the wall behind a bicycle's wheels); objectness found the disc too, and the pixels
// both take for it are its mask: the disc, not the box's corners.
TEST_F(Gathered, ATwinFoundByObjectnessNarrowsTheMask) {
  const cv::Rect box(48, 88, 64, 64);
  const auto objects = gather(discs(), {named("cup", 0.9f, box)}, {}, tk::MaskMethod::Box);
  ASSERT_EQ(idsOf(objects), (std::vector<std::string>{"cup_0", "object_0"}));
  const cv::Mat& mask = objects[0].mask;
  ASSERT_EQ(mask.size(), box.size());
  const double disc = CV_PI * 30 * 30;
  EXPECT_NEAR(cv::countNonZero(mask), disc, 0.15 * disc) << "the disc's pixels, not the box's " << box.area();
  EXPECT_EQ(mask.at<std::uint8_t>(2, 2), 0) << "a corner of the box is background";
  EXPECT_EQ(mask.at<std::uint8_t>(32, 32), 255) << "the disc's centre";
}

// Objectness finds the parts, the detector the whole (masks of whole boxes here, so that the
// parts lie on it however a cut would go): the parts are the whole's, the blue disc apart stays.
TEST_F(Gathered, PartsOfADetectedObjectAreLeftOut) {
  ASSERT_EQ(objectness(parts()).size(), 3u);
  const auto objects = gather(parts(), {named("bird", 0.95f, {30, 50, 150, 70})}, {}, tk::MaskMethod::Box);
  EXPECT_EQ(idsOf(objects), (std::vector<std::string>{"bird_0", "object_0"}));
  EXPECT_GT(objects[1].object.y, 150);  // the blue disc
}

// What lies on a detected object is a part of it, unless its class is one that other objects lie
// on or in: sweets on a cake, cups on a table stay objects of their own, a close-up cat's eyes are
// the cat's (however large the detection: a scene-sized cat holds parts, a scene-sized cake none).
TEST_F(Gathered, WhatLiesOnADetectionIsAPartUnlessItsClassHoldsObjects) {
  struct Case {
    std::string cls;
    cv::Rect box;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {"cake", {0, 0, 320, 240}, {"cake_0", "object_0", "object_1", "object_2"}},
      {"dining table", {30, 50, 150, 70}, {"dining table_0", "object_0", "object_1", "object_2"}},
      {"cat", {0, 0, 320, 240}, {"cat_0"}},
      {"person", {30, 50, 150, 70}, {"person_0", "object_0"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(idsOf(gather(parts(), {named(c.cls, 0.99f, c.box)}, {}, tk::MaskMethod::Box)), c.ids) << c.cls;
}

// Boxes from a boxes file replace objectness, never the detector's objects; each gets a mask.
TEST_F(Gathered, BoxesComeLastWithMasks) {
  const auto objects =
      gather(discs(), {named("cup", 0.9f, {48, 88, 64, 64})}, {named("bowl", 0.7f, {206, 86, 68, 68})});
  EXPECT_EQ(idsOf(objects), (std::vector<std::string>{"cup_0", "bowl_0"}));
  for (const DetectedObject& o : objects) {
    const double fill = static_cast<double>(cv::countNonZero(o.mask)) / o.mask.total();
    EXPECT_LT(fill, 0.9) << o.object.id << ": a disc fills pi/4 of its box";
  }
}

// A detector's answers, each object once: boxes of one class that overlap by half (two answers on
// one far person), or of two classes that overlap by 0.8 (a pickup as a truck and as a car).
TEST(OnePerObject, MergesAnswersOnOneObject) {
  struct Case {
    const char* what;
    LocalizedObject second;
    std::vector<std::map<std::string, float>> classes;  // of the objects kept, in order
  };
  const LocalizedObject first = named("person", 0.9f, {0, 0, 100, 100});
  const std::vector<Case> cases = {
      {"one class, overlap 0.6", named("person", 0.8f, {0, 0, 100, 60}), {{{"person", 0.9f}}}},
      {"one class, overlap 0.4", named("person", 0.8f, {0, 0, 100, 40}), {{{"person", 0.9f}}, {{"person", 0.8f}}}},
      {"two classes, overlap 0.6", named("kite", 0.8f, {0, 0, 100, 60}), {{{"person", 0.9f}}, {{"kite", 0.8f}}}},
      {"two classes, overlap 0.85", named("kite", 0.8f, {0, 0, 100, 85}), {{{"person", 0.9f}, {"kite", 0.8f}}}},
  };
  for (const Case& c : cases) {
    std::vector<std::map<std::string, float>> classes;
    for (const LocalizedObject& o : tk::onePerObject({first, c.second})) classes.push_back(o.classes);
    EXPECT_EQ(classes, c.classes) << c.what;
  }
}

TEST(DetectorThreads, ShareTheCoresWithTheJobs) {
  struct Case {
    unsigned jobs, cores, threads;
  };
  for (const Case& c : {Case{1, 15, 15}, Case{2, 15, 7}, Case{4, 15, 3}, Case{15, 15, 1}, Case{40, 15, 1},
                        Case{0, 4, 4}, Case{3, 1, 1}})
    EXPECT_EQ(tk::detectorThreads(c.jobs, c.cores), c.threads) << c.jobs << " jobs on " << c.cores << " cores";
}

// ---------------------------------------------------------------- the real detector

std::string photosFolder() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  return std::string(xdg && *xdg ? xdg : std::string(home ? home : "") + "/.cache") + "/velmori/photos";
}

// facebook/detr-resnet-50 from the hub cache (downloaded once); skipped only when the hub cannot
// be reached and the model is not cached.
class RealDetector : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    try {
      detector = std::make_shared<const tk::Detector>(tk::Detector::load(tk::kDefaultDetector));
    } catch (const tk::HubError& e) {
      const bool noHub = e.reason == tk::HubError::Reason::Unreachable || e.reason == tk::HubError::Reason::NotCached;
      (noHub ? skipped : failed) = e.what();
    } catch (const std::exception& e) {
      failed = e.what();
    }
  }
  static void TearDownTestSuite() { detector.reset(); }

  void SetUp() override {
    if (!skipped.empty()) GTEST_SKIP() << "the hub cannot be reached and the model is not cached: " << skipped;
    ASSERT_TRUE(failed.empty()) << failed;
    const std::string path = photosFolder() + "/usr/share/darknet/data/dog.jpg";
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
      ASSERT_EQ(std::system("bash '" VELMORI_SOURCE_DIR "/scripts/detector_photos.sh'"), 0)
          << "could not fetch the photos with scripts/detector_photos.sh";
    }
    dog = cv::imread(path);
    ASSERT_FALSE(dog.empty()) << path;
  }

  static std::shared_ptr<tk::SceneInputs> inputs() {
    auto in = std::make_shared<tk::SceneInputs>();
    in->detector = detector;
    in->detectorOptions = tk::DetectorOptions::working(640);
    in->progressLines = false;
    return in;
  }

  static inline std::shared_ptr<const tk::Detector> detector;
  static inline std::string skipped, failed;
  cv::Mat dog;
};

const DetectedObject* withId(const std::vector<DetectedObject>& objects, const std::string& id) {
  for (const DetectedObject& o : objects)
    if (o.object.id == id) return &o;
  return nullptr;
}

TEST_F(RealDetector, NamesTheObjectsOfDogJpgAndAnswersInNouns) {
  tk::Scene scene(inputs());
  scene.load(dog);
  const auto& objects = scene.objects();
  const DetectedObject* found = withId(objects, "dog_0");
  ASSERT_NE(found, nullptr);
  ASSERT_NE(withId(objects, "bicycle_0"), nullptr);
  ASSERT_NE(withId(objects, "truck_0"), nullptr);
  // The pickup, answered as a truck and as a car, is one object with both classes.
  EXPECT_EQ(withId(objects, "car_0"), nullptr);
  EXPECT_EQ(withId(objects, "truck_0")->object.classes.count("car"), 1u);
  // The dog is where it sits (133,221 177x320 by eye), and its mask is the dog, not its box.
  const cv::Rect box(found->object.x, found->object.y, found->object.w, found->object.h);
  EXPECT_GT(static_cast<double>((box & cv::Rect(133, 221, 177, 320)).area()) /
                (box | cv::Rect(133, 221, 177, 320)).area(),
            0.8);
  const double fill = static_cast<double>(cv::countNonZero(found->mask)) / found->mask.total();
  EXPECT_GT(fill, 0.5);
  EXPECT_LT(fill, 0.95);

  for (const std::string query : {"the dog left of the bicycle", "the dogs left of the bike", "the black animal"}) {
    const auto answers = tk::answerQuery(scene.space(), tk::parseQuery(query), objects);
    ASSERT_FALSE(answers.empty()) << query;
    EXPECT_EQ(objects[answers.front().object].object.id, "dog_0") << query;
  }
  const auto truck = tk::answerQuery(scene.space(), tk::parseQuery("the car right of the dog"), objects);
  ASSERT_FALSE(truck.empty());
  EXPECT_EQ(objects[truck.front().object].object.id, "truck_0");
}

// One detector shared by Scenes on two threads gives each what it gives one Scene alone.
TEST_F(RealDetector, IsSharedByScenesOnSeveralThreads) {
  const auto shared = inputs();
  const auto boxesOf = [&](const cv::Mat& image) {
    tk::Scene scene(shared);
    scene.load(image);
    std::vector<std::string> found;
    for (const DetectedObject& o : scene.objects())
      found.push_back(o.object.id + " " + std::to_string(o.object.x) + "," + std::to_string(o.object.y) + " " +
                      std::to_string(cv::countNonZero(o.mask)));
    return found;
  };
  cv::Mat flipped;
  cv::flip(dog, flipped, 1);
  const auto alone = boxesOf(dog), flippedAlone = boxesOf(flipped);
  std::vector<std::string> first, second;
  std::thread a([&] { first = boxesOf(dog); }), b([&] { second = boxesOf(flipped); });
  a.join();
  b.join();
  EXPECT_EQ(first, alone);
  EXPECT_EQ(second, flippedAlone);
}

}  // namespace
