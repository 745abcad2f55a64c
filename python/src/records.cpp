/*
 * Translates between the core's detection records and Python objects. Going out, each struct
 * becomes an instance of a Python record class, with its scores in a plain dict. Coming in,
 * objectFromPython accepts several shapes of record, reduces them to a box and a classes object,
 * and then converts both along one common path. Only the form of a box is checked here, not its
 * place in the image.
 */
#include "records.hpp"

#include <cmath>

#include "arguments.hpp"
#include "images.hpp"

namespace py = pybind11;

namespace velmori::python {

namespace {

// velmori.records, imported on first use (it imports this extension's package) and kept for the
// life of the process.
py::object recordType(const char* name) {
  static auto* records = new py::object(py::module_::import("velmori.records"));
  return records->attr(name);
}

std::map<std::string, float> classesFromPython(const py::handle& classes, const std::string& what) {
  // A str also passes PyMapping_Check, since it can be subscripted, and so needs its own test.
  if (!PyMapping_Check(classes.ptr()) || py::isinstance<py::str>(classes)) {
    throw py::type_error(what + ": classes must map names to scores, got " + describeType(classes));
  }
  std::map<std::string, float> out;
  for (const auto& [key, score] : boundedPairs(classes, what + ": classes")) {
    if (!py::isinstance<py::str>(key)) {
      throw py::type_error(what + ": class names must be str, got " + describeType(key));
    }
    const std::string name = key.cast<std::string>();
    // Assignment lets a later score replace an earlier one, should a mapping yield the same name
    // twice.
    out[name] = numberFromObject(score, what + ": the score of '" + name + "'");
  }
  return out;
}

}  // namespace

py::list objectsToPython(const std::vector<core::LocalizedObject>& objects) {
  const py::object make = recordType("DetectedObject");
  py::list out;
  for (const auto& object : objects) {
    py::dict classes;
    for (const auto& [name, score] : object.classes) classes[py::str(name)] = score;
    out.append(make(object.id, py::make_tuple(object.x, object.y, object.w, object.h), classes, object.type()));
  }
  return out;
}

py::list descriptionsToPython(const std::vector<core::Description>& descriptions) {
  const py::object make = recordType("Description");
  const py::object relation = recordType("Relation");
  py::list out;
  for (const auto& d : descriptions) {
    py::dict attributes;
    for (const auto& a : d.attributes) attributes[py::str(a.attribute)] = a.value;
    py::list relations;
    for (const auto& r : d.relations) relations.append(relation(r.relation, r.landmark_id, r.value));
    out.append(make(d.trajector_id, attributes, relations));
  }
  return out;
}

core::LocalizedObject objectFromPython(const py::handle& record, const std::string& what) {
  py::object box, classes;
  // Tuples and lists pass PyMapping_Check as well, because they support slices. The sequence test
  // keeps a (box, classes) tuple out of this branch, where it would fail for having no 'box'.
  if (PyMapping_Check(record.ptr()) && !py::isinstance<py::str>(record) && !PySequence_Check(record.ptr())) {
    const py::object mapping = py::reinterpret_borrow<py::object>(record);
    if (!mapping.contains("box")) throw py::value_error(what + " has no 'box'");
    box = mapping["box"];
    // Classes may be missing from a mapping and then count as empty; the box may not.
    classes = mapping.contains("classes") ? py::object(mapping["classes"]) : py::object(py::dict());
  } else if (py::hasattr(record, "box") && py::hasattr(record, "classes")) {
    box = record.attr("box");
    classes = record.attr("classes");
  } else if (py::isinstance<py::tuple>(record) && py::len(record) == 2) {
    box = py::reinterpret_borrow<py::tuple>(record)[0];
    classes = py::reinterpret_borrow<py::tuple>(record)[1];
  } else {
    throw py::type_error(what +
                         " must be {'box': (x, y, w, h), 'classes': {name: score}} or a (box, classes) pair, got " +
                         describeType(record));
  }
  const auto [x, y, w, h] = boxFromObject(box, what + " box");
  core::LocalizedObject object;
  object.classes = classesFromPython(classes, what);
  object.x = x;
  object.y = y;
  object.w = w;
  object.h = h;
  return object;
}

}  // namespace velmori::python
