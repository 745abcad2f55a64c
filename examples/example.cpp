// velmori-example: a short tour of the library API on a small picture that it draws itself.
// It grounds a hand-made Linear concept, learns colour concepts from example regions, detects
// objects, describes the scene and answers one query graph, printing what each step gives.

#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <velmori/dimensions.hpp>
#include <velmori/graph.hpp>
#include <velmori/representation.hpp>
#include <velmori/space.hpp>

using velmori::core::Field;
using velmori::core::FieldSet;
using velmori::core::Identifier;
using velmori::core::Space;
namespace rep = velmori::representation;
namespace graph = velmori::graph;

namespace {

// A grey table with a red block on the left, a blue block on the right and a little noise
// (learning needs some spread in the example regions).
cv::Mat drawImage() {
  cv::Mat image(120, 160, CV_8UC3, cv::Scalar(90, 95, 100));
  cv::rectangle(image, cv::Rect(20, 40, 40, 40), cv::Scalar(50, 50, 220), cv::FILLED);    // red (BGR)
  cv::rectangle(image, cv::Rect(100, 30, 40, 40), cv::Scalar(220, 120, 40), cv::FILLED);  // blue
  cv::Mat noise(image.size(), CV_8UC3);
  cv::RNG rng(7);
  rng.fill(noise, cv::RNG::UNIFORM, 0, 12);
  return image + noise;
}

std::string stats(const Field& f) {
  double lo = 0, hi = 0;
  cv::minMaxLoc(f.mat, &lo, &hi);
  std::ostringstream text;
  text << std::fixed << std::setprecision(3) << "min " << lo << "  max " << hi << "  mean " << cv::mean(f.mat)[0];
  return text.str();
}

// The objects of the scene: anything clearly more colourful than the grey table.
FieldSet blocks(Space& space) {
  const cv::Mat gr = space.field(Identifier("greenred")).mat, by = space.field(Identifier("blueyellow")).mat;
  cv::Mat chroma = gr.mul(gr) + by.mul(by);
  cv::Mat map = cv::Mat::zeros(chroma.size(), CV_32F);
  map.setTo(1.0f, chroma > 0.25f);
  return {{"block", Field(map)}};
}

void learnColour(Space& space, const std::string& name, cv::Rect example) {
  const std::vector<Identifier> dims = {Identifier("greenred"), Identifier("blueyellow")};
  space.addTrainingData(Identifier(name), dims, example, 0);
  space.learnGaussian(Identifier(name), rep::Attribute);
}

}  // namespace

int main() {
  Space space;
  // The library hands its progress lines to the Space's sink, which writes them to std::cout
  // unless the host sets another: this tour keeps them apart from its own output.
  std::vector<std::string> libraryLines;
  space.setProgressSink([&](const std::string& line) { libraryLines.push_back(line); });
  space.update(drawImage());
  space.addDimension(velmori::dimensions::bias);
  space.addDimension(velmori::dimensions::color);
  space.addDimension(velmori::dimensions::position);
  std::cout << "image " << space.size.width << "x" << space.size.height << "\n";
  for (const char* name : {"lightness", "greenred", "blueyellow", "x"})
    std::cout << "  " << std::setw(12) << std::left << name << stats(space.field(Identifier(name))) << "\n";

  // A hand-made concept: a Linear model is a weighted sum of fields.
  rep::Linear bright(rep::Attribute, {{Identifier("lightness"), 1.0f}, {Identifier("bias"), 0.5f}});
  space.addRepresentation(Identifier("bright"), &bright);
  std::cout << "linear 'bright' = lightness + 0.5:  " << stats(space.field(Identifier("bright"))) << "\n";

  // Learned concepts: sample an example region, and the whole image as the environment.
  space.addTrainingData(Identifier("environment"), {Identifier("greenred"), Identifier("blueyellow")}, std::nullopt, 0);
  learnColour(space, "red", cv::Rect(25, 45, 30, 30));
  learnColour(space, "blue", cv::Rect(105, 35, 30, 30));
  std::cout << "learned 'red' from 25,45,30,30:  " << stats(space.field(Identifier("red"))) << "\n";
  std::cout << "learned 'blue' from 105,35,30,30: " << stats(space.field(Identifier("blue"))) << "\n";

  // Objects come from object maps; relations are Linear models over attention-relative fields.
  space.addObjects(blocks);
  rep::Linear left(rep::Relation, {{Identifier("x", "diff"), -1.0f}});
  space.addRepresentation(Identifier("left"), &left);
  std::cout << "\ndetected objects:\n";
  for (const auto& o : space.detectObjects())
    std::cout << "  " << o.id << "  box " << o.x << "," << o.y << "," << o.w << "," << o.h << "\n";

  std::cout << "\nscene description:\n  object    attributes                         relations\n";
  for (const auto& d : space.describe()) {
    std::ostringstream attributes, relations;
    attributes << std::fixed << std::setprecision(2);
    relations << std::fixed << std::setprecision(2) << std::showpos;
    for (const auto& a : d.attributes) attributes << a.attribute << " " << a.value << "  ";
    for (const auto& r : d.relations) relations << r.relation << " " << r.landmark_id << " " << r.value << " ";
    std::cout << "  " << std::setw(10) << std::left << d.trajector_id << std::setw(35) << attributes.str()
              << relations.str() << "\n";
  }

  // A query graph: the red block left of the blue block.
  auto block = [] { return std::make_shared<graph::Object>(Identifier("block")); };
  auto red = std::make_shared<graph::Attribute>(Identifier("red"), block());
  auto blue = std::make_shared<graph::Attribute>(Identifier("blue"), block());
  graph::Relation query(Identifier("left"), blue, red);
  const Field answer = query.eval(space);
  cv::Point peak;
  cv::minMaxLoc(answer.mat, nullptr, nullptr, nullptr, &peak);
  std::cout << "\nquery left(tr=red(block), lm=blue(block)): " << stats(answer) << "\n  peaks at pixel " << peak.x
            << "," << peak.y << " (the red block is at 20..59, 40..79)\n";

  std::cout << "\nthe library's progress lines: " << libraryLines.size() << ", the first \"" << libraryLines.front()
            << "\"\n";
  return 0;
}
