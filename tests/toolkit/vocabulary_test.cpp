// What the toolkit registers with a Space before its first image: the library's dimensions under
// the names they give, and the default vocabulary.

#include <velmori/toolkit/vocabulary.hpp>

#include <functional>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <velmori/dimensions.hpp>
#include <velmori/space.hpp>

namespace {

using velmori::core::Generator;
using velmori::core::Identifier;
using velmori::core::Space;

std::set<std::string> registeredNames(const Space& space) {
  std::set<std::string> names;
  for (const auto& entry : space.generators) names.insert(entry.first.str());
  return names;
}

cv::Mat sceneImage() {
  cv::Mat image(24, 32, CV_8UC3);
  cv::randu(image, 0, 256);
  return image;
}

// addDimensions names the fields itself instead of running the generators: the names must be the
// ones the generators give, as Space::addDimension learns them on an image.
TEST(Dimensions, RegisterTheNamesTheGeneratorsGive) {
  Space learned;
  learned.update(sceneImage());
  for (const Generator& g : {Generator(velmori::dimensions::bias), Generator(velmori::dimensions::color),
                             Generator(velmori::dimensions::position)})
    learned.addDimension(g);
  Space named;
  velmori::toolkit::addDimensions(named);  // no image needed
  EXPECT_EQ(registeredNames(named), registeredNames(learned));
}

TEST(Dimensions, GiveTheFieldsOfTheGeneratorsTheyName) {
  Space learned, named;
  learned.setProgressLines(false);
  named.setProgressLines(false);
  const cv::Mat image = sceneImage();
  learned.update(image);
  learned.addDimension(velmori::dimensions::color);
  learned.addDimension(velmori::dimensions::position);
  learned.addDimension(velmori::dimensions::bias);
  velmori::toolkit::addDimensions(named);
  named.update(image);
  for (const char* name : {"bias", "lightness", "greenred", "blueyellow", "x", "y"}) {
    const cv::Mat want = learned.field(Identifier(name)).mat, got = named.field(Identifier(name)).mat;
    ASSERT_EQ(got.size(), want.size()) << name;
    EXPECT_EQ(cv::norm(got, want, cv::NORM_INF), 0.0) << name;
  }
}

}  // namespace
