#pragma once
// How a user teaches a host a word its query used and nothing knows: a noun ("the dog") by an
// object concept, boxes of that class or a detector that knows it; an attribute ("the violet
// cup") or a relation ("under") by a concept of that kind. Each host says it in its own terms.

#include <string>

#include <velmori/toolkit/query.hpp>

namespace velmori::toolkit {

/// Whose terms a hint is in.
enum class Host {
  Tool,    // the velmori command line: velmori learn, --concepts, --boxes, --detector
  Python,  // the Python module: Space.learn, Space.add_box_detector, Space(detector=...)
};

/// The ways to teach the first word of `e`, to follow "to add one, " in a message: "learn it
/// (velmori learn --concept dog --type object ...) and give --concepts FILE, give boxes of class
/// 'dog' with --boxes FILE, or give --detector default (...)". A noun the default detector would
/// read as one of its classes names that detector, another noun asks for one that knows it.
/// Empty when the word is known as something else and only misused (Use::Attribute).
std::string howToTeach(const UnknownWordError& e, Host host);

}  // namespace velmori::toolkit
