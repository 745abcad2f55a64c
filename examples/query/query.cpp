// velmori-query-example IMAGE CONCEPTS "QUERY" [HEATMAP.png]
//
// A host program over the toolkit: loads a concepts file and an image (with the toolkit's
// limits), answers a text query such as "the red object left of the blue object", prints where
// it peaks and on which object, and writes the heat map if asked.

#include <iostream>
#include <memory>
#include <string>

#include <velmori/toolkit/files.hpp>
#include <velmori/toolkit/image.hpp>
#include <velmori/toolkit/query.hpp>
#include <velmori/toolkit/render.hpp>
#include <velmori/toolkit/scene.hpp>

namespace tk = velmori::toolkit;

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5) {
    std::cerr << "usage: velmori-query-example IMAGE CONCEPTS \"QUERY\" [HEATMAP.png]\n";
    return 2;
  }
  const std::string image = argv[1], concepts = argv[2], text = argv[3];
  std::ostream& out = std::cout;
  try {
    // Concepts and boxes once; then a Scene (one Space, reused image after image). The library's
    // progress lines are not wanted in this program's output: none is made.
    auto inputs = std::make_shared<tk::SceneInputs>(tk::readSceneInputs(concepts, ""));
    inputs->progressLines = false;
    tk::Scene scene(inputs);
    scene.load(tk::loadImage(image));

    const tk::QueryResult result = tk::evaluateQuery(scene.space(), text);
    out << "query:  " << text << "\n"
        << "parsed: " << tk::toString(result.parsed) << "\n"
        << tk::explain(result.parsed, scene.space());
    if (result.flat) {
      out << "the heat map is flat: nothing in the image answers the query\n";
    } else {
      out << "peak:   pixel " << result.stats.peak.x << "," << result.stats.peak.y << " (value " << result.stats.max
          << ") on " << (result.peakObject.empty() ? "no detected object" : result.peakObject) << "\n";
    }
    if (argc == 5) {
      const std::string path = argv[4];
      const auto slash = path.find_last_of('/');
      tk::OutputFolder folder(slash == std::string::npos ? "." : path.substr(0, slash));
      folder.protect(image);
      const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
      folder.plan(name, image);
      folder.write(name, tk::encodePng(tk::renderHeatmap(result.field.mat, "query", result.stats.peak)));
      out << "wrote " << path << "\n";
    }
  } catch (const std::exception& e) {  // tk::InputError for bad input; OpenCV's and the library's pass too
    std::cerr << "velmori-query-example: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
