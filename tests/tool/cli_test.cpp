// The velmori binary, run as a user runs it: results on standard output, one clear error line
// on standard error with a non-zero exit for each kind of bad input, and the sample scene
// described as expected.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kTool = VELMORI_TOOL;
const std::string kData = VELMORI_DATA;
const std::string kScene = kData + "/tabletop.png";
const std::string kConcepts = kData + "/concepts.json";

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string quote(const std::string& arg) {
  std::string out = "'";
  for (char ch : arg) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return out + "'";
}

// Every test gets a fresh folder for its files.
class Tool : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "-" + info->name();
    for (char& ch : name)
      if (ch == '/') ch = '-';
    dir = fs::temp_directory_path() / ("velmori-cli-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  Outcome run(const std::vector<std::string>& args) const {
    std::string command = quote(kTool);
    for (const auto& arg : args) command += " " + quote(arg);
    command += " >" + quote((dir / "stdout").string()) + " 2>" + quote((dir / "stderr").string()) + " </dev/null";
    const int status = std::system(command.c_str());
    Outcome result;
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = readFile(dir / "stdout");
    result.err = readFile(dir / "stderr");
    return result;
  }

  std::string file(const std::string& name) const { return (dir / name).string(); }

  fs::path dir;
};

// ---------------------------------------------------------------- bad input

struct BadInput {
  const char* name;
  std::vector<std::string> args;  // "@" stands for the test's folder
  const char* message;
};

void PrintTo(const BadInput& c, std::ostream* os) { *os << c.name; }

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
    writeFile(dir / "boxes.json", R"([{"box": [10, 10, 50, 50], "classes": {"cup": 0.9}},
                                      {"box": [450, 300, 60, 80], "classes": {"bowl": 0.8}}])");
    cv::imwrite((dir / "flat.png").string(), cv::Mat(40, 40, CV_8UC3, cv::Scalar(10, 200, 30)));
  }
};

TEST_P(BadInputs, OneErrorLineAndNonZeroExit) {
  std::vector<std::string> args;
  for (std::string arg : GetParam().args) {
    for (auto at = arg.find('@'); at != std::string::npos; at = arg.find('@')) arg.replace(at, 1, dir.string());
    args.push_back(arg);
  }
  std::string message = GetParam().message;
  for (auto at = message.find('@'); at != std::string::npos; at = message.find('@')) message.replace(at, 1, dir.string());
  const Outcome r = run(args);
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
        BadInput{"image_is_folder", {"query", "@", "cup", "--out", "@/q.png"}, "it is a folder"},
        BadInput{"malformed_concepts", {"describe", kScene, "--concepts", "@/broken.json"},
                 "broken.json': malformed JSON: parse error at line 1, column 48"},
        BadInput{"truncated_concepts", {"describe", kScene, "--concepts", "@/truncated.json"}, "malformed JSON"},
        BadInput{"concept_missing_field", {"describe", kScene, "--concepts", "@/no-sigmas.json"},
                 "concept 'red', field 'sigmas': missing"},
        BadInput{"unknown_concept_type", {"describe", kScene, "--concepts", "@/bad-type.json"},
                 "concept 'red', field 'type': unknown concept type 'colour'"},
        BadInput{"unknown_learn_type",
                 {"learn", "--concept", "c", "--type", "colour", "--example", kScene + ":0,0,40,40", "--concepts",
                  "@/c.json"},
                 "unknown concept type 'colour'"},
        BadInput{"query_syntax", {"query", kScene, "red object left of", "--concepts", kConcepts, "--out", "@/q.png"},
                 "query syntax error at column 19: expected a landmark after 'left of'"},
        BadInput{"query_unknown_name", {"query", kScene, "purple object", "--concepts", kConcepts, "--out", "@/q.png"},
                 "the query names 'purple', which is unknown"},
        BadInput{"attend_outside", {"field", kScene, "x_diff", "--attend", "400,300,100,100", "--out", "@/f.png"},
                 "--attend: box 400,300,100,100 lies outside the 480x360 image"},
        BadInput{"attend_negative", {"field", kScene, "x_diff", "--attend", "-1,0,10,10", "--out", "@/f.png"},
                 "lies outside the 480x360 image"},
        BadInput{"boxes_outside", {"describe", kScene, "--boxes", "@/boxes.json"},
                 "record 2: box 450,300,60,80 lies outside the 480x360 image"},
        BadInput{"example_outside",
                 {"learn", "--concept", "red", "--type", "attribute", "--example", kScene + ":470,0,20,20",
                  "--concepts", "@/c.json"},
                 "box 470,0,20,20 lies outside the 480x360 image"},
        BadInput{"example_malformed",
                 {"learn", "--concept", "red", "--type", "attribute", "--example", kScene, "--concepts", "@/c.json"},
                 "expected IMAGE:x,y,w,h"},
        BadInput{"example_flat",
                 {"learn", "--concept", "green", "--type", "attribute", "--example", "@/flat.png:5,5,20,20",
                  "--concepts", "@/c.json"},
                 "the example regions are flat"},
        BadInput{"relative_field_without_focus", {"field", kScene, "x_diff", "--out", "@/f.png"},
                 "give --attend x,y,w,h"},
        BadInput{"unknown_field", {"field", kScene, "purple", "--out", "@/f.png"}, "unknown field 'purple'"},
        BadInput{"unwritable_output", {"field", kScene, "lightness", "--out", "@/no/such/dir/f.png"},
                 "cannot write image"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Tool, ArgumentErrorsExitWithTwo) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"describe"}, {"paint", kScene}, {}}) {
    const Outcome r = run(args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err.rfind("velmori: error: ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    EXPECT_NE(r.err.find("(see velmori --help)"), std::string::npos) << r.err;
  }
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
  for (const char* command : {"describe", "field", "query", "learn"}) {
    const Outcome r = run({command, "--help"});
    EXPECT_EQ(r.code, 0) << command;
    EXPECT_NE(r.out.find("Usage:"), std::string::npos) << command;
  }
}

json describeJson(const Outcome& r) {
  EXPECT_EQ(r.code, 0) << r.err;
  return json::parse(r.out)["images"][0];
}

// The object of the sample scene whose box holds the pixel (x, y).
const json& objectAt(const json& image, int x, int y) {
  for (const json& o : image["objects"]) {
    const auto& b = o["box"];
    if (x >= b[0] && x < b[0].get<int>() + b[2].get<int>() && y >= b[1] && y < b[1].get<int>() + b[3].get<int>())
      return o;
  }
  throw std::runtime_error("no object at " + std::to_string(x) + "," + std::to_string(y));
}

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
      if (value.get<float>() > best) best = value.get<float>(), bestName = name;
    EXPECT_EQ(bestName, colour) << (*object)["id"];
  }
  EXPECT_GT(relation(cup, bowl, "left"), 0.0f);
  EXPECT_LT(relation(cup, bowl, "right"), 0.0f);
  EXPECT_GT(relation(apple, bowl, "right"), 0.0f);
  EXPECT_GT(relation(ball, apple, "above"), 0.0f);
  EXPECT_LT(relation(ball, apple, "below"), 0.0f);
  EXPECT_GT(relation(bowl, book, "below"), 0.0f);
  EXPECT_GT(relation(cup, bowl, "near"), 0.0f);
  EXPECT_LT(relation(apple, book, "near"), 0.0f);
  // Each object holds 5 relations towards each of the 4 others.
  EXPECT_EQ(cup["relations"].size(), 20u);
}

TEST_F(Tool, DescribeTableKeepsLibraryLinesOffStandardOutput) {
  const Outcome quiet = run({"describe", kScene, "--concepts", kConcepts});
  ASSERT_EQ(quiet.code, 0) << quiet.err;
  EXPECT_NE(quiet.out.find("object    box              class   score  blue  green  red   yellow"), std::string::npos)
      << quiet.out;
  EXPECT_NE(quiet.out.find("object    landmark  above  below  left   near   right"), std::string::npos) << quiet.out;
  EXPECT_EQ(quiet.out.find("Genereted"), std::string::npos);
  EXPECT_EQ(quiet.err, "");
  const Outcome verbose = run({"--verbose", "describe", kScene, "--concepts", kConcepts});
  EXPECT_EQ(verbose.out, quiet.out);
  EXPECT_NE(verbose.err.find("Genereted"), std::string::npos);
}

TEST_F(Tool, DescribeWritesOverlayAndHeatMaps) {
  const Outcome r = run({"describe", kScene, "--concepts", kConcepts, "--out", file("pictures")});
  ASSERT_EQ(r.code, 0) << r.err;
  for (const char* name : {"objects", "red", "green", "blue", "yellow"}) {
    const cv::Mat picture = cv::imread(file("pictures/tabletop-" + std::string(name) + ".png"));
    EXPECT_EQ(picture.rows, 360) << name;
  }
}

TEST_F(Tool, DescribesFoldersWithAProgressBar) {
  fs::create_directories(dir / "many");
  for (int k = 0; k < 4; ++k) fs::copy_file(kScene, dir / "many" / ("scene" + std::to_string(k) + ".png"));
  const Outcome r = run({"describe", file("many"), "--concepts", kConcepts, "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(json::parse(r.out)["images"].size(), 4u);
  EXPECT_NE(r.err.find("] 4/4"), std::string::npos) << r.err;
  const Outcome few = run({"describe", kScene, kScene, "--concepts", kConcepts, "--json"});
  EXPECT_EQ(few.err, "");  // no bar for a few images
}

TEST_F(Tool, UsesBoxesOfAnExternalDetector) {
  writeFile(dir / "boxes.json", R"([{"box": [56, 208, 102, 88], "classes": {"cup": 0.9}},
                                    {"box": [184, 179, 123, 123], "classes": {"bowl": 0.7}}])");
  const json image = describeJson(run({"describe", kScene, "--boxes", file("boxes.json"), "--json"}));
  ASSERT_EQ(image["objects"].size(), 2u);
  EXPECT_EQ(image["objects"][0]["id"], "cup_1");
  EXPECT_EQ(image["objects"][1]["id"], "bowl_2");
}

TEST_F(Tool, QueryFindsTheRedObjectLeftOfTheBlueOne) {
  const Outcome r = run({"query", kScene, "the red object left of the blue object", "--concepts", kConcepts, "--out",
                     file("q.png")});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("query: left(tr=red(object), lm=blue(object))"), std::string::npos) << r.out;
  const json image = describeJson(run({"describe", kScene, "--concepts", kConcepts, "--json"}));
  EXPECT_NE(r.out.find("on " + objectAt(image, 100, 252)["id"].get<std::string>() + "\n"), std::string::npos) << r.out;
  const Outcome right = run({"query", kScene, "red object right of blue object", "--concepts", kConcepts, "--out",
                         file("q.png")});
  EXPECT_NE(right.out.find("on " + objectAt(image, 402, 262)["id"].get<std::string>() + "\n"), std::string::npos)
      << right.out;
  EXPECT_EQ(cv::imread(file("q.png")).rows, 360);
}

TEST_F(Tool, FieldPrintsItsRange) {
  const Outcome r = run({"field", kScene, "x_diff", "--attend", "0,0,480,360", "--out", file("x.png")});
  ASSERT_EQ(r.code, 0) << r.err;
  // x runs from 0 to 479/480 with mean 239.5/480, and x_diff is x minus that mean.
  double lo = 0, hi = 0, mean = 1;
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
  r = run({"learn", "--concept", "red", "--type", "attribute", "--example", cup, "--example", apple,
           "--dimensions", "greenred", "--concepts", concepts});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("replaced red"), std::string::npos) << r.out;
  r = run({"learn", "--concept", "thing", "--type", "object", "--dimensions", "lightness", "--threshold", "0.2",
           "--example", cup, "--example", kScene + ":210,205,70,70", "--concepts", concepts});
  ASSERT_EQ(r.code, 0) << r.err;

  const json file = json::parse(readFile(concepts));
  EXPECT_EQ(file["concepts"].size(), 3u);
  EXPECT_EQ(file["concepts"]["left"]["thetas"]["x_diff"], -1.0);  // kept as it was
  EXPECT_EQ(file["concepts"]["red"]["mus"].size(), 1u);           // the second learn replaced the first
  EXPECT_EQ(file["concepts"]["thing"]["type"], "object");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 3);  // no temporary left

  const json image = describeJson(run({"describe", kScene, "--concepts", concepts, "--json"}));
  ASSERT_GE(image["objects"].size(), 2u);
  const json& cupObject = objectAt(image, 100, 252);
  const json& bowlObject = objectAt(image, 245, 240);
  EXPECT_GT(cupObject["attributes"]["red"].get<float>(), 0.3f);
  EXPECT_LT(bowlObject["attributes"]["red"].get<float>(), 0.01f);
  EXPECT_GT(relation(cupObject, bowlObject, "left"), 0.0f);
}

TEST_F(Tool, SampleSceneIsReproducible) {
  const std::string drawn = file("scene.png");
  ASSERT_EQ(std::system((std::string(VELMORI_MAKE_SCENE) + " " + quote(drawn)).c_str()), 0);
  const cv::Mat shipped = cv::imread(kScene), again = cv::imread(drawn);
  ASSERT_EQ(again.size(), shipped.size());
  // The drawing is deterministic; allow one level for a different libm's sin or hypot.
  EXPECT_LE(cv::norm(shipped, again, cv::NORM_INF), 1.0);
}

}  // namespace
