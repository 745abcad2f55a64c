// Links against an installed velmori and grounds one concept: proves headers, library and
// package files work together.
#include <iostream>

#include <velmori/dimensions.hpp>
#include <velmori/representation.hpp>
#include <velmori/space.hpp>

int main() {
  using velmori::core::Identifier;
  velmori::core::Space space;
  space.update(cv::Mat(4, 6, CV_8UC3, cv::Scalar(255, 255, 255)));
  space.addDimension(velmori::dimensions::color);
  velmori::representation::Linear bright(velmori::representation::Attribute, {{Identifier("lightness"), 2.0f}});
  space.addRepresentation(Identifier("bright"), &bright);
  const float value = space.field(Identifier("bright")).mat.at<float>(0, 0);
  if (value != 3.0f) {
    std::cerr << "consumer: expected 3 for a white pixel, got " << value << "\n";
    return 1;
  }
  std::cout << "consumer: linked velmori and grounded 'bright' = " << value << "\n";
  return 0;
}
