// The velmori binary, run as a user runs it: results on standard output, one clear error line
// on standard error with a non-zero exit for each kind of bad input and each limit, the sample
// scene described as expected, batches that keep their order and lose no work, outputs that
// never collide or replace an input, and concepts files that parallel or killed runs never damage.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "run_tool.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// VELMORI_TOOL and VELMORI_DATA are macros that have to be defined when this is compiled: the path
// of the binary under test and the folder of the sample data.
const std::string kTool = VELMORI_TOOL;
const std::string kData = VELMORI_DATA;
// The picture is 480x360, and the pixel positions and boxes written out in the tests below belong
// to it. Moving a drawn object means changing those numbers too.
const std::string kScene = kData + "/tabletop.png";
const std::string kConcepts = kData + "/concepts.json";

using velmori::testing::Outcome;
using velmori::testing::quote;
using velmori::testing::readFile;
using velmori::testing::writeFile;

// PNG stores its integers with the most significant byte first. 30000 is 0x7530, so it becomes the
// bytes 00 00 75 30; each cast keeps the low eight bits of the shifted value.
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// A PNG signature and IHDR chunk declaring any size, and no pixels.
std::string pngHeader(std::uint32_t width, std::uint32_t height) {
  // The 13 is the length of the IHDR data: four bytes of width, four of height and the five bytes
  // that follow. Those five contain zero bytes, so the string is built with an explicit length;
  // without it the text would end at the first zero. The checksum is simply written as 0.
  return std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + "IHDR" + be32(width) + be32(height) +
         std::string("\x08\x02\x00\x00\x00", 5) + be32(0);
}

std::string encoded(const std::string& extension, const cv::Mat& image) {
  std::vector<unsigned char> bytes;
  cv::imencode(extension, image, bytes);
  return std::string(bytes.begin(), bytes.end());
}

// A JPEG of 16x16 pixels whose frame header claims 9999x9999: a few hundred bytes.
std::string jpegClaiming9999() {
  std::string jpeg = encoded(".jpg", cv::Mat(16, 16, CV_8UC3, cv::Scalar(40, 90, 200)));
  for (std::size_t at = 2; at + 9 < jpeg.size();) {
    const auto marker = static_cast<unsigned char>(jpeg[at + 1]);
    if (marker == 0xC0) {
      jpeg.replace(at + 5, 4, std::string("\x27\x0f\x27\x0f", 4));  // height and width 9999
      break;
    }
    at += 2 + (static_cast<unsigned char>(jpeg[at + 2]) << 8 | static_cast<unsigned char>(jpeg[at + 3]));
  }
  return jpeg;
}

// A TIFF of the scene whose strips are said to lie past the end of the file: its header reads,
// its pixels do not.
std::string tiffWithStripsPastTheEnd(const cv::Mat& image) {
  std::string tiff = encoded(".tiff", image);
  const auto byte = [&](std::size_t at) { return static_cast<std::uint32_t>(static_cast<unsigned char>(tiff[at])); };
  const auto u16 = [&](std::size_t at) { return byte(at) | byte(at + 1) << 8; };
  const auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
  const std::size_t directory = u32(4);
  for (std::size_t k = 0; k < u16(directory); ++k) {
    const std::size_t entry = directory + 2 + 12 * k;
    if (u16(entry) != 273) continue;  // StripOffsets, LONG values
    const std::size_t count = u32(entry + 4);
    const std::size_t values = count == 1 ? entry + 8 : u32(entry + 8);
    for (std::size_t v = 0; v < count; ++v) tiff.replace(values + 4 * v, 4, std::string("\xff\xff\xff\x0f", 4));
  }
  return tiff;
}

// Every test gets a fresh folder for its files.
class Tool : public velmori::testing::TempFolder {
 protected:
  Outcome run(const std::vector<std::string>& args) const { return velmori::testing::runTool(kTool, args, dir, 120); }
};

// ---------------------------------------------------------------- bad input

struct BadInput {
  // Used as the test's name by the generator at the end of the table, so it has to be unique and
  // free of characters other than letters, digits and underscores.
  const char* name;
  std::vector<std::string> args;  // "@" stands for the test's folder
  // Only a part of the error line has to match. An "@" in it is replaced by the test's folder too,
  // just as in the arguments.
  std::string message;
};

// `text` with each "@" replaced by `dir`.
std::string inDir(std::string text, const fs::path& dir) {
  for (auto at = text.find('@'); at != std::string::npos; at = text.find('@')) text.replace(at, 1, dir.string());
  return text;
}

std::vector<std::string> inDir(const std::vector<std::string>& args, const fs::path& dir) {
  std::vector<std::string> out;
  for (const std::string& arg : args) out.push_back(inDir(arg, dir));
  return out;
}

void PrintTo(const BadInput& c, std::ostream* os) { *os << c.name; }

// Concepts c0 .. c<count-1>, each over the next, the last over lightness.
std::string chainedConcepts(int count) {
  json concepts = json::object();
  for (int k = 0; k < count; ++k)
    concepts["c" + std::to_string(k)] = {
        {"type", "attribute"},
        {"model", "linear"},
        {"thetas", {{k + 1 < count ? "c" + std::to_string(k + 1) : "lightness", 1.0}}}};
  return json({{"concepts", concepts}}).dump();
}

class BadInputs : public Tool, public ::testing::WithParamInterface<BadInput> {
 protected:
  void SetUp() override {
    Tool::SetUp();
    writeFile(dir / "text.png", "this is not a picture\n");
    writeFile(dir / "broken.json", "{\"concepts\": {\"left\": {\"type\": \"relation\", \"mod");
    std::string truncated = readFile(kConcepts);
    writeFile(dir / "truncated.json", truncated.substr(0, truncated.size() / 2));
    writeFile(dir / "no-sigmas.json",
              R"({"concepts": {"red": {"type": "attribute", "model": "gaussian", "mus": {"greenred": 1},
                 "thetas": {"greenred": 1}}}})");
    writeFile(dir / "bad-type.json", R"({"concepts": {"red": {"type": "colour", "model": "linear", "thetas": {}}}})");
    fs::copy_file(kScene, dir / "scene-copy.png");  // the same colours under another name
    writeFile(dir / "singular.json", R"({"concepts": {"teal": {"type": "attribute", "model": "joint",
                 "dimensions": ["greenred", "blueyellow"], "mean": [0, 0], "covariance": [[1, 1], [1, 1]]}}})");
    writeFile(dir / "boxes.json", R"([{"box": [10, 10, 50, 50], "classes": {"cup": 0.9}},
                                      {"box": [450, 300, 60, 80], "classes": {"bowl": 0.8}}])");
    cv::imwrite((dir / "flat.png").string(), cv::Mat(40, 40, CV_8UC3, cv::Scalar(10, 200, 30)));
    writeFile(dir / "deep.json", std::string(70000, '[') + std::string(70000, ']'));
    writeFile(dir / "huge.png", pngHeader(30000, 30000));
    writeFile(dir / "empty-queries.txt", "# nothing but a comment\n\n");
    ::mkfifo((dir / "fifo.png").c_str(), 0600);  // nobody ever writes to them: reading would block
    ::mkfifo((dir / "fifo.json").c_str(), 0600);
    writeFile(dir / "claims.jpg", jpegClaiming9999());
    const cv::Mat scene = cv::imread(kScene);
    for (const char* extension : {".bmp", ".ppm"}) {
      const std::string whole = encoded(extension, scene);
      writeFile(dir / ("cut" + std::string(extension)), whole.substr(0, whole.size() / 2));
    }
    writeFile(dir / "strips.tiff", tiffWithStripsPastTheEnd(scene));
    writeFile(dir / "unknown-names.json", R"({"concepts": {"teal": {"type": "attribute", "model": "linear",
                 "thetas": {"greenred": -1, "hue": 1, "saturation": 1}}}})");
    writeFile(dir / "chain.json", chainedConcepts(10));
    writeFile(dir / "cycle.json", R"({"concepts": {"a": {"type": "attribute", "model": "linear", "thetas": {"b": 1}},
                 "b": {"type": "attribute", "model": "linear", "thetas": {"a": 1}}}})");
    writeFile(dir / "chain3.json", chainedConcepts(3));
    writeFile(dir / "three-queries.txt", "red object\nblue object\nthe red object left of the blue object\n");
    std::string queries;
    for (int k = 0; k <= 10000; ++k) queries += "red object\n";
    writeFile(dir / "10001-queries.txt", queries);
  }
};

TEST_P(BadInputs, OneErrorLineAndNonZeroExit) {
  const std::string message = inDir(GetParam().message, dir);
  const Outcome r = run(inDir(GetParam().args, dir));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  ASSERT_FALSE(r.err.empty());
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "more than one line: " << r.err;
  EXPECT_EQ(r.err.rfind("velmori: error: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadInputs,
    ::testing::Values(
        BadInput{"missing_image", {"describe", "@/none.png"}, "cannot read image '@/none.png': no such file"},
        BadInput{"unreadable_image", {"field", "@/text.png", "lightness", "--out", "@/f.png"}, "not an image format"},
        BadInput{"image_is_folder", {"field", "@", "lightness", "--out", "@/f.png"}, "it is a folder"},
        BadInput{"image_is_fifo",
                 {"field", "@/fifo.png", "lightness", "--out", "@/f.png"},
                 "cannot read image '@/fifo.png': it is a FIFO (named pipe), not a regular file"},
        BadInput{"concepts_is_fifo",
                 {"describe", kScene, "--concepts", "@/fifo.json"},
                 "cannot read concepts file '@/fifo.json': it is a FIFO (named pipe), not a regular file"},
        BadInput{"concepts_is_a_device",
                 {"describe", kScene, "--concepts", "/dev/zero"},
                 "cannot read concepts file '/dev/zero': it is a device, not a regular file"},
        BadInput{"concepts_nested_70000_deep",
                 {"describe", kScene, "--concepts", "@/deep.json"},
                 "deep.json': JSON nested deeper than 32 levels (line 1, column 33)"},
        BadInput{"malformed_concepts",
                 {"describe", kScene, "--concepts", "@/broken.json"},
                 "broken.json': malformed JSON: parse error at line 1, column 48"},
        BadInput{"truncated_concepts", {"describe", kScene, "--concepts", "@/truncated.json"}, "malformed JSON"},
        BadInput{"concept_missing_field",
                 {"describe", kScene, "--concepts", "@/no-sigmas.json"},
                 "concept 'red', field 'sigmas': missing"},
        BadInput{"unknown_concept_type",
                 {"describe", kScene, "--concepts", "@/bad-type.json"},
                 "concept 'red', field 'type': unknown concept type 'colour'"},
        BadInput{"query_syntax",
                 {"query", kScene, "red object left of", "--concepts", kConcepts, "--out", "@/q.png"},
                 "query syntax error at column 19: expected a landmark after 'left of'"},
        BadInput{"query_unknown_name",
                 {"query", kScene, "mauve object", "--concepts", kConcepts, "--out", "@/q.png"},
                 "the query names 'mauve', which is unknown"},
        // A noun no detector was given for: the default one knows it.
        BadInput{"query_noun_without_detector",
                 {"query", kScene, "the dog left of the bike"},
                 "yellow); to add one, learn it (velmori learn --concept dog --type object --example IMAGE:x,y,w,h "
                 "--concepts FILE) and give "
                 "--concepts FILE, give boxes of class 'dog' with --boxes FILE, or give --detector default "
                 "(facebook/detr-resnet-50, which finds objects of class 'dog')"},
        BadInput{"detector_folder_missing",
                 {"describe", kScene, "--detector", "@/no-model"},
                 "no model folder '@/no-model'"},
        BadInput{"detector_folder_without_model",
                 {"query", kScene, "the dog", "--detector", "@"},
                 "cannot read model config '@/config.json'"},
        BadInput{"attend_outside",
                 {"field", kScene, "x_diff", "--attend", "400,300,100,100", "--out", "@/f.png"},
                 "--attend: box 400,300,100,100 lies outside the 480x360 image"},
        BadInput{"attend_negative",
                 {"field", kScene, "x_diff", "--attend", "-1,0,10,10", "--out", "@/f.png"},
                 "lies outside the 480x360 image"},
        BadInput{"boxes_outside",
                 {"describe", kScene, "--boxes", "@/boxes.json"},
                 "record 2: box 450,300,60,80 lies outside the 480x360 image"},
        BadInput{"example_outside",
                 {"learn", "--concept", "red", "--type", "attribute", "--example", kScene + ":470,0,20,20",
                  "--concepts", "@/c.json"},
                 "box 470,0,20,20 lies outside the 480x360 image"},
        BadInput{"example_flat_for_the_gaussian",
                 {"learn", "--concept", "green", "--type", "attribute", "--model", "gaussian", "--example",
                  "@/flat.png:5,5,20,20", "--concepts", "@/c.json"},
                 "the example regions are flat"},
        BadInput{"counter_outside",
                 {"learn", "--concept", "red", "--type", "attribute", "--example", kScene + ":76,228,48,48",
                  "--counter", kScene + ":470,350,20,20", "--concepts", "@/c.json"},
                 "counter-example " + kScene + ":470,350,20,20: box 470,350,20,20 lies outside the 480x360 image"},
        BadInput{"counter_same_colours",
                 {"learn", "--concept", "red", "--type", "attribute", "--example", kScene + ":76,228,48,48",
                  "--counter", "@/scene-copy.png:76,228,48,48", "--concepts", "@/c.json"},
                 "learning 'red': the counter-examples overlap the examples of the joint model"},
        BadInput{"joint_concept_not_invertible",
                 {"describe", kScene, "--concepts", "@/singular.json"},
                 "concept 'teal', field 'covariance': not positive definite"},
        BadInput{
            "relative_field_without_focus", {"field", kScene, "x_diff", "--out", "@/f.png"}, "give --attend x,y,w,h"},
        BadInput{"unknown_field", {"field", kScene, "violet", "--out", "@/f.png"}, "unknown field 'violet'"},
        BadInput{"no_defaults_no_colours",
                 {"query", kScene, "the red object", "--no-defaults"},
                 "the query names 'red', which is unknown"},
        BadInput{"output_folder_is_a_file",
                 {"field", kScene, "lightness", "--out", "@/text.png/f.png"},
                 "output folder '@/text.png' exists and is not a folder"},
        // In 32 bits 2147483000 + 1000 wraps around and the box passed, giving an all-NaN map.
        BadInput{"attend_overflowing_32_bits",
                 {"field", kScene, "x_diff", "--attend", "2147483000,0,1000,10", "--out", "@/f.png"},
                 "--attend: box 2147483000,0,1000,10 lies outside the 480x360 image"},
        BadInput{
            "max_pixels",
            {"describe", kScene, "--max-pixels", "1000"},
            "the image is 480x360 (172800 pixels), more than the limit of 1000 pixels (raise it with --max-pixels)"},
        BadInput{"huge_png_header",
                 {"describe", "@/huge.png"},
                 "the image is 30000x30000 (900000000 pixels), more than the limit of 100000000 pixels"},
        BadInput{"max_concepts",
                 {"describe", kScene, "--concepts", kConcepts, "--max-concepts", "3"},
                 "holds 9 concepts, more than the limit of 3 (raise it with --max-concepts)"},
        BadInput{"max_boxes",
                 {"describe", kScene, "--boxes", "@/boxes.json", "--max-boxes", "1"},
                 "holds 2 boxes, more than the limit of 1 (raise it with --max-boxes)"},
        BadInput{"max_objects",
                 {"describe", kScene, "--concepts", kConcepts, "--max-objects", "2"},
                 "the image holds 5 objects, more than the limit of 2 (raise it with --max-objects)"},
        BadInput{"query_out_names_one_of_two_pictures",
                 {"query", kScene, "--query", "red object", "--query", "blue object", "--concepts", kConcepts, "--out",
                  "@/q.png"},
                 "--out '@/q.png' names one picture, but there are 2 heat maps to write: give a folder"},
        BadInput{"empty_queries_file", {"query", kScene, "--queries", "@/empty-queries.txt"}, "holds no queries"},
        BadInput{"second_query_syntax",
                 {"query", kScene, "--query", "red object", "--query", "red object left of", "--concepts", kConcepts},
                 "query 2 ('red object left of'): query syntax error at column 19"},
        // A few hundred bytes that claimed 9999x9999 took 1.8 GB to describe, 3.1 GB as a field.
        BadInput{"jpeg_header_claims_more_than_the_file_holds",
                 {"describe", "@/claims.jpg"},
                 "too few for a 9999x9999 JPEG (a whole one takes at least 195312): it is cut short, or its header "
                 "is made up"},
        BadInput{"memory_budget_describe",
                 {"describe", kScene, "--memory-budget", "1M"},
                 "the image is 480x360: processing it takes up to 8 MiB, more than the memory budget of 1 MiB lets "
                 "one image have (1 MiB) (raise it with --memory-budget)"},
        BadInput{"memory_budget_query",
                 {"query", kScene, "red object", "--memory-budget", "1M"},
                 "more than the memory budget of 1 MiB"},
        BadInput{"memory_budget_field",
                 {"field", kScene, "lightness", "--out", "@/f.png", "--memory-budget", "1M"},
                 "more than the memory budget of 1 MiB"},
        BadInput{"memory_budget_learn",
                 {"learn", "--concept", "c", "--type", "attribute", "--example", kScene + ":0,0,40,40", "--concepts",
                  "@/c.json", "--memory-budget", "1M"},
                 "more than the memory budget of 1 MiB"},
        // OpenCV's own two lines ("imdecode_(''): can't read data: ..." and a blank one) came first.
        BadInput{"bmp_cut_short",
                 {"describe", "@/cut.bmp"},
                 "cannot read image '@/cut.bmp': the file does not decode: Unexpected end of input stream"},
        BadInput{"pnm_cut_short",
                 {"describe", "@/cut.ppm"},
                 "cannot read image '@/cut.ppm': the file does not decode: Unexpected end of input stream"},
        BadInput{"tiff_strips_past_the_end",
                 {"describe", "@/strips.tiff"},
                 "cannot read image '@/strips.tiff': the file does not decode: OpenCV TIFF: failed TIFFReadRGBAStrip"},
        // 999 concepts, each over the next, took 4.7 GB at 1280x960: each kept a map of the image's size.
        BadInput{"concept_made_of_a_chain_of_concepts",
                 {"describe", kScene, "--concepts", "@/chain.json"},
                 "concepts file '@/chain.json': concept 'c0' is made of more than 8 other concepts, directly or "
                 "through others ('c1', 'c2', 'c3', ...): each keeps a map of the image's size while it is evaluated "
                 "(raise it with --max-concept-inputs)"},
        BadInput{"max_concept_inputs",
                 {"query", kScene, "red object", "--concepts", "@/chain3.json", "--max-concept-inputs", "1"},
                 "concept 'c0' is made of more than 1 other concepts, directly or through others ('c1', 'c2')"},
        // 250,000 queries (a 1 MB file) took 71 s on one small image.
        BadInput{"queries_over_the_limit",
                 {"query", kScene, "--queries", "@/10001-queries.txt"},
                 "the run has 10001 queries, more than the limit of 10000 (raise it with --max-queries)"},
        BadInput{"max_queries",
                 {"query", kScene, "--query", "red object", "--queries", "@/three-queries.txt", "--max-queries", "3"},
                 "the run has 4 queries, more than the limit of 3 (raise it with --max-queries)"},
        // An error after the image was read named no image ("Failed to allocate ...", "out of memory").
        BadInput{"describe_error_names_the_image",
                 {"describe", kScene, "--max-objects", "2"},
                 "velmori: error: image '" + kScene + "': the image holds 5 objects, more than the limit of 2"},
        BadInput{"query_error_names_the_image",
                 {"query", kScene, "red object", "--max-objects", "2"},
                 "velmori: error: image '" + kScene + "': the image holds 5 objects, more than the limit of 2"},
        // 900 such concepts of 300 names each took 40 s on one 1280x960 image.
        // An error of the library's own (not of the toolkit's input checks) is an error in the input too.
        BadInput{"concepts_in_a_cycle",
                 {"describe", kScene, "--concepts", "@/cycle.json"},
                 "velmori: error: image '" + kScene + "': field request cycle: b -> a -> b"},
        BadInput{"concept_of_unknown_names",
                 {"describe", kScene, "--concepts", "@/unknown-names.json"},
                 "concepts file '@/unknown-names.json': concept 'teal' is made of 'hue', 'saturation', which "
                 "nothing grounds (known: above, below, bias,"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- bad command lines

// A command line that cannot be used, whatever the files hold: one line naming the cause, and
// the help of the subcommand named, exit status 2, before any file is read.
struct Usage {
  const char* name;
  std::vector<std::string> args;  // "@" stands for the test's folder
  std::string message;
  std::string help;  // the command whose --help the message points to
};

void PrintTo(const Usage& c, std::ostream* os) { *os << c.name; }

class UsageErrors : public Tool, public ::testing::WithParamInterface<Usage> {};

TEST_P(UsageErrors, ExitWithTwoAndTheHelpToRead) {
  const Outcome r = run(inDir(GetParam().args, dir));
  EXPECT_EQ(r.code, 2) << r.err;
  EXPECT_EQ(r.out, "");
  ASSERT_FALSE(r.err.empty());
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "more than one line: " << r.err;
  EXPECT_EQ(r.err.rfind("velmori: error: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
  const std::string hint = "Run '" + GetParam().help + " --help' for more information.\n";
  EXPECT_EQ(r.err.substr(r.err.size() - std::min(r.err.size(), hint.size())), hint) << r.err;
  for (const auto& entry : fs::directory_iterator(dir))  // nothing written but what run() keeps of the output
    EXPECT_TRUE(entry.path().filename() == "stdout" || entry.path().filename() == "stderr") << entry.path();
}

const std::string kCup = kScene + ":76,228,48,48";

std::vector<std::string> learnArgs(std::vector<std::string> more) {
  std::vector<std::string> args = {"learn", "--concept", "red", "--type", "attribute", "--concepts", "@/c.json"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UsageErrors,
    ::testing::Values(
        // Commands and options that do not exist, with the closest one when it looks like a typo.
        Usage{"no_command", {}, "no command given; the commands are describe, field, query, learn", "velmori"},
        Usage{"unknown_command",
              {"paint", kScene},
              "unknown command 'paint'; the commands are describe, field",
              "velmori"},
        Usage{"mistyped_command", {"descrbe", "x"}, "unknown command 'descrbe'; did you mean 'describe'?", "velmori"},
        Usage{"terminal_controls_in_a_command", {"de\x1b[2Jscribe"}, "unknown command 'de\\x1b[2Jscribe'", "velmori"},
        Usage{"swapped_letters_command", {"qeury", kScene, "red object"}, "did you mean 'query'?", "velmori"},
        Usage{"mistyped_option",
              {"describe", kScene, "--jsno"},
              "unknown option '--jsno'; did you mean '--json'?",
              "velmori describe"},
        // Told before the missing --out it causes.
        Usage{"mistyped_required_option",
              {"field", kScene, "lightness", "--otu", "@/f.png"},
              "unknown option '--otu'; did you mean '--out'?",
              "velmori field"},
        Usage{
            "mistyped_tool_option", {"--verbos", "describe", kScene}, "did you mean '--verbose'?", "velmori describe"},
        Usage{"option_of_another_command",
              {"describe", kScene, "--top", "3"},
              "unknown option '--top'",
              "velmori describe"},
        Usage{"extra_argument",
              {"field", kScene, "lightness", "extra", "--out", "@/f.png"},
              "unexpected argument 'extra'",
              "velmori field"},
        Usage{"no_images", {"describe"}, "images is required", "velmori describe"},
        Usage{"no_query",
              {"query", kScene},
              "no query: give --query TEXT, --queries FILE, or the query after the image",
              "velmori query"},
        // Numbers: each refusal names its cause, never a range of hundreds of digits.
        Usage{"jobs_zero",
              {"describe", kScene, "--jobs", "0"},
              "--jobs: 0 is too small; the least is 1",
              "velmori describe"},
        Usage{"top_negative",
              {"query", kScene, "red object", "--top", "-1"},
              "--top: -1 is negative; give a whole number of at least 0",
              "velmori query"},
        Usage{"top_beyond_64_bits",
              {"query", kScene, "red object", "--top", "99999999999999999999"},
              "--top: 99999999999999999999 is too large; the most is 18446744073709551615",
              "velmori query"},
        Usage{"top_not_whole",
              {"query", kScene, "red object", "--top", "1.5"},
              "--top: expected a whole number of at least 0, got '1.5'",
              "velmori query"},
        Usage{"max_objects_negative",
              {"describe", kScene, "--max-objects", "-1"},
              "--max-objects: -1 is negative; give a whole number of at least 1",
              "velmori describe"},
        Usage{"max_concepts_empty",
              {"describe", kScene, "--max-concepts", ""},
              "--max-concepts: expected a whole number of at least 1, got ''",
              "velmori describe"},
        Usage{"max_pixels_zero",
              {"describe", kScene, "--max-pixels", "0"},
              "--max-pixels: 0 is too small",
              "velmori describe"},
        Usage{"max_pixels_above_decoding",
              {"field", kScene, "x", "--out", "@/f.png", "--max-pixels", "2000000000"},
              "--max-pixels: 2000000000 is too large; the most is 1073741824",
              "velmori field"},
        Usage{"threshold_beyond_float",
              {"describe", kScene, "--threshold", "-1e308"},
              "--threshold: -1e308 does not fit a 32-bit float",
              "velmori describe"},
        Usage{"threshold_nan",
              {"query", kScene, "red object", "--threshold", "nan"},
              "--threshold: nan is not a number (NaN)",
              "velmori query"},
        Usage{"smoothing_infinite",
              {"describe", kScene, "--smoothing", "inf"},
              "--smoothing: inf is infinite",
              "velmori describe"},
        Usage{"smoothing_too_large",
              {"describe", kScene, "--smoothing", "0.5"},
              "--smoothing: 0.5 is too large; the most is 0.1",
              "velmori describe"},
        Usage{"max_size_zero",
              {"describe", kScene, "--max-size", "0"},
              "--max-size: 0 is too small; it must be above 0",
              "velmori describe"},
        Usage{"min_size_above_max_size",
              {"describe", kScene, "--min-size", "0.5", "--max-size", "0.1"},
              "--min-size must not exceed --max-size",
              "velmori describe"},
        // The detector's options: read into their types, and only with a detector.
        Usage{"detector_size_without_detector",
              {"describe", kScene, "--detector-size", "480"},
              "--detector-size needs --detector",
              "velmori describe"},
        Usage{"detector_threshold_without_detector",
              {"query", kScene, "the dog", "--detector-threshold", "0.5"},
              "--detector-threshold needs --detector",
              "velmori query"},
        Usage{"detector_size_too_small",
              {"query", kScene, "the dog", "--detector", "default", "--detector-size", "16"},
              "--detector-size: 16 is too small; the least is 32",
              "velmori query"},
        Usage{"detector_threshold_one",
              {"describe", kScene, "--detector", "default", "--detector-threshold", "1"},
              "--detector-threshold: 1 is too large; the most is 0.99",
              "velmori describe"},
        Usage{"detector_empty",
              {"describe", kScene, "--detector", ""},
              "--detector: the value is empty",
              "velmori describe"},
        Usage{"masks_mistyped",
              {"describe", kScene, "--masks", "grabcat"},
              "--masks: unknown mask method 'grabcat'; did you mean 'grabcut'?",
              "velmori describe"},
        Usage{"detector_of_field",
              {"field", kScene, "x", "--out", "@/f.png", "--detector", "default"},
              "unknown option '--detector'",
              "velmori field"},
        Usage{"learn_threshold_not_a_number", learnArgs({"--example", kCup, "--threshold", "1,5"}),
              "--threshold: expected a number, got '1,5'", "velmori learn"},
        Usage{"max_queries_zero",
              {"query", kScene, "red object", "--max-queries", "0"},
              "--max-queries: 0 is too small; the least is 1",
              "velmori query"},
        Usage{"max_concept_inputs_zero",
              {"describe", kScene, "--max-concept-inputs", "0"},
              "--max-concept-inputs: 0 is too small; the least is 1",
              "velmori describe"},
        // PNG bytes went into a file named .jpg.
        Usage{"field_out_not_png",
              {"field", kScene, "lightness", "--out", "@/f.jpg"},
              "f.jpg' does not end in .png, but the picture is written as PNG: give a name ending in .png",
              "velmori field"},
        Usage{"query_out_picture_not_png",
              {"query", kScene, "red object", "--out", "@/q.jpeg"},
              "q.jpeg' does not end in .png, but the picture is written as PNG: give a name ending in .png, or a "
              "folder",
              "velmori query"},
        // Paths and names that are empty.
        Usage{"out_empty", {"describe", kScene, "--out", ""}, "--out: the value is empty", "velmori describe"},
        Usage{"out_without_value", {"describe", kScene, "--out="}, "--out needs a value", "velmori describe"},
        Usage{"concepts_empty",
              {"query", kScene, "red object", "--concepts", ""},
              "--concepts: the value is empty",
              "velmori query"},
        Usage{"image_empty", {"describe", ""}, "images: the value is empty", "velmori describe"},
        // Options that exclude each other.
        Usage{"fail_fast_and_keep_going",
              {"describe", kScene, "--fail-fast", "--keep-going"},
              "excludes",
              "velmori describe"},
        Usage{"json_and_jsonl",
              {"query", kScene, "red object", "--json", "--jsonl"},
              "--json excludes --jsonl",
              "velmori query"},
        Usage{"colour_and_example", learnArgs({"--colour", "red", "--example", kCup}), "--example excludes --colour",
              "velmori learn"},
        // Boxes and regions, parsed as the command line is read.
        Usage{"attend_malformed",
              {"field", kScene, "x_diff", "--attend", "1,2,3", "--out", "@/f.png"},
              "--attend: expected x,y,w,h (four integers), got '1,2,3'",
              "velmori field"},
        Usage{"attend_overflowing_64_bits",
              {"field", kScene, "x_diff", "--attend", "99999999999999999999,0,1,1", "--out", "@/f.png"},
              "--attend: expected x,y,w,h (four integers)",
              "velmori field"},
        Usage{"example_malformed", learnArgs({"--example", kScene}), "example '" + kScene + "': expected IMAGE:x,y,w,h",
              "velmori learn"},
        Usage{"counter_malformed", learnArgs({"--example", kCup, "--counter", kScene + ":1,2,3"}),
              "counter-example '" + kScene + ":1,2,3': expected x,y,w,h", "velmori learn"},
        // What learn is asked to learn.
        Usage{"unknown_learn_type",
              {"learn", "--concept", "c", "--type", "colour", "--example", kCup, "--concepts", "@/c.json"},
              "--type: unknown concept type 'colour' (known: attribute, relation, object)",
              "velmori learn"},
        Usage{"mistyped_learn_type",
              {"learn", "--concept", "c", "--type", "atribute", "--example", kCup, "--concepts", "@/c.json"},
              "--type: unknown concept type 'atribute'; did you mean 'attribute'?",
              "velmori learn"},
        Usage{"unknown_model", learnArgs({"--model", "mlp", "--example", kCup}),
              "--model: unknown model 'mlp' (known: joint, gaussian)", "velmori learn"},
        Usage{"unknown_colour", learnArgs({"--colour", "mauve"}),
              "--colour: unknown colour name 'mauve' (known: red, orange, yellow, green, cyan, blue, purple, pink, "
              "brown, "
              "black, white, grey)",
              "velmori learn"},
        Usage{"mistyped_colour", learnArgs({"--colour", "gren"}), "unknown colour name 'gren'; did you mean 'green'?",
              "velmori learn"},
        Usage{"bad_concept_name",
              {"learn", "--concept", "a b", "--type", "attribute", "--example", kCup, "--concepts", "@/c.json"},
              "concept name 'a b': use letters, digits",
              "velmori learn"},
        Usage{"nothing_to_learn_from", learnArgs({}),
              "nothing to learn from: give example regions (--example IMAGE:x,y,w,h) or a basic colour",
              "velmori learn"},
        Usage{
            "counter_overlaps_example",
            learnArgs({"--example", kCup, "--counter", kScene + ":0,0,40,40", "--counter", kScene + ":120,270,20,20"}),
            "counter-example " + kScene + ":120,270,20,20 overlaps example " + kCup, "velmori learn"},
        Usage{"counter_for_the_gaussian",
              learnArgs({"--model", "gaussian", "--example", kCup, "--counter", kScene + ":0,0,40,40"}),
              "counter-examples are taken by the joint model only", "velmori learn"},
        // Reserved names: each was stored and never used.
        Usage{"learn_a_dimension",
              {"learn", "--concept", "lightness", "--type", "attribute", "--example", kScene + ":0,0,40,40",
               "--concepts", "@/c.json"},
              "concept name 'lightness' is a built-in field of every image (bias, blueyellow, current, greenred, "
              "lightness, x, y): choose another name",
              "velmori learn"},
        Usage{"learn_a_position_relation",
              {"learn", "--concept", "left", "--type", "relation", "--example", kScene + ":0,0,40,40", "--concepts",
               "@/c.json"},
              "concept name 'left' is a relation that answers compute from the objects' boxes",
              "velmori learn"},
        Usage{"learn_a_query_word",
              {"learn", "--concept", "under", "--type", "relation", "--example", kScene + ":0,0,40,40", "--concepts",
               "@/c.json"},
              "concept name 'under' is a word of the query language",
              "velmori learn"},
        Usage{"learn_object_as_an_attribute",
              {"learn", "--concept", "object", "--type", "attribute", "--example", kScene + ":0,0,40,40", "--concepts",
               "@/c.json"},
              "concept name 'object' names any object in queries",
              "velmori learn"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Tool, PrintsItsVersion) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--version"}, {"describe", "--version"}}) {
    const Outcome r = run(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, std::string("velmori ") + VELMORI_VERSION + "\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(Tool, StartsWithoutTheLibrariesOfItsModules) {
  // What the dynamic loader maps as the tool starts (LD_TRACE_LOADED_OBJECTS, what ldd reads):
  // the image codecs' and the detector's libraries come with their modules on first use, so a
  // run that needs neither (--help, --version) never pays for them.
  const std::string command = "LD_TRACE_LOADED_OBJECTS=1 " + quote(kTool) + " >" + quote(file("libraries"));
  ASSERT_EQ(std::system(command.c_str()), 0);
  const std::string libraries = readFile(dir / "libraries");
  ASSERT_NE(libraries.find("libvelmori-toolkit"), std::string::npos) << libraries;
  for (const char* name : {"libopencv_imgcodecs", "libjpeg", "libpng", "libopencv_dnn", "libcurl", "libcrypto"})
    EXPECT_EQ(libraries.find(name), std::string::npos) << name << " is loaded at start:\n" << libraries;
}

TEST_F(Tool, FailedLearnLeavesTheConceptsFileAsItWas) {
  const std::string concepts = file("c.json");
  writeFile(concepts, "{\"concepts\": {");  // broken: learn must refuse to overwrite it
  const Outcome r = run({"learn", "--concept", "red", "--type", "attribute", "--example", kScene + ":76,228,48,48",
                         "--concepts", concepts});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(readFile(concepts), "{\"concepts\": {");
}

// ---------------------------------------------------------------- subcommands

TEST_F(Tool, EverySubcommandHasHelp) {
  // Help counts as a successful run and goes to standard output, unlike the usage errors above.
  for (const char* command : {"describe", "field", "query", "learn"}) {
    const Outcome r = run({command, "--help"});
    EXPECT_EQ(r.code, 0) << command;
    EXPECT_NE(r.out.find("Usage:"), std::string::npos) << command;
  }
}

// Uses EXPECT because the ASSERT macros need a function returning void. If the tool failed and
// printed no JSON, parse throws and googletest reports that as a failure of the test. Only the
// first image is returned, as a copy that outlives the document.
json describeJson(const Outcome& r) {
  EXPECT_EQ(r.code, 0) << r.err;
  return json::parse(r.out)["images"][0];
}

// The object of the sample scene whose box holds the pixel (x, y).
// The shape, size and material words records' attributes hold besides the colours.
const std::vector<std::string> kObjectWords = {"sphere", "cube",   "cylinder", "long",  "flat",  "box",   "cup",
                                               "bowl",   "bottle", "large",    "small", "metal", "rubber"};

bool isColourName(const std::string& name) {
  return std::find(kObjectWords.begin(), kObjectWords.end(), name) == kObjectWords.end();
}

// The object of the sample scene whose box holds the pixel (x, y).
const json& objectAt(const json& image, int x, int y) {
  // The result refers into image, so the caller has to keep that document in a variable for as
  // long as it uses the object. Where boxes overlap, the first one listed is taken.
  for (const json& o : image["objects"]) {
    const auto& b = o["box"];
    // Left and top edges belong to the box, right and bottom ones do not: a box at 56 with width
    // 102 covers columns 56 to 157. The get<int>() calls are needed because json values have no
    // addition.
    if (x >= b[0] && x < b[0].get<int>() + b[2].get<int>() && y >= b[1] && y < b[1].get<int>() + b[3].get<int>())
      return o;
  }
  // There is no object to return a reference to, so a miss ends the test with an exception that
  // names the pixel.
  throw std::runtime_error("no object at " + std::to_string(x) + "," + std::to_string(y));
}

// The direction matters: relation(cup, bowl, "left") reads the score of the cup being left of the
// bowl. The landmark is matched by its id, so ids must be unique within an image.
float relation(const json& trajector, const json& landmark, const std::string& name) {
  for (const json& r : trajector["relations"])
    if (r["relation"] == name && r["landmark"] == landmark["id"]) return r["value"].get<float>();
  throw std::runtime_error("no relation " + name);
}

TEST_F(Tool, DescribesTheSampleScene) {
  const json image = describeJson(run({"describe", kScene, "--concepts", kConcepts, "--json"}));
  ASSERT_EQ(image["objects"].size(), 5u);
  // Centres of the drawn objects: book, ball, cup, bowl, apple.
  const json& book = objectAt(image, 105, 81);
  const json& ball = objectAt(image, 392, 72);
  const json& cup = objectAt(image, 100, 252);
  const json& bowl = objectAt(image, 245, 240);
  const json& apple = objectAt(image, 402, 262);
  const std::vector<std::pair<const json*, const char*>> colours = {
      {&book, "yellow"}, {&ball, "green"}, {&cup, "red"}, {&bowl, "blue"}, {&apple, "red"}};
  for (const auto& [object, colour] : colours) {
    float best = -1;
    std::string bestName;
    for (const auto& [name, value] : (*object)["attributes"].items())
      if (isColourName(name) && value.get<float>() > best) best = value.get<float>(), bestName = name;
    EXPECT_EQ(bestName, colour) << (*object)["id"];
  }
  // Relation scores lie in [0, 1], above 0.5 where the relation holds.
  EXPECT_GT(relation(cup, bowl, "left"), 0.5f);
  EXPECT_LT(relation(cup, bowl, "right"), 0.5f);
  EXPECT_GT(relation(apple, bowl, "right"), 0.5f);
  EXPECT_GT(relation(ball, apple, "above"), 0.5f);
  EXPECT_LT(relation(ball, apple, "below"), 0.5f);
  EXPECT_GT(relation(bowl, book, "below"), 0.5f);
  EXPECT_GT(relation(cup, bowl, "near"), 0.5f);
  EXPECT_LT(relation(apple, book, "near"), 0.5f);
  // Each object holds 5 relations towards each of the 4 others, then the two depth relations
  // towards each other whose base it can compare with its own: all 4 here.
  ASSERT_EQ(cup["relations"].size(), 28u);
  EXPECT_EQ(cup["relations"][20]["relation"], "behind");
  EXPECT_EQ(cup["relations"][21]["relation"], "in_front");
  EXPECT_GT(relation(ball, cup, "behind"), 0.5f);
  EXPECT_GT(relation(cup, ball, "in_front"), 0.5f);
  EXPECT_FLOAT_EQ(relation(cup, ball, "in_front"), relation(ball, cup, "behind"));
}

TEST_F(Tool, DescribeTableKeepsLibraryLinesOffStandardOutput) {
  const Outcome quiet = run({"describe", kScene, "--concepts", kConcepts});
  ASSERT_EQ(quiet.code, 0) << quiet.err;
  // The default colour names beside the file's own (which override red, green, blue, yellow).
  EXPECT_NE(quiet.out.find("object    box              class   score  black  blue  brown  cyan  green  grey  orange  "
                           "pink  purple  red   white  yellow"),
            std::string::npos)
      << quiet.out;
  EXPECT_NE(quiet.out.find("object    landmark  above  below  left  near  right"), std::string::npos) << quiet.out;
  EXPECT_EQ(quiet.out.find("Genereted"), std::string::npos);
  EXPECT_EQ(quiet.err, "");
  const Outcome verbose = run({"--verbose", "describe", kScene, "--concepts", kConcepts});
  EXPECT_EQ(verbose.out, quiet.out);
  EXPECT_NE(verbose.err.find("Genereted"), std::string::npos);
}

// Every subcommand that grounds keeps the library's lines off standard output; --verbose shows
// them on standard error, whole lines, and changes nothing else.
struct LibraryLinesCase {
  const char* name;
  std::vector<std::string> args;  // "@" stands for the test's folder
  std::string line;               // how one of the lines the library writes for it starts
};

class LibraryLines : public Tool, public ::testing::WithParamInterface<LibraryLinesCase> {};

TEST_P(LibraryLines, OnStandardErrorWithVerboseOnly) {
  std::vector<std::string> args = inDir(GetParam().args, dir);
  const Outcome quiet = run(args);
  ASSERT_EQ(quiet.code, 0) << quiet.err;
  fs::remove(dir / "c.json");  // learn adds to it: the second run adds again
  args.insert(args.begin(), "--verbose");
  const Outcome verbose = run(args);
  ASSERT_EQ(verbose.code, 0) << verbose.err;
  EXPECT_EQ(verbose.out, quiet.out);
  EXPECT_EQ(quiet.out.find(GetParam().line), std::string::npos) << quiet.out;
  EXPECT_EQ(quiet.err.find(GetParam().line), std::string::npos) << quiet.err;
  EXPECT_NE(("\n" + verbose.err).find("\n" + GetParam().line), std::string::npos) << verbose.err;
}

INSTANTIATE_TEST_SUITE_P(
    Subcommands, LibraryLines,
    ::testing::Values(
        LibraryLinesCase{"describe", {"describe", kScene, "--concepts", kConcepts}, "Genereted mat with range [ "},
        LibraryLinesCase{"query",
                         {"query", kScene, "the red object left of the blue object", "--concepts", kConcepts},
                         "Genereted mat with range [ "},
        LibraryLinesCase{"field",
                         {"field", kScene, "red", "--concepts", kConcepts, "--out", "@/f.png"},
                         "Genereted greenred  with range [ "},
        LibraryLinesCase{"learn_gaussian",
                         {"learn", "--concept", "red", "--type", "attribute", "--model", "gaussian", "--example",
                          kScene + ":76,228,48,48", "--concepts", "@/c.json"},
                         "Got fields!!\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Tool, DescribeWritesOverlayAndHeatMaps) {
  const Outcome r = run({"describe", kScene, "--concepts", kConcepts, "--out", file("pictures")});
  ASSERT_EQ(r.code, 0) << r.err;
  // The overlay is the photo with boxes: the wood in a corner far from every object is as it was.
  const cv::Mat overlay = cv::imread(file("pictures/tabletop-objects.png")), scene = cv::imread(kScene);
  ASSERT_EQ(overlay.size(), scene.size());
  EXPECT_EQ(cv::norm(overlay(cv::Rect(0, 330, 30, 30)), scene(cv::Rect(0, 330, 30, 30)), cv::NORM_INF), 0.0);
  // Each heat map is the map with a title above it and a legend beside it.
  for (const char* name : {"field-red", "field-green", "field-blue", "field-yellow"}) {
    const cv::Mat picture = cv::imread(file("pictures/tabletop-" + std::string(name) + ".png"));
    EXPECT_GT(picture.rows, 360) << name;
    EXPECT_GT(picture.cols, 480) << name;
  }
  EXPECT_NE(r.err.find("wrote the object overlay and attribute heat maps of 1 image to " + file("pictures")),
            std::string::npos)
      << r.err;
}

TEST_F(Tool, ShowsAProgressBarOnlyOnATerminalOrWhenAsked) {
  fs::create_directories(dir / "many");
  for (int k = 0; k < 4; ++k) fs::copy_file(kScene, dir / "many" / ("scene" + std::to_string(k) + ".png"));
  const Outcome quiet = run({"describe", file("many"), "--concepts", kConcepts, "--json"});
  ASSERT_EQ(quiet.code, 0) << quiet.err;
  EXPECT_EQ(json::parse(quiet.out)["images"].size(), 4u);
  EXPECT_EQ(quiet.err, "");  // standard error is a file here: no bar
  // --progress forces the bar although standard error is a file. It goes there and not among the
  // JSON lines on standard output.
  const Outcome forced = run({"describe", file("many"), "--concepts", kConcepts, "--jsonl", "--progress"});
  EXPECT_NE(forced.err.find("] 4/4"), std::string::npos) << forced.err;
}

TEST_F(Tool, UsesBoxesOfAnExternalDetector) {
  writeFile(dir / "boxes.json", R"([{"box": [56, 208, 102, 88], "classes": {"cup": 0.9}},
                                    {"box": [184, 179, 123, 123], "classes": {"bowl": 0.7}}])");
  const json image = describeJson(run({"describe", kScene, "--boxes", file("boxes.json"), "--json"}));
  ASSERT_EQ(image["objects"].size(), 2u);
  // Both ids end in _0 although the bowl is the second record, so the number is not the position
  // in the file.
  EXPECT_EQ(image["objects"][0]["id"], "cup_0");
  EXPECT_EQ(image["objects"][1]["id"], "bowl_0");
}

TEST_F(Tool, QueryFindsTheRedObjectLeftOfTheBlueOne) {
  const Outcome r =
      run({"query", kScene, "the red object left of the blue object", "--concepts", kConcepts, "--out", file("q.png")});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("query: left(tr=red(object), lm=blue(object))"), std::string::npos) << r.out;
  const json image = describeJson(run({"describe", kScene, "--concepts", kConcepts, "--json"}));
  EXPECT_NE(r.out.find("on " + objectAt(image, 100, 252)["id"].get<std::string>() + "\n"), std::string::npos) << r.out;
  const Outcome right =
      run({"query", kScene, "red object right of blue object", "--concepts", kConcepts, "--out", file("q.png")});
  EXPECT_NE(right.out.find("on " + objectAt(image, 402, 262)["id"].get<std::string>() + "\n"), std::string::npos)
      << right.out;
  // The answers' map lies under a title, over the photo: where nothing answers (the yellow book,
  // the wood around it) the photo shows as it is, greyed, the book lighter than the wood.
  const cv::Mat picture = cv::imread(file("q.png"));
  ASSERT_GT(picture.rows, 360);
  ASSERT_GT(picture.cols, 480);
  const cv::Mat map = picture(cv::Rect(0, picture.rows - 360, 480, 360));
  const cv::Rect book(70, 60, 60, 40), wood(2, 2, 30, 30);
  EXPECT_GT(cv::mean(map(book))[0], cv::mean(map(wood))[0] + 30);
  cv::Mat channels[3];
  cv::split(map(book), channels);
  EXPECT_EQ(cv::norm(channels[0], channels[2], cv::NORM_INF), 0.0);  // grey: no colour of a score
}

TEST_F(Tool, FieldPrintsItsRange) {
  // Attending the whole picture makes the reference point the mean over all 480 columns, so the
  // range can be calculated exactly.
  const Outcome r = run({"field", kScene, "x_diff", "--attend", "0,0,480,360", "--out", file("x.png")});
  ASSERT_EQ(r.code, 0) << r.err;
  // x runs from 0 to 479/480 with mean 239.5/480, and x_diff is x minus that mean.
  double lo = 0, hi = 0, mean = 1;
  // sscanf returns how many numbers it read, so 3 confirms the layout of the line. It is fatal
  // because the checks below would otherwise test the starting values.
  ASSERT_EQ(std::sscanf(r.out.c_str(), "x_diff: min %lf  max %lf  mean %lf", &lo, &hi, &mean), 3) << r.out;
  EXPECT_NEAR(lo, -239.5 / 480, 1e-4);  // single-precision sums over 172800 pixels
  EXPECT_NEAR(hi, 239.5 / 480, 1e-4);
  EXPECT_NEAR(mean, 0.0, 1e-4);
  EXPECT_FALSE(cv::imread(file("x.png")).empty());
}

TEST_F(Tool, LearnThenDescribeWithTheLearnedConcept) {
  const std::string concepts = file("c.json");
  writeFile(concepts, R"({"concepts": {"left": {"type": "relation", "model": "linear", "thetas": {"x_diff": -1}}}})");
  const std::string cup = kScene + ":76,228,48,48", apple = kScene + ":384,244,36,36";
  Outcome r = run({"learn", "--concept", "red", "--type", "attribute", "--example", cup, "--concepts", concepts});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("added red in " + concepts + " (2 concepts)"), std::string::npos) << r.out;
  r = run({"learn", "--concept", "red", "--type", "attribute", "--example", cup, "--example", apple, "--dimensions",
           "greenred", "--concepts", concepts});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("replaced red"), std::string::npos) << r.out;
  r = run({"learn", "--concept", "thing", "--type", "object", "--dimensions", "lightness", "--threshold", "0.2",
           "--example", cup, "--example", kScene + ":210,205,70,70", "--concepts", concepts});
  ASSERT_EQ(r.code, 0) << r.err;

  const json file = json::parse(readFile(concepts));
  EXPECT_EQ(file["concepts"].size(), 3u);
  EXPECT_EQ(file["concepts"]["left"]["thetas"]["x_diff"], -1.0);         // kept as it was
  EXPECT_EQ(file["concepts"]["red"]["dimensions"], json({"greenred"}));  // the second learn replaced the first
  EXPECT_EQ(file["concepts"]["thing"]["type"], "object");
  for (const auto& entry : fs::directory_iterator(dir))  // no temporary left
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();

  const json image = describeJson(run({"describe", kScene, "--concepts", concepts, "--json"}));
  ASSERT_GE(image["objects"].size(), 2u);
  const json& cupObject = objectAt(image, 100, 252);
  const json& bowlObject = objectAt(image, 245, 240);
  EXPECT_GT(cupObject["attributes"]["red"].get<float>(), 0.3f);
  EXPECT_LT(bowlObject["attributes"]["red"].get<float>(), 0.01f);
  EXPECT_GT(relation(cupObject, bowlObject, "left"), 0.0f);
}

// --model gaussian learns what learn learned before the joint model: the shipped sample concepts,
// value for value (data/regenerate.sh learns them so).
TEST_F(Tool, LearnWithTheGaussianModelGivesTheShippedConcepts) {
  const std::string concepts = file("c.json"), cup = kScene + ":76,228,48,48", apple = kScene + ":384,244,36,36";
  const Outcome r = run({"learn", "--model", "gaussian", "--concepts", concepts, "--concept", "red", "--type",
                         "attribute", "--dimensions", "greenred", "--example", cup, "--example", apple});
  ASSERT_EQ(r.code, 0) << r.err;
  // Position 0 means that the output begins with this line. Two examples from one picture count as
  // 2 regions in 1 image.
  EXPECT_EQ(r.out.find("learned red (attribute) from 2 regions in 1 image\n"), 0u) << r.out;
  const json shipped = json::parse(readFile(kConcepts))["concepts"]["red"];
  EXPECT_EQ(json::parse(readFile(concepts))["concepts"]["red"], shipped);
  // Stricter than the comparison above: json treats 1 and 1.0 as equal, but their text differs.
  // The dump also pins down how the numbers are written.
  EXPECT_EQ(json::parse(readFile(concepts))["concepts"]["red"].dump(), shipped.dump());
}

// The joint model by default, bounded by counter-examples, and a basic colour by name: both
// stored, then used by describe.
TEST_F(Tool, LearnsJointModelsAndBasicColoursThatDescribeUses) {
  const std::string concepts = file("c.json");
  writeFile(concepts, readFile(kConcepts));
  // No --model is given, so this tests the default. The second counter-example ends exactly at 480
  // and 360, which is still inside the picture.
  Outcome r = run({"learn", "--concept", "red", "--type", "attribute", "--example", kScene + ":76,228,48,48",
                   "--counter", kScene + ":0,0,40,40", "--counter", kScene + ":440,320,40,40", "--concepts", concepts});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.find("learned red (attribute, joint model) from 1 region and 2 counter-examples in 1 image\n"), 0u)
      << r.out;
  EXPECT_NE(r.out.find("% of the counter-example pixels below 0.5"), std::string::npos) << r.out;
  // A colour name takes the place of the examples, so no picture is read for this concept.
  r = run({"learn", "--concept", "sky", "--type", "attribute", "--colour", "blue", "--concepts", concepts});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.find("defined sky (attribute, joint model) as a basic colour\n"), 0u) << r.out;

  const json stored = json::parse(readFile(concepts))["concepts"];
  EXPECT_EQ(stored["red"]["model"], "joint");
  EXPECT_EQ(stored["red"]["dimensions"], json({"lightness", "greenred", "blueyellow"}));
  // One row for each of the three dimensions listed in the check above.
  EXPECT_EQ(stored["red"]["covariance"].size(), 3u);
  EXPECT_EQ(stored["sky"]["model"], "joint");
  EXPECT_EQ(stored["left"], json::parse(readFile(kConcepts))["concepts"]["left"]);  // the others kept

  const json image = describeJson(run({"describe", kScene, "--concepts", concepts, "--json"}));
  const json& cupObject = objectAt(image, 100, 252);
  const json& bowlObject = objectAt(image, 245, 240);
  EXPECT_GT(cupObject["attributes"]["red"].get<float>(), 0.3f);
  EXPECT_LT(bowlObject["attributes"]["red"].get<float>(), 0.01f);
  // Only the order of the two scores is tested: the blue bowl has to fit the basic blue better
  // than the red cup does.
  EXPECT_GT(bowlObject["attributes"]["sky"].get<float>(), cupObject["attributes"]["sky"].get<float>());
}

TEST_F(Tool, SampleSceneIsReproducible) {
  const std::string drawn = file("scene.png");
  // The drawing command is inserted unquoted, so the macro may hold a program together with
  // arguments; only the path of the new picture is quoted.
  ASSERT_EQ(std::system((std::string(VELMORI_MAKE_SCENE) + " " + quote(drawn)).c_str()), 0);
  const cv::Mat shipped = cv::imread(kScene), again = cv::imread(drawn);
  // Fatal, because cv::norm throws on matrices of different sizes.
  ASSERT_EQ(again.size(), shipped.size());
  // The drawing is deterministic; allow one level for a different libm's sin or hypot.
  EXPECT_LE(cv::norm(shipped, again, cv::NORM_INF), 1.0);
}

// ---------------------------------------------------------------- batches

// Pictures that differ, so an output in the wrong order shows.
void writeScenes(const fs::path& folder, int count) {
  fs::create_directories(folder);
  const cv::Mat scene = cv::imread(kScene);
  for (int k = 0; k < count; ++k) {
    cv::Mat shifted;
    // The picture moves by 8k - 20 columns and 4k - 10 rows: 20 left and 10 up for k = 0, 28 right
    // and 14 down for k = 6. Nearest-neighbour sampling keeps the original colours, and the
    // uncovered border repeats the edge pixels.
    const cv::Mat shift = (cv::Mat_<double>(2, 3) << 1, 0, 8 * k - 20, 0, 1, 4 * k - 10);
    cv::warpAffine(scene, shifted, shift, scene.size(), cv::INTER_NEAREST, cv::BORDER_REPLICATE);
    cv::imwrite((folder / ("scene" + std::to_string(k) + ".png")).string(), shifted);
  }
}

std::vector<json> lines(const std::string& text) {
  std::vector<json> records;
  std::istringstream in(text);
  // Each line must be a complete JSON document, otherwise parse throws and the test fails. The
  // newline at the end of the text adds no extra record.
  for (std::string line; std::getline(in, line);) records.push_back(json::parse(line));
  return records;
}

TEST_F(Tool, ParallelJobsKeepTheInputOrder) {
  writeScenes(dir / "pics", 7);
  const Outcome one = run({"describe", file("pics"), "--concepts", kConcepts, "--jsonl", "--jobs", "1"});
  const Outcome three = run({"describe", file("pics"), "--concepts", kConcepts, "--jsonl", "--jobs", "3"});
  ASSERT_EQ(one.code, 0) << one.err;
  // The whole output is compared as text, so this covers the order as well as the content of each
  // record.
  EXPECT_EQ(three.out, one.out);
  const auto records = lines(one.out);
  ASSERT_EQ(records.size(), 7u);
  EXPECT_EQ(records[3]["image"], file("pics") + "/scene3.png");
  // Without a visible difference between the pictures, records in the wrong order could go
  // unnoticed.
  EXPECT_NE(records[0]["objects"], records[6]["objects"]);  // the pictures differ
}

TEST_F(Tool, AFolderWithOneUnreadableImageKeepsEveryOtherRecord) {
  writeScenes(dir / "pics", 3);
  // The point in "scene1.png" sorts before the b, so the order is scene0, scene1, scene1b, scene2
  // and the bad picture lands at index 2, with good ones on both sides.
  writeFile(dir / "pics" / "scene1b.png", "this is not a picture\n");  // between scene1 and scene2
  const Outcome r = run({"describe", file("pics"), "--concepts", kConcepts, "--jsonl", "--jobs", "2"});
  EXPECT_EQ(r.code, 1);
  const auto records = lines(r.out);
  // The failed picture keeps its place with an error record of its own, so the records still line
  // up with the inputs.
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[2]["image"], file("pics") + "/scene1b.png");
  EXPECT_NE(records[2]["error"].get<std::string>().find("not an image format velmori reads"), std::string::npos);
  for (const int k : {0, 1, 3}) EXPECT_EQ(records[k]["objects"].size(), 5u) << k;
  EXPECT_NE(r.err.find("velmori: error: 1 of 4 images failed"), std::string::npos) << r.err;

  const Outcome fast = run({"describe", file("pics"), "--concepts", kConcepts, "--jsonl", "--fail-fast"});
  EXPECT_EQ(fast.code, 1);
  // scene0, scene1 and the failing scene1b; scene2 is never reported.
  EXPECT_EQ(lines(fast.out).size(), 3u);  // up to the failed one
  EXPECT_NE(fast.err.find("stopped at the first error"), std::string::npos) << fast.err;
}

// The most memory (resident kilobytes) one run of the tool took, measured in a child process of
// its own so that earlier runs do not count.
long peakKilobytes(const std::string& command) {
  int pipe[2];
  if (::pipe(pipe) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe[0]);
    const int status = std::system(command.c_str());
    struct rusage usage {};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    const long kilobytes = WIFEXITED(status) && WEXITSTATUS(status) == 0 ? usage.ru_maxrss : -1;
    ::_exit(::write(pipe[1], &kilobytes, sizeof kilobytes) == sizeof kilobytes ? 0 : 1);
  }
  ::close(pipe[1]);
  long kilobytes = -1;
  if (::read(pipe[0], &kilobytes, sizeof kilobytes) != sizeof kilobytes) kilobytes = -1;
  ::close(pipe[0]);
  ::waitpid(child, nullptr, 0);
  return kilobytes;
}

// Samples are capped across all the regions of a request: 400 regions of the whole scene took
// 4.6 GB with the joint model and 1.7 GB with the Gaussian; now they take what one region does.
TEST_F(Tool, LearningFromManyWholeImageRegionsStaysSmall) {
  for (const char* model : {"joint", "gaussian"}) {
    std::string command = quote(kTool) + " learn --concept c --type object --model " + model + " --concepts " +
                          quote(file(std::string(model) + ".json"));
    for (int k = 0; k < 400; ++k) command += " --example " + quote(kScene + ":0,0,480,360");
    const long kilobytes = peakKilobytes(command + " >/dev/null 2>&1");
    EXPECT_GT(kilobytes, 0) << model << ": the run failed";
    EXPECT_LT(kilobytes, 1 << 20) << model;
  }
}

// A budget that lets one image in at a time: the batch waits instead of taking memory for four.
TEST_F(Tool, AMemoryBudgetForOneImageAtATimeStillRunsTheWholeBatch) {
  writeScenes(dir / "pics", 4);
  const Outcome r =
      run({"describe", file("pics"), "--concepts", kConcepts, "--jsonl", "--jobs", "4", "--memory-budget", "10M"});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto records = lines(r.out);
  ASSERT_EQ(records.size(), 4u);
  for (const json& record : records) EXPECT_EQ(record["objects"].size(), 5u) << record["image"];
}

// ---------------------------------------------------------------- records of many objects

// 200 objects of five colours in a grid, each found as one object, on a 480x360 image.
cv::Mat twoHundredObjects() {
  cv::Mat image(360, 480, CV_8UC3, cv::Scalar(180, 200, 210));
  const cv::Scalar colours[] = {{0, 0, 220}, {220, 0, 0}, {0, 170, 0}, {0, 210, 230}, {200, 0, 200}};
  for (int row = 0; row < 10; ++row)
    for (int column = 0; column < 20; ++column) {
      const cv::Point corner(15 + 22 * column, 20 + 32 * row);
      const cv::Scalar& colour = colours[((row * 20 + column) * 3 + row) % 5];
      cv::rectangle(image, corner, corner + cv::Point(13, 23), colour, cv::FILLED);
    }
  return image;
}

// `count` relation concepts, each a weighting of x_diff of its own.
std::string relationConcepts(int count) {
  json concepts = json::object();
  for (int k = 0; k < count; ++k)
    concepts["rel" + std::to_string(k)] = {
        {"type", "relation"}, {"model", "linear"}, {"thetas", {{"x_diff", -1.0 + 0.02 * k}}}};
  return json({{"concepts", concepts}}).dump();
}

// A run of the tool within an address space of `megabytes` (glibc held to two arenas, so that
// the figure does not depend on the machine's cores); its records can be hundreds of megabytes,
// so only the start of each line is kept.
struct LargeRun {
  const char* name;
  std::uint64_t megabytes;
  std::vector<std::string> args;  // "@" stands for the test's folder
  int code;
  std::vector<std::string> errors;  // the lines of standard error, each a start
  std::vector<std::string> starts;  // the start of each line of standard output
};

void PrintTo(const LargeRun& c, std::ostream* os) { *os << c.name; }

class LargeRecords : public Tool, public ::testing::WithParamInterface<LargeRun> {
 protected:
  void SetUp() override {
    Tool::SetUp();
    cv::imwrite(file("many.png"), twoHundredObjects());
    writeFile(dir / "relations.json", relationConcepts(50));
    json boxes = json::array();
    for (int k = 0; k < 200; ++k)
      boxes.push_back({{"box", {(k % 20) * 24 + 2, (k / 20) * 36 + 3, 20, 30}}, {"classes", {{"cup", 0.9}}}});
    writeFile(dir / "boxes.json", boxes.dump());
    fs::create_directories(dir / "plain");
    cv::imwrite(file("plain/p00.png"), cv::Mat(360, 480, CV_8UC3, cv::Scalar(200, 200, 200)));
    for (int k = 101; k < 125; ++k)
      fs::create_hard_link(dir / "plain/p00.png", dir / ("plain/p" + std::to_string(k) + ".png"));
  }
};

TEST_P(LargeRecords, StayWithinTheMemoryTheyNeed) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory does not fit an address-space limit";
#endif
  const LargeRun& c = GetParam();
  std::string command = "{ MALLOC_ARENA_MAX=2 prlimit --as=" + std::to_string(c.megabytes << 20) + " " + quote(kTool);
  for (const std::string& arg : inDir(c.args, dir)) command += " " + quote(arg);
  command += " 2>" + quote(file("stderr")) + "; echo $? >" + quote(file("code")) + "; } | cut -b 1-200 >" +
             quote(file("stdout"));
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(std::stoi(readFile(dir / "code")), c.code);
  const auto linesOf = [](const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  };
  const std::vector<std::string> errors = linesOf(readFile(dir / "stderr")), out = linesOf(readFile(dir / "stdout"));
  ASSERT_EQ(errors.size(), c.errors.size()) << readFile(dir / "stderr");
  for (std::size_t k = 0; k < errors.size(); ++k)
    EXPECT_EQ(errors[k].rfind(inDir(c.errors[k], dir), 0), 0u) << errors[k];
  ASSERT_EQ(out.size(), c.starts.size()) << readFile(dir / "stdout");
  for (std::size_t k = 0; k < out.size(); ++k)
    EXPECT_EQ(out[k].rfind(inDir(c.starts[k], dir), 0), 0u) << "line " << k + 1 << ": " << out[k];
}

// The lines of the --json document of the plain images: one record each, in name order.
std::vector<std::string> documentOfPlainImages() {
  std::vector<std::string> lines = {"{\"images\": ["};
  for (const std::string name :
       {"p00",  "p101", "p102", "p103", "p104", "p105", "p106", "p107", "p108", "p109", "p110", "p111", "p112",
        "p113", "p114", "p115", "p116", "p117", "p118", "p119", "p120", "p121", "p122", "p123", "p124"})
    lines.push_back("  {\"height\":360,\"image\":\"@/plain/" + name + ".png\",\"objects\":[{");
  lines.push_back("]}");
  return lines;
}

const std::string kSceneRecord = "{\"height\":360,\"image\":\"" + kScene + "\",\"objects\":[{\"attributes\"";

INSTANTIATE_TEST_SUITE_P(
    Runs, LargeRecords,
    ::testing::Values(
        // 200 objects with 55 relations each (50 concepts and the 5 words) towards 199 others: 2.2
        // million scores, whose JSON tree took 1.4 GB; running out of memory while it was freed
        // aborted the run (std::bad_alloc from a destructor).
        LargeRun{"record_of_two_million_relation_scores",
                 1024,
                 {"describe", kScene, "@/many.png", kScene, "--concepts", "@/relations.json", "--jsonl", "-j", "1"},
                 0,
                 {},
                 {kSceneRecord, "{\"height\":360,\"image\":\"@/many.png\",\"objects\":[{", kSceneRecord}},
        // Out of memory for that image alone, while it is scored or while its record is written:
        // its error line names it, and the others are described.
        LargeRun{"out_of_memory_for_one_image_while_scored",
                 200,
                 {"describe", kScene, "@/many.png", kScene, "--concepts", "@/relations.json", "--jsonl", "-j", "1"},
                 1,
                 {"velmori: error: image '@/many.png': ", "velmori: error: 1 of 3 images failed"},
                 {kSceneRecord, "{\"error\":\"image '@/many.png': ", kSceneRecord}},
        LargeRun{"out_of_memory_for_one_image_while_written",
                 250,
                 {"describe", kScene, "@/many.png", kScene, "--concepts", "@/relations.json", "--jsonl", "-j", "1"},
                 1,
                 {"velmori: error: image '@/many.png': ", "velmori: error: 1 of 3 images failed"},
                 {kSceneRecord, "{\"error\":\"image '@/many.png': ", kSceneRecord}},
        // 80 such images took 1.2 GB with --json: the document was kept whole until the end.
        LargeRun{"document_of_25_records_of_200_objects",
                 300,
                 {"describe", "@/plain", "--boxes", "@/boxes.json", "--json", "-j", "2"},
                 0,
                 {},
                 documentOfPlainImages()}),
    [](const auto& info) { return std::string(info.param.name); });

// A JPEG cut in half, or with bytes changed, decodes with made-up parts: it used to pass with exit
// 0, no word of it, and wrong objects.
struct DamageCase {
  const char* name;
  std::vector<std::string> args;  // "@" stands for the damaged image
  bool jsonRecords;
};

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

struct Damage {
  const char* name;
  std::string (*make)(const std::string& whole);
  const char* decoderSays;
};

void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

std::string cutInHalf(const std::string& whole) { return whole.substr(0, whole.size() / 2); }

// Bits changed in 32 bytes of the image data, none of them a marker. (A single changed byte may
// still decode as other valid data: JPEG holds no checksum, and then nothing can tell.)
std::string changeBytes(const std::string& whole) {
  std::string changed = whole;
  for (std::size_t k = whole.size() / 2; k < whole.size() / 2 + 32; ++k)
    if (changed[k] != '\xff' && changed[k - 1] != '\xff' && (changed[k] ^ 0x10) != '\xff') changed[k] ^= 0x10;
  return changed;
}

class DamagedJpeg : public Tool, public ::testing::WithParamInterface<std::tuple<Damage, DamageCase>> {
 protected:
  // The case's command line, for the image `name`.
  std::vector<std::string> argsFor(const std::string& name) const {
    std::vector<std::string> args;
    for (std::string arg : std::get<1>(GetParam()).args) {
      if (const auto at = arg.find('@'); at != std::string::npos) arg.replace(at, 1, file(name));
      args.push_back(arg);
    }
    return args;
  }
};

TEST_P(DamagedJpeg, IsToldOnStandardErrorAndMarkedInItsRecord) {
  const Damage& damage = std::get<0>(GetParam());
  const std::string whole = encoded(".jpg", cv::imread(kScene));
  writeFile(dir / "damaged.jpg", damage.make(whole));
  const Outcome r = run(argsFor("damaged.jpg"));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err.rfind("velmori: warning: image '" + file("damaged.jpg") + "' is damaged (" + damage.decoderSays, 0),
            0u)
      << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  if (std::get<1>(GetParam()).jsonRecords) {
    for (const json& record : lines(r.out)) {
      EXPECT_TRUE(record.value("damaged", false)) << record;
      EXPECT_EQ(record.value("damage", std::string()).rfind(damage.decoderSays, 0), 0u) << record;
    }
  }
  writeFile(dir / "whole.jpg", whole);  // the whole file: no warning, no mark
  const Outcome clean = run(argsFor("whole.jpg"));
  EXPECT_EQ(clean.code, 0) << clean.err;
  EXPECT_EQ(clean.err, "");
  EXPECT_EQ(clean.out.find("damage"), std::string::npos) << clean.out;
}

INSTANTIATE_TEST_SUITE_P(
    Images, DamagedJpeg,
    ::testing::Combine(::testing::Values(Damage{"cut_in_half", cutInHalf, "Premature end of JPEG file"},
                                         Damage{"changed_bytes", changeBytes, "Corrupt JPEG data"}),
                       ::testing::Values(DamageCase{"describe", {"describe", "@", "--jsonl"}, true},
                                         DamageCase{"query", {"query", "@", "--query", "red object", "--jsonl"}, true},
                                         DamageCase{"field", {"field", "@", "lightness", "--out", "@.png"}, false},
                                         DamageCase{"learn",
                                                    {"learn", "--concept", "c", "--type", "attribute", "--example",
                                                     "@:0,0,40,40", "--concepts", "@.json"},
                                                    false})),
    [](const auto& info) { return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name; });

// Names are printed as error lines print them: a newline or a terminal escape in a file name no
// longer splits a table's line or recolours the terminal.
TEST_F(Tool, ImageNamesWithControlCharactersPrintEscaped) {
  for (const std::string name : {"new\nline.png", "esc\x1b[31m.png"}) {
    fs::copy_file(kScene, dir / name);
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"describe", file(name)}, {"query", file(name), "red object"}}) {
      const Outcome r = run(args);
      ASSERT_EQ(r.code, 0) << r.err;
      EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
      const std::string first = r.out.substr(0, r.out.find('\n'));
      const std::string shown = name == "new\nline.png" ? "new\\x0aline.png" : "esc\\x1b[31m.png";
      EXPECT_EQ(first.rfind(file("") + shown, 0), 0u) << r.out;
    }
  }
}

TEST_F(Tool, SubfoldersNeedRecursionAndKeepTheirPathInOutputNames) {
  writeScenes(dir / "pics", 1);
  writeScenes(dir / "pics" / "more", 1);
  // Without -r the picture in the subfolder is left out, but the run says so on standard error
  // instead of dropping it silently.
  const Outcome flat = run({"describe", file("pics"), "--jsonl"});
  EXPECT_EQ(lines(flat.out).size(), 1u);
  EXPECT_NE(flat.err.find("skipped 1 subfolder (give -r to include subfolders)"), std::string::npos) << flat.err;
  const Outcome deep = run({"describe", file("pics"), "-r", "--jsonl", "--concepts", kConcepts, "--out", file("out")});
  ASSERT_EQ(deep.code, 0) << deep.err;
  EXPECT_EQ(lines(deep.out).size(), 2u);
  EXPECT_TRUE(fs::exists(dir / "out" / "scene0-objects.png"));
  // Both pictures are called scene0.png. Keeping the path below the given folder is what stops the
  // second from writing over the first.
  EXPECT_TRUE(fs::exists(dir / "out" / "more" / "scene0-objects.png"));
  EXPECT_TRUE(fs::exists(dir / "out" / "more" / "scene0-field-red.png"));
}

// ---------------------------------------------------------------- outputs

TEST_F(Tool, CollidingOutputNamesStopTheRunBeforeAnythingIsWritten) {
  writeScenes(dir / "a", 1);
  writeScenes(dir / "b", 1);
  // Both inputs have the name scene0 and are given as single files, so nothing in the output names
  // would tell them apart.
  const Outcome r = run({"describe", file("a/scene0.png"), file("b/scene0.png"), "--out", file("out")});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("output names collide: '" + file("b/scene0.png") + "' and '" + file("a/scene0.png") +
                       "' would both write"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out, "");
  // Even the folder is absent, so the names were compared before any output was prepared.
  EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST_F(Tool, AConceptNamedObjectsDoesNotReplaceTheOverlay) {
  writeFile(dir / "c.json", R"({"concepts": {"objects": {"type": "attribute", "model": "linear",
                                "thetas": {"lightness": 1}}}})");
  const Outcome ok = run({"describe", kScene, "--concepts", file("c.json"), "--out", file("out")});
  ASSERT_EQ(ok.code, 0) << ok.err;
  const cv::Mat overlay = cv::imread(file("out/tabletop-objects.png")),
                heat = cv::imread(file("out/tabletop-field-objects.png"));
  EXPECT_EQ(overlay.size(), cv::Size(480, 360));  // the overlay: the image's size
  EXPECT_GT(heat.cols, 480);                      // the heat map: with its legend
  EXPECT_GT(heat.rows, 360);                      // and its title
}

TEST_F(Tool, NeverWritesOverAnInput) {
  writeScenes(dir / "pics", 1);
  // The overlay of scene0.png would get exactly this name, while the folder scan also reads it as
  // a picture.
  fs::copy_file(dir / "pics" / "scene0.png", dir / "pics" / "scene0-objects.png");  // an input named like an output
  const std::string before = readFile(dir / "pics" / "scene0-objects.png");
  const Outcome r = run({"describe", file("pics"), "--out", file("pics")});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("is an input of this run"), std::string::npos) << r.err;
  EXPECT_EQ(readFile(dir / "pics" / "scene0-objects.png"), before);

  const std::string image = file("pics/scene0.png"), original = readFile(image);
  // The plainest form of the mistake: the output path is the picture being queried.
  const Outcome q = run({"query", image, "red object", "--concepts", kConcepts, "--out", image});
  EXPECT_EQ(q.code, 1);
  EXPECT_NE(q.err.find("is an input of this run"), std::string::npos) << q.err;
  EXPECT_EQ(readFile(image), original);
}

TEST_F(Tool, NeverWritesThroughASymbolicLink) {
  writeFile(dir / "target.png", "keep");
  fs::create_symlink(dir / "target.png", dir / "link.png");
  const Outcome r = run({"field", kScene, "lightness", "--out", file("link.png")});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("is a symbolic link; outputs are never written through links"), std::string::npos) << r.err;
  // The refusal must come before the file is opened, since opening it for writing through the link
  // would already empty the target.
  EXPECT_EQ(readFile(dir / "target.png"), "keep");
}

// ---------------------------------------------------------------- query

TEST_F(Tool, QueriesSeveralImagesWithSeveralQueriesInOrder) {
  writeScenes(dir / "pics", 2);
  writeFile(dir / "queries.txt", "# one per line\nred object left of blue object\n\nblue object\n");
  const Outcome r = run({"query", file("pics/scene0.png"), file("pics/scene1.png"), "--query", "the red object",
                         "--queries", file("queries.txt"), "--concepts", kConcepts, "--jsonl", "--out", file("maps")});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto records = lines(r.out);
  ASSERT_EQ(records.size(), 6u);  // image by image, each with the three queries in order
  EXPECT_EQ(records[0]["image"], file("pics/scene0.png"));
  EXPECT_EQ(records[0]["query"], "the red object");
  EXPECT_EQ(records[1]["parsed"], "left(tr=red(object), lm=blue(object))");
  EXPECT_EQ(records[5]["image"], file("pics/scene1.png"));
  EXPECT_EQ(records[5]["query"], "blue object");
  EXPECT_EQ(records[4]["heatmap"], file("maps") + "/scene1-query2.png");
  EXPECT_GT(cv::imread(records[4]["heatmap"].get<std::string>()).rows, 360);  // the map under its title
  for (const char* key : {"answers", "peak", "heatmap"}) EXPECT_TRUE(records[0].contains(key)) << key;

  // A query naming something unknown fails on its own; the others are still answered.
  const Outcome mixed =
      run({"query", kScene, "--query", "mauve object", "--query", "red object", "--concepts", kConcepts, "--jsonl"});
  EXPECT_EQ(mixed.code, 1);
  const auto both = lines(mixed.out);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_NE(both[0]["error"].get<std::string>().find("the query names 'mauve'"), std::string::npos);
  EXPECT_EQ(both[1]["heatmap"], nullptr);
  EXPECT_TRUE(both[1]["peak"].is_object());
}

// --json prints one document and --jsonl one record per line, in every subcommand that prints
// records: the document holds the records of the lines, in their order.
struct RecordFormat {
  const char* name;
  std::vector<std::string> args;
  const char* key;  // the document's one member, the list of records
  std::size_t records;
};

void PrintTo(const RecordFormat& c, std::ostream* os) { *os << c.name; }

class RecordFormats : public Tool, public ::testing::WithParamInterface<RecordFormat> {};

TEST_P(RecordFormats, JsonIsOneDocumentOfTheJsonlRecords) {
  writeScenes(dir / "pics", 2);
  std::vector<std::string> args = inDir(GetParam().args, dir);
  args.push_back("--json");
  const Outcome document = run(args);
  args.back() = "--jsonl";
  const Outcome records = run(args);
  ASSERT_EQ(document.code, 0) << document.err;
  ASSERT_EQ(records.code, 0) << records.err;
  const json parsed = json::parse(document.out);  // JSON lines would not parse as one document
  ASSERT_TRUE(parsed.is_object()) << document.out;
  EXPECT_EQ(parsed.size(), 1u) << document.out;
  const std::vector<json> lined = lines(records.out);
  EXPECT_EQ(lined.size(), GetParam().records);
  EXPECT_EQ(parsed[GetParam().key], json(lined));
}

INSTANTIATE_TEST_SUITE_P(Subcommands, RecordFormats,
                         ::testing::Values(RecordFormat{"describe", {"describe", "@/pics"}, "images", 2},
                                           RecordFormat{"query",
                                                        {"query", "@/pics", "--query", "red object", "--query",
                                                         "blue object", "--out", "@/maps"},
                                                        "results",
                                                        4}),
                         [](const auto& info) { return std::string(info.param.name); });

// A query's unknown words are told in the user's terms: the words themselves, the words the
// vocabulary knows (concepts, relations, "object", the classes of boxes; never dimension names
// such as bias or greenred, nor object ids), and how to add one.
TEST_F(Tool, AnUnknownWordListsTheKnownWordsAndHowToAddOne) {
  const Outcome r = run({"query", kScene, "the mauve vase left of the plate"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "more than one line: " << r.err;
  EXPECT_NE(
      r.err.find("velmori: error: the query names 'mauve', 'vase' and 'plate', which are unknown (known: above, "
                 "behind, below, bigger, black, blue, bottle, bowl, box, brown, cube, cup, cyan, cylinder, far from, "
                 "flat, green, "
                 "grey, in front, large, larger, left, long, metal, near, object, orange, pink, purple, red, right, "
                 "rubber, small, smaller, sphere, white, yellow); to add one, learn it (velmori learn --concept mauve "
                 "--type attribute "
                 "--example IMAGE:x,y,w,h --concepts FILE) and give --concepts FILE\n"),
      std::string::npos)
      << r.err;
  for (const char* internal : {"bias", "greenred", "lightness", "object_0"})
    EXPECT_EQ(r.err.find(internal), std::string::npos) << internal << ": " << r.err;

  // The concepts of a file and the classes of boxes are known words too.
  writeFile(dir / "c.json", R"({"concepts": {"teal": {"type": "attribute", "model": "linear",
                                "thetas": {"greenred": -1}}}})");
  writeFile(dir / "boxes.json", R"([{"box": [56, 208, 102, 88], "classes": {"cup": 0.9}}])");
  const Outcome known = run({"query", kScene, "the violet cup", "--concepts", file("c.json"), "--boxes",
                             file("boxes.json"), "--no-defaults"});
  EXPECT_EQ(known.code, 1);
  EXPECT_NE(known.err.find(
                "the query names 'violet', which is unknown (nouns: cup, object; other words: above, "
                "behind, below, bigger, bottle, bowl, box, cube, cylinder, far from, flat, in front, large, larger, "
                "left, long, metal, near, right, rubber, small, smaller, sphere, teal);"),
            std::string::npos)
      << known.err;

  // A word used as a relation lists the relations and is learned as one.
  const Outcome relation = run({"query", kScene, "the red object opposite of the blue object"});
  EXPECT_EQ(relation.code, 1);
  EXPECT_NE(relation.err.find("the query names 'opposite', which is no relation (known: above, behind, below, "
                              "bigger, far from, in front, larger, left, near, right, smaller); to add one, learn it "
                              "(velmori learn --concept opposite --type relation "),
            std::string::npos)
      << relation.err;
}

// Counts agree with their nouns, and paths joined to an output folder have no doubled slash.
TEST_F(Tool, CountsAgreeAndOutputPathsHaveOneSlash) {
  writeFile(dir / "boxes.json", R"([{"box": [184, 179, 123, 123], "classes": {"bowl": 0.7}}])");
  const Outcome one = run({"describe", kScene, "--boxes", file("boxes.json")});
  ASSERT_EQ(one.code, 0) << one.err;
  EXPECT_EQ(one.out.rfind(kScene + "  480x360  1 object\n", 0), 0u) << one.out;
  const Outcome none = run({"query", kScene, "the red object", "--boxes", file("boxes.json")});
  ASSERT_EQ(none.code, 0) << none.err;
  EXPECT_NE(none.out.find("answers: none (1 object, none matches)\n"), std::string::npos) << none.out;
  const Outcome learned =
      run({"learn", "--concept", "red", "--type", "attribute", "--example", kCup, "--concepts", file("c.json")});
  ASSERT_EQ(learned.code, 0) << learned.err;
  EXPECT_NE(learned.out.find("added red in " + file("c.json") + " (1 concept)\n"), std::string::npos) << learned.out;

  const Outcome query = run({"query", kScene, "the red object", "--out", file("maps") + "/"});
  ASSERT_EQ(query.code, 0) << query.err;
  EXPECT_NE(query.out.find("wrote " + file("maps") + "/tabletop-query.png\n"), std::string::npos) << query.out;
  const Outcome pictures = run({"describe", kScene, "--out", file("pictures") + "//"});
  ASSERT_EQ(pictures.code, 0) << pictures.err;
  EXPECT_NE(pictures.err.find(" of 1 image to " + file("pictures") + "\n"), std::string::npos) << pictures.err;
}

// Answers are objects: with no concepts file the default vocabulary finds the sample scene's
// objects, names their colours and picks the red object by its relation to ONE blue object.
TEST_F(Tool, AnswersPerObjectWithTheDefaultVocabulary) {
  const json image = describeJson(run({"describe", kScene, "--json"}));
  ASSERT_EQ(image["objects"].size(), 5u);
  // The book is drawn as a rectangle, the ball, bowl and apple as discs.
  const std::vector<std::tuple<int, int, const char*, const char*>> colours = {{105, 81, "yellow", "cube"},
                                                                               {392, 72, "green", "sphere"},
                                                                               {100, 252, "red", ""},
                                                                               {245, 240, "blue", "sphere"},
                                                                               {402, 262, "red", "sphere"}};
  for (const auto& [x, y, colour, shape] : colours) {
    const json& object = objectAt(image, x, y);
    std::string best;
    for (const auto& [name, value] : object["attributes"].items()) {
      EXPECT_TRUE(value >= 0.0 && value <= 1.0) << name;
      if (isColourName(name) && (best.empty() || value > object["attributes"][best])) best = name;
    }
    EXPECT_EQ(best, colour) << object["id"];
    // The shape, size and material words are in the record too.
    for (const std::string& word : kObjectWords) EXPECT_TRUE(object["attributes"].contains(word)) << word;
    if (*shape) {
      std::string bestShape = "sphere";
      for (const char* word : {"cube", "cylinder", "long", "flat"})
        if (object["attributes"][word] > object["attributes"][bestShape]) bestShape = word;
      EXPECT_EQ(bestShape, shape) << object["id"];
    }
  }

  const auto inside = [](const json& box, int x, int y) {
    return x >= box[0] && x < box[0].get<int>() + box[2].get<int>() && y >= box[1] &&
           y < box[1].get<int>() + box[3].get<int>();
  };
  const Outcome left =
      run({"query", kScene, "the red object left of the blue object", "--jsonl", "--top", "1", "--out", file("q.png")});
  ASSERT_EQ(left.code, 0) << left.err;
  const json record = json::parse(left.out);
  ASSERT_EQ(record["answers"].size(), 1u);
  const json& answer = record["answers"][0];
  EXPECT_TRUE(inside(answer["box"], 100, 252)) << answer;              // the cup
  EXPECT_TRUE(inside(answer["landmark"]["box"], 245, 240)) << answer;  // the bowl
  EXPECT_EQ(answer["class"], "object");
  EXPECT_TRUE(answer["score"] > 0.0 && answer["score"] <= 1.0) << answer;
  EXPECT_EQ(record["peak"]["object"], answer["id"]);
  EXPECT_GT(cv::imread(file("q.png")).rows, 360);  // the map under its title

  const Outcome none = run({"describe", kScene, "--no-defaults"});
  EXPECT_EQ(none.code, 0) << none.err;
  EXPECT_NE(none.out.find("0 objects\n  (nothing to find objects with"), std::string::npos) << none.out;

  const Outcome right = run({"query", kScene, "The red objects to the right of the blue object"});
  ASSERT_EQ(right.code, 0) << right.err;
  EXPECT_NE(right.out.find("  1. " + objectAt(image, 402, 262)["id"].get<std::string>() + " box "), std::string::npos)
      << right.out;
}

// Boxes of an external detector replace detection, and their classes are nouns of the queries.
TEST_F(Tool, BoxesReplaceDetectionAndTheirClassesAreNouns) {
  writeFile(dir / "boxes.json", R"([{"box": [56, 208, 102, 88], "classes": {"cup": 0.9}},
                                    {"box": [184, 179, 123, 123], "classes": {"bowl": 0.7}},
                                    {"box": [364, 224, 76, 76], "classes": {"object": 0.6}}])");
  const auto answers = [&](const std::string& query) {
    const Outcome r = run({"query", kScene, query, "--boxes", file("boxes.json"), "--jsonl"});
    EXPECT_EQ(r.code, 0) << r.err;
    return r.code == 0 ? json::parse(r.out)["answers"] : json::array();
  };
  const json cups = answers("the cups left of the bowl");
  ASSERT_EQ(cups.size(), 1u);
  EXPECT_EQ(cups[0]["class"], "cup");
  EXPECT_EQ(cups[0]["landmark"]["id"], "bowl_0");
  const json right = answers("the object right of the bowl");
  ASSERT_FALSE(right.empty());
  EXPECT_EQ(right[0]["box"], json::array({364, 224, 76, 76}));

  EXPECT_EQ(describeJson(run({"describe", kScene, "--boxes", file("boxes.json"), "--json"}))["objects"].size(), 3u);
  EXPECT_GT(
      describeJson(run({"describe", kScene, "--boxes", file("boxes.json"), "--boxes-and-detect", "--json"}))["objects"]
          .size(),
      3u);
}

// A superlative and a depth relation answer per object, their parsed forms in the record; a
// scene with no depth cue is a one-line error of its query while the other queries answer, and
// an ordinal without an order is refused with the query's column before any image is read.
TEST_F(Tool, RanksAndReadsDepthPerObject) {
  // The cup and the bowl both reach the bottom of the 480x360 scene; the third box rests above.
  writeFile(dir / "boxes.json", R"([{"box": [56, 250, 102, 110], "classes": {"cup": 0.9}},
                                    {"box": [184, 240, 123, 120], "classes": {"bowl": 0.7}},
                                    {"box": [364, 100, 76, 76], "classes": {"cup": 0.6}}])");
  writeFile(dir / "queries.txt", "the second cup from the left\nthe cup behind the bowl\nthe bowl in front of "
                                 "cup_0\n");
  const Outcome r = run({"query", kScene, "--queries", file("queries.txt"), "--boxes", file("boxes.json"), "--jsonl"});
  EXPECT_EQ(r.code, 1) << r.err;
  std::vector<json> records;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) records.push_back(json::parse(line));
  ASSERT_EQ(records.size(), 3u) << r.out;
  EXPECT_EQ(records[0]["parsed"], "leftmost(cup, rank=2)");
  ASSERT_EQ(records[0]["answers"].size(), 1u);
  EXPECT_EQ(records[0]["answers"][0]["box"], json::array({364, 100, 76, 76}));
  EXPECT_EQ(records[1]["parsed"], "behind(tr=cup, lm=bowl)");
  ASSERT_FALSE(records[1]["answers"].empty());
  EXPECT_EQ(records[1]["answers"][0]["box"], json::array({364, 100, 76, 76}));  // the other pair has no cue
  EXPECT_NE(records[2]["error"].get<std::string>().find("no depth cue between 'bowl_0' and 'cup_0': both reach "
                                                        "the image's bottom edge"),
            std::string::npos)
      << records[2];

  const Outcome ordinal = run({"query", kScene, "the second cup"});
  EXPECT_EQ(ordinal.code, 1);
  EXPECT_EQ(ordinal.err, "velmori: error: query syntax error at column 5: 'second' needs an order: 'the second "
                         "largest ...' or 'the second ... from the left'\n");
}

// ---------------------------------------------------------------- learn

std::string learnCommand(const std::string& concept, const std::string& concepts) {
  // The concept's name goes into the command unquoted, so callers pass plain words only. The paths
  // are quoted.
  return quote(kTool) + " learn --concept " + concept + " --type attribute --dimensions greenred --example " +
         quote(kScene + ":76,228,48,48") + " --concepts " + quote(concepts);
}

TEST_F(Tool, TwentyParallelLearnRunsKeepAllTwentyConcepts) {
  const std::string concepts = file("c.json");
  std::string script;
  // The ampersand starts each run in the background, so all twenty read and update the same file,
  // which does not exist at first. An update based on an outdated copy would lose the concepts of
  // others.
  for (int k = 0; k < 20; ++k) script += learnCommand("c" + std::to_string(k), concepts) + " >/dev/null & ";
  // A plain wait returns 0 whatever the runs returned, so this only shows that the script ran. The
  // count of 20 below is the real test.
  ASSERT_EQ(std::system(("bash -c " + quote(script + "wait")).c_str()), 0);
  const json doc = json::parse(readFile(concepts));
  EXPECT_EQ(doc["concepts"].size(), 20u);
  for (const auto& entry : fs::directory_iterator(dir))
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
}

// Each name of the file used to lock "<name>.lock" of its own: runs through different names of
// one file lost a fifth of the concepts, every run exiting 0.
TEST_F(Tool, ParallelLearnRunsThroughEveryNameOfOneFileKeepAllThirty) {
  writeFile(dir / "c.json", R"({"concepts": {}})");
  fs::create_hard_link(dir / "c.json", dir / "hard.json");
  fs::create_symlink("c.json", dir / "soft.json");
  std::string script;
  for (int k = 0; k < 30; ++k) {
    const char* name = k % 3 == 0 ? "c.json" : k % 3 == 1 ? "hard.json" : "soft.json";
    script += learnCommand("c" + std::to_string(k), file(name)) + " >/dev/null & ";
  }
  ASSERT_EQ(std::system(("bash -c " + quote(script + "wait")).c_str()), 0);
  EXPECT_EQ(json::parse(readFile(dir / "hard.json"))["concepts"].size(), 30u);
  EXPECT_TRUE(fs::equivalent(dir / "c.json", dir / "hard.json"));
  EXPECT_TRUE(fs::is_symlink(dir / "soft.json"));
}

TEST_F(Tool, LearnWritesThroughALinkAndKeepsTheMode) {
  writeFile(dir / "real.json", readFile(kConcepts));
  ::chmod(file("real.json").c_str(), 0600);
  // The link's target is relative and is resolved from the link's folder, not from the current
  // directory of the tool.
  fs::create_symlink("real.json", dir / "link.json");
  ASSERT_EQ(std::system((learnCommand("crimson", file("link.json")) + " >/dev/null").c_str()), 0);
  // Renaming a new file onto the given path would have replaced the link itself and left real.json
  // without the concept.
  EXPECT_TRUE(fs::is_symlink(dir / "link.json"));
  EXPECT_EQ(json::parse(readFile(dir / "real.json"))["concepts"].count("crimson"), 1u);
  // The file was restricted to its owner beforehand. A replacement created with default
  // permissions would normally be readable by others and fail here.
  EXPECT_EQ(fs::status(dir / "real.json").permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

// SIGTERM at different moments of a learn run: whenever it lands, the concepts file is whole
// (the old one or the new one) and no temporary file is left. Which moments are hit depends on
// the machine; the toolkit's tests raise the signal at a fixed point inside the update.
TEST_F(Tool, ALearnRunKilledAtAnyMomentLeavesAWholeFileAndNoTemporary) {
  const std::string concepts = file("c.json");
  writeFile(concepts, readFile(kConcepts));
  // One whole run tells how long a run takes here; the signals are spread over that time.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(std::system((learnCommand("whole", concepts) + " >/dev/null").c_str()), 0);
  const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  for (int step = 0; step <= 12; ++step) {
    const auto delay = span * step / 10;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::signal(SIGTERM, SIG_DFL);  // as a user's shell leaves it, whatever started the suite
      const std::string command = "exec " + learnCommand("c" + std::to_string(step), concepts) + " >/dev/null";
      ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    std::this_thread::sleep_for(delay);
    ::kill(child, SIGTERM);
    int status = 0;
    ::waitpid(child, &status, 0);
    const json doc = json::parse(readFile(concepts), nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << "damaged after " << delay.count() << " ms";
    EXPECT_GE(doc["concepts"].size(), 10u);  // the sample's 9 and the whole run's
    for (const auto& entry : fs::directory_iterator(dir))
      EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
  }
}

}  // namespace

// The vocabulary lists every word a query may use, with its kind and synonyms; a concepts file's
// concept takes the place of a word of its name.
TEST_F(Tool, VocabularyListsEveryWord) {
  const Outcome all = run({"vocabulary"});
  EXPECT_EQ(all.code, 0) << all.err;
  // The table's columns, two spaces apart however wide they are.
  const std::string table = std::regex_replace(all.out, std::regex("   +"), "  ");
  for (const char* line :
       {"red  colour  per pixel, meaned over the mask  -\n", "left  relation  per pair of objects, from the boxes  -\n",
        "cube  shape  per object  block, square, cubic\n", "box  shape  per object  carton, crate\n",
        "cup  shape  per object  mug, teacup\n", "small  size  per object, against the others  little, tiny\n",
        "rubber  material  per object  matte, plastic\n",
        "in front of  depth relation  per pair of objects, from where they rest  in front\n",
        "largest  superlative  ranks the objects of its phrase  biggest\n"})
    EXPECT_NE(table.find(line), std::string::npos) << line << all.out;

  writeFile(dir / "c.json", R"({"concepts": {"metal": {"type": "attribute", "model": "linear",
                                "thetas": {"lightness": 1}}}})");
  const Outcome learned = run({"vocabulary", "--concepts", file("c.json"), "--no-defaults"});
  EXPECT_EQ(learned.code, 0) << learned.err;
  EXPECT_EQ(learned.out.find("\nred "), std::string::npos);
  const std::string own = std::regex_replace(learned.out, std::regex("   +"), "  ");
  EXPECT_EQ(own.find("metal  material"), std::string::npos);
  EXPECT_NE(own.find("metal  attribute"), std::string::npos) << learned.out;

  const Outcome missing = run({"vocabulary", "--concepts", file("none.json")});
  EXPECT_EQ(missing.code, 1);
  EXPECT_NE(missing.err.find("cannot read concepts file"), std::string::npos) << missing.err;
}
