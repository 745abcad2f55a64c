// velmori-query-example IMAGE CONCEPTS "QUERY" [HEATMAP.png]
//
// A host program over the toolkit: loads a concepts file and an image (with the toolkit's
// limits), answers a text query such as "the red object left of the blue object", prints where
// it peaks and on which object, and writes the heat map if asked.

#include <iostream>
#include <memory>
#include <sstream>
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
  // The library writes progress lines to std::cout: keep them out of this program's output.
  std::ostream out(std::cout.rdbuf());
  std::stringstream progress;
  std::cout.rdbuf(progress.rdbuf());
  try {
    // Concepts and boxes once; then a Scene (one Space, reused image after image).
    tk::Scene scene(std::make_shared<tk::SceneInputs>(tk::readSceneInputs(concepts, "")));
    const cv::Mat photo = tk::loadImage(image);
    scene.load(photo);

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
      // The heat map over the photo, titled with the query, with a ring on its peak.
      tk::HeatmapStyle style(text, photo);
      if (!result.flat) style.marker = result.stats.peak;
      folder.write(name, tk::encodePng(tk::renderHeatmap(result.field.mat, style)));
      out << "wrote " << path << "\n";
    }
  } catch (const std::exception& e) {  // tk::InputError for bad input; OpenCV's and the library's pass too
    std::cout.rdbuf(out.rdbuf());
    std::cerr << "velmori-query-example: " << e.what() << "\n";
    return 1;
  }
  std::cout.rdbuf(out.rdbuf());
  return 0;
}
