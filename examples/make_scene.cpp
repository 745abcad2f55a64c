// velmori-make-scene: draws the sample tabletop scene that the demo and the tests use.
//
//   velmori-make-scene OUT.png
//
// Seen from above, on a dark wooden table: a yellow book and a green ball at the back, and in
// front from left to right a red cup, a blue bowl and a red apple. Everything is drawn from
// fixed numbers and one seeded noise generator, so the picture is the same on every run.

#include <cmath>
#include <iostream>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace {

const cv::Size kSize(480, 360);

cv::Scalar bgr(int r, int g, int b) { return cv::Scalar(b, g, r); }

// Dark walnut with horizontal grain.
cv::Mat table() {
  cv::Mat image(kSize, CV_32FC3);
  for (int y = 0; y < kSize.height; ++y) {
    const float grain = 0.5f + 0.5f * std::sin(y * 0.21f + 3.0f * std::sin(y * 0.013f));
    for (int x = 0; x < kSize.width; ++x) {
      const float wave = 0.04f * std::sin(x * 0.02f + y * 0.05f);
      const float k = 0.85f + 0.15f * grain + wave;
      image.at<cv::Vec3f>(y, x) = cv::Vec3f(28.0f * k, 42.0f * k, 66.0f * k);
    }
  }
  return image;
}

void shadow(cv::Mat& image, const cv::Mat& shape) {
  cv::Mat offset;
  const cv::Mat shift = (cv::Mat_<double>(2, 3) << 1, 0, 7, 0, 1, 7);
  cv::warpAffine(shape, offset, shift, shape.size());
  cv::GaussianBlur(offset, offset, cv::Size(15, 15), 5);
  cv::Mat darken;
  cv::merge(std::vector<cv::Mat>(3, 1.0f - 0.55f * offset), darken);
  cv::multiply(image, darken, image);
}

// Paints `colour` through the mask `shape`, lit from the top left.
void paint(cv::Mat& image, const cv::Mat& shape, cv::Scalar colour, cv::Point centre, float radius) {
  for (int y = 0; y < image.rows; ++y)
    for (int x = 0; x < image.cols; ++x) {
      const float a = shape.at<float>(y, x);
      if (a <= 0.0f) continue;
      const float d = std::hypot(x - (centre.x - radius * 0.35f), y - (centre.y - radius * 0.35f)) / (radius * 1.6f);
      const float light = 1.08f - 0.22f * std::min(d, 1.0f);
      cv::Vec3f& p = image.at<cv::Vec3f>(y, x);
      for (int c = 0; c < 3; ++c)
        p[c] = (1.0f - a) * p[c] + a * std::min(255.0f, static_cast<float>(colour[c]) * light);
    }
}

cv::Mat mask() { return cv::Mat::zeros(kSize, CV_32F); }

void object(cv::Mat& image, const cv::Mat& shape, cv::Scalar colour, cv::Point centre, float radius) {
  shadow(image, shape);
  paint(image, shape, colour, centre, radius);
}

void book(cv::Mat& image) {
  cv::Mat shape = mask();
  cv::rectangle(shape, cv::Rect(40, 40, 130, 82), 1.0, cv::FILLED, cv::LINE_AA);
  object(image, shape, bgr(232, 200, 70), {105, 81}, 70);
  for (int y = 56; y < 112; y += 12)  // title lines on the cover
    cv::line(image, {62, y}, {148, y}, cv::Scalar(70, 175, 205), 2, cv::LINE_AA);
}

void ball(cv::Mat& image) {
  cv::Mat shape = mask();
  cv::circle(shape, {392, 72}, 32, 1.0, cv::FILLED, cv::LINE_AA);
  object(image, shape, bgr(80, 192, 92), {392, 72}, 32);
}

void cup(cv::Mat& image) {
  cv::Mat shape = mask();
  cv::circle(shape, {100, 252}, 38, 1.0, cv::FILLED, cv::LINE_AA);
  cv::rectangle(shape, cv::Rect(134, 244, 18, 16), 1.0, cv::FILLED, cv::LINE_AA);
  object(image, shape, bgr(228, 64, 64), {100, 252}, 38);
  cv::Mat inside = mask();
  cv::circle(inside, {100, 252}, 29, 1.0, cv::FILLED, cv::LINE_AA);
  paint(image, inside, bgr(200, 52, 56), {100, 252}, 29);
}

void bowl(cv::Mat& image) {
  cv::Mat shape = mask();
  cv::circle(shape, {245, 240}, 55, 1.0, cv::FILLED, cv::LINE_AA);
  object(image, shape, bgr(86, 140, 236), {245, 240}, 55);
  cv::Mat inside = mask();
  cv::circle(inside, {245, 240}, 42, 1.0, cv::FILLED, cv::LINE_AA);
  paint(image, inside, bgr(112, 162, 244), {245, 240}, 42);
}

void apple(cv::Mat& image) {
  cv::Mat shape = mask();
  cv::circle(shape, {402, 262}, 34, 1.0, cv::FILLED, cv::LINE_AA);
  object(image, shape, bgr(222, 58, 60), {402, 262}, 34);
  cv::line(image, {402, 258}, {407, 248}, cv::Scalar(30, 50, 90), 3, cv::LINE_AA);  // stem
}

}  // namespace

cv::Mat drawScene() {
  cv::Mat image = table();
  book(image);
  ball(image);
  cup(image);
  bowl(image);
  apple(image);
  cv::Mat noise(kSize, CV_32FC3);
  cv::RNG rng(20240611);
  rng.fill(noise, cv::RNG::NORMAL, 0.0, 1.2);
  image += noise;
  cv::Mat out;
  image.convertTo(out, CV_8UC3);
  return out;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: velmori-make-scene OUT.png" << std::endl;
    return 2;
  }
  if (!cv::imwrite(argv[1], drawScene())) {
    std::cerr << "velmori-make-scene: error: cannot write '" << argv[1] << "'" << std::endl;
    return 1;
  }
  return 0;
}
