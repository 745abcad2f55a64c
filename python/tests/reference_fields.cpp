// The fields and scene description that the Python tests compare the module's against, bit for
// bit, computed here through the C++ API alone:
//
//   velmori-python-reference IMAGE.raw ROWS COLS u8|f32 LEARN_BOX ATTEND_BOX OUT
//
// IMAGE.raw holds ROWS x COLS x 3 BGR values (uint8 or float32, C order); boxes are x,y,w,h.
// The steps (mirrored by test_reference.py): update; bias, color, position; learn the attribute
// "patch" over the colour dimensions from LEARN_BOX against the whole image (every pixel of it, as
// velmori learn samples an image of fewer than 2^21 pixels); the relations "left" (Linear over x_diff) and "similar" (Gaussian over
// lightness_diff); two boxes of class "thing" (LEARN_BOX, ATTEND_BOX) from a box detector.
// OUT.fields gets, as float32 in C order: lightness, greenred, blueyellow, bias, x, y, patch,
// then after attending to ATTEND_BOX: x_diff, lightness_diff_sq, left. OUT.describe gets the
// description, one "id attribute NAME VALUE" or "id relation NAME LANDMARK VALUE" line per score
// (values as %.9g).

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include <velmori/dimensions.hpp>
#include <velmori/representation.hpp>
#include <velmori/space.hpp>

using velmori::core::Identifier;
using velmori::core::Space;
namespace repr = velmori::representation;

namespace {

cv::Rect box(const std::string& text) {
  cv::Rect r;
  char comma = 0;
  std::istringstream in(text);
  in >> r.x >> comma >> r.y >> comma >> r.width >> comma >> r.height;
  if (!in) throw std::runtime_error("bad box: " + text);
  return r;
}

cv::Mat readImage(const std::string& path, int rows, int cols, const std::string& depth) {
  cv::Mat image(rows, cols, depth == "f32" ? CV_32FC3 : CV_8UC3);
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(image.data), static_cast<std::streamsize>(image.total() * image.elemSize()));
  if (!in) throw std::runtime_error("cannot read " + path);
  return image;
}

void writeField(std::ofstream& out, Space& space, const Identifier& id) {
  const cv::Mat map = space.field(id).mat.clone();  // continuous
  out.write(reinterpret_cast<const char*>(map.data), static_cast<std::streamsize>(map.total() * sizeof(float)));
}

// Sends std::cout to another buffer until the end of the scope: std::cout outlives main's locals.
class CoutTo {
  std::streambuf* saved;

 public:
  explicit CoutTo(std::streambuf* buffer) : saved(std::cout.rdbuf(buffer)) {}
  ~CoutTo() { std::cout.rdbuf(saved); }
  CoutTo(const CoutTo&) = delete;
  CoutTo& operator=(const CoutTo&) = delete;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) {
    std::cerr << "usage: velmori-python-reference IMAGE.raw ROWS COLS u8|f32 LEARN_BOX ATTEND_BOX OUT\n";
    return 2;
  }
  std::ostringstream progress;  // the library's progress lines are not part of the output
  const CoutTo quiet(progress.rdbuf());

  const cv::Rect learnBox = box(argv[5]), attendBox = box(argv[6]);
  const std::string out = argv[7];
  Space space;
  space.update(readImage(argv[1], std::stoi(argv[2]), std::stoi(argv[3]), argv[4]));
  space.addDimension(velmori::dimensions::bias);
  space.addDimension(velmori::dimensions::color);
  space.addDimension(velmori::dimensions::position);

  const std::vector<Identifier> colour = {Identifier("lightness"), Identifier("greenred"), Identifier("blueyellow")};
  space.addTrainingData(Identifier("environment"), colour, std::nullopt, 0);
  space.addTrainingData(Identifier("patch"), colour, learnBox, 0);
  space.learnGaussian(Identifier("patch"), repr::Attribute);

  repr::Linear left(repr::Relation, {{Identifier("x", "diff"), -1.0f}});
  space.addRepresentation(Identifier("left"), &left);
  const Identifier lightnessDiff("lightness", "diff");
  repr::Gaussian similar(repr::Relation, {{lightnessDiff, 0.0f}}, {{lightnessDiff, 0.3f}}, {{lightnessDiff, 1.0f}}, 1);
  space.addRepresentation(Identifier("similar"), &similar);

  std::vector<velmori::core::LocalizedObject> things(2);
  for (std::size_t k = 0; k < 2; ++k) {
    const cv::Rect r = k == 0 ? learnBox : attendBox;
    things[k].classes["thing"] = 1.0f;
    things[k].x = r.x;
    things[k].y = r.y;
    things[k].w = r.width;
    things[k].h = r.height;
  }
  space.addLocalizedObjects([things](Space&) { return things; }, {"thing"});

  std::ofstream fields(out + ".fields", std::ios::binary);
  for (const char* name : {"lightness", "greenred", "blueyellow", "bias", "x", "y", "patch"}) {
    writeField(fields, space, Identifier(name));
  }
  space.attend(attendBox.x, attendBox.y, attendBox.width, attendBox.height);
  writeField(fields, space, Identifier("x", "diff"));
  writeField(fields, space, Identifier("lightness", "diff_sq"));
  writeField(fields, space, Identifier("left"));

  std::ofstream text(out + ".describe");
  char value[64];
  for (const auto& d : space.describe()) {
    for (const auto& a : d.attributes) {
      std::snprintf(value, sizeof value, "%.9g", static_cast<double>(a.value));
      text << d.trajector_id << " attribute " << a.attribute << ' ' << value << '\n';
    }
    for (const auto& r : d.relations) {
      std::snprintf(value, sizeof value, "%.9g", static_cast<double>(r.value));
      text << d.trajector_id << " relation " << r.relation << ' ' << r.landmark_id << ' ' << value << '\n';
    }
  }
  return fields && text ? 0 : 1;
}
