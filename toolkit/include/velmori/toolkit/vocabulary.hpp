#pragma once
// The default vocabulary: what a Space knows with no concepts file. The colour names (red,
// orange, yellow, green, cyan, blue, purple, pink, brown, black, white, grey) of the library's
// colour-naming model (velmori/colour_names.hpp), the relations left, right, above, below and
// near, and an object map "object" (objectness: how much each pixel differs from the background).

#include <set>
#include <string>
#include <vector>

namespace velmori::core {
class Space;
}

namespace velmori::toolkit {

/// The relations the default vocabulary holds and that per-object answers score from the
/// objects' positions.
const std::vector<std::string>& defaultRelations();

/// The attributes the default vocabulary holds: the colour names, sorted.
std::set<std::string> defaultAttributes();

/// The name of the default object map, and so the class of every object it finds.
inline const std::string kDefaultObject = "object";

/// Registers the library's dimensions with `space`: bias, color (lightness, greenred,
/// blueyellow) and position (x, y), under the names they give, without running them as
/// Space::addDimension does to learn the names. So no image is needed yet, and the first image's
/// fields are not made twice.
void addDimensions(core::Space& space);

/// Registers the default vocabulary with `space` (its fields need the colour and position
/// dimensions registered; no image is needed yet). With `objects` false the object map is left out (a concepts file
/// that brings object concepts of its own replaces it).
void addDefaultVocabulary(core::Space& space, bool objects = true);

}  // namespace velmori::toolkit
