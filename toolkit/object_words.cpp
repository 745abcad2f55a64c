// The words scored per object (object_words.hpp): their list, their lookup, and all of them
// scored for the objects of one image.

#include <velmori/toolkit/object_words.hpp>

#include <stdexcept>
#include <string>

#include <opencv2/imgproc.hpp>

#include <velmori/toolkit/image.hpp>

namespace velmori::toolkit {

const char* familyName(WordFamily family) {
  switch (family) {
    case WordFamily::Shape: return "shape";
    case WordFamily::Size: return "size";
    case WordFamily::Material: return "material";
  }
  // Reached only by a value outside the three enumerators. With no default case above, a compiler
  // can still warn when a new family has no name.
  return "";
}

// The order matters: a row from scoreObjectWords carries no names, and its last four scores are
// pushed as large, small, metal, rubber, like the last four entries here. Reorder both together.
const std::vector<ObjectWord>& objectWords() {
  // Static, so the pointers findObjectWord hands out into this list stay valid after it returns.
  static const std::vector<ObjectWord> words = {
      {"sphere", WordFamily::Shape, {"ball", "round", "spherical"}},
      {"cube", WordFamily::Shape, {"block", "square", "cubic"}},
      {"cylinder", WordFamily::Shape, {"cylindrical", "can"}},
      {"long", WordFamily::Shape, {"thin", "elongated"}},
      {"flat", WordFamily::Shape, {}},
      {"box", WordFamily::Shape, {"carton", "crate"}},
      {"cup", WordFamily::Shape, {"mug", "teacup"}},
      {"bowl", WordFamily::Shape, {"dish"}},
      {"bottle", WordFamily::Shape, {"flask"}},
      {"large", WordFamily::Size, {"big", "huge"}},
      {"small", WordFamily::Size, {"little", "tiny"}},
      {"metal", WordFamily::Material, {"metallic", "shiny", "steel"}},
      {"rubber", WordFamily::Material, {"matte", "plastic"}},
  };
  return words;
}

// Matching is exact and case-sensitive: "Ball" finds nothing.
const ObjectWord* findObjectWord(const std::string& text) {
  // The text, and the singulars a plural may stand for: "balls" -> ball, "boxes" -> box.
  std::vector<std::string> forms = {text};
  if (text.size() > 1 && text.back() == 's') forms.push_back(text.substr(0, text.size() - 1));
  // A word in "es" gets both cuts: "dishes" gives "dishe", which matches nothing, then "dish", a
  // synonym of bowl.
  if (text.size() > 2 && text.compare(text.size() - 2, 2, "es") == 0) forms.push_back(text.substr(0, text.size() - 2));
  // Forms are the outer loop, so the text as written is tried on the whole list before a singular
  // is.
  for (const std::string& form : forms)
    for (const ObjectWord& word : objectWords()) {
      if (word.name == form) return &word;
      for (const std::string& synonym : word.synonyms)
        if (synonym == form) return &word;
    }
  return nullptr;
}

std::vector<std::vector<float>> scoreObjectWords(const cv::Mat& image,
                                                 const std::vector<core::DetectedObject>& objects) {
  const int depth = image.depth();
  // Signed integer depths are refused here, before eightBit sees them.
  const bool depthKnown = depth == CV_8U || depth == CV_16U || depth == CV_32F || depth == CV_64F;
  if (!depthKnown || (image.channels() != 1 && image.channels() != 3 && image.channels() != 4))
    throw std::invalid_argument("object words: the image must be grey, BGR or BGRA, of 8 or 16 bits or float");
  // The words read 8-bit pixels: 16-bit and float images are brought to that range.
  const cv::Mat eight = eightBit(image);
  // Shares the pixels of `eight`; a conversion below changes the channel count, so it gives `bgr`
  // a buffer of its own.
  cv::Mat bgr = eight;
  if (eight.channels() == 1) cv::cvtColor(eight, bgr, cv::COLOR_GRAY2BGR);
  if (eight.channels() == 4) cv::cvtColor(eight, bgr, cv::COLOR_BGRA2BGR);
  const cv::Rect inside(0, 0, image.cols, image.rows);
  for (const core::DetectedObject& o : objects) {
    const cv::Rect box(o.object.x, o.object.y, o.object.w, o.object.h);
    // Clipping must leave the box unchanged: in an image 100 wide, x 90 with w 20 clips to w 10
    // and is refused. Every object is checked before the first is scored, since the crop below
    // needs a box within the image.
    if (box.empty() || (box & inside) != box || o.mask.type() != CV_8U || o.mask.size() != box.size())
      throw std::invalid_argument("object words: object '" + o.object.id +
                                  "' needs a box inside the image and an 8-bit mask of its size");
  }
  // Both take the whole list at once, and their results are read by object index below.
  const std::vector<float> large = largeScores(objects, image.rows);
  const std::vector<float> metals = metalScores(bgr, objects);
  std::vector<std::vector<float>> scores;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    const core::LocalizedObject& o = objects[i].object;
    std::vector<float> row = shapeScores(objects[i].mask, bgr(cv::Rect(o.x, o.y, o.w, o.h)));
    row.push_back(large[i]);
    // Small and rubber are complements, not measured: large 0.8 gives small 0.2.
    row.push_back(1.0f - large[i]);
    const float metal = metals[i];
    row.push_back(metal);
    row.push_back(1.0f - metal);
    scores.push_back(std::move(row));
  }
  return scores;
}

}  // namespace velmori::toolkit
