// Links against an installed velmori toolkit: reads a concepts text, writes and loads a PNG (so
// the codec module is found where it was installed), answers a text query on it, and asks the
// detector for a model folder that is not there (its module answers, found where it was installed).
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <velmori/toolkit/concepts.hpp>
#include <velmori/toolkit/detector.hpp>
#include <velmori/toolkit/files.hpp>
#include <velmori/toolkit/image.hpp>
#include <velmori/toolkit/query.hpp>
#include <velmori/toolkit/scene.hpp>

namespace tk = velmori::toolkit;

int main() {
  // A grey picture with a red block on its right.
  cv::Mat image(40, 60, CV_8UC3, cv::Scalar(128, 128, 128));
  image(cv::Rect(40, 10, 12, 12)).setTo(cv::Scalar(0, 0, 255));
  const std::string folder = "/tmp/velmori-consumer-" + std::to_string(::getpid());
  tk::OutputFolder files(folder);
  files.plan("picture.png", "consumer");
  files.write("picture.png", tk::encodePng(image));

  auto inputs = std::make_shared<tk::SceneInputs>();
  std::vector<std::string> progress;  // the library's progress lines, kept off standard output
  inputs->progressSink = [&progress](const std::string& line) { progress.push_back(line); };
  inputs->concepts = tk::parseConcepts(
      R"({"concepts": {"red": {"type": "attribute", "model": "linear", "thetas": {"greenred": 1}}}})");
  tk::Scene scene(inputs);
  scene.load(tk::loadImage(folder + "/picture.png"));
  std::remove((folder + "/picture.png").c_str());
  ::rmdir(folder.c_str());
  const tk::QueryResult result = tk::evaluateQuery(scene.space(), "red");
  if (result.flat || result.stats.peak.x < 40 || result.stats.peak.y < 10) {
    std::cerr << "consumer-toolkit: expected the peak on the red block, got " << result.stats.peak << "\n";
    return 1;
  }
  try {
    tk::Detector::load("./no-such-model");
    std::cerr << "consumer-toolkit: a detector loaded from a folder that does not exist\n";
    return 1;
  } catch (const tk::InputError& e) {
    if (std::string(e.what()) != "no model folder './no-such-model'") {
      std::cerr << "consumer-toolkit: the detector's module did not answer: " << e.what() << "\n";
      return 1;
    }
  }
  std::cout << "consumer-toolkit: linked velmori-toolkit, found 'red' at " << result.stats.peak
            << " and reached the detector's module\n";
  return 0;
}
