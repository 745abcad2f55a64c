#include "outlines.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <vector>

#include <opencv2/imgproc.hpp>

namespace velmori::dimensions::detail {

namespace {

// Canny's thresholds on the log-lightness image (80 levels per factor e of light, under its 3 x 3
// Sobel): a strong edge is a step of about a tenth of the light, a weak one joined to it half that.
constexpr double kWeakEdge = 15.0;
constexpr double kStrongEdge = 30.0;

// L* + 16 on a log scale, 8 bits, into `out`.
void logLightness(const cv::Mat& lab, cv::Mat& out) {
  static const std::array<uchar, 256> levels = [] {
    std::array<uchar, 256> table{};
    for (int v = 0; v < 256; ++v) {
      const double l = v * 100.0 / 255.0;
      table[static_cast<std::size_t>(v)] = cv::saturate_cast<uchar>(kLevelsPerE * std::log((l + 16.0) / 16.0));
    }
    return table;
  }();
  out.create(lab.size(), CV_8U);
  for (int r = 0; r < lab.rows; ++r) {
    const cv::Vec3b* in = lab.ptr<cv::Vec3b>(r);
    uchar* o = out.ptr<uchar>(r);
    for (int c = 0; c < lab.cols; ++c) o[c] = levels[in[c][0]];
  }
}

}  // namespace

void lightnessEdges(const cv::Mat& lab, Enclosed& out) {
  // Kept from call to call on each thread, as `out` is by its caller: made afresh, each image of
  // the frame's size is memory the kernel maps in and clears again.
  thread_local cv::Mat lightness;
  logLightness(lab, lightness);
  cv::Canny(lightness, out.edges, kWeakEdge, kStrongEdge, 3, true);
  cv::dilate(out.edges, out.edges, cv::Mat());  // closes gaps of a pixel in an outline
}

void enclosedRegions(const cv::Mat& lab, double least, double most, Enclosed& out) {
  thread_local cv::Mat open, stats, centres;
  cv::bitwise_not(out.edges, open);
  const int count = cv::connectedComponentsWithStats(open, out.labels, stats, centres, 4, CV_32S);
  const double area = static_cast<double>(lab.total());
  out.enclosed.assign(static_cast<std::size_t>(count), 0);
  for (int k = 1; k < count; ++k) {
    const int x = stats.at<int>(k, cv::CC_STAT_LEFT), y = stats.at<int>(k, cv::CC_STAT_TOP);
    const int w = stats.at<int>(k, cv::CC_STAT_WIDTH), h = stats.at<int>(k, cv::CC_STAT_HEIGHT);
    const int pixels = stats.at<int>(k, cv::CC_STAT_AREA);
    const bool border = x == 0 || y == 0 || x + w == lab.cols || y + h == lab.rows;
    out.enclosed[static_cast<std::size_t>(k)] = !border && pixels >= least * area && pixels <= most * area;
  }
}

std::vector<float> outlineSharpness(const cv::Mat& lab, const Enclosed& regions, const std::vector<char>& which) {
  constexpr int kReach = 2;  // an edge pixel this near (square) to a region is on its outline
  std::vector<std::vector<float>> steps(which.size());
  thread_local cv::Mat lightness;
  logLightness(lab, lightness);
  const cv::Mat& labels = regions.labels;
  for (int r = 1; r + 1 < lab.rows; ++r) {
    const uchar* edge = regions.edges.ptr<uchar>(r);
    for (int c = 1; c + 1 < lab.cols; ++c) {
      if (edge[c] == 0) continue;
      std::size_t region = 0;
      for (int dr = -kReach; dr <= kReach && region == 0; ++dr) {
        const int rr = r + dr;
        if (rr < 0 || rr >= lab.rows) continue;
        for (int dc = -kReach; dc <= kReach; ++dc) {
          const int cc = c + dc;
          if (cc < 0 || cc >= lab.cols) continue;
          const auto k = static_cast<std::size_t>(labels.at<int>(rr, cc));
          if (which[k]) {
            region = k;
            break;
          }
        }
      }
      if (region == 0) continue;
      // Sobel's 3 x 3 gradient, scaled to a step per pixel.
      const auto at = [&](int dr, int dc) { return static_cast<float>(lightness.at<uchar>(r + dr, c + dc)); };
      const float gx = (at(-1, 1) + 2 * at(0, 1) + at(1, 1) - at(-1, -1) - 2 * at(0, -1) - at(1, -1)) / 8.0f;
      const float gy = (at(1, -1) + 2 * at(1, 0) + at(1, 1) - at(-1, -1) - 2 * at(-1, 0) - at(-1, 1)) / 8.0f;
      steps[region].push_back(std::sqrt(gx * gx + gy * gy));
    }
  }
  std::vector<float> sharpness(which.size(), 0.0f);
  for (std::size_t k = 0; k < which.size(); ++k) {
    std::vector<float>& s = steps[k];
    if (s.empty()) continue;
    const auto at = s.begin() + static_cast<std::ptrdiff_t>(s.size() * 9 / 10);
    std::nth_element(s.begin(), at, s.end());
    sharpness[k] = *at;
  }
  return sharpness;
}

void regionsWithOutlines(const Enclosed& regions, const std::vector<char>& keep, cv::Mat& marked) {
  marked.create(regions.labels.size(), CV_8U);
  for (int r = 0; r < marked.rows; ++r) {
    const int* l = regions.labels.ptr<int>(r);
    uchar* m = marked.ptr<uchar>(r);
    for (int c = 0; c < marked.cols; ++c) m[c] = keep[static_cast<std::size_t>(l[c])] ? 255 : 0;
  }
  // The outline itself belongs to the region it closes.
  thread_local cv::Mat grown;
  cv::dilate(marked, grown, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(5, 5)));
  cv::bitwise_and(grown, regions.edges, grown);
  cv::bitwise_or(marked, grown, marked);
}

}  // namespace velmori::dimensions::detail
