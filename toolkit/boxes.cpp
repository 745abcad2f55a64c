/*
 * Turns box descriptions, from a short "x,y,w,h" text or from a JSON array of records, into
 * checked values, and throws with a message saying where the input went wrong. The two routes
 * check differently: both refuse a box without positive width and height, but neither knows an
 * image, so a box may still start at negative coordinates or reach past the edge. checkInside
 * settles that once the image size is known, and boxOf brings a JSON record's box into the form it
 * takes. No state is kept between calls.
 */
#include <velmori/toolkit/boxes.hpp>

#include <array>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <velmori/toolkit/error.hpp>
#include <velmori/toolkit/files.hpp>

#include "json_text.hpp"

namespace velmori::toolkit {

using nlohmann::json;

namespace {

// One decimal integer that fills `text` exactly; false for anything else or out of range.
bool parseInteger(const std::string& text, std::int64_t& value) {
  if (text.empty() || text.size() > 24) return false;
  // Checked by hand because strtoll alone would skip leading blanks: " 5" and a lone "-" fail
  // here, while "+5" and "-5" pass.
  for (std::size_t k = 0; k < text.size(); ++k) {
    const bool sign = k == 0 && (text[k] == '-' || text[k] == '+') && text.size() > 1;
    if (!sign && !std::isdigit(static_cast<unsigned char>(text[k]))) return false;
  }
  // strtoll sets errno on overflow but never clears it, so an older ERANGE would make a good
  // number look out of range.
  errno = 0;
  char* end = nullptr;
  const long long parsed = std::strtoll(text.c_str(), &end, 10);
  if (errno == ERANGE || end != text.c_str() + text.size()) return false;
  value = parsed;
  return true;
}

// The box of one record of a boxes file; its values must fit the library's 32-bit boxes.
core::LocalizedObject boxRecord(const json& record, const std::string& where) {
  // The order matters: operator[] on a const json needs the key to exist, so contains comes before
  // each lookup.
  if (!record.is_object() || !record.contains("box") || !record["box"].is_array() || record["box"].size() != 4)
    throw InputError(where + ": expected {\"box\": [x, y, w, h], \"classes\": {name: score}}");
  for (const auto& item : record.items())
    if (item.key() != "box" && item.key() != "classes")
      throw InputError(where + ": unknown field '" + item.key() + "'");
  std::array<std::int32_t, 4> box{};
  for (std::size_t k = 0; k < 4; ++k) {
    const json& value = record["box"][k];
    if (!value.is_number_integer()) throw InputError(where + ": box values must be integers");
    // Unsigned values are compared as unsigned: 18446744073709551615 read as int64 would turn into
    // -1 and pass.
    const bool fits = value.is_number_unsigned()
                          ? value.get<std::uint64_t>() <= std::numeric_limits<std::int32_t>::max()
                          : value.get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min() &&
                                value.get<std::int64_t>() <= std::numeric_limits<std::int32_t>::max();
    if (!fits) throw InputError(where + ": box value " + value.dump() + " is out of range");
    box[k] = static_cast<std::int32_t>(value.get<std::int64_t>());
  }
  core::LocalizedObject object;
  object.x = box[0], object.y = box[1], object.w = box[2], object.h = box[3];
  if (object.w <= 0 || object.h <= 0) throw InputError(where + ": box is empty");
  if (record.contains("classes")) {
    if (!record["classes"].is_object()) throw InputError(where + ": 'classes' must map names to scores");
    // The bound lies just under the largest float, about 3.4e38, so the narrowing to float below
    // cannot give infinity.
    for (const auto& [name, score] : record["classes"].items()) {
      if (!score.is_number() || !std::isfinite(score.get<double>()) || std::fabs(score.get<double>()) > 3.0e38)
        throw InputError(where + ": score of '" + name + "' must be a finite number");
      object.classes[name] = score.get<float>();
    }
  }
  return object;
}

}  // namespace

Box parseBox(const std::string& text, const std::string& what) {
  std::array<std::int64_t, 4> values{};
  std::size_t start = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const auto comma = text.find(',', start);
    const bool last = k == 3;
    // The first three numbers must be followed by a comma and the fourth must not: "1,2,3" fails
    // at the third, "1,2,3,4,5" at the fourth. For the last one comma is npos, and substr cuts the
    // huge count to the end of the text.
    if (last != (comma == std::string::npos) || !parseInteger(text.substr(start, comma - start), values[k]))
      throw InputError(what + ": expected x,y,w,h (four integers), got '" + text + "'");
    start = comma + 1;
  }
  const Box box{values[0], values[1], values[2], values[3]};
  if (box.width <= 0 || box.height <= 0) throw InputError(what + ": box " + text + " is empty");
  return box;
}

std::string toString(const Box& box) {
  return std::to_string(box.x) + "," + std::to_string(box.y) + "," + std::to_string(box.width) + "," +
         std::to_string(box.height);
}

cv::Rect checkInside(const Box& box, const cv::Size& size, const std::string& what) {
  // Compared as "width <= image width - x" once x is known to lie in the image: no sum of two
  // user values is ever formed, so nothing can overflow.
  const bool inside = box.x >= 0 && box.y >= 0 && box.width > 0 && box.height > 0 && box.x <= size.width &&
                      box.y <= size.height && box.width <= size.width - box.x && box.height <= size.height - box.y;
  if (!inside)
    throw InputError(what + ": box " + toString(box) + " lies outside the " + std::to_string(size.width) + "x" +
                     std::to_string(size.height) + " image");
  // The casts lose nothing: each value now lies between 0 and an int image side.
  return {static_cast<int>(box.x), static_cast<int>(box.y), static_cast<int>(box.width), static_cast<int>(box.height)};
}

Box boxOf(const core::LocalizedObject& object) { return {object.x, object.y, object.w, object.h}; }

std::vector<core::LocalizedObject> parseBoxes(const std::string& text, const BoxLimits& limits) {
  const json doc = detail::parseJson(text, limits.maxDepth);
  if (!doc.is_array()) throw InputError("expected an array of box records");
  // Checked before reserve, so the limit also bounds that allocation.
  if (doc.size() > limits.maxBoxes)
    throw LimitError("holds " + std::to_string(doc.size()) + " boxes, more than the limit of " +
                         std::to_string(limits.maxBoxes),
                     "max-boxes");
  std::vector<core::LocalizedObject> boxes;
  boxes.reserve(doc.size());
  // Records count from 1 in messages, and the first bad one ends the call with no partial result.
  for (std::size_t k = 0; k < doc.size(); ++k) boxes.push_back(boxRecord(doc[k], "record " + std::to_string(k + 1)));
  return boxes;
}

std::vector<core::LocalizedObject> readBoxes(const std::string& path, const BoxLimits& limits) {
  const std::string text = readRegularFile(path, limits.maxBytes, "boxes file");
  // Adds the path to parse errors, as in "boxes file 'a.json': record 2: box is empty". The
  // limit's name is passed on, so callers can still tell which limit was hit.
  try {
    return parseBoxes(text, limits);
  } catch (const LimitError& e) {
    throw LimitError("boxes file '" + path + "': " + e.what(), e.limit);
  } catch (const InputError& e) {
    throw InputError("boxes file '" + path + "': " + e.what());
  }
}

}  // namespace velmori::toolkit
