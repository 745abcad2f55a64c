#pragma once
// Words scored per object, not per pixel: its shape from its mask's outline, its size against
// the scene's other objects, its material from its pixels. Every score is in [0, 1].
//
// - Shape ("sphere", "cube", "cylinder", "long", "flat"): the outline is compared with the
//   outline each shape gives a camera looking down at a table: a sphere's is an ellipse (its
//   second moments'); a box's a hexagon at most (the hull cut to six corners: a cube in
//   perspective, or a square seen face on); an upright cylinder's a band with straight sides and
//   elliptical ends (the minimum-area rectangle with half ellipses at two opposite sides, as
//   deep as the outline's area asks). Each score is how well its outline covers the mask
//   (intersection over union), kept only near the best of the three; a sphere's outline must be
//   nearly round, a cylinder's band have straight sides and round ends both. "long" rises as the
//   minimum-area rectangle's long side goes from 1.9 to 2.6 times its short side; "flat" is such
//   an outline with round ends (a plate or coin seen from the side); the solids give way to them.
// - The tabletop nouns ("box", "cup", "bowl", "bottle") read the outline along the image's rows
//   (objects stand upright): a bottle is tall and narrow with a neck; a cup about as tall as wide
//   with no neck, and a handle out of one side or an open top (its top rows darker than its side,
//   and uneven); a bowl round and wider than tall, or open; a box the block a cube's outline is,
//   of any proportions, an oblong one most of all. The solid a noun explains gives way to it.
// - A found mask may hold the object's shadow: pixels of the floor's colour (the box's pixels
//   outside the mask) but darker are taken off where a solid then fits the outline better.
// - Size ("large", "small"): the mask's linear size against the other objects': its longest
//   extent (the long side of its minimum-area rectangle) weighed 0.7 with the square root of its
//   area 0.3, since a bowl, a bottle and a cube of one size reach about as far but cover very
//   different areas. Farther objects on a table or floor stand higher in the image and look
//   smaller, so each object's linear size is divided by its contact row's distance below a
//   horizon three quarters of an image height above the image, where that sorts the objects into
//   two sizes more clearly than their plain sizes do. The objects are split into the two groups
//   whose mean sizes lie farthest apart for their spread; "large" rises across that gap when the
//   larger group is 1.25 times the smaller or more, else softly across the median. One object
//   alone is 0.5 of each.
// - Material ("metal", "rubber"): a metal mirrors what is around it, so once the grain of the
//   render or sensor is filtered away it still holds strong structure and sharp lightness steps,
//   and its colour and saturation vary with what it mirrors; rubber and plastic shade smoothly in
//   one colour. Among other objects each of these also counts against the scene's median.
//   "rubber" is 1 - "metal".
//
// A user's attribute concept of the same name (a concepts file's, `velmori learn`'s) replaces
// the word in answers (for its synonyms too) and in reports.

#include <cstddef>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include <velmori/detection.hpp>

namespace velmori::toolkit {

enum class WordFamily { Shape, Size, Material };

/// "shape", "size" or "material".
const char* familyName(WordFamily family);

/// One word scored per object.
struct ObjectWord {
  std::string name;  // canonical: the name describe records carry
  WordFamily family;
  std::vector<std::string> synonyms;  // what a user may write instead
};

/// Every object word: the shapes sphere, cube, cylinder, long, flat, box, cup, bowl, bottle; the
/// sizes large, small; the materials metal, rubber; in that order.
const std::vector<ObjectWord>& objectWords();

/// The word `text` names: its canonical name, a synonym, or a plural of either ("cubes",
/// "boxes", "spheres"); null for any other text.
const ObjectWord* findObjectWord(const std::string& text);

/// The scores of every object word for each of `objects`: row i for object i, column k for word
/// k of objectWords(). `image` is the 8-bit image the objects were found on, BGR (the Space's
/// field "current"), BGRA or grey; each object's box must lie inside it. Throws
/// std::invalid_argument for another image type or an object outside it.
std::vector<std::vector<float>> scoreObjectWords(const cv::Mat& image,
                                                 const std::vector<core::DetectedObject>& objects);

// The families apart, each as scoreObjectWords scores it.

/// The shape scores of a mask (CV_8U, nonzero on the object): sphere, cube, cylinder, long, flat,
/// box, cup, bowl, bottle. `patch` (8-bit BGR, the mask's size: the object's box of the image)
/// shows whether a top is open; without it a cup is told by its handle alone. All 0 for a mask of
/// under 16 pixels.
std::vector<float> shapeScores(const cv::Mat& mask, const cv::Mat& patch = cv::Mat());

/// The "large" score of each object, against the others (see above), on an image of
/// `imageHeight` rows; "small" is 1 minus it.
std::vector<float> largeScores(const std::vector<core::DetectedObject>& objects, int imageHeight);

/// The "metal" score of one object of `image` (8-bit BGR), alone; 0.5 for a mask too small to tell.
float metalScore(const cv::Mat& image, const core::DetectedObject& object);

/// The "metal" score of each of `objects` of `image` (8-bit BGR), each also against the median
/// of the others; 0.5 for a mask too small to tell.
std::vector<float> metalScores(const cv::Mat& image, const std::vector<core::DetectedObject>& objects);

}  // namespace velmori::toolkit
