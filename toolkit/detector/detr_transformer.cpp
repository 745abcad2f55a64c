/*
 * Runs DETR's encoder and decoder over float matrices with one token per row. The constructor
 * reads the weights into layers; forward then turns the feature tokens into a memory, from which
 * the decoder fills one row per object query. Attention and feed-forward steps return new matrices
 * that forward adds to its running state, while the layer norms change that state in place, so the
 * order of the calls matters. The position matrix must match the tokens in shape and row order,
 * because the two are added element by element.
 */
#include "detr_transformer.hpp"

#include <cmath>
#include <string>
#include <utility>

#include "detr.hpp"
#include "safetensors.hpp"


namespace velmori::toolkit::detail {

namespace {

// Added to the variance under the root, so a row of equal values is divided by about 0.003 instead
// of zero and comes out as beta.
constexpr float kLayerNormEpsilon = 1e-5f;

// step1() is the row stride in floats, not bytes. The result only points into `m`, which must
// outlive it.
MatrixRef ref(const cv::Mat& m) { return {m.ptr<float>(), static_cast<int>(m.step1())}; }

// A column range [first, first + count) of `m` as a matrix of its own, without a copy.
MatrixRef columns(const cv::Mat& m, int first) { return {m.ptr<float>() + first, static_cast<int>(m.step1())}; }

// Softmax of each row of `scores`, in place, the rows spread over OpenCV's threads.
void softmaxRows(cv::Mat& scores) {
  cv::parallel_for_(cv::Range(0, scores.rows), [&](const cv::Range& range) {
    for (int r = range.start; r < range.end; ++r) {
      cv::Mat row = scores.row(r);
      double top = 0;
      cv::minMaxLoc(row, nullptr, &top);
      row -= top;  // exp of values at most 0 never overflows
      cv::exp(row, row);
      // The largest entry became exp(0) = 1, so the sum is at least 1. A row 1, 3 turns into -2,
      // 0, then 0.135, 1, and ends as 0.119, 0.881.
      row *= 1.0 / cv::sum(row)[0];
    }
  });
}

Linear readLinear(const SafetensorsFile& weights, const std::string& name, int out, int in) {
  return Linear(weights.floats(name + ".weight", {out, in}), weights.floats(name + ".bias", {out}));
}

LayerNorm readNorm(const SafetensorsFile& weights, const std::string& name, int size) {
  return {weights.floats(name + ".weight", {size}), weights.floats(name + ".bias", {size})};
}

Attention readAttention(const SafetensorsFile& weights, const std::string& name, int dModel, int heads) {
  Attention attention;
  attention.heads = heads;
  // The scaling of the queries, once here instead of on every product.
  const double scale = 1.0 / std::sqrt(static_cast<double>(dModel / heads));
  // Weight and bias are both scaled, since the whole projection xWᵀ + b has to shrink. For 256
  // features and 8 heads the factor is 1/sqrt(32), about 0.177.
  const cv::Mat queryWeight = weights.floats(name + ".q_proj.weight", {dModel, dModel}) * scale;
  const cv::Mat queryBias = weights.floats(name + ".q_proj.bias", {dModel}) * scale;
  const cv::Mat keyWeight = weights.floats(name + ".k_proj.weight", {dModel, dModel});
  const cv::Mat keyBias = weights.floats(name + ".k_proj.bias", {dModel});
  attention.query = Linear(queryWeight, queryBias);
  attention.key = Linear(keyWeight, keyBias);
  cv::Mat stackedWeight, stackedBias;
  // A weight has one row per output, so stacking vertically doubles the outputs, while the bias is
  // a single row and grows sideways. The product then has 2 * d_model columns, the scaled queries
  // first, and `self` relies on that order.
  cv::vconcat(queryWeight, keyWeight, stackedWeight);
  cv::hconcat(queryBias, keyBias, stackedBias);
  attention.queryKey = Linear(stackedWeight, stackedBias);
  attention.value = readLinear(weights, name + ".v_proj", dModel, dModel);
  attention.out = readLinear(weights, name + ".out_proj", dModel, dModel);
  return attention;
}

FeedForward readFeedForward(const SafetensorsFile& weights, const std::string& name, int dModel, int ffn) {
  return {readLinear(weights, name + ".fc1", ffn, dModel), readLinear(weights, name + ".fc2", dModel, ffn)};
}

// softmax(q_h k_hᵀ) v_h for each head h, into the head's columns of the result. The query columns
// start at `queryColumn` of `queries` and the key columns at `keyColumn` of `keys`.
cv::Mat multiHead(const cv::Mat& queries, int queryColumn, const cv::Mat& keys, int keyColumn, const cv::Mat& values,
                  int heads) {
  const int dModel = values.cols;
  const int headSize = dModel / heads;
  // Starts uninitialised: each head fills its own block of columns, and the blocks cover the
  // matrix only when `heads` divides d_model.
  cv::Mat out(queries.rows, dModel, CV_32F);
  cv::Mat scores(queries.rows, keys.rows, CV_32F);
  for (int h = 0; h < heads; ++h) {
    // In self-attention with d_model 256 and 8 heads, head 1 reads query columns 32..63 and key
    // columns 288..319 of the stacked matrix.
    matmul(queries.rows, keys.rows, headSize, columns(queries, queryColumn + h * headSize),
           columns(keys, keyColumn + h * headSize), true, nullptr, scores.ptr<float>(), scores.cols);
    softmaxRows(scores);
    matmul(queries.rows, headSize, keys.rows, ref(scores), columns(values, h * headSize), false, nullptr,
           out.ptr<float>() + h * headSize, dModel);
  }
  return out;
}

}  // namespace

// A weight is out x in, so packed.n is the output width and packed.k the input width that
// operator() checks.
Linear::Linear(cv::Mat weight, cv::Mat bias)
    : bias(std::move(bias)), packed(pack(weight.rows, weight.cols, ref(weight), true)) {}

cv::Mat Linear::operator()(const cv::Mat& x) const {
  CV_Assert(x.cols == packed.k);
  cv::Mat y(x.rows, packed.n, CV_32F);
  matmul(x.rows, ref(x), packed, bias.ptr<float>(), y.ptr<float>(), y.cols);
  return y;
}

void LayerNorm::apply(cv::Mat& x) const {
  const float* g = gamma.ptr<float>();
  const float* b = beta.ptr<float>();
  cv::parallel_for_(cv::Range(0, x.rows), [&](const cv::Range& rows) {
    for (int r = rows.start; r < rows.end; ++r) {
      float* row = x.ptr<float>(r);
      // The sums run in double, and the variance divides by the column count, not by one less: a
      // row 1, 3 has mean 2 and variance 1, and becomes about -1, 1 before gamma and beta apply.
      double mean = 0, square = 0;
      for (int c = 0; c < x.cols; ++c) mean += row[c];
      mean /= x.cols;
      for (int c = 0; c < x.cols; ++c) square += (row[c] - mean) * (row[c] - mean);
      const double inverse = 1.0 / std::sqrt(square / x.cols + kLayerNormEpsilon);
      for (int c = 0; c < x.cols; ++c) row[c] = static_cast<float>((row[c] - mean) * inverse) * g[c] + b[c];
    }
  });
}

cv::Mat Attention::attend(const cv::Mat& queries, const cv::Mat& keys, const cv::Mat& values) const {
  return out(multiHead(query(queries), 0, key(keys), 0, value(values), heads));
}

cv::Mat Attention::self(const cv::Mat& withPosition, const cv::Mat& plain) const {
  // One product yields both projections because they share an input; attend takes different inputs
  // and needs the separate ones. value.outputs() equals d_model, which is where the key columns
  // begin.
  const cv::Mat stacked = queryKey(withPosition);  // queries in the first d_model columns, keys after
  return out(multiHead(stacked, 0, stacked, value.outputs(), value(plain), heads));
}

cv::Mat FeedForward::operator()(const cv::Mat& x) const {
  cv::Mat hidden = fc1(x);
  cv::max(hidden, 0.0f, hidden);  // relu
  return fc2(hidden);
}

DetrTransformer::DetrTransformer(const SafetensorsFile& weights, const DetrConfig& config) {
  const int d = config.dModel;
  for (int i = 0; i < config.encoderLayers; ++i) {
    const std::string name = "model.encoder.layers." + std::to_string(i);
    // The braces fill EncoderLayer by position. Its two norms have the same type and shape, so
    // swapping them would pass the shape checks.
    encoder.push_back({readAttention(weights, name + ".self_attn", d, config.encoderHeads),
                       readNorm(weights, name + ".self_attn_layer_norm", d),
                       readFeedForward(weights, name, d, config.encoderFfn),
                       readNorm(weights, name + ".final_layer_norm", d)});
  }
  for (int i = 0; i < config.decoderLayers; ++i) {
    const std::string name = "model.decoder.layers." + std::to_string(i);
    decoder.push_back({readAttention(weights, name + ".self_attn", d, config.decoderHeads),
                       readNorm(weights, name + ".self_attn_layer_norm", d),
                       readAttention(weights, name + ".encoder_attn", d, config.decoderHeads),
                       readNorm(weights, name + ".encoder_attn_layer_norm", d),
                       readFeedForward(weights, name, d, config.decoderFfn),
                       readNorm(weights, name + ".final_layer_norm", d)});
  }
  decoderNorm = readNorm(weights, "model.decoder.layernorm", d);
  queryPosition = weights.floats("model.query_position_embeddings.weight", {config.queries, d});
}

cv::Mat DetrTransformer::forward(const cv::Mat& tokens, const cv::Mat& position) const {
  // Encoder, post-norm: x = norm(x + attention(x)), x = norm(x + ffn(x)); positions go into the
  // queries and keys of every layer, never into the values.
  cv::Mat memory = tokens.clone();
  for (const EncoderLayer& layer : encoder) {
    memory += layer.selfAttention.self(memory + position, memory);
    layer.selfNorm.apply(memory);
    memory += layer.feedForward(memory);
    layer.finalNorm.apply(memory);
  }
  // The encoder is done with `memory` here, so one sum serves as the cross-attention keys of every
  // decoder layer.
  const cv::Mat memoryWithPosition = memory + position;
  // Decoder: the object queries start at zero, their learned embeddings added to the queries
  // (and to the keys of self-attention) in every layer.
  cv::Mat target = cv::Mat::zeros(queryPosition.rows, queryPosition.cols, CV_32F);
  for (const DecoderLayer& layer : decoder) {
    // In the first layer `target` is zero, so each value row is just the value projection's bias
    // and all queries receive the same result. They start to differ in the cross-attention,
    // through queryPosition.
    target += layer.selfAttention.self(target + queryPosition, target);
    layer.selfNorm.apply(target);
    target += layer.crossAttention.attend(target + queryPosition, memoryWithPosition, memory);
    layer.crossNorm.apply(target);
    target += layer.feedForward(target);
    layer.finalNorm.apply(target);
  }
  decoderNorm.apply(target);
  return target;
}

cv::Mat sinePositionEmbedding(int height, int width, int dModel) {
  const int half = dModel / 2;
  const float scale = 2.0f * static_cast<float>(CV_PI);
  std::vector<float> frequency(static_cast<std::size_t>(half));
  // The integer division i / 2 gives each sin and cos pair one divisor. With d_model 256, half is
  // 128: columns 0 and 1 divide by 1, columns 2 and 3 by about 1.155, and the last pair by about
  // 8660.
  for (int i = 0; i < half; ++i)
    frequency[static_cast<std::size_t>(i)] =
        std::pow(10000.0f, static_cast<float>(2 * (i / 2)) / static_cast<float>(half));
  // The coordinate of cell k (0-based) of n, normalised as DETR does: (k + 1) / n * 2 pi.
  const auto normalised = [&](int k, int n) {
    // Cells count from 1, so the last one lands on about 2 pi: of 4 rows, row 0 gives about pi/2
    // and row 3 about 2 pi.
    return static_cast<float>(k + 1) / (static_cast<float>(n) + 1e-6f) * scale;
  };
  const auto encode = [&](float* out, float value) {
    for (int i = 0; i < half; ++i) {
      const float angle = value / frequency[static_cast<std::size_t>(i)];
      out[i] = i % 2 == 0 ? std::sin(angle) : std::cos(angle);
    }
  };
  cv::Mat embedding(height * width, dModel, CV_32F);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      float* row = embedding.ptr<float>(y * width + x);
      encode(row, normalised(y, height));
      encode(row + half, normalised(x, width));
    }
  return embedding;
}

}  // namespace velmori::toolkit::detail
