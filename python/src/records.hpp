#pragma once
// The core's records as the Python dataclasses of velmori.records, and boxes from Python.

#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include <velmori/structs.hpp>

namespace velmori::python {

/// velmori.records.DetectedObject for each object, in order.
pybind11::list objectsToPython(const std::vector<core::LocalizedObject>& objects);

/// velmori.records.Description for each description, in order.
pybind11::list descriptionsToPython(const std::vector<core::Description>& descriptions);

/// One object from what a box detector returned: a mapping {"box": (x, y, w, h), "classes":
/// {name: score}}, a (box, classes) pair, or anything with `box` and `classes` attributes (a
/// DetectedObject), at most kMaxNames classes. `what` names the record in errors
/// (TypeError/ValueError). Whether the box lies inside the image is for the caller to check
/// (insideImage), once it holds the Space's lock.
core::LocalizedObject objectFromPython(const pybind11::handle& record, const std::string& what);

}  // namespace velmori::python
