#pragma once
// Pictures that explain themselves: heat maps of fields over the photo they are of, with a
// title and a colour bar, overlays of the objects found, and the answers of a query marked on
// its heat map. Text and lines grow with the picture, so they read alike at any image size.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include <velmori/detection.hpp>
#include <velmori/structs.hpp>
#include <velmori/toolkit/boxes.hpp>

namespace velmori::core {
class Space;
}

namespace velmori::toolkit {

struct ObjectAnswers;  // answers.hpp
struct SceneReport;    // report.hpp

/// Statistics over the finite values of a field; NaN and infinities are counted apart.
struct FieldStats {
  double min = 0.0;
  double max = 0.0;
  double mean = 0.0;
  cv::Point peak{-1, -1};  // where max is first reached; (-1, -1) when no value is finite
  int nonFinite = 0;
};

/// The statistics of a single-channel CV_32F map.
FieldStats fieldStats(const cv::Mat& field);

/// How a heat map's colours read its values.
enum class HeatScale {
  Scores,  ///< fixed 0 to 1: a colour means the same score in every picture (values outside
           ///< [0, 1] are drawn as 0 or 1, as the toolkit clamps scores)
  Range,   ///< the map's own finite minimum to maximum: raw values that are not scores
};

/// The scale of a map judged by its values: Scores when every finite value lies in [0, 1],
/// else Range.
HeatScale heatScale(const FieldStats& stats);

/// The scale of the field of `name` in `space` (a name groundField accepts): Scores for a
/// concept (the toolkit reads every concept's field as a score, clamped to [0, 1], even a
/// Gaussian's that rises a little above 1), Range for a dimension, for a name relative to the
/// focus (x_diff, red_diff) and for a name the Space does not know.
HeatScale heatScale(core::Space& space, const std::string& name);

/// The numbers of a heat map's colour bar, top to bottom: "1", "0.5", "0" on the Scores scale;
/// on the Range scale the maximum, middle and minimum to three significant digits of the range,
/// without exponents for values under a million; a flat range gives its one value.
std::vector<std::string> legendLabels(const FieldStats& stats, HeatScale scale);

/// What a heat map shows besides the field.
struct HeatmapStyle {
  HeatmapStyle(std::string title = "", cv::Mat photo = {}, std::optional<HeatScale> scale = std::nullopt,
               std::optional<Box> focus = std::nullopt, std::optional<cv::Point> marker = std::nullopt)
      : title(std::move(title)), photo(std::move(photo)), scale(scale), focus(focus), marker(marker) {}

  /// Above the picture: the concept's name or the query's text. On the Range scale the title
  /// says that the colours span the map's own range.
  std::string title;
  /// The image the field is of (8-bit, 1, 3 or 4 channels, the field's size), shown greyed and
  /// dimmed under the colours, so that where a score is low the photo shows through. Empty:
  /// the colours alone.
  cv::Mat photo;
  /// The scale; nullopt: judged by the map's values (heatScale of its statistics).
  std::optional<HeatScale> scale;
  /// A dashed box, in pixels of the field, labelled "focus": what a relative field is relative
  /// to. Only its part inside the field is drawn.
  std::optional<Box> focus;
  /// A ring around this pixel of the field (none when it lies outside the field).
  std::optional<cv::Point> marker;
};

/// Where the parts of a heat map's picture lie. The field is drawn at `map`: maps under 200
/// rows are enlarged by a whole factor (nearest neighbour), but never to more than 4096 pixels a
/// side; a strip longer than that and narrower than 200 pixels is shrunk to 4096 along its
/// length. The title lies above it and the colour bar to its right, both sized to the map.
struct HeatmapLayout {
  cv::Size field;   // the field's size
  cv::Rect map;     // where the field is drawn in the picture
  cv::Size canvas;  // the whole picture

  /// The picture point at the centre of the field's pixel `p`.
  cv::Point at(cv::Point p) const;
  /// The picture rectangle covering the field's pixels of `box`.
  cv::Rect at(const cv::Rect& box) const;
};

/// The layout of a heat map of a field of `size` (positive sides); it depends on the size only.
HeatmapLayout heatmapLayout(cv::Size size);

/// A BGR 8-bit picture of a single-channel CV_32F map (HeatmapLayout says where its parts lie):
/// the values coloured on the style's scale from dark (0, or the minimum) to bright (1, or the
/// maximum) over the greyed photo, non-finite values grey. Throws cv::Exception for a map of
/// another type, or a photo of another size or type.
cv::Mat renderHeatmap(const cv::Mat& field, const HeatmapStyle& style = {});

/// A copy of the BGR image with each object's box in a colour of its own, labelled with its id
/// on a background of that colour. An image under 200 rows is enlarged first, as a heat map's
/// field is (HeatmapLayout), so that labels fit beside its objects.
cv::Mat drawObjects(const cv::Mat& image, const std::vector<core::LocalizedObject>& objects);

/// The same for a scene report of this image, each label naming the object's id (which starts
/// with its class) and its best attribute with the score ("cup_0: red 0.93").
cv::Mat drawObjects(const cv::Mat& image, const SceneReport& report);

/// Where the picture of a query marks its best answer: the pixel of the best answer's mask that
/// lies deep inside it (at least half as far from its edge as the mask's innermost pixel) and
/// nearest its centroid, so on the object even when it is a ring or an L; the box's centre for
/// an empty mask; nullopt without answers. In pixels of the image.
std::optional<cv::Point> answerMarker(const ObjectAnswers& answered, const std::vector<core::DetectedObject>& objects);

/// The picture of a query's answers (`answered` over `objects`, of `image`): its heat map of
/// scores over the photo, titled with the query's text, each answer's box labelled with its rank and score
/// ("#1 0.45", the best drawn boldest), each landmark in a dashed box of another colour
/// labelled "landmark" (with the ranks it serves when answers have different landmarks), and a
/// ring on the best answer (answerMarker). Throws cv::Exception as renderHeatmap does, or for
/// answers that name no object of `objects`.
cv::Mat renderAnswers(const cv::Mat& image, const ObjectAnswers& answered,
                      const std::vector<core::DetectedObject>& objects);

}  // namespace velmori::toolkit
