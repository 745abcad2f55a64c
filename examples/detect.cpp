// velmori-detect: finds the objects of a photo without any learned concept (objectness), names
// their colours with the basic colour names, and draws their masks and boxes.
//
//   velmori-detect IMAGE OUT.png [SCALE]
//
// Prints one line per object: id, box x,y,w,h, and its two best colour names with their scores
// over the object's mask. SCALE (default 1) resizes the photo first, to see that the same
// objects come back at any size.

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <velmori/colour.hpp>
#include <velmori/detection.hpp>
#include <velmori/dimensions.hpp>
#include <velmori/objectness.hpp>
#include <velmori/space.hpp>

namespace {

// The mask tinted and the box outlined, with the best colour name above it.
void drawObject(cv::Mat& canvas, const velmori::core::DetectedObject& o, const std::string& label) {
  const cv::Rect box(o.object.x, o.object.y, o.object.w, o.object.h);
  cv::Mat region = canvas(box);
  cv::Mat tinted;
  cv::addWeighted(region, 0.55, cv::Mat(region.size(), region.type(), cv::Scalar(255, 0, 255)), 0.45, 0.0, tinted);
  tinted.copyTo(region, o.mask);
  cv::rectangle(canvas, box, cv::Scalar(0, 0, 0), 2);
  cv::putText(canvas, label, box.tl() + cv::Point(3, 14), cv::FONT_HERSHEY_SIMPLEX, 0.45, cv::Scalar(0, 0, 0), 1,
              cv::LINE_AA);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::cerr << "usage: velmori-detect IMAGE OUT.png [SCALE]" << std::endl;
    return 2;
  }
  cv::Mat image = cv::imread(argv[1], cv::IMREAD_COLOR);
  if (image.empty()) {
    std::cerr << "velmori-detect: error: cannot read '" << argv[1] << "' as an image" << std::endl;
    return 1;
  }
  const double scale = argc == 4 ? std::atof(argv[3]) : 1.0;
  if (!(scale > 0.0 && scale <= 8.0)) {
    std::cerr << "velmori-detect: error: SCALE must lie in (0, 8]" << std::endl;
    return 2;
  }
  if (scale != 1.0) cv::resize(image, image, cv::Size(), scale, scale, scale < 1.0 ? cv::INTER_AREA : cv::INTER_LINEAR);

  velmori::core::Space space;
  space.setProgressLines(false);  // the library's progress lines are not wanted here: none is made
  space.update(image);
  space.addDimension(velmori::dimensions::color);
  space.addObjects(velmori::dimensions::objectness);
  velmori::representation::addBasicColours(space);
  std::vector<velmori::core::DetectedObject> objects = velmori::core::detect(space);
  velmori::core::cacheObjects(space, objects);
  std::vector<std::vector<velmori::core::AttrDescription>> colours;
  for (const auto& o : objects) colours.push_back(velmori::core::scoreAttributes(space, o));

  cv::Mat canvas = image.clone();
  std::cout << argv[1] << "  " << image.cols << "x" << image.rows << "  " << objects.size() << " objects\n";
  for (std::size_t k = 0; k < objects.size(); ++k) {
    auto& scores = colours[k];
    std::sort(scores.begin(), scores.end(), [](const auto& a, const auto& b) { return a.value > b.value; });
    const auto& o = objects[k].object;
    std::cout << o.id << "  " << o.x << "," << o.y << "," << o.w << "," << o.h << "  " << scores[0].attribute << " "
              << scores[0].value << "  " << scores[1].attribute << " " << scores[1].value << "\n";
    drawObject(canvas, objects[k], scores[0].attribute);
  }
  if (!cv::imwrite(argv[2], canvas)) {
    std::cerr << "velmori-detect: error: cannot write '" << argv[2] << "'" << std::endl;
    return 1;
  }
  return 0;
}
