#pragma once
// What answers measure of one object or a pair: its size, the ground-plane reading of depth
// (behind, in front of, nearest, farthest) and the size comparatives (larger, smaller).
//
// The ground-plane reading: objects resting on a common ground, seen from above it. A farther
// object rests higher in the picture, so its base (the bottom edge of its box) has a smaller
// row; the apparent sizes are the check: a farther object usually looks smaller, and where the
// one farther by its base looks the larger, the reading is held with less confidence.
// Two objects give no depth cue (depthCueMissing) when
// - both boxes reach the image's bottom edge: where they rest is outside the picture;
// - one box lies within the other's with its base higher: resting on the ground behind the
//   other it would be hidden, and in front of it its base would be lower, so it stands on the
//   other, in it, or off the ground.

#include <optional>
#include <string>
#include <vector>

#include <velmori/detection.hpp>

namespace velmori::toolkit {

/// The size of an object: its mask's area in pixels (its box's area without a mask). Given the
/// row of the horizon (the ground's vanishing line, above every base), the area is corrected by
/// depth: divided by the square of the base's distance below the horizon, to which the apparent
/// size of a thing on the ground is proportional, so that two objects of one size anywhere on
/// the ground measure the same (in units of square rows). A base at or above the horizon is
/// taken one row below it.
double objectSize(const core::DetectedObject& object, std::optional<double> horizon = std::nullopt);

/// The row of an object's base: the bottom edge of its box (one past its last row).
double baseRow(const core::LocalizedObject& object);

/// The log of an object's linear size in pixels: 0.7 of the log of its mask's longest extent
/// (the long side of its minimum-area rectangle) and 0.3 of the log of its area's square root,
/// since a bowl, a bottle and a cube of one size class reach about as far but cover very
/// different areas. Its box's long side without a mask; 0 for an empty mask.
double logLinearSize(const core::DetectedObject& object);

/// The row of the horizon that physicalSizes assumes in an image of `imageRows` rows: three
/// quarters of the image's height above its top edge, where it lies for a camera looking down at
/// a table or a floor at 30 to 50 degrees (a negative row).
double assumedHorizon(int imageRows);

/// How two sizes are told apart: the split of sorted sizes into the two groups whose means lie
/// farthest apart for their spread (`clarity`, the squared gap over the mean squared spread);
/// `middle` is where the one group ends and the other begins, `gap` how far apart they are there.
struct SizeSplit {
  double middle = 0.0, gap = 0.0, clarity = 0.0;
};

/// The split of `logSizes` (at least two); with fewer, all 0.
SizeSplit splitSizes(std::vector<double> logSizes);

/// The log of each object's size as a person reads it in a picture of the ground: its linear
/// size (logLinearSize) divided by its base's distance below the assumed horizon
/// (assumedHorizon), to which the apparent size of a thing resting on the ground is
/// proportional, so that a far object is not small for being far. Where the plain linear sizes
/// split into two groups more clearly (splitSizes) than the divided ones, as in a picture taken
/// from straight above, which has no such depth, the plain ones. One object alone: its plain size.
std::vector<double> physicalSizes(const std::vector<core::DetectedObject>& objects, int imageRows);

/// Whether each object is a supporting surface: of a class things are put on (a detector's dining
/// table, bench or bed) with the base (bottom middle) of another object, itself no such class,
/// inside its box. Queries leave them out of what "object" names and so out of the depth reasoning
/// between the things on them; a query that names the class ("the cup on the table") still finds it.
std::vector<bool> supportingSurfaces(const std::vector<core::DetectedObject>& objects);

/// Why `a` and `b` give no depth cue in an image of `imageRows` rows, naming them by their ids;
/// nullopt when they do.
std::optional<std::string> depthCueMissing(const core::DetectedObject& a, const core::DetectedObject& b, int imageRows);

/// How much `trajector` is behind `landmark`, in [0, 1]: a logistic function of how much higher
/// its base is, in units of the two boxes' mean half height (0.5 when the bases are level, 0.73
/// one mean half height higher, 0.88 one mean height); where the object farther by its base looks the larger (the
/// square roots of the mask areas), the score's distance from 0.5 is scaled by their ratio, the
/// smaller over the larger, down to half. Symmetric: behind(a, b) = 1 - behind(b, a). Whether
/// the pair gives a depth cue at all is depthCueMissing's to say.
float behindScore(const core::DetectedObject& trajector, const core::DetectedObject& landmark);
/// The same with the objects' sizes (objectSize) given, for callers that score many pairs.
float behindScore(const core::LocalizedObject& trajector, double trajectorSize, const core::LocalizedObject& landmark,
                  double landmarkSize);

/// How much `trajector` is larger than `landmark`, in [0, 1], from their sizes (objectSize):
/// a^4 / (a^4 + b^4), 0.5 for equal areas, 0.84 for 1.5 times the area, 0.94 for twice. Queries
/// give it the squares of the physical sizes (physicalSizes), the areas they stand for.
float largerScore(const core::DetectedObject& trajector, const core::DetectedObject& landmark);
/// The same from the two sizes.
float largerScore(double trajectorSize, double landmarkSize);

}  // namespace velmori::toolkit
