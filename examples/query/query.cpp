// velmori-query-example IMAGE CONCEPTS "QUERY" [HEATMAP.png]
//
// A host program over the toolkit: loads a concepts file and an image (with the toolkit's
// limits), answers a text query such as "the red object left of the blue object" as `velmori
// query` does (the image's objects, ranked, each with its landmark), and writes the picture of
// the answers if asked.

#include <iostream>
#include <memory>
#include <string>

#include <velmori/toolkit/answers.hpp>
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
    const cv::Mat photo = tk::loadImage(image);
    scene.load(photo);

    // The objects of the image, found once, and the query answered over them.
    const auto& objects = scene.objects();
    const tk::QueryNode query = tk::parseQuery(text);
    const tk::ObjectAnswers answered = tk::answerObjects(scene.space(), query, text, objects);
    out << "query:  " << text << "\n"
        << "parsed: " << tk::toString(query) << "\n"
        << tk::explain(query, scene.space());
    if (answered.answers.empty()) out << "no object answers the query\n";
    for (std::size_t rank = 0; rank < answered.answers.size(); ++rank) {
      const tk::Answer& answer = answered.answers[rank];
      out << "answer " << rank + 1 << ": " << objects[answer.object].object.id << " (score " << answer.score << ")";
      if (answer.landmark) out << ", landmark " << objects[*answer.landmark].object.id;
      out << "\n";
    }
    if (argc == 5) {
      const std::string path = argv[4];
      const auto slash = path.find_last_of('/');
      tk::OutputFolder folder(slash == std::string::npos ? "." : path.substr(0, slash));
      folder.protect(image);
      const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
      folder.plan(name, image);
      // The answers' heat map over the photo, each answer labelled with its rank and score.
      folder.write(name, tk::encodePng(tk::renderAnswers(photo, answered, objects)));
      out << "wrote " << path << "\n";
    }
  } catch (const std::exception& e) {  // tk::InputError for bad input; OpenCV's and the library's pass too
    std::cerr << "velmori-query-example: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
