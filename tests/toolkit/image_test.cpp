// Image files: headers read before decoding, pixels the same as OpenCV's imdecode gives, and
// every limit and odd file refused with its own message before any decoding.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <velmori/toolkit/error.hpp>
#include <velmori/toolkit/image.hpp>

#include "temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using velmori::testing::TempFolder;
using velmori::testing::writeFile;
using velmori::toolkit::ImageLimits;
using velmori::toolkit::InputError;
using velmori::toolkit::LimitError;

// A 7x5 picture with a different colour in every pixel, so any turn or flip shows.
cv::Mat picture(int type = CV_8UC3) {
  // Mat takes rows before columns, so this is 7 wide and 5 high. The unequal sides also make a
  // swapped width and height show.
  cv::Mat image(5, 7, type);
  // The upper bound is exclusive: 256 gives 0 to 255, and 65536 gives the full 16-bit range. The
  // numbers come from OpenCV's shared generator, so two calls give two different pictures; keep
  // the returned Mat when a test needs to compare with it later.
  cv::randu(image, cv::Scalar::all(0), cv::Scalar::all(type == CV_16UC3 ? 65536 : 256));
  return image;
}

// Encodes in memory, with `extension` choosing the format. `params` is OpenCV's flat list of key,
// value pairs. A failed encoding is reported but does not stop the caller, which then goes on with
// whatever bytes there are.
std::string encode(const std::string& extension, const cv::Mat& image, const std::vector<int>& params = {}) {
  std::vector<unsigned char> bytes;
  EXPECT_TRUE(cv::imencode(extension, image, bytes, params)) << extension;
  return std::string(bytes.begin(), bytes.end());
}

// Most significant byte first, the order of PNG and of the "MM" form of EXIF. Each cast keeps the
// low eight bits, so 30000 (0x7530) becomes 00 00 75 30.
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// A PNG signature and IHDR chunk declaring any size, and nothing after it.
std::string pngHeader(std::uint32_t width, std::uint32_t height) {
  // IHDR holds 13 bytes: width and height of four each, then bit depth 8, colour type 2 (RGB) and
  // three zeros for compression, filter and interlace. The explicit length 5 keeps those zeros, at
  // which a plain literal would end. The checksum is written as 0 and not computed, so this suits
  // tests that stop at the header or expect decoding to fail.
  return std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + "IHDR" + be32(width) + be32(height) +
         std::string("\x08\x02\x00\x00\x00", 5) + be32(0);
}

// `jpeg` with its frame header (SOF0) claiming another size, and nothing else changed.
std::string claiming(std::string jpeg, std::uint16_t width, std::uint16_t height) {
  // Walks the segments from just after the two-byte start marker. `at` stands on the 0xFF of a
  // marker, and the bound keeps the four size bytes at at + 5 to at + 8 inside the string.
  for (std::size_t at = 2; at + 9 < jpeg.size();) {
    // 0xC0 is the baseline frame only; a progressive JPEG has another marker here and would end in
    // the failure below.
    if (static_cast<unsigned char>(jpeg[at + 1]) == 0xC0) {
      // After the marker (2), the length (2) and the precision (1) come height and then width, two
      // bytes each with the high byte first. 9999 is written as 27 0F.
      jpeg.replace(at + 5, 4,
                   {static_cast<char>(height >> 8), static_cast<char>(height), static_cast<char>(width >> 8),
                    static_cast<char>(width)});
      return jpeg;
    }
    // The stored length counts its own two bytes but not the marker, hence the extra 2 to reach
    // the next marker.
    at += 2 + (static_cast<unsigned char>(jpeg[at + 2]) << 8 | static_cast<unsigned char>(jpeg[at + 3]));
  }
  ADD_FAILURE() << "no frame header";
  return jpeg;
}

// A JPEG with an EXIF block (APP1) saying `orientation`, right after the start marker.
std::string withOrientation(const std::string& jpeg, int orientation) {
  // A big-endian TIFF block with one directory at offset 8, holding one entry: tag 0x0112
  // (orientation), type 3 (16-bit), count 1. The 16-bit value sits at the front of its four-byte
  // field, so it is a zero, the orientation, then two zeros. The last be32(0) says that no
  // directory follows. The counted strings keep the embedded zeros.
  std::string exif = std::string("Exif\0\0", 6) + std::string("MM\0*", 4) + be32(8) + std::string("\x00\x01", 2) +
                     std::string("\x01\x12\x00\x03", 4) + be32(1) + std::string(1, '\0') +
                     std::string(1, static_cast<char>(orientation)) + std::string(2, '\0') + be32(0);
  // The segment length includes its own two bytes: 32 bytes of EXIF give 34, written as 00 22.
  const std::size_t length = exif.size() + 2;
  const std::string segment =
      std::string("\xFF\xE1", 2) + static_cast<char>(length >> 8) + static_cast<char>(length) + exif;
  return jpeg.substr(0, 2) + segment + jpeg.substr(2);
}

// ---------------------------------------------------------------- headers

struct HeaderCase {
  // Also becomes part of the test's name, where gtest takes only letters, digits and underscores.
  const char* name;
  std::string bytes;
  const char* format;
  // The size as stored in the file, before any turn that the orientation asks for.
  std::uint64_t width, height;
  int orientation;
};

// gtest finds this by argument-dependent lookup and prints the name in place of a dump of the
// struct's bytes.
void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

class Header : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(Header, GivesFormatAndSize) {
  const auto header = velmori::toolkit::readImageHeader(GetParam().bytes);
  EXPECT_EQ(header.format, GetParam().format);
  EXPECT_EQ(header.width, GetParam().width);
  EXPECT_EQ(header.height, GetParam().height);
  EXPECT_EQ(header.orientation, GetParam().orientation);
}

// A negative height in a BMP means that the rows are stored from the top down. The field is at
// offset 22: 14 bytes of file header, then 4 of header size and 4 of width. The reader must give
// the height as 5, not -5.
std::string topDownBmp() {
  std::string bmp = encode(".bmp", picture());
  const std::int32_t height = -5;
  std::memcpy(bmp.data() + 22, &height, 4);  // little-endian machine, as BMP
  return bmp;
}

// 30000x30000 passes here because reading a header applies no pixel limit. The EXIF case stays 7x5
// although orientation 6 is a quarter turn. WebP quality 101 is above the lossy range and asks
// OpenCV for lossless. The hand-written PGM has 35 bytes of data, one for each of its 7 * 5
// pixels.
INSTANTIATE_TEST_SUITE_P(
    Formats, Header,
    ::testing::Values(
        HeaderCase{"png", encode(".png", picture()), "PNG", 7, 5, 1},
        HeaderCase{"png_declaring_huge", pngHeader(30000, 30000), "PNG", 30000, 30000, 1},
        HeaderCase{"jpeg", encode(".jpg", picture()), "JPEG", 7, 5, 1},
        HeaderCase{"jpeg_exif", withOrientation(encode(".jpg", picture()), 6), "JPEG", 7, 5, 6},
        HeaderCase{"bmp", encode(".bmp", picture()), "BMP", 7, 5, 1},
        HeaderCase{"bmp_top_down", topDownBmp(), "BMP", 7, 5, 1},
        HeaderCase{"tiff", encode(".tiff", picture()), "TIFF", 7, 5, 1},
        HeaderCase{"webp", encode(".webp", picture()), "WebP", 7, 5, 1},
        HeaderCase{"webp_lossless", encode(".webp", picture(), {cv::IMWRITE_WEBP_QUALITY, 101}), "WebP", 7, 5, 1},
        HeaderCase{"ppm", encode(".ppm", picture()), "PNM", 7, 5, 1},
        HeaderCase{"pgm_with_comment", "P5\n# made by hand\n7 5\n255\n" + std::string(35, 'x'), "PNM", 7, 5, 1}),
    [](const auto& info) { return std::string(info.param.name); });

struct BrokenCase {
  const char* name;
  std::string bytes;
  // Looked for anywhere in the error's text, so a case gives only the part that matters.
  const char* message;
};

void PrintTo(const BrokenCase& c, std::ostream* os) { *os << c.name; }

class BrokenHeader : public ::testing::TestWithParam<BrokenCase> {};

// An exception of another type is not caught here and fails the test, so both the type and the
// words are checked.
TEST_P(BrokenHeader, IsAnInputError) {
  try {
    velmori::toolkit::readImageHeader(GetParam().bytes);
    FAIL() << "accepted";
  } catch (const InputError& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
  }
}

// Twenty bytes of PNG end right after the width (8 of signature, 4 of length, 4 of "IHDR", 4 of
// width), so the height is missing. The JPEG without a frame goes from its start marker straight
// to a scan. The PNM width has 12 digits.
INSTANTIATE_TEST_SUITE_P(
    Faults, BrokenHeader,
    ::testing::Values(BrokenCase{"empty", "", "cut short"},
                      BrokenCase{"png_cut_short", encode(".png", picture()).substr(0, 20), "cut short"},
                      BrokenCase{"jpeg_cut_short", encode(".jpg", picture()).substr(0, 30), "cut short"},
                      BrokenCase{"jpeg_without_frame", std::string("\xFF\xD8\xFF\xDA\x00\x02", 6), "no frame header"},
                      BrokenCase{"gif", "GIF89a\x07\x00\x05\x00", "not an image format velmori reads"},
                      BrokenCase{"text", "this is not a picture\n", "not an image format velmori reads"},
                      BrokenCase{"pnm_huge_number", "P6 123456789012 5 255\n", "more than 10 digits"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- decoding

struct DecodeCase {
  const char* name;
  std::string bytes;
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class Decode : public ::testing::TestWithParam<DecodeCase> {};

// JPEG and PNG go through libjpeg and libpng directly, the rest through OpenCV: the same pixels.
TEST_P(Decode, GivesThePixelsOfOpenCV) {
  const std::string& bytes = GetParam().bytes;
  // The Mat only wraps the bytes as one row without copying them, so `bytes` must outlive the
  // call. The const_cast is there because Mat's constructor takes a plain pointer; imdecode only
  // reads. IMREAD_COLOR gives 8-bit BGR and applies the EXIF orientation.
  const cv::Mat want = cv::imdecode(cv::Mat(1, static_cast<int>(bytes.size()), CV_8U, const_cast<char*>(bytes.data())),
                                    cv::IMREAD_COLOR);
  ASSERT_FALSE(want.empty());
  const cv::Mat got = velmori::toolkit::decodeImage(bytes, GetParam().name);
  // Type and size are asserted first because cv::norm throws on Mats that differ in either.
  ASSERT_EQ(got.type(), CV_8UC3);
  ASSERT_EQ(got.size(), want.size());
  // NORM_INF is the largest difference of any channel of any pixel, so 0.0 means identical, with
  // no tolerance for lossy formats.
  EXPECT_EQ(cv::norm(got, want, cv::NORM_INF), 0.0);
}

std::vector<DecodeCase> decodeCases() {
  // Grey, one-bit, 16-bit and alpha sources are here because decodeImage must bring each of them
  // to 8-bit BGR just as IMREAD_COLOR does.
  std::vector<DecodeCase> cases = {
      {"jpeg", encode(".jpg", picture())},
      {"jpeg_grey", encode(".jpg", picture(CV_8UC1))},
      {"jpeg_progressive", encode(".jpg", picture(), {cv::IMWRITE_JPEG_PROGRESSIVE, 1})},
      {"png", encode(".png", picture())},
      {"png_grey", encode(".png", picture(CV_8UC1))},
      {"png_one_bit", encode(".png", picture(CV_8UC1), {cv::IMWRITE_PNG_BILEVEL, 1})},
      {"png_16_bit", encode(".png", picture(CV_16UC3))},
      {"png_alpha", encode(".png", picture(CV_8UC4))},
      {"bmp", encode(".bmp", picture())},
      {"tiff", encode(".tiff", picture())},
      {"webp", encode(".webp", picture(), {cv::IMWRITE_WEBP_QUALITY, 101})},
      {"ppm", encode(".ppm", picture())},
  };
  // `name` is a bare pointer, so each name is a literal; the characters of a string built in the
  // loop would be gone before the test runs. Orientations 5 to 8 swap the sides, which the size
  // check in the test covers.
  for (int orientation = 1; orientation <= 8; ++orientation)
    cases.push_back({orientation == 1   ? "jpeg_orientation_1"
                     : orientation == 2 ? "jpeg_orientation_2"
                     : orientation == 3 ? "jpeg_orientation_3"
                     : orientation == 4 ? "jpeg_orientation_4"
                     : orientation == 5 ? "jpeg_orientation_5"
                     : orientation == 6 ? "jpeg_orientation_6"
                     : orientation == 7 ? "jpeg_orientation_7"
                                        : "jpeg_orientation_8",
                     withOrientation(encode(".jpg", picture()), orientation)});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Formats, Decode, ::testing::ValuesIn(decodeCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EncodePng, ReadsBackAsWritten) {
  for (const int type : {CV_8UC3, CV_8UC1}) {
    const cv::Mat image = picture(type);
    const std::string png = velmori::toolkit::encodePng(image);
    // IMREAD_UNCHANGED keeps a grey image at one channel; IMREAD_COLOR would widen it to three and
    // the type check would fail.
    const cv::Mat back = cv::imdecode(cv::Mat(1, static_cast<int>(png.size()), CV_8U, const_cast<char*>(png.data())),
                                      cv::IMREAD_UNCHANGED);
    ASSERT_EQ(back.type(), type);
    EXPECT_EQ(cv::norm(back, image, cv::NORM_INF), 0.0);
  }
  // Floating-point pixels are refused, not converted.
  EXPECT_THROW(velmori::toolkit::encodePng(cv::Mat(3, 3, CV_32F)), InputError);
}

// ---------------------------------------------------------------- files and limits

class ImageFile : public TempFolder {
 protected:
  // The message of loading `name` with `limits`, or "" when it loads.
  std::string error(const std::string& path, const ImageLimits& limits = {}) {
    // Only InputError is turned into text. Tests that pass a LimitError through here rely on it
    // being caught as an InputError too.
    try {
      velmori::toolkit::loadImage(path, limits);
      return "";
    } catch (const InputError& e) {
      return e.what();
    }
  }
};

TEST_F(ImageFile, RefusesWhatIsNoRegularFileWithoutWaiting) {
  ASSERT_EQ(::mkfifo(file("fifo.png").c_str(), 0600), 0);  // no writer: opening it would block
  // A folder with an image's extension: the name must not decide what it is taken for.
  fs::create_directories(dir / "folder.png");
  EXPECT_EQ(error(file("fifo.png")),
            "cannot read image '" + file("fifo.png") + "': it is a FIFO (named pipe), not a regular file");
  EXPECT_EQ(error(file("folder.png")), "cannot read image '" + file("folder.png") + "': it is a folder");
  EXPECT_EQ(error("/dev/zero"), "cannot read image '/dev/zero': it is a device, not a regular file");
  EXPECT_EQ(error(file("none.png")), "cannot read image '" + file("none.png") + "': no such file");
}

TEST_F(ImageFile, ChecksThePixelLimitFromTheHeaderBeforeDecoding) {
  // 1.6 KiB that claim 900 megapixels: refused without decoding (the data would not decode at all).
  writeFile(dir / "huge.png", pngHeader(30000, 30000) + std::string(1600, '\0'));
  try {
    velmori::toolkit::loadImage(file("huge.png"));
    FAIL();
  } catch (const LimitError& e) {
    // The error carries the name of the limit as data, apart from its text.
    EXPECT_EQ(e.limit, "max-pixels");
    EXPECT_EQ(std::string(e.what()), "cannot read image '" + file("huge.png") +
                                         "': the image is 30000x30000 (900000000 pixels), more than the limit of "
                                         "100000000 pixels");
  }
  writeFile(dir / "small.png", encode(".png", picture()));
  ImageLimits limits;
  // The limit is inclusive. The picture has 7 * 5 = 35 pixels, so 34 refuses it and 35 lets it
  // through.
  limits.maxPixels = 34;
  EXPECT_NE(error(file("small.png"), limits).find("7x5 (35 pixels), more than the limit of 34 pixels"),
            std::string::npos);
  limits.maxPixels = 35;
  EXPECT_EQ(error(file("small.png"), limits), "");
}

struct FileCase {
  const char* name;
  std::string bytes;
  const char* message;
};

void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

// ImageFile is already a gtest fixture, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class BadImageFile : public ImageFile, public ::testing::WithParamInterface<FileCase> {};

TEST_P(BadImageFile, OneLineThatSaysWhy) {
  // The file has no extension, so the format can come only from its bytes.
  writeFile(dir / "image", GetParam().bytes);
  const std::string message = error(file("image"));
  // rfind with position 0 can match only at the start, which makes this a test for a prefix.
  EXPECT_EQ(message.rfind("cannot read image '" + file("image") + "': ", 0), 0u) << message;
  EXPECT_NE(message.find(GetParam().message), std::string::npos) << message;
}

// The cases fail at successive stages: header, empty size, file size against image size, decoder.
// 9999 * 9999 is 99980001 pixels, just under the limit of 100000000, so those two files pass the
// pixel limit and meet the check for too few bytes. The 7x5 PNG with 200 bytes after its header is
// long enough to reach the decoder.
INSTANTIATE_TEST_SUITE_P(
    Faults, BadImageFile,
    ::testing::Values(
        FileCase{"empty", "", "the header is cut short (the file ends after 0 bytes)"},
        FileCase{"text", "this is not a picture\n", "not an image format velmori reads"},
        FileCase{"empty_image", pngHeader(0, 5), "declares an empty image (0x5)"},
        FileCase{"damaged_png", pngHeader(7, 5) + std::string(200, 'x'), "the file does not decode"},
        // A frame header, then a scan header too short to hold anything.
        FileCase{"damaged_jpeg",
                 std::string("\xFF\xD8\xFF\xC0\x00\x11\x08\x00\x05\x00\x07\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01"
                             "\xFF\xDA\x00\x02",
                             25),
                 "the file does not decode"},
        FileCase{"far_larger_than_its_image", encode(".png", picture()) + std::string(17 << 20, '\0'),
                 "far more than a 7x5 image needs"},
        // A few hundred bytes that claim 100 megapixels decoded to a grey 9999x9999 image, taking
        // gigabytes on the way; no whole file of that size can be so small.
        FileCase{"jpeg_claiming_more_than_it_holds", claiming(encode(".jpg", picture()), 9999, 9999),
                 "too few for a 9999x9999 JPEG (a whole one takes at least 195312): it is cut short, or its header "
                 "is made up"},
        FileCase{"png_claiming_more_than_it_holds", pngHeader(9999, 9999) + std::string(100, 'x'),
                 "too few for a 9999x9999 PNG (a whole one takes at least 290639)"}),
    [](const auto& info) { return std::string(info.param.name); });

// The smallest whole files there are still pass the bound on their size: flat images, packed
// as tightly as their encoders can.
TEST_F(ImageFile, TheSmallestWholeFilesOfALargeImageAreRead) {
  // 2000 rows by 3000 columns, which is cv::Size(3000, 2000) below. Quality 0, compression 9 and
  // single-colour pixels push the files towards the least size.
  const cv::Mat flat(2000, 3000, CV_8UC3, cv::Scalar(40, 90, 200)), grey(2000, 3000, CV_8U, cv::Scalar(0));
  const std::vector<std::pair<std::string, std::string>> files = {
      {"baseline.jpg", encode(".jpg", flat, {cv::IMWRITE_JPEG_QUALITY, 0})},
      {"progressive.jpg", encode(".jpg", flat, {cv::IMWRITE_JPEG_PROGRESSIVE, 1, cv::IMWRITE_JPEG_QUALITY, 0})},
      {"deflated.png", encode(".png", grey, {cv::IMWRITE_PNG_COMPRESSION, 9})},
      {"bilevel.png", encode(".png", grey, {cv::IMWRITE_PNG_BILEVEL, 1, cv::IMWRITE_PNG_COMPRESSION, 9})}};
  for (const auto& [name, bytes] : files) {
    writeFile(dir / name, bytes);
    const velmori::toolkit::LoadedImage image = velmori::toolkit::readImage(file(name));
    EXPECT_EQ(image.pixels.size(), cv::Size(3000, 2000)) << name;
    EXPECT_EQ(image.damage, "") << name;
    // Compares the bound itself with the real file, so a bound set too high shows here by name.
    EXPECT_GE(bytes.size(), velmori::toolkit::readImageHeader(bytes).leastBytes) << name;
  }
}

// A JPEG cut short or with changed data decodes with made-up parts; readImage says so in the
// decoder's words, and a whole file says nothing.
struct DamageCase {
  const char* name;
  // A plain function pointer, which the lambdas below convert to because they capture nothing.
  std::string (*make)(const std::string& whole);
  // The start of the expected damage text; empty for a file that is whole.
  const char* damage;
};

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

class Damage : public ImageFile, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(Damage, IsToldInTheDecodersWords) {
  cv::Mat scene(120, 160, CV_8UC3);
  // The fixed seed gives the same scene on each run. Noise compresses badly, so the image data is
  // long and the middle of the file lies well inside it.
  cv::RNG(7).fill(scene, cv::RNG::UNIFORM, 0, 256);
  writeFile(dir / "image.jpg", GetParam().make(encode(".jpg", scene)));
  const velmori::toolkit::LoadedImage image = velmori::toolkit::readImage(file("image.jpg"));
  EXPECT_EQ(image.pixels.size(), scene.size());
  // An empty expected text is a prefix of anything, so this line alone would accept damage
  // reported for a whole file; the next one rules that out.
  EXPECT_EQ(image.damage.rfind(GetParam().damage, 0), 0u) << image.damage;
  EXPECT_EQ(image.damage.empty(), std::string(GetParam().damage).empty()) << image.damage;
}

INSTANTIATE_TEST_SUITE_P(
    Jpeg, Damage,
    ::testing::Values(DamageCase{"whole", [](const std::string& whole) { return whole; }, ""},
                      DamageCase{"cut_in_half",
                                 [](const std::string& whole) { return whole.substr(0, whole.size() / 2); },
                                 "Premature end of JPEG file"},
                      // Bits changed in 32 bytes of the image data, none of them a marker.
                      DamageCase{"changed_bytes",
                                 [](const std::string& whole) {
                                   std::string changed = whole;
                                   for (std::size_t k = whole.size() / 2; k < whole.size() / 2 + 32; ++k) {
                                     // 0xFF begins a marker, or an escaped 0xFF in the data, so
                                     // neither it nor the byte after it is touched.
                                     const bool marker = changed[k] == '\xff' || changed[k - 1] == '\xff';
                                     // A byte that would turn into 0xFF is left alone too: 0xEF ^
                                     // 0x10 is 0xFF and would make a new marker. Both sides widen
                                     // from char to int in the same way, so the comparison holds
                                     // whether char is signed or not.
                                     if (!marker && (changed[k] ^ 0x10) != '\xff') changed[k] ^= 0x10;
                                   }
                                   return changed;
                                 },
                                 "Corrupt JPEG data"}),
    [](const auto& info) { return std::string(info.param.name); });

// Reading ahead stops before an image whose pixels, by its header, would pass the bytes allowed.
TEST_F(ImageFile, ReadingAheadStaysWithinItsBytesFromTheHeaders) {
  std::vector<std::string> paths;
  for (int k = 0; k < 4; ++k) {
    paths.push_back(file("p" + std::to_string(k) + ".png"));
    writeFile(paths.back(), encode(".png", picture()));
  }
  // Reading ahead happens while the set-up runs, so the sleep gives it time to go past its
  // allowance if it were going to.
  const auto setUp = [] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); };
  velmori::toolkit::ImagesAhead ahead(paths, {}, setUp, 7 * 5 * 3 + 1);  // room for one picture
  // A decoded picture takes 7 * 5 * 3 = 105 bytes and 106 are allowed, so a second would need 210.
  // The check is an upper bound because timing decides whether even one is ready.
  EXPECT_LE(ahead.readAhead(), 1u);
  // Images that were not read ahead must still come from take.
  for (std::size_t k = 0; k < paths.size(); ++k) EXPECT_EQ(ahead.take(k).pixels.size(), cv::Size(7, 5));
}

// Read ahead or read when taken, each image is what loadImage gives, failures included.
TEST_F(ImageFile, ImagesReadAheadAreTheImagesLoadImageGives) {
  writeFile(dir / "bad.png", "not a picture");
  writeFile(dir / "huge.png", pngHeader(30000, 30000));
  // The two bad files come first, so picture k is at index k + 2 from here on.
  std::vector<std::string> paths = {file("bad.png"), file("huge.png")};
  std::vector<cv::Mat> pictures;
  for (int k = 0; k < 6; ++k) {
    pictures.push_back(picture());
    paths.push_back(file("p" + std::to_string(k) + ".png"));
    writeFile(paths.back(), encode(".png", pictures.back()));
  }
  // The set-up lasts long enough for some images to be read ahead; the rest are read when taken.
  velmori::toolkit::ImagesAhead ahead(paths, {}, [] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); });
  EXPECT_LE(ahead.readAhead(), paths.size());
  // A failure belongs to its own index and is thrown by take, with its type kept; it does not stop
  // the images after it.
  EXPECT_THROW(ahead.take(0), InputError);
  EXPECT_THROW(ahead.take(1), LimitError);
  for (std::size_t k = 0; k < pictures.size(); ++k)
    EXPECT_EQ(cv::norm(ahead.take(k + 2).pixels, pictures[k], cv::NORM_INF), 0.0);
  velmori::toolkit::ImagesAhead none(paths, {}, nullptr);  // no set-up: nothing is read ahead
  EXPECT_EQ(none.readAhead(), 0u);
  // Index 5 is pictures[3], by the same shift of two.
  EXPECT_EQ(cv::norm(none.take(5).pixels, pictures[3], cv::NORM_INF), 0.0);
}

}  // namespace
