// Writes the table of the colour-naming model over quantised 8-bit CIELAB as a C++ source file, at
// build time: velmori-colour-name-table OUTPUT.cpp
//
// Evaluating the model for every cell takes about a fifth of a second; made here, the table costs a
// process nothing until a colour-name map reads it.

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "colour_name_table.hpp"

namespace table = velmori::representation::table;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: velmori-colour-name-table OUTPUT.cpp\n";
    return 2;
  }
  constexpr std::size_t names = velmori::representation::kColourNameCount;
  std::vector<unsigned char> scores(names * table::kCells);
  for (int l = 0; l < table::kLevels; ++l)
    for (int a = 0; a < table::kLevels; ++a)
      for (int b = 0; b < table::kLevels; ++b) {
        const auto s =
            velmori::representation::colourNameScores(table::centreOf(l) * 100.0 / 255.0, table::centreOf(a) - 128.0,
                                                      table::centreOf(b) - 128.0);
        const std::size_t cell = (static_cast<std::size_t>(l) * table::kLevels + a) * table::kLevels + b;
        for (std::size_t k = 0; k < names; ++k)
          scores[k * table::kCells + cell] = static_cast<unsigned char>(std::lround(s[k] * 255.0f));
      }
  // A string literal of octal escapes: compilers take a large one far faster than a list of numbers.
  std::ostringstream text;
  text << "// Made at build time by velmori-colour-name-table from the colour-naming model; not edited by hand.\n"
       << "#include \"colour_name_table.hpp\"\n\n"
       << "namespace velmori::representation::table {\n\n"
       << "const unsigned char kScores[kScoresSize] =\n";
  for (std::size_t i = 0; i < scores.size(); i += 64) {
    text << "    \"";
    for (std::size_t j = i; j < i + 64 && j < scores.size(); ++j)
      text << '\\' << std::oct << static_cast<int>(scores[j]);
    text << "\"\n";
  }
  text << "    \"\\0\\0\\0\"" << std::dec << ";  // and the literal's own closing 0: 4 bytes past the planes\n\n"
       << "}  // namespace velmori::representation::table\n";
  // Written whole or not at all, so an interrupted build never leaves a half table behind.
  const std::string path = argv[1], temporary = path + ".tmp";
  {
    std::ofstream file(temporary, std::ios::binary);
    file << text.str();
    if (!file.flush()) {
      std::cerr << "velmori-colour-name-table: cannot write " << temporary << "\n";
      return 1;
    }
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    std::cerr << "velmori-colour-name-table: cannot rename " << temporary << " to " << path << "\n";
    return 1;
  }
  return 0;
}
