// Learning a concept from example regions: the request it refuses, and what it learns on the
// sample scene.

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <string>

#include <opencv2/imgcodecs.hpp>

#include <velmori/toolkit/learn.hpp>

#include "temp_folder.hpp"

namespace {

namespace tk = velmori::toolkit;

const std::string kScene = std::string(VELMORI_DATA) + "/tabletop.png";

TEST(Example, SplitsTheImageFromItsRegionAtTheLastColon) {
  const tk::Example e = tk::parseExample("c:/odd:name.png:1,2,3,4");
  EXPECT_EQ(e.image, "c:/odd:name.png");
  EXPECT_EQ(tk::toString(e.region), "1,2,3,4");
  EXPECT_THROW(tk::parseExample("photo.png"), tk::InputError);
  EXPECT_THROW(tk::parseExample(":1,2,3,4"), tk::InputError);
  EXPECT_THROW(tk::parseExample("photo.png:1,2,3"), tk::InputError);
}

struct RequestCase {
  const char* name;
  const char* concept;
  velmori::representation::Type type;
  const char* message;
};

void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

class BadRequest : public ::testing::TestWithParam<RequestCase> {};

TEST_P(BadRequest, IsRefusedBeforeAnyImageIsRead) {
  tk::LearnRequest request;
  request.concept = GetParam().concept;
  request.type = GetParam().type;
  request.examples = {{"/nonexistent.png", {0, 0, 1, 1}}};
  try {
    tk::checkLearnRequest(request);
    FAIL();
  } catch (const tk::InputError& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Requests, BadRequest,
    ::testing::Values(RequestCase{"space_in_name", "a b", velmori::representation::Attribute, "concept name 'a b'"},
                      RequestCase{"modifier_name", "x_diff", velmori::representation::Attribute, "not ending in _diff"},
                      RequestCase{"kept_name", "environment", velmori::representation::Attribute,
                                  "'environment' is kept"},
                      RequestCase{"dimension_type", "d", velmori::representation::Dimension,
                                  "learning makes attribute, relation or object concepts"}),
    [](const auto& info) { return std::string(info.param.name); });

class Learning : public velmori::testing::TempFolder {
 protected:
  void SetUp() override {
    TempFolder::SetUp();
    saved = std::cout.rdbuf(quiet.rdbuf());
  }
  void TearDown() override {
    std::cout.rdbuf(saved);
    TempFolder::TearDown();
  }
  static tk::LearnRequest request(const std::string& image, tk::Box region, std::vector<std::string> dims) {
    tk::LearnRequest r;
    r.concept = "red";
    r.dimensions = std::move(dims);
    r.examples = {{image, region}};
    return r;
  }

  std::stringstream quiet;
  std::streambuf* saved = nullptr;
};

TEST_F(Learning, LearnsTheCupsRedness) {
  const tk::LearnResult learned = tk::learnConcept(request(kScene, {76, 228, 48, 48}, {"greenred"}));
  EXPECT_EQ(learned.regions, 1u);
  EXPECT_EQ(learned.images, 1u);
  EXPECT_EQ(learned.concept.model, tk::Concept::Model::Gaussian);
  EXPECT_GT(learned.concept.mus.at("greenred"), 0.5f);  // much redder than the wooden table
  EXPECT_GT(learned.concept.sigmas.at("greenred"), 0.0f);
}

TEST_F(Learning, SaysWhyExamplesGiveNoModel) {
  cv::imwrite(file("flat.png"), cv::Mat(40, 40, CV_8UC3, cv::Scalar(10, 200, 30)));
  const auto message = [](const tk::LearnRequest& r) {
    try {
      tk::learnConcept(r);
      return std::string();
    } catch (const tk::InputError& e) {
      return std::string(e.what());
    }
  };
  EXPECT_NE(message(request(file("flat.png"), {5, 5, 20, 20}, {"greenred"})).find("the example regions are flat"),
            std::string::npos);
  EXPECT_NE(message(request(kScene, {470, 0, 20, 20}, {"greenred"})).find("box 470,0,20,20 lies outside the 480x360 image"),
            std::string::npos);
  EXPECT_NE(message(request(kScene, {0, 0, 20, 20}, {"purple"})).find("unknown dimension 'purple'"), std::string::npos);
  EXPECT_NE(message(request(file("none.png"), {0, 0, 2, 2}, {"greenred"})).find("no such file"), std::string::npos);
}

}  // namespace
