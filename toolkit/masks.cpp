#include <velmori/toolkit/masks.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>

#include <opencv2/imgproc.hpp>

namespace velmori::toolkit {

namespace {

// Boxes smaller than this a side hold too few pixels for colour models: they keep their box.
constexpr int kSmallestSide = 8;
// cv::grabCut's colour models need samples of the background; fewer outside the box than this
// and the box's own outer ring is read as probable background too.
constexpr int kFewestBackground = 64;
// The border method compares each pixel with at most this many colours of the ring.
constexpr int kBorderSamples = 64;
// grabCut starts its colour models with k-means from cv::theRNG(): seeded, the same box always
// gives the same mask, whatever the thread ran before.
constexpr std::uint64_t kSeed = 0x6d61736bu;

void checkOptions(const MaskOptions& o) {
  const auto fail = [](const std::string& what) { throw std::invalid_argument("mask options: " + what); };
  if (o.workingSide < 16 || o.workingSide > 1024) fail("workingSide must lie in 16..1024");
  if (o.iterations < 1 || o.iterations > 10) fail("iterations must lie in 1..10");
  if (!(o.margin >= 0.05f && o.margin <= 1.0f)) fail("margin must lie in [0.05, 1]");
  if (!(o.minFill >= 0.0f && o.minFill <= 1.0f)) fail("minFill must lie in [0, 1]");
}

void checkImage(const cv::Mat& image) {
  if (image.type() != CV_8UC1 && image.type() != CV_8UC3 && image.type() != CV_8UC4)
    throw std::invalid_argument("boxMask: expected an 8-bit grey, BGR or BGRA image");
}

// A region of the image as 8-bit BGR, its own copy.
cv::Mat bgrOf(const cv::Mat& region) {
  cv::Mat bgr;
  if (region.type() == CV_8UC1) cv::cvtColor(region, bgr, cv::COLOR_GRAY2BGR);
  else if (region.type() == CV_8UC4) cv::cvtColor(region, bgr, cv::COLOR_BGRA2BGR);
  else bgr = region.clone();
  return bgr;
}

// The box with a ring of the image around it, shrunk so that the box's longer side is at most
// the working side.
struct Window {
  cv::Rect around;  // the box and its ring, in the image (clipped to it)
  cv::Mat pixels;   // `around`, shrunk: 8-bit BGR
  cv::Rect box;     // the box, in `pixels`
};

Window windowOf(const cv::Mat& image, const cv::Rect& box, const MaskOptions& o) {
  const int mx = static_cast<int>(std::ceil(box.width * o.margin));
  const int my = static_cast<int>(std::ceil(box.height * o.margin));
  Window w;
  w.around = cv::Rect(box.x - mx, box.y - my, box.width + 2 * mx, box.height + 2 * my) &
             cv::Rect(0, 0, image.cols, image.rows);
  const cv::Mat bgr = bgrOf(image(w.around));
  const double scale = std::min(1.0, static_cast<double>(o.workingSide) / std::max(box.width, box.height));
  const cv::Size small(std::max(1, static_cast<int>(std::lround(w.around.width * scale))),
                       std::max(1, static_cast<int>(std::lround(w.around.height * scale))));
  if (small == w.around.size()) w.pixels = bgr;
  else cv::resize(bgr, w.pixels, small, 0, 0, cv::INTER_AREA);
  const double sx = static_cast<double>(small.width) / w.around.width;
  const double sy = static_cast<double>(small.height) / w.around.height;
  const cv::Point from(static_cast<int>(std::floor((box.x - w.around.x) * sx)),
                       static_cast<int>(std::floor((box.y - w.around.y) * sy)));
  const cv::Point to(static_cast<int>(std::ceil((box.br().x - w.around.x) * sx)),
                     static_cast<int>(std::ceil((box.br().y - w.around.y) * sy)));
  w.box = cv::Rect(from, to) & cv::Rect(cv::Point(0, 0), small);
  return w;
}

// Outside the box: background; inside: probably the object. Where the box leaves too little
// outside it (it reaches the image's edges), its own outer ring is probably background too.
cv::Mat seedMarks(const Window& w) {
  cv::Mat marks(w.pixels.size(), CV_8U, cv::Scalar(cv::GC_BGD));
  marks(w.box).setTo(cv::GC_PR_FGD);
  if (w.pixels.total() - w.box.area() < static_cast<std::size_t>(kFewestBackground)) {
    const int ring = std::max(1, std::min(w.box.width, w.box.height) / 10);
    cv::Mat inner = marks(w.box);
    inner.setTo(cv::GC_PR_BGD);
    inner(cv::Rect(ring, ring, std::max(0, w.box.width - 2 * ring), std::max(0, w.box.height - 2 * ring)))
        .setTo(cv::GC_PR_FGD);
  }
  return marks;
}

// 255 where cv::grabCut, seeded by the marks, takes the window's pixels for the object.
cv::Mat grabCutObject(const Window& w, int iterations) {
  cv::Mat marks = seedMarks(w), background, foreground;
  const cv::RNG saved = cv::theRNG();
  cv::theRNG() = cv::RNG(kSeed);
  try {
    cv::grabCut(w.pixels, marks, cv::Rect(), background, foreground, iterations, cv::GC_INIT_WITH_MASK);
  } catch (const cv::Exception&) {
    // Too few distinct colours for its models (a flat box): the caller keeps the box.
    cv::theRNG() = saved;
    return cv::Mat(w.pixels.size(), CV_8U, cv::Scalar(0));
  }
  cv::theRNG() = saved;
  cv::Mat object = (marks & 1) * 255;  // GC_FGD and GC_PR_FGD are the odd marks
  return object;
}

// 255 where a pixel's colour lies far from every colour of the background marks: far as Otsu's
// threshold over the box's distances puts it.
cv::Mat borderObject(const Window& w) {
  const cv::Mat marks = seedMarks(w);
  std::vector<cv::Vec3f> ring;
  for (int r = 0; r < marks.rows; ++r)
    for (int c = 0; c < marks.cols; ++c)
      if ((marks.at<std::uint8_t>(r, c) & 1) == 0) ring.push_back(w.pixels.at<cv::Vec3b>(r, c));
  std::vector<cv::Vec3f> samples;
  const std::size_t step = std::max<std::size_t>(1, ring.size() / kBorderSamples);
  for (std::size_t k = 0; k < ring.size(); k += step) samples.push_back(ring[k]);
  cv::Mat distance(w.pixels.size(), CV_8U, cv::Scalar(0));
  for (int r = w.box.y; r < w.box.br().y; ++r)
    for (int c = w.box.x; c < w.box.br().x; ++c) {
      const cv::Vec3f colour = w.pixels.at<cv::Vec3b>(r, c);
      double nearest = 255.0;
      for (const cv::Vec3f& s : samples) nearest = std::min(nearest, cv::norm(colour - s));
      distance.at<std::uint8_t>(r, c) = cv::saturate_cast<std::uint8_t>(nearest);
    }
  cv::Mat object(w.pixels.size(), CV_8U, cv::Scalar(0));
  if (samples.empty()) return object;
  cv::Mat inside;
  cv::threshold(distance(w.box), inside, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU);
  inside.copyTo(object(w.box));
  return object;
}

// The mask without specks: the components of at least a tenth of the largest one.
cv::Mat withoutSpecks(const cv::Mat& mask) {
  cv::Mat labels, stats, centroids;
  const int n = cv::connectedComponentsWithStats(mask, labels, stats, centroids, 8, CV_32S);
  int largest = 0;
  for (int k = 1; k < n; ++k) largest = std::max(largest, stats.at<int>(k, cv::CC_STAT_AREA));
  cv::Mat kept(mask.size(), CV_8U, cv::Scalar(0));
  for (int k = 1; k < n; ++k)
    if (stats.at<int>(k, cv::CC_STAT_AREA) * 10 >= largest) kept.setTo(255, labels == k);
  return kept;
}

// The window's object mask brought back to the image's pixels, cut to the box.
cv::Mat toBox(const cv::Mat& object, const Window& w, const cv::Rect& box) {
  cv::Mat full;
  if (object.size() == w.around.size()) full = object;
  else cv::resize(object, full, w.around.size(), 0, 0, cv::INTER_LINEAR);
  cv::Mat mask;
  cv::threshold(full(box - w.around.tl()), mask, 127, 255, cv::THRESH_BINARY);
  return mask;
}

}  // namespace

cv::Mat boxMask(const cv::Mat& image, const cv::Rect& box, const MaskOptions& options) {
  checkOptions(options);
  // In 64 bits: x + width of a box far outside would wrap around in int.
  const bool inside = box.width > 0 && box.height > 0 && box.x >= 0 && box.y >= 0 &&
                      std::int64_t{box.x} + box.width <= image.cols && std::int64_t{box.y} + box.height <= image.rows;
  if (!inside)
    throw std::invalid_argument("boxMask: the box lies outside the " + std::to_string(image.cols) + "x" +
                                std::to_string(image.rows) + " image");
  checkImage(image);
  const cv::Mat whole(box.size(), CV_8U, cv::Scalar(255));
  if (options.method == MaskMethod::Box || std::min(box.width, box.height) < kSmallestSide) return whole;
  const Window w = windowOf(image, box, options);
  const cv::Mat found = options.method == MaskMethod::GrabCut ? grabCutObject(w, options.iterations) : borderObject(w);
  const cv::Mat mask = toBox(withoutSpecks(found), w, box);
  const double fill = static_cast<double>(cv::countNonZero(mask)) / static_cast<double>(box.area());
  return fill < options.minFill ? whole : mask;
}

std::vector<core::DetectedObject> maskedObjects(const cv::Mat& image, const std::vector<core::LocalizedObject>& boxes,
                                                const MaskOptions& options) {
  checkOptions(options);
  std::vector<core::DetectedObject> objects(boxes.size());
  std::vector<std::exception_ptr> failures(boxes.size());
  cv::parallel_for_(cv::Range(0, static_cast<int>(boxes.size())), [&](const cv::Range& range) {
    for (int k = range.start; k < range.end; ++k) {
      const core::LocalizedObject& b = boxes[static_cast<std::size_t>(k)];
      try {
        objects[static_cast<std::size_t>(k)] = {b, boxMask(image, cv::Rect(b.x, b.y, b.w, b.h), options)};
      } catch (...) {
        failures[static_cast<std::size_t>(k)] = std::current_exception();  // rethrown on the calling thread
      }
    }
  });
  for (const std::exception_ptr& failure : failures)
    if (failure) std::rethrow_exception(failure);
  return objects;
}

double maskOverlap(const core::DetectedObject& a, const core::DetectedObject& b) {
  const cv::Rect ra(a.object.x, a.object.y, a.object.w, a.object.h), rb(b.object.x, b.object.y, b.object.w, b.object.h);
  const double areaA = cv::countNonZero(a.mask), areaB = cv::countNonZero(b.mask);
  if (areaA == 0 || areaB == 0) return 0.0;
  const cv::Rect both = ra & rb;
  if (both.empty()) return 0.0;
  cv::Mat common;
  cv::bitwise_and(a.mask(both - ra.tl()), b.mask(both - rb.tl()), common);
  const double shared = cv::countNonZero(common);
  return shared / (areaA + areaB - shared);
}

}  // namespace velmori::toolkit
