/*
 * Turns a scene's image and object maps into one description per detected box. The image becomes
 * three scaled Lab planes, gaussian() turns those into one map per attribute, and the blurred
 * object maps yield the boxes. Each box then acts once as landmark: its attribute scores are
 * averages inside it, while relation maps are rebuilt from planes shifted by its mean and averaged
 * over the other boxes. The box list must be complete before that last loop, which reads it in
 * both roles.
 */
#include "reference_frame.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <string>

#include <opencv2/imgproc.hpp>

namespace bench {

using velmori::core::Description;

namespace {

void printRange(const std::string& label, const cv::Mat& m) {
  double lo = 0.0, hi = 0.0;
  cv::minMaxIdx(m, &lo, &hi);
  nowhere() << "Genereted " << label << " with range [ " << lo << " , " << hi << " ]" << std::endl;
}

// exp(-s^2 / 2) / (0.38 * sqrt(6.283)) over the weighted standard scores, dimensions in order.
cv::Mat gaussian(const GaussianSpec& model, const std::map<std::string, cv::Mat>& inputs, cv::Size size) {
  auto dims = model.dims;
  std::sort(dims.begin(), dims.end(), [](const auto& a, const auto& b) { return std::get<0>(a) < std::get<0>(b); });
  cv::Mat res = cv::Mat::zeros(size, CV_32F);
  // Dividing by this total makes the weights sum to 1, so it must not be zero. Thetas 0.2, 0.3 and
  // 2.0 become 0.08, 0.12 and 0.8.
  float sumTheta = 0.0f;
  for (const auto& d : dims) sumTheta += std::get<3>(d);
  for (const auto& [name, mu, sigma, theta] : dims) {
    cv::Mat zs;
    cv::subtract(inputs.at(name), cv::Scalar::all(mu), zs);
    cv::divide(zs, cv::Scalar::all(sigma), zs);
    cv::multiply(zs, cv::Scalar::all(theta / sumTheta), zs);
    printRange(name + " ", zs);
    cv::add(res, zs, res);
  }
  // The scores are summed before squaring, so deviations of opposite sign offset each other. A sum
  // of 0 gives the peak 1 / (2.507 * 0.38), about 1.05; a sum of 2 gives exp(-2) of that, about
  // 0.14.
  cv::multiply(res, res, res, 1.0);
  res.convertTo(res, -1, -0.5);
  cv::exp(res, res);
  res.convertTo(res, -1, 1.0 / (std::sqrt(6.283) * 0.38));
  printRange("mat", res);
  return res;
}

struct Box {
  std::string id;
  cv::Rect rect;
};

}  // namespace

std::vector<Description> referenceFrame(const Scene& scene, const std::vector<GaussianSpec>& attributes,
                                        const std::vector<GaussianSpec>& relations) {
  const cv::Mat image = scene.image.clone();
  const cv::Size size = image.size();

  // Colour: Lab planes scaled to (c / 255 - 0.5) * 3.
  cv::Mat lab;
  cv::cvtColor(image, lab, cv::COLOR_BGR2Lab);
  std::vector<cv::Mat> planes;
  cv::split(lab, planes);
  std::map<std::string, cv::Mat> colour;
  const char* names[] = {"lightness", "greenred", "blueyellow"};
  for (int k = 0; k < 3; ++k) {
    cv::Mat plane;
    planes[static_cast<std::size_t>(k)].convertTo(plane, CV_32F, 1.0 / 255, 0);
    cv::subtract(plane, cv::Scalar::all(0.5), plane);
    plane.convertTo(plane, CV_32F, 3.0);
    colour[names[k]] = plane;
  }

  // Attributes, once per frame.
  std::map<std::string, cv::Mat> attributeMaps;
  for (const auto& model : attributes) attributeMaps[model.name] = gaussian(model, colour, size);

  // Detection: blur, 8-bit mask, outer contours, boxes larger than 30 x 30.
  std::vector<Box> found;
  std::vector<std::pair<std::string, cv::Mat>> maps;
  for (std::size_t k = 0; k < scene.objectMaps.size(); ++k) {
    maps.emplace_back(objectName(static_cast<int>(k)), scene.objectMaps[k].clone());
  }
  // Text order puts obj10 before obj2, and it decides the numbers the boxes get below.
  std::sort(maps.begin(), maps.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [name, map] : maps) {
    cv::Mat smoothed = map.clone();
    // The mean spreads a blob 6 pixels each way: a window holding a single 0.9 pixel averages 0.9
    // / 169, and times 255 that is 1.36, which rounds to a nonzero mask value. Away from the
    // borders a 40-pixel box comes back 52 wide.
    cv::blur(smoothed, smoothed, cv::Size(13, 13), cv::Point(-1, -1), cv::BORDER_REFLECT_101);
    cv::Mat mask;
    smoothed.convertTo(mask, CV_8U, 255.0, 0.0);
    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(mask, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE);
    for (const auto& contour : contours) {
      const cv::Rect box = cv::boundingRect(contour);
      if (box.width * box.height > 900 && box.width > 30 && box.height > 30) {
        // The number runs on across maps, as in obj0_1, obj1_2, so ids stay unique.
        found.push_back({name + "_" + std::to_string(found.size() + 1), box});
      }
    }
  }

  // Description: every model in name order, relations evaluated against each landmark's box.
  std::vector<const GaussianSpec*> models;
  for (const auto& model : attributes) models.push_back(&model);
  for (const auto& model : relations) models.push_back(&model);
  std::sort(models.begin(), models.end(), [](const auto* a, const auto* b) { return a->name < b->name; });
  std::map<std::string, Description> descmap;
  for (std::size_t j = 0; j < found.size(); ++j) {
    cv::Mat focus = cv::Mat::zeros(size, CV_32F);
    focus(found[j].rect).setTo(1.0);
    for (const auto* model : models) {
      if (!model->onDiff) {
        const float score = static_cast<float>(cv::mean(attributeMaps.at(model->name)(found[j].rect))[0]);
        descmap[found[j].id].attributes.push_back({model->name, score});
        continue;
      }
      std::map<std::string, cv::Mat> diffs;
      for (const auto& dim : model->dims) {
        const std::string& name = std::get<0>(dim);
        // Drops the five characters of "_diff", so greenred_diff reads the greenred plane.
        const cv::Mat& base = colour.at(name.substr(0, name.size() - 5));
        cv::Mat weighted;
        cv::multiply(focus, base, weighted);
        // focus is 1 inside the landmark's box and 0 elsewhere, so its sum is the box area.
        const float mean = static_cast<float>(cv::sum(weighted)[0]) / static_cast<float>(cv::sum(focus)[0]);
        cv::Mat diff;
        cv::subtract(base, cv::Scalar::all(static_cast<double>(mean)), diff);
        diffs[name] = diff;
      }
      const cv::Mat relation = gaussian(*model, diffs, size);
      for (std::size_t i = 0; i < found.size(); ++i) {
        if (i == j) continue;
        // The other box is the trajector, so the score goes into its list under the landmark's id.
        const float score = static_cast<float>(cv::mean(relation(found[i].rect))[0]);
        descmap[found[i].id].relations.push_back({model->name, found[j].id, score});
      }
    }
  }
  std::vector<Description> result;
  for (auto& [id, description] : descmap) {
    description.trajector_id = id;
    result.push_back(description);
  }
  return result;
}

}  // namespace bench
