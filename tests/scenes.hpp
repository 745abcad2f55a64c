#pragma once
// Small tabletop scenes drawn for the tests of objectness and detection: a table (plain, wood
// with light falling off, or woven cloth), objects with soft shadows, and sensor noise. Every
// length is given for a 320 x 240 scene and scaled, so the same scene can be drawn at any size.

#include <cmath>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace scenes {

enum class Table { Plain, Wood, Cloth };

inline std::string nameOf(Table t) { return t == Table::Plain ? "plain" : t == Table::Wood ? "wood" : "cloth"; }

enum class Shape { Disc, Square };

struct Thing {
  cv::Point2d centre;  // in the 320 x 240 scene
  double radius;       // half the side for a square
  cv::Scalar bgr;
  Shape shape = Shape::Disc;

  /// The object's box at `scale`.
  cv::Rect box(double scale) const {
    const double r = radius * scale;
    return {cvRound(centre.x * scale - r), cvRound(centre.y * scale - r), cvRound(2 * r), cvRound(2 * r)};
  }
};

// The table at float precision, before objects: light falls off from the top left corner.
inline cv::Mat table(Table kind, cv::Size size, double scale) {
  cv::Mat image(size, CV_32FC3);
  for (int y = 0; y < size.height; ++y) {
    for (int x = 0; x < size.width; ++x) {
      const double u = x / scale, v = y / scale;  // scene coordinates
      const double light = 1.05 - 0.25 * std::hypot(u, v) / 400.0;
      cv::Vec3d colour;
      if (kind == Table::Plain) {
        colour = {238, 240, 242};
      } else if (kind == Table::Wood) {
        const double grain = 0.5 + 0.5 * std::sin(v * 0.35 + 2.5 * std::sin(u * 0.02));
        colour = cv::Vec3d(45, 80, 125) * (0.8 + 0.2 * grain);
      } else {
        const bool warp = (static_cast<int>(u / 3) + static_cast<int>(v / 3)) % 2 == 0;
        colour = warp ? cv::Vec3d(150, 170, 185) : cv::Vec3d(120, 135, 160);
      }
      const cv::Vec3d lit = colour * light;
      image.at<cv::Vec3f>(y, x) =
          cv::Vec3f(static_cast<float>(lit[0]), static_cast<float>(lit[1]), static_cast<float>(lit[2]));
    }
  }
  return image;
}

/// The scene at `scale` (1 is 320 x 240): the table, each thing's shadow cast down and right,
/// the things shaded from the top left, and seeded noise.
inline cv::Mat draw(Table kind, const std::vector<Thing>& things, double scale = 1.0) {
  const cv::Size size(cvRound(320 * scale), cvRound(240 * scale));
  cv::Mat image = table(kind, size, scale);
  for (const Thing& t : things) {
    cv::Mat shape = cv::Mat::zeros(size, CV_32F);
    const cv::Point centre(cvRound(t.centre.x * scale), cvRound(t.centre.y * scale));
    const int r = cvRound(t.radius * scale);
    if (t.shape == Shape::Disc) {
      cv::circle(shape, centre, r, 1.0, cv::FILLED, cv::LINE_AA);
    } else {
      cv::rectangle(shape, t.box(scale), 1.0, cv::FILLED, cv::LINE_AA);
    }
    cv::Mat shadow;
    const cv::Mat shift = (cv::Mat_<double>(2, 3) << 1, 0, 4 * scale, 0, 1, 4 * scale);
    cv::warpAffine(shape, shadow, shift, size);
    cv::GaussianBlur(shadow, shadow, cv::Size(), 3 * scale);
    cv::Mat dark;
    cv::merge(std::vector<cv::Mat>(3, 1.0f - 0.45f * shadow), dark);
    cv::multiply(image, dark, image);
    for (int y = 0; y < size.height; ++y) {
      for (int x = 0; x < size.width; ++x) {
        const float a = shape.at<float>(y, x);
        if (a <= 0.0f) continue;
        const double d = std::hypot(x - (centre.x - 0.4 * r), y - (centre.y - 0.4 * r)) / (1.8 * r);
        const double light = 1.08 - 0.25 * std::min(d, 1.0);
        cv::Vec3f& p = image.at<cv::Vec3f>(y, x);
        for (int c = 0; c < 3; ++c) p[c] = (1 - a) * p[c] + a * static_cast<float>(std::min(255.0, t.bgr[c] * light));
      }
    }
  }
  cv::Mat noise(size, CV_32FC3);
  cv::RNG(20240611).fill(noise, cv::RNG::NORMAL, 0.0, 2.0);
  image += noise;
  cv::Mat out;
  image.convertTo(out, CV_8UC3);
  return out;
}

/// Intersection over union of two boxes.
inline double iou(const cv::Rect& a, const cv::Rect& b) {
  const double inter = (a & b).area();
  return inter / (a.area() + b.area() - inter);
}

}  // namespace scenes
