// parseDetrConfig: what a DETR checkpoint's two JSON files say, refused where this code could not
// run it as written.

#include <cmath>
#include <cstdint>

#include "detr.hpp"
#include <velmori/toolkit/error.hpp>

#include "../json_text.hpp"

namespace velmori::toolkit {

namespace {

using nlohmann::json;

constexpr int kMaxDepth = 16;

// An absent key yields `fallback` unchecked, but a key that is present must pass, so an explicit
// null is refused rather than read as the default.
int boundedInt(const json& config, const char* key, int fallback, int most) {
  const auto found = config.find(key);
  if (found == config.end()) return fallback;
  // The type test comes first because get<std::int64_t>() on a string throws a json error, not an
  // InputError. A float such as 256.0 is refused too, and an unsigned value beyond the int64 range
  // turns negative and fails the lower bound.
  if (!found->is_number_integer() || found->get<std::int64_t>() < 1 || found->get<std::int64_t>() > most)
    throw InputError(std::string("config.json: ") + key + " must be an integer from 1 to " + std::to_string(most));
  return found->get<int>();
}

// A key that must have one value, when present (the default is that value).
template <typename T>
void require(const json& config, const char* file, const char* key, const T& wanted, const std::string& why) {
  // JSON values are compared, so the type counts as well: the string "true" does not equal true,
  // and an explicit null is a mismatch.
  const auto found = config.find(key);
  if (found != config.end() && *found != json(wanted))
    throw InputError(std::string(file) + ": " + key + " is " + found->dump() + "; " + why);
}

// Turns the id2label object into a vector indexed by class number, which is how decodeDetections
// finds the name for a logit column. With n entries, each key must be a distinct number in 0..n-1,
// which leaves no gaps: {"0": "a", "2": "b"} has two entries, so key 2 is refused.
std::vector<std::string> parseLabels(const json& config) {
  const auto found = config.find("id2label");
  if (found == config.end() || !found->is_object() || found->empty())
    throw InputError("config.json: id2label must be an object naming the classes");
  constexpr std::size_t kMaxLabels = 100000;
  if (found->size() > kMaxLabels)
    throw InputError("config.json: id2label has " + std::to_string(found->size()) + " classes, more than " +
                     std::to_string(kMaxLabels));
  std::vector<std::string> labels(found->size());
  std::vector<bool> seen(found->size(), false);
  for (const auto& [key, name] : found->items()) {
    std::size_t used = 0;
    // Starting at -1 covers the empty key: stol throws, `used` is 0 and so equals the key's
    // length, and only the negative index gets the key refused.
    long index = -1;
    try {
      index = std::stol(key, &used);
    } catch (const std::exception&) {
      used = 0;
    }
    // `used` catches trailing text such as "1x", and `seen` catches two spellings of one number,
    // such as "1" and "01". The range tests must stand before seen[index], which does no bounds
    // check.
    if (used != key.size() || index < 0 || static_cast<std::size_t>(index) >= labels.size() || seen[index])
      throw InputError("config.json: id2label key '" + key + "' is not one of 0.." + std::to_string(labels.size() - 1) +
                       " given once");
    if (!name.is_string()) throw InputError("config.json: id2label '" + key + "' is not a string");
    seen[index] = true;
    labels[index] = name.get<std::string>();
  }
  return labels;
}

// `positive` adds a lower bound that is asked of image_std but not of image_mean. An array is
// taken whole or refused, never filled up from the fallback.
std::array<float, 3> threeNumbers(const json& config, const char* key, std::array<float, 3> fallback, bool positive) {
  const auto found = config.find(key);
  if (found == config.end()) return fallback;
  if (!found->is_array() || found->size() != 3)
    throw InputError(std::string("preprocessor_config.json: ") + key + " must be 3 numbers");
  std::array<float, 3> out{};
  for (int c = 0; c < 3; ++c) {
    const json& value = (*found)[c];
    if (!value.is_number() || !std::isfinite(value.get<double>()) || (positive && value.get<double>() <= 0))
      throw InputError(std::string("preprocessor_config.json: ") + key + " must be 3 " +
                       (positive ? "positive " : "finite ") + "numbers");
    out[c] = value.get<float>();
  }
  return out;
}

int edge(const json& value, const char* what) {
  if (!value.is_number_integer() || value.get<std::int64_t>() < 1 || value.get<std::int64_t>() > 100000)
    throw InputError(std::string("preprocessor_config.json: ") + what + " must be a positive integer");
  return value.get<int>();
}

// "size": {"shortest_edge": S, "longest_edge": L}, or the older "size": S with "max_size": L.
void parseSize(const json& preprocessor, DetrConfig& out) {
  const auto size = preprocessor.find("size");
  if (size == preprocessor.end()) return;
  // The object form needs both edges, so an object with only height and width is refused. In the
  // other form a missing max_size leaves the default longest edge; max_size is not looked at when
  // size is an object.
  if (size->is_object()) {
    const auto shortest = size->find("shortest_edge");
    const auto longest = size->find("longest_edge");
    if (shortest == size->end() || longest == size->end())
      throw InputError("preprocessor_config.json: size must give shortest_edge and longest_edge");
    out.shortestEdge = edge(*shortest, "size.shortest_edge");
    out.longestEdge = edge(*longest, "size.longest_edge");
  } else {
    out.shortestEdge = edge(*size, "size");
    const auto longest = preprocessor.find("max_size");
    if (longest != preprocessor.end()) out.longestEdge = edge(*longest, "max_size");
  }
}

void parsePreprocessor(const std::string& text, DetrConfig& out) {
  // DetrDetector::load passes an empty text for a model without this file, and the defaults
  // already in `out` then stand.
  if (text.empty()) return;
  const json preprocessor = detail::parseJson(text, kMaxDepth);
  if (!preprocessor.is_object()) throw InputError("preprocessor_config.json is not a JSON object");
  const char* file = "preprocessor_config.json";
  require(preprocessor, file, "do_resize", true, "the detector always resizes");
  require(preprocessor, file, "do_normalize", true, "the detector always normalises");
  require(preprocessor, file, "do_rescale", true, "the detector always rescales");
  parseSize(preprocessor, out);
  out.mean = threeNumbers(preprocessor, "image_mean", out.mean, false);
  out.std = threeNumbers(preprocessor, "image_std", out.std, true);
  const auto rescale = preprocessor.find("rescale_factor");
  if (rescale != preprocessor.end()) {
    if (!rescale->is_number() || !(rescale->get<double>() > 0) || !std::isfinite(rescale->get<double>()))
      throw InputError("preprocessor_config.json: rescale_factor must be a positive number");
    out.rescale = rescale->get<float>();
  }
}

}  // namespace

DetrConfig parseDetrConfig(const std::string& configText, const std::string& preprocessorText) {
  const json config = detail::parseJson(configText, kMaxDepth);
  if (!config.is_object()) throw InputError("config.json is not a JSON object");
  const char* file = "config.json";
  const auto type = config.find("model_type");
  // Unlike the keys checked by require, model_type may not be left out.
  if (type == config.end() || *type != "detr")
    throw InputError("config.json: model_type is " + (type == config.end() ? std::string("missing") : type->dump()) +
                     ", not \"detr\"");
  require(config, file, "backbone", "resnet50", "the detector runs a ResNet-50 backbone only");
  require(config, file, "use_timm_backbone", true, "the detector reads timm's ResNet-50 tensor names");
  require(config, file, "dilation", false, "the detector runs the undilated backbone");
  require(config, file, "position_embedding_type", "sine", "the detector computes the sine embedding only");
  require(config, file, "activation_function", "relu", "the detector's feed-forward layers use relu");
  // The defaults of a fresh DetrConfig serve as the fallbacks below, so each field is handed to
  // boundedInt and then overwritten by its result.
  DetrConfig out;
  out.dModel = boundedInt(config, "d_model", out.dModel, 4096);
  out.encoderLayers = boundedInt(config, "encoder_layers", out.encoderLayers, 64);
  out.decoderLayers = boundedInt(config, "decoder_layers", out.decoderLayers, 64);
  out.encoderHeads = boundedInt(config, "encoder_attention_heads", out.encoderHeads, 256);
  out.decoderHeads = boundedInt(config, "decoder_attention_heads", out.decoderHeads, 256);
  out.encoderFfn = boundedInt(config, "encoder_ffn_dim", out.encoderFfn, 65536);
  out.decoderFfn = boundedInt(config, "decoder_ffn_dim", out.decoderFfn, 65536);
  out.queries = boundedInt(config, "num_queries", out.queries, 16384);
  // sinePositionEmbedding gives half the columns to y and half to x, and multiHead gives each head
  // d_model / heads columns. With 256 and 6 heads that would be 42 each, leaving the last 4
  // columns of its result unwritten.
  if (out.dModel % 2 != 0 || out.dModel % out.encoderHeads != 0 || out.dModel % out.decoderHeads != 0)
    throw InputError("config.json: d_model " + std::to_string(out.dModel) +
                     " must be even and divisible by the attention heads");
  out.labels = parseLabels(config);
  parsePreprocessor(preprocessorText, out);
  return out;
}

}  // namespace velmori::toolkit
