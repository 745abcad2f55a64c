// The safetensors reader on small files made here: what a valid file gives, and one refusal per
// way a header or a file can be wrong.

#include <velmori/toolkit/error.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "../../toolkit/detector/safetensors.hpp"
#include "temp_folder.hpp"

namespace velmori::testing {
namespace {

namespace tk = velmori::toolkit;

// The file: the header's length (8 bytes, little-endian), the header, the data.
std::string safetensors(const std::string& header, const std::string& data, std::uint64_t claimedLength = UINT64_MAX) {
  // UINT64_MAX stands for "use the header's true size". Any other value is written as given, so a
  // case can make the length disagree with the header: "{}" with a claim of 1000 gives a file of
  // 10 bytes that promises far more.
  const std::uint64_t length = claimedLength == UINT64_MAX ? header.size() : claimedLength;
  std::string bytes(8, '\0');
  // This copies the integer in the host's byte order, which is the format's little-endian order
  // only on a little-endian machine.
  std::memcpy(bytes.data(), &length, 8);
  return bytes + header + data;
}

// Each float adds its 4 raw bytes in host order, so a list of n values fills a span of 4n bytes:
// {1, 2, 3, 4} fits data_offsets [0, 16].
std::string floatsBytes(std::initializer_list<float> values) {
  std::string bytes;
  for (const float v : values) bytes.append(reinterpret_cast<const char*>(&v), sizeof v);
  return bytes;
}

class Safetensors : public TempFolder {
 protected:
  std::string write(const std::string& bytes) {
    // The name is fixed, so a test that needs two files at once must give the second another name.
    const std::string path = (dir / "model.safetensors").string();
    writeFile(path, bytes);
    return path;
  }
};

TEST_F(Safetensors, ReadsTensorsOfEveryRankAndTheMetadata) {
  // Offsets count from the start of the data, not of the file. The spans run back to back: 24
  // bytes for the six floats of w, 8 for b, 4 for s (an empty shape still holds one value), 8 for
  // k and 8 for the one I64, 52 in all.
  const std::string header = R"({"__metadata__": {"format": "pt"},)"
                             R"( "w": {"dtype": "F32", "shape": [2, 3], "data_offsets": [0, 24]},)"
                             R"( "b": {"dtype": "F32", "shape": [2], "data_offsets": [24, 32]},)"
                             R"( "s": {"dtype": "F32", "shape": [], "data_offsets": [32, 36]},)"
                             R"( "k": {"dtype": "F32", "shape": [1, 2, 1, 1], "data_offsets": [36, 44]},)"
                             R"( "n": {"dtype": "I64", "shape": [], "data_offsets": [44, 52]}})";
  // Eleven floats fill bytes 0 to 44, and the eight zero bytes are the integer's span.
  const std::string data = floatsBytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}) + std::string(8, '\0');
  const tk::SafetensorsFile file(write(safetensors(header, data)));
  // The header has six keys but five tensors, as __metadata__ is kept apart.
  EXPECT_EQ(file.entries().size(), 5u);
  EXPECT_EQ(file.metadata().at("format"), "pt");
  EXPECT_EQ(file.entries().at("n").dtype, "I64");

  const cv::Mat w = file.floats("w", {2, 3});
  // cv::Size takes the width first, so shape [2, 3], two rows of three, is Size(3, 2).
  ASSERT_EQ(w.size(), cv::Size(3, 2));
  // Values are row by row: row 1, column 0 is flat index 3, which holds 4.
  EXPECT_EQ(w.at<float>(1, 0), 4.0f);
  const cv::Mat b = file.floats("b");
  ASSERT_EQ(b.size(), cv::Size(2, 1));  // one dimension: a row
  // b starts at byte 24, the seventh float, so it holds 7 and 8.
  EXPECT_EQ(b.at<float>(0, 1), 8.0f);
  const cv::Mat s = file.floats("s");
  ASSERT_EQ(s.size(), cv::Size(1, 1));
  EXPECT_EQ(s.at<float>(0, 0), 9.0f);
  const cv::Mat k = file.floats("k", {1, 2, 1, 1});
  // Above two dimensions the shape is kept as it is. k starts at byte 36, so its flat values are
  // 10 and 11.
  ASSERT_EQ(k.dims, 4);
  EXPECT_EQ(k.ptr<float>()[1], 11.0f);
}

TEST_F(Safetensors, ZeroSizedTensorsMayShareAnOffset) {
  // e spans no bytes at the offset where f begins. An overlap check that compared only the
  // starting offsets would refuse this valid file.
  const std::string header = R"({"e": {"dtype": "F32", "shape": [0], "data_offsets": [0, 0]},)"
                             R"( "f": {"dtype": "F32", "shape": [1], "data_offsets": [0, 4]}})";
  const tk::SafetensorsFile file(write(safetensors(header, floatsBytes({5}))));
  EXPECT_EQ(file.floats("e").total(), 0u);
  EXPECT_EQ(file.floats("f").at<float>(0), 5.0f);
}

// The name becomes the suffix of the test's name, so it must be unique and hold only letters,
// digits and underscores.
struct HeaderCase {
  const char* name;
  std::string bytes;    // the whole file
  const char* message;  // a part of the error
};
// The fixture already brings a Test base, so the parameter comes through WithParamInterface;
// TestWithParam would add a second one.
class SafetensorsRefusals : public Safetensors, public ::testing::WithParamInterface<HeaderCase> {};
TEST_P(SafetensorsRefusals, NameTheFileAndTheFault) {
  const std::string path = write(GetParam().bytes);
  try {
    // Opening alone must refuse the file, with no tensor asked for. An exception of another type
    // is not caught below and fails the test.
    tk::SafetensorsFile file(path);
    FAIL() << "accepted";
  } catch (const tk::InputError& e) {
    const std::string text = e.what();
    // Searching backwards from position 0 can match only there, so this tests that the text starts
    // with the prefix.
    EXPECT_EQ(text.rfind("safetensors file '" + path + "': ", 0), 0u) << text;
    EXPECT_NE(text.find(GetParam().message), std::string::npos) << text;
  }
}

// Four bytes of data, enough for shape [1] with offsets [0, 4]; cases that need more join copies
// of it.
const std::string kOne = floatsBytes({1});
std::string entry(const std::string& name, const std::string& body) { return "{\"" + name + "\": " + body + "}"; }

// Each case aims at one check. 4294967296 squared is 2^64, which wraps to 0 in 64 bits, so an
// unchecked product would look small. In offsets_past_the_data the span matches the shape, 8 bytes
// for two floats, but only 4 bytes exist. In shape_and_span_differ the data holds 8 bytes, so the
// span [0, 4] is within bounds and only its size is wrong. The overlapping tensors share bytes 4
// to 8 and both fit in the 12 bytes given.
INSTANTIATE_TEST_SUITE_P(
    Headers, SafetensorsRefusals,
    ::testing::Values(
        HeaderCase{"shorter_than_the_length", "abc", "truncated: 3 bytes"},
        HeaderCase{"header_past_the_end", safetensors("{}", "", 1000), "truncated: its header claims 1000 bytes"},
        HeaderCase{"header_over_the_limit", safetensors("{}", "", std::uint64_t{1} << 40), "more than the limit"},
        HeaderCase{"not_json", safetensors("{\"w\": ", kOne), "malformed JSON"},
        HeaderCase{"not_an_object", safetensors("[1, 2]", ""), "not a JSON object"},
        HeaderCase{"nested_deeply", safetensors(std::string(50, '[') + std::string(50, ']'), ""), "nested deeper"},
        HeaderCase{"missing_offsets", safetensors(entry("w", R"({"dtype": "F32", "shape": [1]})"), kOne),
                   "tensor 'w' lacks one of dtype, shape, data_offsets"},
        HeaderCase{"unknown_dtype",
                   safetensors(entry("w", R"({"dtype": "F33", "shape": [1], "data_offsets": [0, 4]})"), kOne),
                   "unknown dtype 'F33'"},
        HeaderCase{"negative_size",
                   safetensors(entry("w", R"({"dtype": "F32", "shape": [-1], "data_offsets": [0, 4]})"), kOne),
                   "a size of its shape is not a non-negative integer"},
        HeaderCase{"fractional_size",
                   safetensors(entry("w", R"({"dtype": "F32", "shape": [0.5], "data_offsets": [0, 4]})"), kOne),
                   "not a non-negative integer"},
        HeaderCase{
            "overflowing_shape",
            safetensors(entry("w", R"({"dtype": "F32", "shape": [4294967296, 4294967296], "data_offsets": [0, 4]})"),
                        kOne),
            "its shape is too large"},
        HeaderCase{"offsets_reversed",
                   safetensors(entry("w", R"({"dtype": "F32", "shape": [1], "data_offsets": [4, 0]})"), kOne),
                   "data_offsets [4, 0] end before they begin"},
        HeaderCase{"offsets_past_the_data",
                   safetensors(entry("w", R"({"dtype": "F32", "shape": [2], "data_offsets": [0, 8]})"), kOne),
                   "data_offsets [0, 8] lie outside the 4 bytes of data"},
        HeaderCase{"shape_and_span_differ",
                   safetensors(entry("w", R"({"dtype": "F32", "shape": [2], "data_offsets": [0, 4]})"), kOne + kOne),
                   "its shape needs 8 bytes of F32 but 4 are given"},
        HeaderCase{"overlapping",
                   safetensors(R"({"a": {"dtype": "F32", "shape": [2], "data_offsets": [0, 8]},)"
                               R"( "b": {"dtype": "F32", "shape": [2], "data_offsets": [4, 12]}})",
                               kOne + kOne + kOne),
                   "tensors 'a' and 'b' overlap"},
        HeaderCase{"metadata_not_text", safetensors(R"({"__metadata__": {"format": 1}})", ""),
                   "__metadata__ 'format' is not a string"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Safetensors, FloatsRefusesOtherNamesDtypesAndShapes) {
  // The file itself is valid, so opening succeeds and the refusals below come from floats().
  const std::string header = R"({"w": {"dtype": "F32", "shape": [2, 2], "data_offsets": [0, 16]},)"
                             R"( "n": {"dtype": "I64", "shape": [1], "data_offsets": [16, 24]}})";
  const tk::SafetensorsFile file(write(safetensors(header, floatsBytes({1, 2, 3, 4}) + std::string(8, '\0'))));
  // Gives the error's text, or "accepted", which holds none of the expected parts and so fails the
  // check that called it.
  const auto message = [&](const std::string& name, const std::vector<int>& shape) -> std::string {
    try {
      file.floats(name, shape);
    } catch (const tk::InputError& e) {
      return e.what();
    }
    return "accepted";
  };
  EXPECT_NE(message("missing", {}).find("no tensor 'missing'"), std::string::npos);
  EXPECT_NE(message("n", {}).find("tensor 'n' is I64, not F32"), std::string::npos);
  // Four elements either way: the dimensions must match, not just the element count. The next
  // check shows that an added trailing 1 counts too.
  EXPECT_NE(message("w", {4}).find("tensor 'w' has shape [2x2], not [4]"), std::string::npos);
  EXPECT_NE(message("w", {2, 2, 1}).find("not [2x2x1]"), std::string::npos);
}

TEST_F(Safetensors, FileThatShrinksAfterOpeningGivesAnErrorNotACrash) {
  const std::string header = R"({"w": {"dtype": "F32", "shape": [4], "data_offsets": [0, 16]}})";
  const std::string path = write(safetensors(header, floatsBytes({1, 2, 3, 4})));
  const tk::SafetensorsFile file(path);
  // The cut comes after opening, because the constructor already checks the offsets against the
  // data. It keeps the 8 length bytes, the whole header and one of the four floats, so only the
  // read of w can notice it.
  ASSERT_EQ(::truncate(path.c_str(), 8 + static_cast<off_t>(header.size()) + 4), 0);
  try {
    file.floats("w");
    FAIL() << "read past the end";
  } catch (const tk::InputError& e) {
    EXPECT_NE(std::string(e.what()).find("truncated: tensor 'w' lies past the end of the file"), std::string::npos)
        << e.what();
  }
}

TEST_F(Safetensors, MissingFileAndFolderAreRefused) {
  EXPECT_THROW(tk::SafetensorsFile((dir / "none.safetensors").string()), tk::InputError);
  // A folder exists and on Linux can even be opened for reading, so a check for existence would
  // not be enough.
  EXPECT_THROW(tk::SafetensorsFile(dir.string()), tk::InputError);
}

}  // namespace
}  // namespace velmori::testing
