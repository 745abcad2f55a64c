#pragma once
// The colour of an object, measured over the pixels of its mask that show it: specular
// highlights and deep shadow left out, for the colour words of the naming model.

#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include <velmori/detection.hpp>

namespace velmori::representation {
class ColourName;
}

namespace velmori::core {

class Space;

/// Whether `name` is a colour word: one of representation::colourNames() or a synonym of one.
bool isColourWord(const std::string& name);

/// The object with its mask narrowed to the pixels that show its colour, from the Space's
/// lightness, greenred and blueyellow fields: without specular highlights (on an object of clear
/// colour, pixels well above its median lightness that keep under half of its chroma) and without
/// deep shadow (pixels under 45 % of its median lightness). The object as it is when its mask is
/// empty, when the object has neither, or when under a third of its pixels would remain.
/// cv::Exception when the colour fields are missing or the object does not fit the image.
DetectedObject colourPixels(Space& space, const DetectedObject& object);

/// maskMean of the maps of the colour names `names` (their fields in the Space) over the object,
/// bit for bit, in the order of `names`, read from the Space's cell map
/// (representation::colourCellMap) over the object's mask only: the names' image-sized maps are
/// not made. Pass colourPixels of the object for colour words' scores. cv::Exception when the cell
/// map is not a CV_32F map of the image's size or the object does not fit it.
std::vector<float> colourNameMeans(Space& space, const std::vector<const representation::ColourName*>& names,
                                   const DetectedObject& object);

/// The score of the attribute `name`, whose field is `map`, over the object: for a colour word
/// (isColourWord) the mean over colourPixels, otherwise maskMean over the whole mask. The report
/// and the per-object answers score every attribute so, finding each object's colour pixels once
/// for all colour words.
float attributeScore(Space& space, const std::string& name, const cv::Mat& map, const DetectedObject& object);

}  // namespace velmori::core
