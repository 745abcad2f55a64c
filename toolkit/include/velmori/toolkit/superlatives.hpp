#pragma once
// Superlatives and ordinals answered per object: "the largest grey object", "the leftmost
// cup", "the second ball from the left". A superlative ranks the objects its phrase matches by
// one measure; the phrase's scores weigh the ranking, so that an object that hardly matches the
// phrase does not take first place from one that does.
//
// The score of object i for "the k-th by the measure among the phrase" is
//   p_i x P(exactly k - 1 of the objects that measure more than i match the phrase),
// with p_i the phrase's score of i and each better-measured object j matching independently with
// q_j = p_j / max p (how well it matches beside the best match). With nouns that score 1 or 0
// the k-th matching object scores its phrase's score and every other object 0. Equal measures
// rank in object order.

#include <cstddef>
#include <string>
#include <vector>

#include <velmori/detection.hpp>

namespace velmori::toolkit {

/// The superlatives by their names in queries: largest, smallest, leftmost, rightmost, topmost,
/// bottommost, nearest, farthest, and closest (what "closest to" ranks by: its phrase's own
/// score, that of the relation near).
const std::vector<std::string>& superlativeNames();

/// Whether superlative `name` reads depth (nearest, farthest: the ground-plane reading of
/// measures.hpp), so that the objects it ranks need a depth cue between them.
bool readsDepth(const std::string& name);

/// Per object, how far it goes in the direction of superlative `name` (more is more so): the
/// physical size (physicalSizes, in an image of `imageRows` rows) for largest, its negative for
/// smallest; the box centre's column for
/// rightmost and row for bottommost, their negatives for leftmost and topmost; the base's row
/// for nearest, its negative for farthest; for closest the phrase's score of each object.
/// Throws InputError for another name.
std::vector<double> superlativeMeasure(const std::string& name, const std::vector<core::DetectedObject>& objects,
                                       const std::vector<float>& phrase, int imageRows);

/// The scores of "the `rank`-th (1 the first) by `measure` among the objects scored `phrase`"
/// (see above), in [0, 1]; all 0 when fewer objects match than the rank asks for.
std::vector<float> rankScores(const std::vector<float>& phrase, const std::vector<double>& measure, std::size_t rank);

/// Throws InputError (depthCueMissing's reason) when two objects that match `phrase` at least
/// half as well as the best match give no depth cue between them in an image of `imageRows`
/// rows: what is nearest among them cannot be read from the picture.
void requireDepthCues(const std::vector<float>& phrase, const std::vector<core::DetectedObject>& objects,
                      int imageRows);

}  // namespace velmori::toolkit
