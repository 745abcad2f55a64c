// Scene reports: the same scores as Space::describe, a Space reused from image to image giving
// what a fresh one gives, memory that does not grow with the number of concepts, the objects
// limit, and the JSON records.

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include <velmori/object_colour.hpp>
#include <velmori/space.hpp>
#include <velmori/toolkit/answers.hpp>
#include <velmori/toolkit/image.hpp>
#include <velmori/toolkit/query.hpp>
#include <velmori/toolkit/relations.hpp>
#include <velmori/toolkit/report.hpp>
#include <velmori/toolkit/scene.hpp>

#include "../support.hpp"

namespace {

namespace tk = velmori::toolkit;
using nlohmann::json;

// The folder with the sample concepts and picture; VELMORI_DATA is a macro, so the path is fixed
// when the test is compiled.
const std::string kData = VELMORI_DATA;

std::shared_ptr<const tk::SceneInputs> sampleInputs() {
  // Each call reads the file again, so two scenes of one test share no inputs object.
  return std::make_shared<tk::SceneInputs>(tk::readSceneInputs(kData + "/concepts.json", ""));
}

// The library's progress lines are swallowed.
class Report : public ::testing::Test {
 protected:
  velmori::test::CoutCapture quiet;  // the library's progress lines
  // Declared after `quiet`, so the capture is already in place while the image loads. GoogleTest
  // builds a new fixture for each test, so each test reads its own copy.
  const cv::Mat scene = tk::loadImage(kData + "/tabletop.png");
};

// The report of a Scene's current image, over the objects it finds.
tk::SceneReport reportOf(tk::Scene& scene, const std::string& image, const tk::SceneLimits& limits = {},
                         const tk::FieldSink& sink = {}) {
  return tk::describeObjects(scene.space(), scene.objects(), image, limits, sink);
}

// Each object is scored over its mask, by every attribute (the default colours with the sample's
// own in their place) and by every relation word towards every other object.
TEST_F(Report, ScoresEachObjectOverItsMask) {
  tk::Scene ours(sampleInputs());
  ours.load(scene);
  const tk::SceneReport report = reportOf(ours, "tabletop.png");
  ASSERT_EQ(report.objects.size(), 5u);
  EXPECT_EQ(report.attributes, (std::vector<std::string>{"black", "blue", "brown", "cyan", "green", "grey", "orange",
                                                         "pink", "purple", "red", "white", "yellow"}));
  // 5 relations towards each of 4 others, then behind and in_front towards each.
  EXPECT_EQ(report.objects[0].relations.size(), 28u);
  const auto& objects = ours.objects();
  const cv::Mat red = ours.space().field(velmori::core::Identifier("red")).mat;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    const auto& scores = report.objects[i].attributes;
    const auto found = std::find_if(scores.begin(), scores.end(), [](const auto& a) { return a.attribute == "red"; });
    ASSERT_NE(found, scores.end());
    // A colour word: over the pixels that show the object's colour.
    EXPECT_EQ(found->value, velmori::core::maskMean(red, velmori::core::colourPixels(ours.space(), objects[i]))) << i;
  }
}

// Without a sink for the maps the colour names are scored over each object's mask from the cell
// map alone: the same scores, bit for bit, as over their image-sized maps (made when a sink takes
// them), on the tabletop, the same dimmed (the exposure brought up), under a bluish light (its
// tint taken out), and as a float image (the colour fields read rather than the 8-bit CIELAB).
TEST_F(Report, ColourScoresWithoutMapsAreThoseOverTheMaps) {
  cv::Mat dim, bluish, floating;
  scene.convertTo(dim, -1, 0.55);
  cv::multiply(scene, cv::Scalar(1.15, 1.0, 0.8), bluish);
  scene.convertTo(floating, CV_32FC3, 1.0 / 255);
  const std::pair<const char*, cv::Mat> cases[] = {
      {"tabletop", scene}, {"dimmed", dim}, {"bluish", bluish}, {"float", floating}};
  for (const auto& [name, image] : cases) {
    tk::Scene ours(sampleInputs());
    ours.load(image);
    const tk::SceneReport fast = reportOf(ours, name);
    std::size_t maps = 0;
    const tk::SceneReport mapped = reportOf(ours, name, {}, [&](const std::string&, const cv::Mat&) { ++maps; });
    EXPECT_EQ(maps, mapped.attributes.size()) << name;
    ASSERT_EQ(fast.objects.size(), mapped.objects.size()) << name;
    EXPECT_GE(fast.objects.size(), 3u) << name;
    for (std::size_t i = 0; i < fast.objects.size(); ++i) {
      const auto& a = fast.objects[i].attributes;
      const auto& b = mapped.objects[i].attributes;
      ASSERT_EQ(a.size(), b.size()) << name;
      for (std::size_t k = 0; k < a.size(); ++k) {
        EXPECT_EQ(a[k].attribute, b[k].attribute) << name;
        EXPECT_EQ(a[k].value, b[k].value) << name << " object " << i << " " << a[k].attribute;
      }
    }
    // A query's per-object answers for a colour word give the scores describe gives.
    for (const char* word : {"red", "blue", "white"}) {
      const auto at = std::find(fast.attributes.begin(), fast.attributes.end(), word) - fast.attributes.begin();
      ASSERT_LT(static_cast<std::size_t>(at), fast.attributes.size()) << word;
      for (const tk::Answer& answer : tk::answerQuery(ours.space(), tk::parseQuery(word), ours.objects()))
        EXPECT_EQ(answer.score, fast.objects[answer.object].attributes[static_cast<std::size_t>(at)].value)
            << name << " " << word << " object " << answer.object;
    }
  }
}

TEST(Scene, WithoutInputsIsRefusedAtOnce) { EXPECT_THROW(tk::Scene(nullptr), std::invalid_argument); }

// The inputs say where the lines of every Scene's Space go: their sink gets what the Space
// would write to std::cout, and std::cout nothing.
TEST_F(Report, LibraryLinesGoToTheInputsSink) {
  tk::Scene byDefault(sampleInputs());
  byDefault.load(scene);
  reportOf(byDefault, "i");
  const std::string written = quiet.take();
  ASSERT_NE(written.find("Genereted "), std::string::npos);

  auto inputs = std::make_shared<tk::SceneInputs>(tk::readSceneInputs(kData + "/concepts.json", ""));
  std::string received;
  inputs->progressSink = [&](const std::string& line) { received += line + "\n"; };
  tk::Scene ours(inputs);
  ours.load(scene);
  reportOf(ours, "i");
  EXPECT_EQ(quiet.take(), "");
  EXPECT_EQ(received, written);
}

// The boxes of an external detector replace detection and are scored over their whole box.
// A box is scored over the mask of the object in it (masks.hpp), or over the whole box when asked.
TEST_F(Report, BoxesOfAnExternalDetectorAreScoredToo) {
  const auto redOfBox = [&](tk::MaskMethod method, cv::Mat& red, velmori::core::DetectedObject& object,
                            velmori::core::DetectedObject& colourPart) {
    auto inputs = std::make_shared<tk::SceneInputs>(tk::readSceneInputs(kData + "/concepts.json", ""));
    inputs->boxes = tk::parseBoxes(R"([{"box": [56, 208, 102, 88], "classes": {"cup": 0.9}}])");
    inputs->masks.method = method;
    tk::Scene ours(inputs);
    ours.load(scene);
    const tk::SceneReport report = reportOf(ours, "tabletop.png");
    EXPECT_EQ(report.objects.size(), 1u);
    EXPECT_EQ(report.objects.at(0).object.id, "cup_0");
    red = ours.space().field(velmori::core::Identifier("red")).mat.clone();
    object = ours.objects().at(0);
    colourPart = velmori::core::colourPixels(ours.space(), object);
    const auto& scores = report.objects.at(0).attributes;
    const auto found = std::find_if(scores.begin(), scores.end(), [](const auto& a) { return a.attribute == "red"; });
    EXPECT_NE(found, scores.end());
    return found == scores.end() ? -1.0f : found->value;
  };
  cv::Mat red;
  velmori::core::DetectedObject object, colourPart;
  const float overBox = redOfBox(tk::MaskMethod::Box, red, object, colourPart);
  EXPECT_EQ(object.mask.size(), cv::Size(102, 88));
  EXPECT_EQ(cv::countNonZero(object.mask), 102 * 88);
  EXPECT_FLOAT_EQ(overBox, velmori::core::maskMean(red, colourPart));
  // The red cup fills about half of its box: over its mask it is red, over the box less so (the
  // colour measure leaves out the box's bright table, not its dark shadow).
  const float overMask = redOfBox(tk::MaskMethod::GrabCut, red, object, colourPart);
  EXPECT_FLOAT_EQ(overMask, velmori::core::maskMean(red, colourPart));
  EXPECT_GT(overMask, 0.9f);
  EXPECT_LT(overBox, overMask - 0.1f);
}

// A Space reused for image after image reports what a fresh one reports for each.
TEST_F(Report, AReusedSceneGivesWhatAFreshOneGives) {
  cv::Mat flipped, small;
  cv::flip(scene, flipped, 1);
  cv::resize(scene, small, {240, 180});
  tk::Scene reused(sampleInputs());
  for (const cv::Mat* image : std::vector<const cv::Mat*>{&scene, &flipped, &small, &scene}) {
    tk::Scene fresh(sampleInputs());
    fresh.load(*image);
    reused.load(*image);
    EXPECT_EQ(tk::reportRecord(reportOf(reused, "i")), tk::reportRecord(reportOf(fresh, "i")));
  }
}

// A Scene that let go of a large image's maps (the memory budget asks it to) starts afresh.
TEST_F(Report, AReleasedSceneGivesWhatAFreshOneGives) {
  tk::Scene released(sampleInputs()), fresh(sampleInputs());
  released.load(scene);
  released.objects();
  released.release();
  EXPECT_TRUE(released.space().cached().size() <= 1u);  // at most the image itself
  released.load(scene);
  fresh.load(scene);
  EXPECT_EQ(tk::reportRecord(tk::describeObjects(released.space(), released.objects(), "i")),
            tk::reportRecord(tk::describeObjects(fresh.space(), fresh.objects(), "i")));
}

// Space::describe keeps every attribute's field cached until the next image; the report lets
// each go once scored, so 200 attribute concepts cost a few maps, not 200.
TEST_F(Report, ReleasesEachAttributeFieldOnceScored) {
  auto inputs = std::make_shared<tk::SceneInputs>(tk::readSceneInputs(kData + "/concepts.json", ""));
  for (int k = 0; k < 200; ++k) {
    tk::Concept c;
    c.name = "shade" + std::to_string(k);
    c.thetas = {{"lightness", 1.0f + static_cast<float>(k)}};
    inputs->concepts[c.name] = c;
  }
  tk::Scene ours(inputs), theirs(inputs);
  ours.load(scene);
  theirs.load(scene);
  std::size_t drawn = 0;
  const tk::SceneReport report = reportOf(ours, "i", {}, [&](const std::string&, const cv::Mat&) { ++drawn; });
  EXPECT_EQ(drawn, 212u);  // 200 shades and 12 colours
  EXPECT_LT(ours.space().cached().size(), 20u);
  theirs.space().describe();
  EXPECT_GT(theirs.space().cached().size(), 200u);
}

// Concepts made of other concepts: each concept's field, evaluated through the Space's cache,
// stayed there until the next image, so 999 concepts each over the next took a map apiece (4.7 GB
// at 1280x960). The report gives the same scores and holds a few of them at a time.
tk::Concept linearOver(const std::string& name, std::map<std::string, float> thetas,
                       velmori::representation::Type type = velmori::representation::Attribute) {
  tk::Concept c;
  c.name = name;
  c.type = type;
  c.thetas = std::move(thetas);
  return c;
}

// `prefix`0 .. `prefix`<count-1>, each over the next, the last over lightness.
void addChain(tk::ConceptSet& concepts, const std::string& prefix, int count) {
  for (int k = 0; k < count; ++k) {
    const std::string input = k + 1 < count ? prefix + std::to_string(k + 1) : "lightness";
    concepts[prefix + std::to_string(k)] = linearOver(prefix + std::to_string(k), {{input, 1.0f - 0.01f * k}});
  }
}

struct ComposedCase {
  const char* name;
  tk::ConceptSet (*concepts)();
  std::size_t held;  // fields of concepts held at most while one is scored
};

void PrintTo(const ComposedCase& c, std::ostream* os) { *os << c.name; }

class ComposedConcepts : public Report, public ::testing::WithParamInterface<ComposedCase> {};

TEST_P(ComposedConcepts, SameScoresWithFewFieldsHeld) {
  auto inputs = std::make_shared<tk::SceneInputs>();
  inputs->concepts = GetParam().concepts();
  tk::Scene ours(inputs), reference(inputs);
  ours.load(scene);
  reference.load(scene);
  const auto held = [&] {  // fields of the concepts in the cache
    std::size_t count = 0;
    for (const auto& entry : ours.space().cached()) count += inputs->concepts.count(entry.first.name);
    return count;
  };
  std::size_t most = 0;
  const tk::FieldSink measure = [&](const std::string&, const cv::Mat&) { most = std::max(most, held()); };
  const tk::SceneReport report = reportOf(ours, "i", {}, measure);
  EXPECT_LE(most, GetParam().held);
  EXPECT_EQ(held(), 0u);

  const auto& objects = reference.objects();
  ASSERT_EQ(report.objects.size(), objects.size());
  for (std::size_t k = 0; k < report.attributes.size(); ++k) {
    const cv::Mat field = reference.space().field(velmori::core::Identifier(report.attributes[k])).mat;
    for (std::size_t i = 0; i < objects.size(); ++i) {
      ASSERT_EQ(report.objects[i].attributes[k].attribute, report.attributes[k]);
      EXPECT_EQ(report.objects[i].attributes[k].value,
                velmori::core::attributeScore(reference.space(), report.attributes[k], field, objects[i]))
          << report.attributes[k] << ", object " << i;
    }
  }
  // Relations in the order of the records: per landmark, relation by relation.
  tk::RelationScores scores(reference.space(), objects);
  std::vector<std::size_t> next(objects.size(), 0);
  for (std::size_t j = 0; j < objects.size(); ++j)
    for (const auto& [id, model] : reference.space().representations) {
      if (model->type != velmori::representation::Relation) continue;
      for (std::size_t i = 0; i < objects.size(); ++i) {
        if (i == j) continue;
        ASSERT_LT(next[i], report.objects[i].relations.size());
        const auto& r = report.objects[i].relations[next[i]++];
        EXPECT_EQ(r.relation, id.name);
        EXPECT_EQ(r.landmark_id, objects[j].object.id);
        EXPECT_EQ(r.value, scores(id.name, i, j)) << id.name << " of " << i << " to " << j;
      }
    }
  // Then the depth relations, landmark by landmark, of the pairs that give a depth cue.
  for (std::size_t i = 0; i < objects.size(); ++i) {
    for (std::size_t j = 0; j < objects.size(); ++j) {
      if (i == j || scores.cueMissing("behind", i, j)) continue;
      for (const char* name : {"behind", "in_front"}) {
        ASSERT_LT(next[i], report.objects[i].relations.size());
        const auto& r = report.objects[i].relations[next[i]++];
        EXPECT_EQ(r.relation, name);
        EXPECT_EQ(r.landmark_id, objects[j].object.id);
        EXPECT_EQ(r.value, scores(name, i, j)) << name << " of " << i << " to " << j;
      }
    }
    EXPECT_EQ(next[i], report.objects[i].relations.size());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ComposedConcepts,
    ::testing::Values(
        ComposedCase{"a_chain_of_60",
                     [] {
                       tk::ConceptSet set;
                       addChain(set, "c", 60);
                       return set;
                     },
                     2},  // one and the one it reads
        ComposedCase{"attributes_each_over_a_chain_of_their_own",
                     [] {
                       tk::ConceptSet set;
                       for (int t = 0; t < 12; ++t) {
                         const std::string chain = "t" + std::to_string(t) + "_";
                         addChain(set, chain, 6);
                         set["top" + std::to_string(t)] = linearOver("top" + std::to_string(t), {{chain + "0", 1}});
                       }
                       return set;
                     },
                     2},  // one and the one it reads
        ComposedCase{"one_over_many_of_the_others",
                     [] {
                       tk::ConceptSet set;
                       std::map<std::string, float> thetas;
                       for (int k = 0; k < 8; ++k) {
                         set["v" + std::to_string(k)] = linearOver("v" + std::to_string(k), {{"greenred", 1.0f + k}});
                         thetas["v" + std::to_string(k)] = 0.1f;
                       }
                       set["a"] = linearOver("a", thetas);
                       return set;
                     },
                     8},  // all of them at once, as the model reads them
        ComposedCase{"relations_over_chains_of_attributes",
                     [] {
                       tk::ConceptSet set;
                       for (int r = 0; r < 3; ++r) {
                         const std::string chain = "r" + std::to_string(r) + "_";
                         addChain(set, chain, 5);
                         set["rel" + std::to_string(r)] =
                             linearOver("rel" + std::to_string(r),
                                        {{chain + "0", 0.5f}, {chain + "1_diff", 1}, {"x_diff", -1}},
                                        velmori::representation::Relation);
                       }
                       return set;
                     },
                     2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Report, MoreObjectsThanTheLimitIsALimitError) {
  tk::Scene ours(sampleInputs());
  ours.load(scene);
  tk::SceneLimits limits;
  limits.maxObjects = 4;
  try {
    reportOf(ours, "i", limits);
    FAIL();
  } catch (const tk::LimitError& e) {
    EXPECT_EQ(e.limit, "max-objects");
    EXPECT_STREQ(e.what(), "the image holds 5 objects, more than the limit of 4");
  }
}

TEST_F(Report, TheRecordHoldsEveryField) {
  tk::Scene ours(sampleInputs());
  ours.load(scene);
  const std::string line = tk::reportRecord(reportOf(ours, "tabletop.png"));
  EXPECT_EQ(line.find('\n'), std::string::npos);
  const json record = json::parse(line);
  EXPECT_EQ(record["image"], "tabletop.png");
  EXPECT_EQ(record["width"], 480);
  EXPECT_EQ(record["height"], 360);
  const json& first = record["objects"][0];
  for (const char* key : {"id", "box", "class", "score", "classes", "attributes", "relations"})
    EXPECT_TRUE(first.contains(key)) << key;
  EXPECT_EQ(first["box"].size(), 4u);
  EXPECT_EQ(first["relations"][0].size(), 3u);
  EXPECT_EQ(json::parse(tk::errorRecord("a\n.png", "bad")), (json{{"image", "a\n.png"}, {"error", "bad"}}));
  EXPECT_FALSE(record.contains("damaged"));
}

// The record of a damaged image file says so, with the decoder's words; others stay as they were.
TEST_F(Report, ARecordOfADamagedImageSaysSo) {
  tk::Scene ours(sampleInputs());
  ours.load(scene);
  tk::SceneReport report = tk::describeObjects(ours.space(), ours.objects(), "half.jpg");
  report.damage = "Premature end of JPEG file";
  const json record = json::parse(tk::reportRecord(report));
  EXPECT_EQ(record["damaged"], true);
  EXPECT_EQ(record["damage"], "Premature end of JPEG file");
  const auto found = tk::answerObjects(ours.space(), tk::parseQuery("red object"), "red object", ours.objects(), 0);
  const json query = json::parse(tk::queryRecord("half.jpg", found.result, std::nullopt, found.answers, ours.objects(),
                                                 "Premature end of JPEG file"));
  EXPECT_EQ(query["damaged"], true);
  const json whole =
      json::parse(tk::queryRecord("whole.jpg", found.result, std::nullopt, found.answers, ours.objects()));
  EXPECT_FALSE(whole.contains("damaged"));
}

TEST_F(Report, QueryRecords) {
  tk::Scene ours(sampleInputs());
  ours.load(scene);
  const auto found = tk::evaluateQuery(ours.space(), "red object left of blue object");
  const json record = json::parse(tk::queryRecord("t.png", found, std::string("q.png")));
  EXPECT_EQ(record["query"], "red object left of blue object");
  EXPECT_EQ(record["parsed"], "left(tr=red(object), lm=blue(object))");
  EXPECT_EQ(record["answers"], json::array());
  EXPECT_EQ(record["peak"]["x"], found.stats.peak.x);
  EXPECT_EQ(record["peak"]["object"], found.peakObject);
  EXPECT_EQ(record["heatmap"], "q.png");
  EXPECT_EQ(json::parse(tk::queryRecord("t.png", found, std::nullopt))["heatmap"], nullptr);
  EXPECT_EQ(json::parse(tk::queryErrorRecord("t.png", "q", "e")),
            (json{{"image", "t.png"}, {"query", "q"}, {"error", "e"}}));
}

// ---------------------------------------------------------------- scene set-up

TEST_F(Report, ABoxOutsideTheImageIsAnInputError) {
  auto inputs = std::make_shared<tk::SceneInputs>();
  // The first box fits. The second ends at 450 + 60 = 510 and 300 + 80 = 380, beyond 480x360;
  // records count from 1, hence "record 2" in the message.
  inputs->boxes = tk::parseBoxes(R"([{"box": [0, 0, 10, 10]}, {"box": [450, 300, 60, 80]}])");
  inputs->boxesSource = "boxes file 'b.json'";
  tk::Scene prepared(inputs);
  try {
    // The error belongs to load, not to the constructor, because the image size is first known
    // here.
    prepared.load(scene);
    FAIL();
  } catch (const tk::InputError& e) {
    EXPECT_STREQ(e.what(), "boxes file 'b.json', record 2: box 450,300,60,80 lies outside the 480x360 image");
  }
}

TEST_F(Report, GroundFieldSaysWhatIsMissing) {
  tk::Scene ours(sampleInputs());
  ours.load(scene);
  const auto message = [&](const std::string& name, std::optional<tk::Box> focus) {
    try {
      tk::groundField(ours.space(), name, focus, "--attend");
      return std::string();
    } catch (const tk::InputError& e) {
      return std::string(e.what());
    }
  };
  EXPECT_NE(message("violet", std::nullopt).find("unknown field 'violet' (known: above, below, bias, black, blue"),
            std::string::npos);
  EXPECT_EQ(message("x_diff", std::nullopt), "'x_diff' is relative to a focus: give --attend x,y,w,h");
  EXPECT_EQ(message("x_diff", tk::Box{2147483000, 0, 1000, 10}),
            "--attend: box 2147483000,0,1000,10 lies outside the 480x360 image");
  EXPECT_EQ(message("x_diff", tk::Box{0, 0, 480, 360}), "");
  EXPECT_EQ(message("red", std::nullopt), "");
}

}  // namespace

// The shape, size and material words are scored for every object after the concepts'
// attributes, and in the record's attributes; a concept of the same name takes a word's place.
TEST_F(Report, ObjectWordsFollowTheConcepts) {
  tk::Scene ours(sampleInputs());
  ours.load(scene);
  const tk::SceneReport report = reportOf(ours, "tabletop.png");
  EXPECT_EQ(report.words, (std::vector<std::string>{"sphere", "cube", "cylinder", "long", "flat", "box", "cup", "bowl",
                                                    "bottle", "large", "small", "metal", "rubber"}));
  for (const tk::ObjectReport& o : report.objects) {
    ASSERT_EQ(o.words.size(), report.words.size());
    for (std::size_t k = 0; k < o.words.size(); ++k) {
      EXPECT_EQ(o.words[k].attribute, report.words[k]);
      EXPECT_TRUE(o.words[k].value >= 0.0f && o.words[k].value <= 1.0f) << o.words[k].attribute;
    }
  }
  const nlohmann::json record = nlohmann::json::parse(tk::reportRecord(report));
  const nlohmann::json& attributes = record["objects"][0]["attributes"];
  EXPECT_TRUE(attributes.contains("red") && attributes.contains("cube") && attributes.contains("metal"));

  auto inputs = std::make_shared<tk::SceneInputs>(*sampleInputs());
  inputs->concepts.emplace("metal", tk::parseConcepts(R"({"version": 1, "concepts": {"metal": {"type": "attribute",
      "model": "linear", "thetas": {"bias": 1}}}})")
                                        .at("metal"));
  tk::Scene learned(inputs);
  learned.load(scene);
  const tk::SceneReport replaced = reportOf(learned, "tabletop.png");
  EXPECT_EQ(std::count(replaced.words.begin(), replaced.words.end(), "metal"), 0);
  const auto& first = replaced.objects[0].attributes;
  const auto metal = std::find_if(first.begin(), first.end(), [](const auto& a) { return a.attribute == "metal"; });
  ASSERT_NE(metal, first.end());
  EXPECT_EQ(metal->value, 1.0f);
}
