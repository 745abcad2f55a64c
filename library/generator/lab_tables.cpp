// Writes the tables of the library's 8-bit BGR -> CIELAB conversion as a C++ source file, at build
// time: velmori-lab-tables OUTPUT.cpp
//
// OpenCV converts 8-bit images to CIELAB in integer arithmetic over tables it fills, in software
// floating point, on the first conversion of a process (about a tenth of a second, most of it
// spent on tables that 8-bit images never read). The tables made here are made with the same
// software floating point (cv::softfloat and cv::softdouble from OpenCV's core), from the same
// constants and in the same order of operations, so they hold the same integers; the library then
// fills nothing at run time. The colour tests compare every 8-bit colour with cv::cvtColor.

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/core/softfloat.hpp>

namespace {

using cv::softdouble;
using cv::softfloat;

// Fixed-point scales of OpenCV's 8-bit path: the XYZ sums carry 12 fraction bits, the linear
// channel values 3 more than 8 bits, the cube-root values 15 fraction bits.
constexpr int kXyzShift = 12;
constexpr int kGammaShift = 3;
constexpr int kCbrtShift = kXyzShift + kGammaShift;
// Cube roots are tabled for XYZ values up to 1.5 times white (the sums reach at most white).
constexpr int kCbrtSize = 256 * 3 / 2 * (1 << kGammaShift);

softdouble ratio(int numerator, int denominator) { return softdouble(numerator) / softdouble(denominator); }
softfloat ratioF(int numerator, int denominator) { return softfloat(numerator) / softfloat(denominator); }

// sRGB's transfer function: linear light of a companded value x in [0, 1], in double precision
// and rounded to float at the end.
softfloat linearLight(softfloat x) {
  const softdouble xd = x;
  const softdouble threshold = ratio(809, 20000);  // 0.04045
  const softdouble lowScale = ratio(323, 25);      // 12.92
  const softdouble power = ratio(12, 5);           // 2.4
  const softdouble shift = ratio(11, 200);         // 0.055
  if (xd <= threshold) return softfloat(xd / lowScale);
  return softfloat(cv::pow((xd + shift) / (softdouble::one() + shift), power));
}

// CIELAB's f(t): the cube root above (6/29)^3, the line that joins it below.
softfloat labF(softfloat t) {
  const softfloat threshold = ratioF(216, 24389);  // (6/29)^3
  const softfloat slope = ratioF(841, 108);        // (29/6)^2 / 3
  const softfloat offset = ratioF(16, 116);
  return t < threshold ? cv::mulAdd(t, slope, offset) : cv::cbrt(t);
}

// 8-bit code -> linear light scaled by 255 * 2^3.
std::vector<int> gammaTable() {
  const softfloat scale(255 * (1 << kGammaShift));
  std::vector<int> table;
  for (int c = 0; c < 256; ++c) table.push_back(cvRound(scale * linearLight(softfloat(c) / softfloat(255))));
  return table;
}

// XYZ value in units of 1 / (255 * 2^3) of white -> f(t) with 15 fraction bits.
std::vector<int> cbrtTable() {
  const softfloat step = softfloat::one() / softfloat(255 * (1 << kGammaShift));
  const softfloat scale(1 << kCbrtShift);
  std::vector<int> table;
  for (int i = 0; i < kCbrtSize; ++i) table.push_back(cvRound(scale * labF(step * softfloat(i))));
  return table;
}

// sRGB (D65) linear light -> XYZ over the white point, with 12 fraction bits, one row per X, Y, Z
// and the columns in the order of the input bytes: blue, green, red.
std::vector<int> coefficients() {
  const double rgbToXyz[9] = {0.412453, 0.357580, 0.180423,   // X from R, G, B
                              0.212671, 0.715160, 0.072169,   // Y
                              0.019334, 0.119193, 0.950227};  // Z
  const double white[3] = {0.950456, 1.0, 1.088754};          // D65
  const softdouble scale(1 << kXyzShift);
  std::vector<int> table;
  for (int row = 0; row < 3; ++row) {
    const softdouble w = row == 1 ? softdouble::one() : softdouble(white[row]);
    for (int column : {2, 1, 0}) table.push_back(cvRound(scale * softdouble(rgbToXyz[row * 3 + column]) / w));
  }
  return table;
}

std::string array(const char* name, const std::vector<int>& values) {
  std::ostringstream out;
  out << "const std::int32_t " << name << "[" << values.size() << "] = {";
  for (std::size_t k = 0; k < values.size(); ++k) out << (k % 16 == 0 ? "\n    " : " ") << values[k] << ",";
  out << "\n};\n";
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: velmori-lab-tables OUTPUT.cpp\n";
    return 2;
  }
  std::ostringstream text;
  text << "// Made at build time by velmori-lab-tables with the software floating point of OpenCV " << CV_VERSION
       << "; not edited by hand.\n"
       << "#include \"kernels/lab_tables.hpp\"\n\n"
       << "namespace velmori::kernels::lab {\n\n"
       << "const char* const kOpenCvVersion = \"" << CV_VERSION << "\";\n\n"
       << array("kGamma", gammaTable()) << "\n"
       << array("kCbrt", cbrtTable()) << "\n"
       << array("kCoefficients", coefficients()) << "\n"
       << "}  // namespace velmori::kernels::lab\n";
  // Written whole or not at all, so an interrupted build never leaves a half table behind.
  const std::string path = argv[1], temporary = path + ".tmp";
  {
    std::ofstream file(temporary, std::ios::binary);
    file << text.str();
    if (!file.flush()) {
      std::cerr << "velmori-lab-tables: cannot write " << temporary << "\n";
      return 1;
    }
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    std::cerr << "velmori-lab-tables: cannot rename " << temporary << " to " << path << "\n";
    return 1;
  }
  return 0;
}
