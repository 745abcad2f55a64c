#pragma once
// Internal (never installed): DETR's transformer, post-norm encoder and decoder with multi-head
// attention, in plain matrix code over detail::matmul. Rows are tokens (encoder: positions of the
// feature map, row-major; decoder: object queries), columns are the d_model features.

#include <vector>

#include <opencv2/core.hpp>

#include "matmul.hpp"

namespace velmori::toolkit {
class SafetensorsFile;
struct DetrConfig;
}  // namespace velmori::toolkit

namespace velmori::toolkit::detail {

/// y = x Wᵀ + b for a linear layer of PyTorch's layout (W: out x in, b: 1 x out), W packed once.
struct Linear {
  Linear() = default;
  Linear(cv::Mat weight, cv::Mat bias);
  cv::Mat operator()(const cv::Mat& x) const;
  int outputs() const { return packed.n; }

  cv::Mat bias;
  PackedMatrix packed;
};

struct LayerNorm {
  cv::Mat gamma;
  cv::Mat beta;
  /// Normalises each row of `x` in place.
  void apply(cv::Mat& x) const;
};

/// Multi-head attention. The query projection carries the 1/sqrt(head size) scaling, folded in
/// when read; for self-attention the query and key projections are stacked into `queryKey`.
struct Attention {
  Linear query;
  Linear key;
  Linear queryKey;
  Linear value;
  Linear out;
  int heads = 0;
  /// Attention of `queries` (rows of query features) over `keys` and `values` (as many rows).
  cv::Mat attend(const cv::Mat& queries, const cv::Mat& keys, const cv::Mat& values) const;
  /// Self-attention where queries and keys are `withPosition` and values `plain`.
  cv::Mat self(const cv::Mat& withPosition, const cv::Mat& plain) const;
};

struct FeedForward {
  Linear fc1;
  Linear fc2;
  cv::Mat operator()(const cv::Mat& x) const;
};

struct EncoderLayer {
  Attention selfAttention;
  LayerNorm selfNorm;
  FeedForward feedForward;
  LayerNorm finalNorm;
};

struct DecoderLayer {
  Attention selfAttention;
  LayerNorm selfNorm;
  Attention crossAttention;
  LayerNorm crossNorm;
  FeedForward feedForward;
  LayerNorm finalNorm;
};

class DetrTransformer {
 public:
  /// Reads the encoder, decoder and query embeddings, checking each tensor's shape.
  DetrTransformer(const SafetensorsFile& weights, const DetrConfig& config);

  /// The decoder's output (queries x d_model, after its final layer norm) for the projected
  /// features `tokens` (N x d_model) at the positions `position` (N x d_model, sine embedding).
  cv::Mat forward(const cv::Mat& tokens, const cv::Mat& position) const;

 private:
  std::vector<EncoderLayer> encoder;
  std::vector<DecoderLayer> decoder;
  LayerNorm decoderNorm;
  cv::Mat queryPosition;  // queries x d_model
};

/// DETR's fixed sine position embedding of a height x width feature map: (height * width) x
/// dModel, row y * width + x; the first half of the columns encodes y, the second x, each as
/// sin, cos, sin, cos... of the normalised coordinate at falling frequencies.
cv::Mat sinePositionEmbedding(int height, int width, int dModel);

}  // namespace velmori::toolkit::detail
