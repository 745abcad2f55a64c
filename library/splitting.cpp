#include "splitting.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "lab_units.hpp"

namespace velmori::core::detail {

namespace {

struct Peak {
  cv::Point at;
  float radius;  // the distance to the blob's edge
};

// The centres of a blob's bulges, from its distance transform. The blob is flooded from its
// widest point down (pixels in order of falling distance, joined to their flooded 4-neighbours);
// where two flooded parts meet, the distance there is the width of the neck between them. Two
// bulges are one object when the neck is at least `neck` times the smaller one's radius, so a
// ring, a bent or an elongated object stays whole while touching objects part. Bulges below a
// quarter of the largest radius are the blob's ragged edge, a handle or a shadow, not objects.
std::vector<Peak> bulges(const cv::Mat& distance, float neck) {
  double largest = 0.0;
  cv::minMaxLoc(distance, nullptr, &largest);
  const auto floor = static_cast<float>(std::max(1.5, 0.25 * largest));
  // Parts still apart below this level meet at a neck narrower than `neck` times any bulge
  // that counts: the flooding can stop there.
  const float lowest = neck * floor;
  const int cols = distance.cols;
  const auto* d = distance.ptr<float>();  // continuous: made by distanceTransform
  // Pixels from the widest down, in steps of a quarter pixel (a bucket sort).
  constexpr float kStep = 4.0f;
  const int levels = static_cast<int>(largest * kStep) + 1;
  std::vector<int> start(static_cast<std::size_t>(levels) + 1, 0);
  const auto level = [&](int i) { return levels - 1 - static_cast<int>(d[i] * kStep); };
  const int total = static_cast<int>(distance.total());
  for (int i = 0; i < total; ++i) {
    if (d[i] >= lowest && d[i] > 0.0f) ++start[static_cast<std::size_t>(level(i)) + 1];
  }
  for (int k = 0; k < levels; ++k) start[static_cast<std::size_t>(k) + 1] += start[static_cast<std::size_t>(k)];
  std::vector<int> order(static_cast<std::size_t>(start.back()));
  for (int i = 0; i < total; ++i) {
    if (d[i] >= lowest && d[i] > 0.0f) order[static_cast<std::size_t>(start[static_cast<std::size_t>(level(i))]++)] = i;
  }
  std::vector<int> parent(distance.total(), -1), top(distance.total(), -1);  // -1: not flooded yet
  std::vector<char> marked(distance.total(), 0);
  const auto root = [&](int i) {
    while (parent[static_cast<std::size_t>(i)] != i) {
      parent[static_cast<std::size_t>(i)] = parent[static_cast<std::size_t>(parent[static_cast<std::size_t>(i)])];
      i = parent[static_cast<std::size_t>(i)];
    }
    return i;
  };
  const auto join = [&](int a, int b, float width) {  // two parts meet where the blob is `width` wide
    const int peakA = top[static_cast<std::size_t>(a)], peakB = top[static_cast<std::size_t>(b)];
    const float smaller = std::min(d[peakA], d[peakB]);
    if (smaller >= floor && width < neck * smaller) {
      marked[static_cast<std::size_t>(peakA)] = marked[static_cast<std::size_t>(peakB)] = 1;
    }
    if (d[peakA] < d[peakB]) std::swap(a, b);
    parent[static_cast<std::size_t>(b)] = a;  // the part with the wider bulge goes on
  };
  std::vector<int> roots;
  for (const int i : order) {
    parent[static_cast<std::size_t>(i)] = i;
    top[static_cast<std::size_t>(i)] = i;
    bool alone = true;  // a pixel below a bulge joins it; only parts it then links are compared
    const int r = i / cols, c = i % cols;
    const std::array<int, 4> neighbours = {c > 0 ? i - 1 : -1, c + 1 < cols ? i + 1 : -1, r > 0 ? i - cols : -1,
                                           r + 1 < distance.rows ? i + cols : -1};
    for (const int n : neighbours) {
      if (n < 0 || parent[static_cast<std::size_t>(n)] < 0) continue;
      const int a = root(i), b = root(n);
      if (a == b) continue;
      if (alone) {
        parent[static_cast<std::size_t>(a)] = b;
        alone = false;
      } else {
        join(a, b, d[i]);
      }
    }
  }
  // The parts still apart would meet below `lowest`: each that holds a bulge is an object.
  for (const int i : order) {
    if (root(i) == i && d[top[static_cast<std::size_t>(i)]] >= floor) roots.push_back(i);
  }
  for (std::size_t k = 1; k < roots.size(); ++k) join(root(roots[0]), root(roots[k]), 0.0f);
  std::vector<Peak> peaks;
  for (const int i : order) {  // widest first
    if (marked[static_cast<std::size_t>(i)]) peaks.push_back({{i % cols, i / cols}, d[i]});
  }
  return peaks;
}

// Whether a side above another (mean colours in CIELAB units, a* and b* offset by 128) is the
// same object's face lit from above: lighter, of the same hue or both grey. Under light from
// above a top face is lighter than the front below it by more than shades of one colour allow
// in BGR once a bright channel saturates (a red box's top).
bool litFromAbove(const cv::Vec3d& upper, const cv::Vec3d& lower) {
  constexpr double kGrey = 8.0;       // chroma below which a colour is a grey
  constexpr double kHue = 15.0;       // hue angles this near (degrees) are one hue
  constexpr double kMostLight = 2.5;  // the top's L* + 16 is at most this many times the front's
  // (a white object over a black one is two objects)
  if (upper[0] <= lower[0] || upper[0] + 16.0 > kMostLight * (lower[0] + 16.0)) return false;
  const double ua = upper[1] - 128.0, ub = upper[2] - 128.0, la = lower[1] - 128.0, lb = lower[2] - 128.0;
  const double cu = std::hypot(ua, ub), cl = std::hypot(la, lb);
  if (cu < kGrey || cl < kGrey) return cu < kGrey && cl < kGrey;
  return (ua * la + ub * lb) / (cu * cl) >= std::cos(kHue * CV_PI / 180.0);
}

constexpr double kLeastSide = 0.05;  // a colour side holds at least this share of its blob

// The blob's inside, away from its outline, where every window sees the background.
cv::Mat insideOf(const cv::Mat& blob) {
  cv::Mat inside;
  cv::erode(blob, inside, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(5, 5)));
  return inside;
}

// The sides of a blob that differ clearly in colour from the sides next to them: the parts that
// strong colour edges cut it into, each large and lying along the blob's outline, neighbouring
// parts of nearly one colour or of shades of one colour (the lit and the shaded side of an object,
// a book's spine and cover) joined into one side. Boxes of different colours side by side, which
// no neck tells apart, are sides; a label or a highlight inside an object does not reach its
// outline, and a small part is not an object. `colour` holds the blob's crops.
std::vector<cv::Mat> colourSides(const cv::Mat& blob, const Colour& colour) {
  constexpr double kAlongside = 0.3;  // and runs along the outline for this share of its own edge
  // Near the outline every window sees the background: only the blob's inside is searched. The
  // outline is a band a few pixels wide: the object's own edge may lie a little inside the blob's.
  const cv::Mat inside = insideOf(blob);
  cv::Mat core;
  const cv::Mat regions = inside & ~colour.edges();
  cv::Mat labels;
  const int count = cv::connectedComponents(regions, labels, 4, CV_32S);
  std::vector<int> areas(static_cast<std::size_t>(count), 0);
  for (int r = 0; r < labels.rows; ++r) {
    const int* row = labels.ptr<int>(r);
    for (int c = 0; c < labels.cols; ++c) ++areas[static_cast<std::size_t>(row[c])];
  }
  const double blobArea = cv::countNonZero(blob);
  std::vector<int> large;
  for (int label = 1; label < count; ++label) {
    if (areas[static_cast<std::size_t>(label)] >= kLeastSide * blobArea) large.push_back(label);
  }
  if (large.size() < 2) return {};  // one part: nothing to split (most blobs)
  cv::erode(inside, core, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(7, 7)));
  const cv::Mat outline = inside & ~core;
  const cv::Mat across = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(11, 11));
  struct Side {
    cv::Mat mask, reach;  // the side, and the side grown across an edge
    RegionColour mean;
    double row;  // its middle's row
  };
  std::vector<Side> candidates;
  for (const int label : large) {
    const cv::Mat mask = labels == label;
    cv::Mat shrunk, reach;
    cv::erode(mask, shrunk, cv::Mat());
    if (cv::countNonZero(mask & outline) < kAlongside * cv::countNonZero(mask & ~shrunk)) continue;
    cv::dilate(mask, reach, across);
    const cv::Moments m = cv::moments(mask, true);
    candidates.push_back({mask, reach, RegionColour(colour, mask), m.m00 > 0.0 ? m.m01 / m.m00 : 0.0});
  }
  // Neighbouring parts of one colour, or shades of one colour (a book's cover and its spine),
  // are one side; the sides left are those with a neighbour.
  const std::size_t n = candidates.size();
  std::vector<std::size_t> group(n);
  for (std::size_t k = 0; k < n; ++k) group[k] = k;
  const auto root = [&](std::size_t k) {
    while (group[k] != k) k = group[k] = group[group[k]];
    return k;
  };
  std::vector<std::vector<bool>> touching(n, std::vector<bool>(n, false));
  for (std::size_t a = 0; a < n; ++a) {
    for (std::size_t b = a + 1; b < n; ++b) {
      const Side &one = candidates[a], &other = candidates[b];
      touching[a][b] = touching[b][a] =
          cv::countNonZero(one.reach & other.mask) > 0 || cv::countNonZero(other.reach & one.mask) > 0;
      const bool lit =
          one.row < other.row ? litFromAbove(one.mean.lab, other.mean.lab) : litFromAbove(other.mean.lab, one.mean.lab);
      if (touching[a][b] && (lit || one.mean.alike(other.mean))) group[root(a)] = root(b);
    }
  }
  std::vector<cv::Mat> sides;
  for (std::size_t g = 0; g < n; ++g) {
    if (root(g) != g) continue;
    cv::Mat side(blob.size(), CV_8U, cv::Scalar(0));
    bool neighbours = false;
    for (std::size_t k = 0; k < n; ++k) {
      if (root(k) != g) continue;
      side |= candidates[k].mask;
      for (std::size_t j = 0; j < n; ++j) neighbours = neighbours || (touching[k][j] && root(j) != g);
    }
    if (neighbours) sides.push_back(side);
  }
  return sides;
}

// The colour sides of a blob read on its region at a finer resolution (`fine`, a whole number of
// times the blob's size, made only now: most blobs never need it), brought back to the blob's
// size. Edges are a few pixels wide at any size: on the reduced copy a small object beside a large
// one (a dark cup touching a bowl) has almost no pixels free of them, so its colour never makes a
// side of its own; on a copy twice as large each way it has four times the pixels and the same edges.
std::vector<cv::Mat> finerSides(const cv::Mat& blob, const FineImage& fineImage) {
  const Colour fine(fineImage());
  cv::Mat enlarged;
  cv::resize(blob, enlarged, fine.bgr.size(), 0, 0, cv::INTER_NEAREST);
  std::vector<cv::Mat> sides;
  for (const cv::Mat& side : colourSides(enlarged, fine)) {
    cv::Mat reduced;
    cv::resize(side, reduced, blob.size(), 0, 0, cv::INTER_AREA);
    reduced = (reduced >= 128) & blob;
    if (cv::countNonZero(reduced) > 0) sides.push_back(reduced);
  }
  // Sides of like sizes would have shown on the reduced copy too, unless the blob is so small
  // that its edges fill it (fur, a cat's ear): only a small side beside a larger one counts.
  constexpr double kSmallSide = 0.25;  // the smallest side's area at most this share of the largest's
  // And a small side inside the larger one's box is a part of it (a label, a band round a cup,
  // its inside seen from above), as whole objects side by side barely share their boxes.
  constexpr double kInside = 0.5;  // share of the small side's box inside the larger one's
  if (sides.size() < 2) return {};
  std::vector<int> areas;
  for (const cv::Mat& side : sides) areas.push_back(cv::countNonZero(side));
  const auto smallest = static_cast<std::size_t>(std::min_element(areas.begin(), areas.end()) - areas.begin());
  const auto largest = static_cast<std::size_t>(std::max_element(areas.begin(), areas.end()) - areas.begin());
  const cv::Rect small = cv::boundingRect(sides[smallest]), large = cv::boundingRect(sides[largest]);
  if (areas[smallest] > kSmallSide * areas[largest] || (small & large).area() >= kInside * small.area()) return {};
  return sides;
}

// The depth of the outline's deepest dent below its convex hull, in pixels.
double deepestDent(const std::vector<cv::Point>& outline) {
  std::vector<int> hull;
  cv::convexHull(outline, hull, false, false);
  if (hull.size() < 4) return 0.0;
  std::vector<cv::Vec4i> defects;
  try {
    cv::convexityDefects(outline, hull, defects);
  } catch (const cv::Exception&) {  // an outline that crosses itself: call it dented
    return std::numeric_limits<double>::infinity();
  }
  int deepest = 0;
  for (const cv::Vec4i& d : defects) deepest = std::max(deepest, d[3]);
  return deepest / 256.0;  // fixed point, 8 fractional bits
}

// A blob shared among its bulges alone: each pixel goes to the bulge whose inscribed circle it
// is nearest to (outside it: least distance past the rim), which parts touching round objects
// along the line where they touch.
std::vector<cv::Mat> byBulges(const cv::Mat& blob, const std::vector<Peak>& peaks) {
  std::vector<cv::Mat> parts(peaks.size());
  for (auto& part : parts) part = cv::Mat(blob.size(), CV_8U, cv::Scalar(0));
  for (int r = 0; r < blob.rows; ++r) {
    const uchar* in = blob.ptr<uchar>(r);
    for (int c = 0; c < blob.cols; ++c) {
      if (in[c] == 0) continue;
      std::size_t best = 0;
      float nearest = std::numeric_limits<float>::infinity();
      for (std::size_t k = 0; k < peaks.size(); ++k) {
        const float dx = static_cast<float>(c - peaks[k].at.x), dy = static_cast<float>(r - peaks[k].at.y);
        const float past = std::sqrt(dx * dx + dy * dy) - peaks[k].radius;
        if (past < nearest) {
          nearest = past;
          best = k;
        }
      }
      parts[best].at<uchar>(r, c) = 255;
    }
  }
  return parts;
}

// Splits one blob (a 0/255 mask with a margin of background around it) into its objects: a
// marker for each bulge and for each side of its own colour that holds no bulge, the background
// around the blob one more, then a watershed over the colour image, whose edges decide where
// touching objects part; bulges alone share the blob by their inscribed circles.
std::vector<cv::Mat> splitBlob(const cv::Mat& blob, const std::vector<cv::Point>& outline, const Colour& colour,
                               const FineImage& fine, float neck) {
  constexpr double kConvex = 0.97;     // share of its hull a blob without a neck fills
  constexpr double kBoxLike = 0.84;    // share of its smallest enclosing rectangle a box's outline fills
  constexpr double kDent = 0.05;       // a dent this deep, relative to the blob's size, parts objects
  constexpr double kDentPixels = 2.0;  // and at least this deep: a drawn disc's edge dents by one
  // A convex blob has no neck: one bulge. (Small discs, drawn in pixels, fill a little less of their
  // hull: they have no bulges either.)
  std::vector<cv::Point> hull;
  cv::convexHull(outline, hull);
  const double area = cv::contourArea(outline);
  const bool convex = area >= kConvex * cv::contourArea(hull);
  std::vector<Peak> peaks;
  if (!convex) {
    cv::Mat distance;
    cv::distanceTransform(blob, distance, cv::DIST_L2, cv::DIST_MASK_3);
    peaks = bulges(distance, neck);
  }
  cv::Mat markers(blob.size(), CV_32S, cv::Scalar(0));
  int next = 2;  // 1 is the background around the blob
  for (const Peak& peak : peaks) {
    cv::circle(markers, peak.at, std::max(1, static_cast<int>(0.3f * peak.radius)), cv::Scalar(next++), cv::FILLED);
  }
  // Objects side by side with no neck between them make a box-like outline (boxes, books), or one
  // with a dent where one stands out of the other (a cup over its saucer's rim). A round outline
  // with neither (an ellipse fills pi / 4 of its rectangle) is one object: a ball or a candy, whose
  // lit and shaded sides may differ in colour as much as two objects do.
  const bool round = peaks.size() <= 1 && area < kBoxLike * cv::minAreaRect(outline).size.area() &&
                     deepestDent(outline) < std::max(kDentPixels, kDent * std::sqrt(area));
  if (round) return {blob};
  std::vector<cv::Mat> sides = colourSides(blob, colour);
  // A blob with no edge inside it is of one colour: nothing hides there.
  if (sides.empty() && fine && cv::countNonZero(insideOf(blob) & colour.edges()) > 0) {
    sides = finerSides(blob, fine);
  }
  for (const cv::Mat& side : sides) {
    const bool holdsBulge =
        std::any_of(peaks.begin(), peaks.end(), [&](const Peak& p) { return side.at<uchar>(p.at) != 0; });
    if (!holdsBulge) markers.setTo(next++, side & (markers == 0));
  }
  const int objects = next - 2;
  if (objects < 2) return {blob};
  // Where colours part the blob too, the watershed follows their edges.
  if (sides.empty() && objects == static_cast<int>(peaks.size())) return byBulges(blob, peaks);
  markers.setTo(1, ~blob);
  // Outside the blob, a colour far from the blob's own, so the background marker floods into
  // the blob last: the blob is shared among its objects only.
  const cv::Scalar own = cv::mean(colour.bgr, blob);
  cv::Scalar far;
  for (int c = 0; c < 3; ++c) far[c] = own[c] > 127.0 ? 0.0 : 255.0;
  cv::Mat image = colour.bgr.clone();
  image.setTo(far, ~blob);
  cv::watershed(image, markers);
  std::vector<cv::Mat> parts;
  for (int label = 2; label < next; ++label) {
    cv::Mat part = (markers == label) & blob;
    if (cv::countNonZero(part) > 0) parts.push_back(part);
  }
  return parts;
}

// Whether the colour jumps by about `change` all along the boundary before line `at` (a row or
// a column of `inside`), pixel by pixel: two objects meet along the whole of a seam, while a
// handle with the table seen through it, or a cup's round opening, changes the colour of a few
// lines on only part of their length.
bool straightAcross(const cv::Mat& inside, const cv::Mat& bgr, const cv::Mat& lab, bool rows, int at,
                    const cv::Vec3d& change) {
  constexpr double kAlong = 0.8;       // share of the seam's pixels that must jump
  constexpr double kShadeAngle = 5.0;  // degrees between the two sides' colours, at most
  const double size = cv::norm(change);
  const cv::Vec3d towards = change / size;
  const int length = rows ? inside.cols : inside.rows;
  const auto pixel = [&](int line, int j, cv::Vec3d& out) {  // false outside the part's inside
    const int r = rows ? line : j, c = rows ? j : line;
    if (r < 0 || c < 0 || r >= inside.rows || c >= inside.cols || inside.at<uchar>(r, c) == 0) return false;
    out = labUnitsOffset(lab.at<cv::Vec3b>(r, c));
    return true;
  };
  const auto bgrAt = [&](int line, int j) {
    const cv::Vec3b p = rows ? bgr.at<cv::Vec3b>(line, j) : bgr.at<cv::Vec3b>(j, line);
    return cv::Vec3d(p[0], p[1], p[2]);
  };
  int seen = 0, jumping = 0;
  cv::Vec3d before, after;
  for (int j = 0; j < length; ++j) {
    cv::Vec3d b1, b2, a1, a2;
    if (!pixel(at - 3, j, b1) || !pixel(at - 2, j, b2) || !pixel(at + 1, j, a1) || !pixel(at + 2, j, a2)) continue;
    ++seen;
    jumping += ((a1 + a2 - b1 - b2) * 0.5).dot(towards) >= 0.5 * size;
    before += bgrAt(at - 3, j) + bgrAt(at - 2, j);
    after += bgrAt(at + 1, j) + bgrAt(at + 2, j);
  }
  // The two objects are of one colour (else their colour sides part them): lit differently.
  return seen > 0 && jumping >= kAlong * seen && shadesOfOne(before, after, kShadeAngle);
}

// Whether the part's lower outline comes down furthest in its middle, below both its ends: a box
// seen across a corner (its near upright edge lowest, each side face rising away from it) or a
// cylinder's round base. The seams across such a part are the edges of one solid between its
// faces, each lit differently; two boxes stacked or side by side, seen face on, stand on one
// straight line, or on two, one lower than the other (a step, lowest at one end).
bool lowestInTheMiddle(const cv::Mat& part, const cv::Rect& box) {
  constexpr double kEnds = 0.1;   // the ends are read this share of the width in from each side
  constexpr double kDrop = 0.06;  // the middle comes this share of the height or more below them
  const auto bottom = [&](int c) {
    for (int r = box.y + box.height - 1; r >= box.y; --r) {
      if (part.at<uchar>(r, c) != 0) return r;
    }
    return box.y;
  };
  const int left = box.x + static_cast<int>(kEnds * box.width);
  const int right = box.x + box.width - 1 - static_cast<int>(kEnds * box.width);
  if (right - left < 4) return false;
  int lowest = box.y;
  for (int c = left + (right - left) / 4; c <= right - (right - left) / 4; ++c) lowest = std::max(lowest, bottom(c));
  return lowest - std::max(bottom(left), bottom(right)) >= kDrop * box.height;
}

// A straight seam across a part where its colour jumps: two objects of one colour stacked or
// side by side (boxes, books), whose outline shows no neck and whose colours differ only by how
// each is lit. Lines (rows, then columns) of the part's inside are averaged; a seam lies between
// two lines where the colours of the lines on each side, carried on along their own trend to the
// seam, differ by at least kStep: smooth shading carries on across, a seam jumps. Only seams in
// the middle of the part count, so a handle, a box's top face or a cup's opening near an end
// never make an object of their own. Returns the part's two sides, or nothing.
std::optional<std::pair<cv::Mat, cv::Mat>> seamCut(const cv::Mat& part, const Colour& colour) {
  constexpr double kStep = 3.0;          // the jump at a seam, in CIELAB units
  constexpr double kLitTop = 8.0;        // L* the line above a row seam is lighter by, at most, for a cut
  constexpr int kBand = 5;               // lines fitted on each side
  constexpr int kLeast = 4;              // pixels a line needs to count
  constexpr double kMiddle = 0.3;        // seams lie this share of the part's extent or more from its ends
  constexpr double kLeastShare = 0.25;   // and leave this share of its pixels or more on each side
  constexpr double kRectangular = 0.84;  // share of its box that the part fills
  // Boxes and books seen from the front are upright rectangles, and so are two of them side by
  // side or stacked, nearly: a round or irregular part (a ball, a cup, a candy) is shaded, not
  // stacked. (The seams looked for run along rows and columns, so the upright box is the one.)
  const cv::Rect box = cv::boundingRect(part);
  if (box.empty() || cv::countNonZero(part(box)) < kRectangular * box.area()) return std::nullopt;
  if (lowestInTheMiddle(part, box)) return std::nullopt;
  const cv::Mat &bgr = colour.bgr, &lab = colour.lab();
  cv::Mat inside;  // the outline's pixels mix with the background
  cv::erode(part, inside, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(5, 5)));
  struct Cut {
    double step = 0.0;
    bool rows = true;
    int at = 0;
    double lighter = 0.0;  // L* after the seam less L* before it
  } best;
  for (const bool rows : {true, false}) {
    const int first = rows ? box.y : box.x, n = rows ? box.height : box.width;
    std::vector<cv::Vec3d> sum(static_cast<std::size_t>(n));
    std::vector<int> count(static_cast<std::size_t>(n), 0);
    for (int r = box.y; r < box.y + box.height; ++r) {
      const uchar* in = inside.ptr<uchar>(r);
      const cv::Vec3b* px = lab.ptr<cv::Vec3b>(r);
      for (int c = box.x; c < box.x + box.width; ++c) {
        if (in[c] == 0) continue;
        const auto k = static_cast<std::size_t>((rows ? r : c) - first);
        sum[k] += labUnitsOffset(px[c]);
        ++count[k];
      }
    }
    // The colour the lines [from, to) lead to at line `at`: a straight line fitted to their mean
    // colours (each line weighed by its pixels), if each line holds enough pixels.
    const auto towards = [&](int from, int to, double at) -> std::optional<cv::Vec3d> {
      if (from < 0 || to > n) return std::nullopt;
      double w = 0.0, wx = 0.0, wxx = 0.0;
      cv::Vec3d wy, wxy;
      for (int k = from; k < to; ++k) {
        const int pixels = count[static_cast<std::size_t>(k)];
        if (pixels < kLeast) return std::nullopt;
        const cv::Vec3d mean = sum[static_cast<std::size_t>(k)] / pixels;
        w += pixels;
        wx += pixels * k;
        wxx += static_cast<double>(pixels) * k * k;
        wy += pixels * mean;
        wxy += pixels * k * mean;
      }
      const double spread = w * wxx - wx * wx;
      if (spread <= 0.0) return std::nullopt;
      const cv::Vec3d slope = (w * wxy - wx * wy) / spread;
      return (wy - wx * slope) / w + at * slope;
    };
    // The jump in colour across the boundary before line k: each side's trend carried to the
    // boundary, so smooth shading on either side jumps by nothing. The line on each side of the
    // boundary is skipped (the seam itself is blurred).
    const auto jump = [&](int k) {
      const double at = k - 0.5;
      const auto before = towards(k - 1 - kBand, k - 1, at), after = towards(k + 1, k + 1 + kBand, at);
      return before && after ? *after - *before : cv::Vec3d();
    };
    const int from = static_cast<int>(std::ceil(kMiddle * n)), to = static_cast<int>(std::floor((1.0 - kMiddle) * n));
    for (int k = from; k <= to; ++k) {
      const cv::Vec3d change = jump(k);
      const double step = cv::norm(change);
      if (step >= kStep && step > best.step && straightAcross(inside, bgr, lab, rows, first + k, change)) {
        best = {step, rows, first + k, change[0]};
      }
    }
  }
  // Lighter above than below is how light from above falls on one object: its top face over its
  // front, a cylinder's lit top over its shaded side. (Lines near such a seam, whose trends run
  // across it, jump too, either way: the largest jump is the seam itself.)
  if (best.step <= 0.0 || (best.rows && best.lighter < -kLitTop)) return std::nullopt;
  cv::Mat a = part.clone(), b = part.clone();
  const cv::Rect whole(0, 0, part.cols, part.rows);
  const cv::Rect before = best.rows ? cv::Rect(0, 0, part.cols, best.at) : cv::Rect(0, 0, best.at, part.rows);
  b(before & whole).setTo(0);
  a.setTo(0, b);
  const double area = cv::countNonZero(part);
  if (std::min(cv::countNonZero(a), cv::countNonZero(b)) < kLeastShare * area) return std::nullopt;
  return std::make_pair(a, b);
}

// The parts cut further at seams, each side again (two objects stacked beside a third).
std::vector<cv::Mat> cutAtSeams(std::vector<cv::Mat> parts, const Colour& colour) {
  constexpr int kRounds = 2;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<cv::Mat> next;
    for (cv::Mat& part : parts) {
      auto sides = seamCut(part, colour);
      if (!sides) {
        next.push_back(std::move(part));
        continue;
      }
      next.push_back(std::move(sides->first));
      next.push_back(std::move(sides->second));
    }
    const bool cut = next.size() > parts.size();
    parts = std::move(next);
    if (!cut) break;
  }
  return parts;
}

// Parts of one colour whose boxes mostly overlap, joined again: objects side by side barely share
// their boxes, while a saucer around its cup has two bulges, one each side, each boxed around the
// cup (the cup, of another colour, stays apart).
std::vector<cv::Mat> joinWrapped(std::vector<cv::Mat> parts, const Colour& colour) {
  constexpr double kShared = 0.5;  // share of the smaller box inside the other
  for (bool joined = true; joined;) {
    joined = false;
    for (std::size_t a = 0; a < parts.size() && !joined; ++a) {
      for (std::size_t b = a + 1; b < parts.size() && !joined; ++b) {
        const cv::Rect ra = cv::boundingRect(parts[a]), rb = cv::boundingRect(parts[b]);
        const double smaller = std::min(ra.area(), rb.area());
        if ((ra & rb).area() < kShared * smaller) continue;
        if (!RegionColour(colour, parts[a]).alike(RegionColour(colour, parts[b]))) continue;
        parts[a] |= parts[b];
        parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(b));
        joined = true;
      }
    }
  }
  return parts;
}

}  // namespace

std::vector<cv::Mat> splitIntoObjects(const cv::Mat& blob, const std::vector<cv::Point>& outline, const Colour& colour,
                                      float neck, const FineImage& fine) {
  return joinWrapped(cutAtSeams(splitBlob(blob, outline, colour, fine, neck), colour), colour);
}

}  // namespace velmori::core::detail
