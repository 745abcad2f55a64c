// Boxes on pictures: the objects of an image, each in a colour of its own, and the answers of
// a query on its heat map, ranked, with their landmarks and a ring on the best one.

#include <velmori/toolkit/render.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>

#include <opencv2/imgproc.hpp>

#include <velmori/toolkit/answers.hpp>
#include <velmori/toolkit/report.hpp>
#include <velmori/toolkit/vocabulary.hpp>

#include "drawing.hpp"

namespace velmori::toolkit {

namespace {

using detail::Labeller;
using detail::Pen;

const cv::Scalar kAnswerColour(255, 255, 0);    // cyan: no colour of the heat map's scale
const cv::Scalar kLandmarkColour(80, 255, 80);  // green, dashed

cv::Rect rectOf(const core::LocalizedObject& object) { return {object.x, object.y, object.w, object.h}; }

std::string twoDecimals(float score) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", static_cast<double>(score));
  return text;
}

// "dog_0 0.98": the id, which starts with the class, and the class's score, for a class a
// detector or a boxes file named; objectness's "object_3" alone (its score says how much the
// object stands out, not how sure a class is).
std::string namedId(const core::LocalizedObject& object) {
  const std::string type = object.type();
  const auto score = object.classes.find(type);
  if (type == kDefaultObject || score == object.classes.end() || !std::isfinite(score->second)) return object.id;
  return object.id + " " + twoDecimals(score->second);
}

// "cup_0 0.90: red 0.93": the attribute that scores highest (NaN scores never win); the id
// alone when none has a score.
std::string describedLabel(const ObjectReport& object) {
  const core::AttrDescription* best = nullptr;
  for (const core::AttrDescription& a : object.attributes)
    if (std::isfinite(a.value) && (!best || a.value > best->value)) best = &a;
  if (!best) return namedId(object.object);
  return namedId(object.object) + ": " + best->attribute + " " + twoDecimals(best->value);
}

// The image with each box in the colour of its place in the list, labelled; all boxes first,
// so that no box is drawn over a label.
cv::Mat drawLabelledBoxes(const cv::Mat& image, const std::vector<std::pair<cv::Rect, std::string>>& boxes) {
  cv::Mat canvas = detail::colourCopy(image);
  const cv::Size size = detail::pictureSize(canvas.size());
  const double sx = static_cast<double>(size.width) / canvas.cols, sy = static_cast<double>(size.height) / canvas.rows;
  if (size != canvas.size())
    cv::resize(canvas, canvas, size, 0, 0, size.width >= canvas.cols ? cv::INTER_NEAREST : cv::INTER_AREA);
  const Pen pen = Pen::forPicture(canvas.size());
  std::vector<cv::Rect> drawn;
  for (const auto& [box, text] : boxes) drawn.push_back(detail::scaleRect(box, sx, sy));
  for (std::size_t k = 0; k < drawn.size(); ++k)
    detail::drawBox(canvas, drawn[k], detail::objectColour(k), pen.lineThickness);
  Labeller labels(canvas, pen, drawn);
  for (std::size_t k = 0; k < drawn.size(); ++k) labels.label(boxes[k].second, drawn[k], detail::objectColour(k));
  return canvas;
}

// The point of `mask` (box-sized, 255 on the object) deep inside it and nearest its centroid,
// in pixels of the box; the box's centre when the mask is empty or not box-sized.
cv::Point innerPoint(const cv::Mat& mask, cv::Size box) {
  const cv::Point centre(box.width / 2, box.height / 2);
  if (mask.type() != CV_8U || mask.size() != box || cv::countNonZero(mask) == 0) return centre;
  // Distances to the nearest pixel off the object; the box's border counts as off it.
  cv::Mat padded, distance;
  cv::copyMakeBorder(mask, padded, 1, 1, 1, 1, cv::BORDER_CONSTANT, cv::Scalar(0));
  cv::distanceTransform(padded, distance, cv::DIST_L2, cv::DIST_MASK_5);
  double deepest = 0.0;
  cv::minMaxLoc(distance, nullptr, &deepest);
  const cv::Moments m = cv::moments(mask, true);
  const cv::Point2d centroid(m.m10 / m.m00, m.m01 / m.m00);
  cv::Point best = centre;
  double nearest = std::numeric_limits<double>::infinity();
  for (int r = 0; r < mask.rows; ++r)
    for (int c = 0; c < mask.cols; ++c) {
      if (distance.at<float>(r + 1, c + 1) < 0.5 * deepest) continue;
      const double d = std::hypot(c - centroid.x, r - centroid.y);
      if (d < nearest) nearest = d, best = {c, r};
    }
  return best;
}

// "landmark", or with the ranks it serves when the answers have several landmarks.
std::map<std::size_t, std::string> landmarkLabels(const std::vector<Answer>& answers) {
  std::map<std::size_t, std::vector<std::size_t>> ranks;  // landmark -> the ranks it serves
  for (std::size_t k = 0; k < answers.size(); ++k)
    if (answers[k].landmark) ranks[*answers[k].landmark].push_back(k + 1);
  std::map<std::size_t, std::string> labels;
  for (const auto& [landmark, served] : ranks) {
    std::string text = "landmark";
    for (std::size_t k = 0; k < served.size() && ranks.size() > 1; ++k)
      text += (k == 0 ? " of #" : ", #") + std::to_string(served[k]);
    labels[landmark] = text;
  }
  return labels;
}

}  // namespace

cv::Mat drawObjects(const cv::Mat& image, const std::vector<core::LocalizedObject>& objects) {
  std::vector<std::pair<cv::Rect, std::string>> boxes;
  for (const core::LocalizedObject& o : objects) boxes.emplace_back(rectOf(o), o.id);
  return drawLabelledBoxes(image, boxes);
}

cv::Mat drawObjects(const cv::Mat& image, const SceneReport& report) {
  std::vector<std::pair<cv::Rect, std::string>> boxes;
  for (const ObjectReport& o : report.objects) boxes.emplace_back(rectOf(o.object), describedLabel(o));
  return drawLabelledBoxes(image, boxes);
}

std::optional<cv::Point> answerMarker(const ObjectAnswers& answered, const std::vector<core::DetectedObject>& objects) {
  if (answered.answers.empty()) return std::nullopt;
  const std::size_t best = answered.answers.front().object;
  CV_Assert(best < objects.size());
  const core::DetectedObject& o = objects[best];
  return cv::Point(o.object.x, o.object.y) + innerPoint(o.mask, {o.object.w, o.object.h});
}

cv::Mat renderAnswers(const cv::Mat& image, const ObjectAnswers& answered,
                      const std::vector<core::DetectedObject>& objects) {
  const std::vector<Answer>& answers = answered.answers;
  for (const Answer& a : answers) CV_Assert(a.object < objects.size() && (!a.landmark || *a.landmark < objects.size()));
  cv::Mat canvas = renderHeatmap(answered.result.field.mat, {answered.result.text, image, HeatScale::Scores});
  const HeatmapLayout layout = heatmapLayout(answered.result.field.mat.size());
  cv::Mat map = canvas(layout.map);  // boxes and labels stay on the map, off the legend
  const Pen pen = Pen::forPicture(map.size());
  const auto boxAt = [&](std::size_t object) { return layout.at(rectOf(objects[object].object)) - layout.map.tl(); };

  // Boxes first, the best answer's last and boldest; then the labels, the best placed first.
  const std::map<std::size_t, std::string> landmarks = landmarkLabels(answers);
  for (const auto& [landmark, text] : landmarks)
    detail::drawBox(map, boxAt(landmark), kLandmarkColour, pen.lineThickness, true);
  for (std::size_t k = answers.size(); k-- > 0;)
    detail::drawBox(map, boxAt(answers[k].object), kAnswerColour, k == 0 ? 2 * pen.lineThickness : pen.lineThickness);
  std::vector<cv::Rect> drawn;
  for (const Answer& a : answers) drawn.push_back(boxAt(a.object));
  for (const auto& [landmark, text] : landmarks) drawn.push_back(boxAt(landmark));
  Labeller labels(map, pen, drawn);
  for (std::size_t k = 0; k < answers.size(); ++k)
    labels.label("#" + std::to_string(k + 1) + " " + twoDecimals(answers[k].score), boxAt(answers[k].object),
                 kAnswerColour);
  for (const auto& [landmark, text] : landmarks)
    labels.label(text, boxAt(landmark), kLandmarkColour, Labeller::Side::Below);

  if (const std::optional<cv::Point> marker = answerMarker(answered, objects))
    detail::drawMarker(map, layout.at(*marker) - layout.map.tl(), pen);
  return canvas;
}

}  // namespace velmori::toolkit
