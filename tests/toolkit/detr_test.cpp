// DETR without its weights: the two JSON files of a checkpoint, the working size, the decoding of
// the network's answer into boxes, and a checkpoint that lacks what the network needs.

#include <velmori/toolkit/error.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "../../toolkit/detector/detr.hpp"
#include "../../toolkit/detector/safetensors.hpp"
#include "temp_folder.hpp"

namespace velmori::testing {
namespace {

namespace tk = velmori::toolkit;

// A JSON member without its braces, so that it can be spliced into whole objects. The ids run from
// 0 without a gap, as the parser demands, and name the same three labels as kNames.
const std::string kLabels = R"("id2label": {"0": "N/A", "1": "person", "2": "dog"})";

// Wraps `extra` (one or more members, without braces) into a config that is otherwise valid. The
// comma is added only when there is something after it, since JSON allows no trailing comma.
std::string config(const std::string& extra = "") {
  return "{\"model_type\": \"detr\", " + kLabels + (extra.empty() ? "" : ", " + extra) + "}";
}

// ---------------------------------------------------------------- config.json and preprocessor_config.json

TEST(DetrConfigs, DefaultsAreDetrResNet50s) {
  // Neither text gives a size or a count here, so every number below is the parser's own default.
  const tk::DetrConfig c = tk::parseDetrConfig(config(), "");
  EXPECT_EQ(c.dModel, 256);
  EXPECT_EQ(c.encoderLayers, 6);
  EXPECT_EQ(c.decoderHeads, 8);
  EXPECT_EQ(c.encoderFfn, 2048);
  EXPECT_EQ(c.queries, 100);
  EXPECT_EQ(c.shortestEdge, 800);
  EXPECT_EQ(c.longestEdge, 1333);
  EXPECT_EQ(c.labels, (std::vector<std::string>{"N/A", "person", "dog"}));
}

TEST(DetrConfigs, SizesAndPreprocessingAreRead) {
  // The encoder's and the decoder's values differ in each pair (layers 2 and 3, heads 4 and 2,
  // feed-forward 512 and 256), so a mix-up of the two fails the test. The width 128 has to stay
  // divisible by both head counts, or the parser refuses the config.
  const tk::DetrConfig c = tk::parseDetrConfig(
      config(R"("d_model": 128, "encoder_layers": 2, "decoder_layers": 3, "encoder_attention_heads": 4,)"
             R"( "decoder_attention_heads": 2, "encoder_ffn_dim": 512, "decoder_ffn_dim": 256, "num_queries": 50,)"
             R"( "backbone": "resnet50", "use_timm_backbone": true, "dilation": false, "activation_function": "relu")"),
      R"({"do_resize": true, "size": {"shortest_edge": 600, "longest_edge": 1000}, "image_mean": [0.5, 0.5, 0.5],)"
      R"( "image_std": [0.25, 0.5, 1], "rescale_factor": 0.5})");
  EXPECT_EQ(c.dModel, 128);
  EXPECT_EQ(c.encoderLayers, 2);
  EXPECT_EQ(c.decoderLayers, 3);
  EXPECT_EQ(c.encoderHeads, 4);
  EXPECT_EQ(c.decoderHeads, 2);
  EXPECT_EQ(c.encoderFfn, 512);
  EXPECT_EQ(c.decoderFfn, 256);
  EXPECT_EQ(c.queries, 50);
  EXPECT_EQ(c.shortestEdge, 600);
  EXPECT_EQ(c.longestEdge, 1000);
  // 0.25 and 0.5 are exact in binary, so plain equality holds after the conversion to float.
  EXPECT_EQ(c.std[0], 0.25f);
  EXPECT_EQ(c.rescale, 0.5f);
  // The older form of the size.
  const tk::DetrConfig old = tk::parseDetrConfig(config(), R"({"size": 512, "max_size": 900})");
  // A bare number is the shortest edge, and max_size beside it is the cap on the longest.
  EXPECT_EQ(old.shortestEdge, 512);
  EXPECT_EQ(old.longestEdge, 900);
}

// One pair of texts that must be refused.
struct ConfigCase {
  // Becomes the end of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  std::string config;
  std::string preprocessor;
  // A part of the expected message, searched for anywhere in it, so the wording around it may
  // change.
  const char* message;
};
class DetrConfigRefusals : public ::testing::TestWithParam<ConfigCase> {};
TEST_P(DetrConfigRefusals, SayWhatCannotBeRun) {
  // FAIL leaves the test body when the parse succeeds. An exception that is not an InputError
  // passes this catch and fails the test as well, so the error's type is checked along with its
  // text.
  try {
    tk::parseDetrConfig(GetParam().config, GetParam().preprocessor);
    FAIL() << "accepted";
  } catch (const tk::InputError& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
  }
}
// Cases that start from config() break one rule and leave the rest valid, so the message can only
// come from that rule. For example, a width of 100 over 8 heads leaves a remainder of 4; and in
// label_gap two labels allow only the keys 0 and 1, so '2' is refused.
INSTANTIATE_TEST_SUITE_P(
    Detr, DetrConfigRefusals,
    ::testing::Values(
        ConfigCase{"not_json", "{", "", "malformed JSON"},
        ConfigCase{"another_model", "{\"model_type\": \"yolos\", " + kLabels + "}", "",
                   "model_type is \"yolos\", not \"detr\""},
        ConfigCase{"no_model_type", "{" + kLabels + "}", "", "model_type is missing"},
        ConfigCase{"another_backbone", config(R"("backbone": "resnet101")"), "", "ResNet-50 backbone only"},
        ConfigCase{"torchvision_names", config(R"("use_timm_backbone": false)"), "", "timm's ResNet-50 tensor names"},
        ConfigCase{"dilated", config(R"("dilation": true)"), "", "undilated"},
        ConfigCase{"learned_positions", config(R"("position_embedding_type": "learned")"), "", "sine embedding only"},
        ConfigCase{"gelu", config(R"("activation_function": "gelu")"), "", "use relu"},
        ConfigCase{"zero_width", config(R"("d_model": 0)"), "", "d_model must be an integer from 1 to 4096"},
        ConfigCase{"heads_do_not_divide", config(R"("d_model": 100, "encoder_attention_heads": 8)"), "",
                   "divisible by the attention heads"},
        ConfigCase{"too_many_layers", config(R"("encoder_layers": 1000)"), "",
                   "encoder_layers must be an integer from 1 to 64"},
        ConfigCase{"fractional_queries", config(R"("num_queries": 10.5)"), "", "num_queries must be an integer"},
        ConfigCase{"no_labels", R"({"model_type": "detr"})", "", "id2label must be an object"},
        ConfigCase{"label_gap", R"({"model_type": "detr", "id2label": {"0": "a", "2": "b"}})", "",
                   "id2label key '2' is not one of 0..1"},
        ConfigCase{"label_key_not_a_number", R"({"model_type": "detr", "id2label": {"0": "a", "x": "b"}})", "",
                   "id2label key 'x'"},
        ConfigCase{"label_not_text", R"({"model_type": "detr", "id2label": {"0": 7}})", "",
                   "id2label '0' is not a string"},
        ConfigCase{"no_resizing", config(), R"({"do_resize": false})", "do_resize is false"},
        ConfigCase{"zero_std", config(), R"({"image_std": [0.2, 0, 0.2]})", "image_std must be 3 positive numbers"},
        ConfigCase{"two_means", config(), R"({"image_mean": [0.2, 0.2]})", "image_mean must be 3 numbers"},
        ConfigCase{"size_without_longest", config(), R"({"size": {"shortest_edge": 800}})",
                   "shortest_edge and longest_edge"},
        ConfigCase{"negative_size", config(), R"({"size": -5})", "size must be a positive integer"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- the working size

struct SizeCase {
  const char* name;
  cv::Size image;
  // The length wanted for the shorter side, and the cap on the longer one, which wins when both
  // cannot be met.
  int shortest, longest;
  cv::Size expected;
};
class WorkingSizes : public ::testing::TestWithParam<SizeCase> {};
TEST_P(WorkingSizes, AreTheModelProcessors) {
  const SizeCase& c = GetParam();
  // Uncapped, the longer side is cut down to a whole number: 768 * 800 / 576 = 1066.67 gives 1066.
  // Capped, the shorter side is rounded: 2000 x 100 would become 16000 wide, so it shrinks to 1333
  // by 66.65, which gives 67. The longer side must then not be derived from the rounded 67, as 67
  // * 20 = 1340 would exceed the cap.
  EXPECT_EQ(tk::workingSize(c.image, c.shortest, c.longest), c.expected);
}
// The expected sizes are what facebook/detr-resnet-50's own processor made of these sizes.
INSTANTIATE_TEST_SUITE_P(Detr, WorkingSizes,
                         ::testing::Values(SizeCase{"enlarged", {768, 576}, 800, 1333, {1066, 800}},
                                           SizeCase{"square", {500, 500}, 800, 1333, {800, 800}},
                                           SizeCase{"shrunk", {1352, 900}, 800, 1333, {1201, 800}},
                                           SizeCase{"wide", {773, 512}, 800, 1333, {1207, 800}},
                                           SizeCase{"capped_wide", {2000, 100}, 800, 1333, {1333, 67}},
                                           SizeCase{"capped_tall", {100, 2000}, 800, 1333, {67, 1333}},
                                           SizeCase{"capped_from_unrounded_side", {1000, 333}, 800, 1333, {1333, 444}},
                                           SizeCase{"already_there", {1066, 800}, 800, 1333, {1066, 800}},
                                           SizeCase{"smaller_working_size", {768, 576}, 480, 800, {640, 480}}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- decoding

// Logits for the labels N/A, person, dog and "no object"; a box as centre x, y, width, height.
struct Query {
  std::array<float, 4> logits;
  // In fractions of the image's width and height, not in pixels.
  std::array<float, 4> box;
};

// Packs the queries as the network's answer, one row per query in both matrices. An empty list
// gives matrices of no rows.
tk::DetrOutput output(const std::vector<Query>& queries) {
  tk::DetrOutput out;
  // Three labels and "no object" make four columns; the boxes have four for their coordinates. The
  // copies below rely on both being four floats wide.
  out.logits = cv::Mat(static_cast<int>(queries.size()), 4, CV_32F);
  out.boxes = cv::Mat(static_cast<int>(queries.size()), 4, CV_32F);
  for (int q = 0; q < out.logits.rows; ++q) {
    std::memcpy(out.logits.ptr<float>(q), queries[q].logits.data(), 4 * sizeof(float));
    std::memcpy(out.boxes.ptr<float>(q), queries[q].box.data(), 4 * sizeof(float));
  }
  return out;
}

// In the order of the logit columns. "No object" has no name here, so the logits must have one
// column more than this list.
const std::vector<std::string> kNames = {"N/A", "person", "dog"};

TEST(DetrDecoding, SoftmaxBestClassAndBoxInPixels) {
  // p(dog) = e^5 / (e^5 + 3) = 0.98015; the box spans x 40..60, y 15..35 of a 100 x 50 image.
  const auto found = tk::decodeDetections(output({{{0, 0, 5, 0}, {0.5f, 0.5f, 0.2f, 0.4f}}}), kNames, {100, 50}, 0.7f);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].id, "");
  // Only the winning label is kept, not the whole distribution.
  ASSERT_EQ(found[0].classes.size(), 1u);
  EXPECT_NEAR(found[0].classes.at("dog"), std::exp(5.0) / (std::exp(5.0) + 3), 1e-6);
  // Left, top, width and height, not two corners: x 40..60 reads as 40 and 20.
  EXPECT_EQ(found[0].bbox(), (std::vector<std::int32_t>{40, 15, 20, 20}));
}

TEST(DetrDecoding, NoObjectIsNeverAClass) {
  const auto found = tk::decodeDetections(output({{{0, 0, 0, 10}, {0.5f, 0.5f, 0.2f, 0.2f}},
                                                  // "no object" is likelier, yet person passes 0.3
                                                  {{0, 1, 0, 1.2f}, {0.5f, 0.5f, 0.2f, 0.2f}}}),
                                          kNames, {100, 100}, 0.3f);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_NEAR(found[0].classes.at("person"), std::exp(1.0) / (std::exp(1.0) + 2 + std::exp(1.2)), 1e-6);
}

TEST(DetrDecoding, ThresholdIsStrict) {
  // Four equal logits: every probability is 0.25 exactly.
  const tk::DetrOutput even = output({{{0, 0, 0, 0}, {0.5f, 0.5f, 0.2f, 0.2f}}});
  // A probability equal to the threshold does not pass; the slightly lower threshold below lets
  // the same query through.
  EXPECT_TRUE(tk::decodeDetections(even, kNames, {100, 100}, 0.25f).empty());
  const auto found = tk::decodeDetections(even, kNames, {100, 100}, 0.2499f);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].classes.begin()->second, 0.25f);
  EXPECT_EQ(found[0].type(), "N/A");  // the first of equals, as the framework's argmax takes it
}

TEST(DetrDecoding, BoxesAreClippedToTheImageAndEmptyOnesDropped) {
  // All three queries are above 0.99, so only their boxes can drop them. On this image, 100 wide
  // and 200 high, the first spans x 85..105 and y -20..40, clipped to 85..100 and 0..40. The
  // second starts at x 140, past the right edge. The third is 0.1 pixel wide.
  const auto found = tk::decodeDetections(output({{{0, 9, 0, 0}, {0.95f, 0.05f, 0.2f, 0.3f}},    // over two edges
                                                  {{0, 8, 0, 0}, {1.5f, 0.5f, 0.2f, 0.2f}},      // wholly outside
                                                  {{0, 7, 0, 0}, {0.5f, 0.5f, 0.001f, 0.5f}}}),  // under a pixel
                                          kNames, {100, 200}, 0.5f);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].bbox(), (std::vector<std::int32_t>{85, 0, 15, 40}));
}

TEST(DetrDecoding, MostProbableFirst) {
  // The probabilities are about 0.87, 0.99 and 0.95, so the expected order is second, third,
  // first. The two persons are told apart by their left edges, 80 - 5 = 75 and 20 - 5 = 15.
  const auto found = tk::decodeDetections(output({{{0, 3, 0, 0}, {0.2f, 0.2f, 0.1f, 0.1f}},
                                                  {{0, 0, 6, 0}, {0.5f, 0.5f, 0.1f, 0.1f}},
                                                  {{0, 4, 0, 0}, {0.8f, 0.8f, 0.1f, 0.1f}}}),
                                          kNames, {100, 100}, 0.5f);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].type(), "dog");
  EXPECT_EQ(found[1].x, 75);
  EXPECT_EQ(found[2].x, 15);
}

TEST(DetrDecoding, NonFiniteLogitsFindNothing) {
  const float nan = std::nanf("");
  // Softmax of NaN is NaN, which compares greater than no threshold. Such a query is dropped
  // without an error.
  EXPECT_TRUE(
      tk::decodeDetections(output({{{nan, nan, nan, nan}, {0.5f, 0.5f, 0.2f, 0.2f}}}), kNames, {10, 10}, 0.5f).empty());
}

TEST(DetrDecoding, OutputsThatDoNotFitTheLabelsAreRefused) {
  tk::DetrOutput out = output({{{0, 0, 5, 0}, {0.5f, 0.5f, 0.2f, 0.4f}}});
  // Four logit columns need three names, and two are given.
  EXPECT_THROW(tk::decodeDetections(out, {"N/A", "person"}, {10, 10}, 0.5f), std::invalid_argument);
  // Two rows of boxes against one row of logits.
  out.boxes = cv::Mat(2, 4, CV_32F, cv::Scalar(0.5));
  EXPECT_THROW(tk::decodeDetections(out, kNames, {10, 10}, 0.5f), std::invalid_argument);
  // The image size is checked even when there is no query to decode.
  EXPECT_THROW(tk::decodeDetections(output({}), kNames, {0, 10}, 0.5f), std::invalid_argument);
}

// ---------------------------------------------------------------- checkpoints that do not fit

class DetrCheckpoints : public TempFolder {
 protected:
  // A safetensors file of the given F32 tensors (name, shape), every value 1.
  std::string checkpoint(const std::vector<std::pair<std::string, std::vector<int>>>& tensors) {
    // The two strings grow together: the size of `data` before a tensor is appended is that
    // tensor's first offset, so the tensors lie back to back from 0.
    std::string header = "{", data;
    for (const auto& [name, shape] : tensors) {
      // Starts at 1, so an empty shape means a scalar of one value.
      std::size_t count = 1;
      std::string dims;
      for (const int n : shape) {
        count *= static_cast<std::size_t>(n);
        dims += (dims.empty() ? "" : ",") + std::to_string(n);
      }
      // Offsets count from the start of the data, not of the file, and the end is exclusive: a
      // 64x3x3x3 tensor has 1728 floats and gets [0, 6912]. This must run before the append below,
      // which moves data.size(). Names go in unescaped, so they must hold no quote or backslash.
      header += (header.size() > 1 ? "," : "") + std::string("\"") + name + "\": {\"dtype\": \"F32\", \"shape\": [" +
                dims + "], \"data_offsets\": [" + std::to_string(data.size()) + ", " +
                std::to_string(data.size() + 4 * count) + "]}";
      const std::vector<float> ones(count, 1.0f);
      data.append(reinterpret_cast<const char*>(ones.data()), 4 * count);
    }
    header += "}";
    // A safetensors file opens with the header's length as 8 little-endian bytes, not counting
    // those 8 themselves. Copying the integer as it lies in memory gives that order on a
    // little-endian host.
    std::string bytes(8, '\0');
    const std::uint64_t length = header.size();
    std::memcpy(bytes.data(), &length, 8);
    const std::string path = (dir / "model.safetensors").string();
    writeFile(path, bytes + header + data);
    return path;
  }

  // Builds the network with the default sizes from the file at `path` and returns the InputError's
  // text. The word "accepted" matches none of the expected messages, so a model that loads fails
  // the test too.
  std::string refusal(const std::string& path) {
    try {
      tk::DetrModel model(tk::parseDetrConfig(config(), ""), tk::SafetensorsFile(path));
    } catch (const tk::InputError& e) {
      return e.what();
    }
    return "accepted";
  }
};

TEST_F(DetrCheckpoints, MissingTensorIsNamed) {
  // The file is well formed, so the refusal comes from the lookup of tensors and not from reading
  // the file. Nearly everything is missing; the test expects the first convolution's weight to be
  // the one named.
  const std::string message = refusal(checkpoint({{"unrelated", {1}}}));
  EXPECT_NE(message.find("no tensor 'model.backbone.conv_encoder.model.conv1.weight'"), std::string::npos) << message;
}

TEST_F(DetrCheckpoints, WronglyShapedTensorIsNamed) {
  // The name is right and only the kernel is wrong, 3x3 for 7x7. The other tensors are absent, so
  // the shape has to be checked before they are asked for.
  const std::string message = refusal(checkpoint({{"model.backbone.conv_encoder.model.conv1.weight", {64, 3, 3, 3}}}));
  EXPECT_NE(message.find("'model.backbone.conv_encoder.model.conv1.weight' has shape [64x3x3x3], not [64x3x7x7]"),
            std::string::npos)
      << message;
}

}  // namespace
}  // namespace velmori::testing
