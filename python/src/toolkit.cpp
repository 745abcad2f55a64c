// What the Python module takes from the toolkit: the concepts file, scene reports, queries and
// detection with options. Records cross as the toolkit's own JSON text, parsed by Python's json,
// so they are the very records the command line prints.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/imgproc.hpp>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <velmori/detection.hpp>
#include <velmori/toolkit/answers.hpp>
#include <velmori/toolkit/concepts.hpp>
#include <velmori/toolkit/image.hpp>
#include <velmori/toolkit/object_words.hpp>
#include <velmori/toolkit/query.hpp>
#include <velmori/toolkit/query_words.hpp>
#include <velmori/toolkit/report.hpp>
#include <velmori/toolkit/teaching.hpp>
#include <velmori/toolkit/vocabulary.hpp>

#include "arguments.hpp"
#include "images.hpp"
#include "space.hpp"

namespace py = pybind11;

namespace velmori::python {

namespace tk = velmori::toolkit;

namespace {

// Calls into Python, so the GIL must be held; the callers here use it after their GIL release or
// PySpace::run has ended. A JSON null comes out as None.
py::object fromJson(const std::string& text) { return py::module_::import("json").attr("loads")(text); }

// A path argument: str or os.PathLike.
std::string pathText(const py::handle& path, const std::string& what) {
  // os.fspath alone would also accept bytes, which has no __fspath__. This test turns bytes away
  // and names the argument in the error.
  if (!py::isinstance<py::str>(path) && !py::hasattr(path, "__fspath__")) {
    throw py::type_error(what + " must be a str or os.PathLike, got " + describeType(path));
  }
  return text(py::module_::import("os").attr("fspath")(path), what);
}

// A value JSON cannot hold (NaN, an infinity) in a concept record, named as the concepts-file
// parser names other faults: by concept and field.
void checkFiniteValues(const py::handle& records, const py::object& dumps) {
  if (!py::isinstance(records, py::module_::import("collections.abc").attr("Mapping"))) return;  // the parser says
  // Uses the Python-level items(), because a Mapping need not be a dict.
  for (const auto& item : records.attr("items")()) {
    const py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    const py::handle record = pair[1];
    // A record of another kind, such as a list, has no fields to name here. It stays in the object
    // that conceptsFromPython encodes and hands to the parser.
    if (!py::isinstance<py::dict>(record)) continue;
    for (const auto& [field, value] : py::reinterpret_borrow<py::dict>(record)) {
      try {
        // The encoded text is dropped; the call is made for the ValueError that allow_nan=False
        // raises on a NaN or infinity at any depth. For {"red": {"thetas": {"x_diff": nan}}} the
        // failing field is "thetas", so the message starts with concept 'red', field 'thetas' and
        // does not mention x_diff.
        dumps(value, py::arg("allow_nan") = false);
      } catch (py::error_already_set& e) {
        // A value that json cannot encode at all, such as a set, raises TypeError, which goes on
        // to the caller unchanged.
        if (!e.matches(PyExc_ValueError)) throw;
        throw tk::InputError("concept '" + std::string(py::str(pair[0])) + "', field '" + std::string(py::str(field)) +
                             "': not a finite number (NaN or infinity)");
      }
    }
  }
}

// Concepts from Python: {name: record} as load_concepts gives, or the whole file's object
// {"version": 1, "concepts": {...}}. Checked by the toolkit's parser (velmori.InputError).
tk::ConceptSet conceptsFromPython(const py::handle& concepts) {
  if (!py::isinstance(concepts, py::module_::import("collections.abc").attr("Mapping"))) {
    throw py::type_error("concepts must be a dict of concept records, got " + describeType(concepts));
  }
  py::dict file;
  // The key "concepts" alone decides which form was given. {"version": 1, "concepts": {"red":
  // {...}}} is used as it stands, and {"red": {...}} is wrapped below into that same shape, so the
  // parser sees one layout.
  if (py::bool_(concepts.attr("__contains__")("concepts"))) {
    // A dict is shared here, not copied, while another Mapping is copied into a new dict. Writing
    // to file in this branch would therefore change the caller's own object.
    file = py::dict(py::reinterpret_borrow<py::object>(concepts));
  } else {
    file["version"] = 1;
    file["concepts"] = concepts;
  }
  const py::object dumps = py::module_::import("json").attr("dumps");
  // Runs before the whole object is encoded, because the ValueError from that later call would not
  // say which concept and field held the value.
  checkFiniteValues(file["concepts"], dumps);
  std::string textForm;
  try {
    // Still refuses NaN and infinity for what the check above passes over, such as a "version" of
    // NaN or a number inside a record that is not a dict. Those errors carry json's own message
    // after "concepts: ".
    textForm = dumps(file, py::arg("allow_nan") = false).cast<std::string>();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    throw tk::InputError("concepts: " + std::string(py::str(e.value())));
  }
  // Parsing needs nothing but the C++ string, so other Python threads may run meanwhile. Being
  // declared last, nogil is destroyed first, and the GIL is held again when file and dumps drop
  // their Python references, also when the parser throws.
  py::gil_scoped_release nogil;
  return tk::parseConcepts(textForm);
}

// Goes through the toolkit's file text and keeps its "concepts" member, so the result is the
// {name: record} form that conceptsFromPython wraps again when it is passed back.
py::dict conceptsToPython(const tk::ConceptSet& concepts) {
  return fromJson(tk::formatConcepts(concepts))["concepts"].cast<py::dict>();
}

// The object records of velmori.records with masks (bool, the box's shape).
py::list detectedToPython(const std::vector<core::DetectedObject>& objects) {
  // Looked up once, before the loop, and then called for each object with id, box, classes, type
  // and mask by position, so the order of the arguments in the call must match the record's
  // parameters.
  const py::object make = py::module_::import("velmori.records").attr("DetectedObject");
  py::list out;
  for (const auto& d : objects) {
    const core::LocalizedObject& o = d.object;
    py::dict classes;
    for (const auto& [name, score] : o.classes) classes[py::str(name)] = score;
    py::array_t<bool> mask({d.mask.rows, d.mask.cols});
    // This view does no bounds checks; the loops stay inside because the array was made with the
    // mask's own rows and cols. A mask of 30 rows and 40 columns gives an array of shape (30, 40).
    auto view = mask.mutable_unchecked<2>();
    for (int r = 0; r < d.mask.rows; ++r) {
      // Takes the address row by row, since the rows of a cv::Mat need not follow each other
      // without gaps. Elements are read as single bytes, so the mask must be 8-bit with one
      // channel; any nonzero value, 1 or 255, becomes True.
      const auto* row = d.mask.ptr<unsigned char>(r);
      for (int c = 0; c < d.mask.cols; ++c) view(r, c) = row[c] != 0;
    }
    out.append(make(o.id, py::make_tuple(o.x, o.y, o.w, o.h), classes, o.type(), mask));
  }
  return out;
}

// The library's option names in a message as the keyword arguments spell them.
std::string pythonNames(std::string message) {
  const std::pair<const char*, const char*> names[] = {
      {"minArea", "min_area"}, {"maxArea", "max_area"}, {"mergeOverlap", "merge_overlap"}};
  for (const auto& [from, to] : names) {
    // Replaces every occurrence, resuming the search at the replacement. That ends because no new
    // spelling contains its old one: "minArea" becomes "min_area", where "minArea" is not found
    // again. A pair whose new name contained the old one would loop for ever.
    for (auto at = message.find(from); at != std::string::npos; at = message.find(from, at)) {
      message.replace(at, std::string(from).size(), to);
    }
  }
  return message;
}

}  // namespace

// Free functions go on the module and methods on the Space class passed in. The bindings with long
// work follow one order: Python arguments become C++ values, the library works without the GIL or
// inside PySpace::run, and Python results are built afterwards. Keep to it when adding one, since
// Python objects must not be touched while the GIL is released.
void bindToolkit(py::module_& m, py::class_<PySpace>& cls) {
  m.def(
      "load_concepts",
      [](const py::object& path) {
        const std::string p = pathText(path, "path");
        // Declared outside the inner scope so that it outlives the GIL release: reading fills it
        // without the GIL, and conceptsToPython, which calls Python's json, runs once the GIL is
        // back.
        tk::ConceptSet concepts;
        {
          py::gil_scoped_release nogil;  // may wait while a writer replaces the file
          concepts = tk::readConcepts(p);
        }
        return conceptsToPython(concepts);
      },
      py::arg("path"), R"doc(
Reads a velmori concepts file (as ``velmori learn`` writes it) and returns its concepts as
``{name: record}``, each record a dict as stored in the file (``"type"``, ``"model"``,
``"thetas"``, and for Gaussian models ``"mus"``, ``"sigmas"``, ``"n"``). Waits while another
writer replaces the file. ``velmori.InputError`` for a missing, malformed or oversized file
(``LimitError`` for too many concepts), naming the path.

Example::

    >>> concepts = velmori.load_concepts("data/concepts.json")
    >>> concepts["left"]
    {'model': 'linear', 'thetas': {'x_diff': -1.0}, 'type': 'relation'}
)doc");

  m.def(
      "save_concepts",
      [](const py::object& path, const py::object& concepts) {
        const std::string p = pathText(path, "path");
        // Conversion and parsing finish before writeConcepts is reached, so an exception from a
        // bad record leaves the file at the path as it was.
        const tk::ConceptSet set = conceptsFromPython(concepts);
        py::gil_scoped_release nogil;  // waits for the file's lock and fsyncs
        tk::writeConcepts(p, set);
      },
      py::arg("path"), py::arg("concepts"), R"doc(
Writes ``concepts`` (``{name: record}`` as ``load_concepts`` gives, or a whole file's
``{"version": 1, "concepts": {...}}``) to the concepts file at ``path``, whole and durably: under
the lock on the file itself that the command-line tool takes too (through every name of it),
through a temporary file renamed over the old one, never half-written. A symbolic link is written through. The concepts are checked
first: ``velmori.InputError`` names a bad concept and its field, and nothing is written.

Example::

    >>> concepts = velmori.load_concepts("concepts.json")
    >>> concepts["red"] = space.concept("red")   # or any record of the same form
    >>> velmori.save_concepts("concepts.json", concepts)
)doc");

  m.def(
      "load_image",
      [](const py::object& path, std::uint64_t maxPixels) {
        const std::string p = pathText(path, "path");
        tk::ImageLimits limits;
        limits.maxPixels = maxPixels;
        // Filled while the GIL is released and turned into an array after that scope has closed,
        // because creating a NumPy array needs the GIL.
        cv::Mat image;
        {
          py::gil_scoped_release nogil;
          image = tk::loadImage(p, limits);
        }
        return arrayFromMap(image);
      },
      py::arg("path"), py::kw_only(), py::arg("max_pixels") = tk::ImageLimits{}.maxPixels, R"doc(
Reads an image file as the command line does: a regular file only, its pixel count checked
against ``max_pixels`` from the header before decoding. Returns a read-only ``H x W x 3`` uint8
BGR array (what ``cv2.imread`` gives; grey and alpha images converted). ``velmori.InputError``
naming the path for a missing, unreadable or undecodable file, ``velmori.LimitError``
(``limit == "max-pixels"``) for too many pixels.

Example::

    >>> image = velmori.load_image("data/tabletop.png")
    >>> image.shape, image.dtype
    ((360, 480, 3), dtype('uint8'))
)doc");

  m.def(
      "parse_query",
      [](const py::object& query) {
        const std::string q = text(query, "query");
        // Prints from the parsed graph, not from the text typed, so the result shows how the words
        // were grouped. No Space takes part, so whether anything grounds the words is not looked
        // at here.
        return tk::toString(tk::parseQuery(q));
      },
      py::arg("query"), R"doc(
The query's graph on one line, as ``velmori query`` prints it in ``"parsed"``:
``left(tr=red(object), lm=blue(object))``. ``velmori.QueryError`` (with ``column``) for a
syntax error.
)doc");

  m.def(
      "_query",
      [](PySpace& self, const py::object& query, std::size_t top, std::size_t maxObjects) {
        const std::string q = text(query, "query");
        tk::SceneLimits limits;
        limits.maxObjects = maxObjects;
        // record and heat carry the results out of the lambda, so that the Python dict can be
        // built after run has returned.
        std::string record;
        cv::Mat heat;
        self.run([&] {
          // Parsed first, so a syntax error ends the call before any objects are looked for. It
          // also lies outside the try below, which deals with unknown words and nothing else.
          const tk::QueryNode parsed = tk::parseQuery(q);
          const std::vector<core::DetectedObject> objects = self.session.objects();
          // The count is checked before answerObjects, so a scene over max_objects is refused
          // before any of its objects are scored for the query.
          tk::checkObjectCount(objects.size(), limits);
          try {
            const tk::ObjectAnswers found = tk::answerObjects(self.space, parsed, q, objects, top);
            record = tk::queryRecord("", found.result, std::nullopt, found.answers, objects);
            // Assigning a cv::Mat shares its reference-counted pixels, so heat keeps them alive
            // after found goes out of scope.
            heat = found.result.field.mat;
          } catch (const tk::UnknownWordError& e) {
            // How to teach the word, in the module's terms (the command line says it in its own).
            const std::string teach = tk::howToTeach(e, tk::Host::Python);
            // With no advice to add, the original exception goes on with its own type. Otherwise
            // an InputError replaces it, whose text is the old message, then "; to add one, " and
            // the advice.
            if (teach.empty()) throw;
            throw tk::InputError(std::string(e.what()) + "; to add one, " + teach);
          }
        });
        py::dict result = fromJson(record).cast<py::dict>();
        // The heatmap is not part of the JSON text, so it is added to the parsed dict as an array.
        result["heatmap"] = arrayFromMap(heat);
        return result;
      },
      py::arg("space"), py::arg("query"), py::arg("top") = 0, py::arg("max_objects") = tk::SceneLimits{}.maxObjects,
      "The record behind velmori.query (see there).");

  cls.def(
      "add_concepts",
      [](PySpace& self, const py::object& concepts) {
        tk::ConceptSet set;
        std::string source = "concepts";
        // A str or path-like argument is read as a file, and anything else goes to
        // conceptsFromPython, which raises TypeError unless it is a Mapping. A str is thus taken
        // as a path, never as JSON text.
        if (py::isinstance<py::str>(concepts) || py::hasattr(concepts, "__fspath__")) {
          const std::string p = pathText(concepts, "concepts");
          // Passed to addConcepts along with the set, so that a refusal can say where the concepts
          // came from, for example concepts file 'data/concepts.json'. For a mapping it stays
          // "concepts".
          source = "concepts file '" + p + "'";
          py::gil_scoped_release nogil;
          set = tk::readConcepts(p);
        } else {
          set = conceptsFromPython(concepts);
        }
        // Collected before run and used after registration: refreshIfCached is given exactly the
        // names in this set, so cached results of other names are not part of the request.
        std::vector<core::Identifier> names;
        for (const auto& entry : set) names.emplace_back(entry.first);
        self.run([&] {
          // Tested before addConcepts, so a Space without an image is refused with nothing
          // registered. py::value_error is an ordinary C++ exception until pybind11 translates it,
          // so throwing it calls no Python API.
          if (self.space.size.empty()) throw py::value_error("add_concepts needs an image: call update(image) first");
          // Must come before the refresh, which is about the names as newly registered. If this
          // throws, the refresh is skipped.
          self.session.addConcepts(set, source);
          self.refreshIfCached(names);
        });
      },
      py::arg("concepts"), R"doc(
Registers concepts: a concepts file's path, or ``{name: record}`` as ``load_concepts`` gives.
Attribute, relation and comparative concepts become models; object concepts become object maps
(their field, zero at or below their ``"threshold"``) for detection, which replace the default
vocabulary's object map and whose lowest threshold becomes detection's default. Needs an image
(call ``update`` first); the concepts stay for later images. A concept of a name already
registered replaces it. As the command line refuses them, ``velmori.InputError`` (naming the file
or ``concepts``, and the concept) for a concept that redefines a relation word (left, right,
above, below, near; behind, in_front, larger, bigger, smaller) or is made of names nothing
grounds; then nothing is registered.

Example::

    >>> space.update(cv2.imread("data/tabletop.png"))
    >>> space.add_concepts("data/concepts.json")
    >>> space.field("red").max() > 0.5
    True
)doc");

  cls.def(
      "report",
      [](PySpace& self, const py::object& image, std::size_t maxObjects) {
        const std::string name = text(image, "image");
        tk::SceneLimits limits;
        limits.maxObjects = maxObjects;
        // Finding, scoring and formatting happen inside run, which gives back plain text; parsing
        // it into Python objects waits until run has ended. The objects come from the same session
        // call that _query uses, so the two speak of the same ids while those objects are kept.
        const std::string record = self.run([&] {
          return tk::reportRecord(tk::describeObjects(self.space, self.session.objects(), name, limits));
        });
        return fromJson(record);
      },
      py::arg("image") = "", py::kw_only(), py::arg("max_objects") = tk::SceneLimits{}.maxObjects, R"doc(
The scene record of the current image, exactly as ``velmori describe --jsonl`` prints it (parsed):
``{"image", "width", "height", "objects": [{"id", "box": [x, y, w, h], "class", "score",
"classes", "attributes", "relations": [{"relation", "landmark", "value"}]}]}``, scores rounded to
six decimals, non-finite ones None. ``image`` is the name written in ``"image"``. The objects are
those of the last ``detect()`` on this image, else found now as the command line finds them
(``detect()`` with its defaults: the detector's objects, the object maps' and the boxes of
``add_box_detector``, which replace the object maps' objects). Attributes
are scored over each object's mask and relations between two objects, all in [0, 1].
``velmori.LimitError`` (``limit == "max-objects"``) for more than ``max_objects`` objects.

Example::

    >>> space.add_concepts("data/concepts.json")
    >>> record = space.report("data/tabletop.png")
    >>> json.dumps(record)   # one line of `velmori describe --jsonl`
)doc");

  m.def(
      "default_vocabulary",
      [] {
        // Later assignments win: a name present in two of these lists would keep the place of its
        // first entry in the dict but take the kind of its last.
        py::dict words;
        for (const std::string& name : tk::defaultAttributes()) words[py::str(name)] = "attribute";
        for (const std::string& name : tk::defaultRelations()) words[py::str(name)] = "relation";
        words[py::str(tk::kDefaultObject)] = "object";
        for (const tk::ObjectWord& word : tk::objectWords()) words[py::str(word.name)] = tk::familyName(word.family);
        for (const tk::QueryWord& word : tk::queryWords()) words[py::str(word.name)] = word.kind;
        return words;
      },
      R"doc(
The words of the default vocabulary, ``{name: kind}``: the basic colour names (attributes: joint
colour models from colour science, nothing learned), the relations left, right, above, below and
near (scored per object pair in [0, 1], 0.5 when level), the object map ``"object"``
(objectness: how much a pixel differs from the background read at the image's border), and the
words scored per object from its mask and pixels, of kind ``"shape"`` (sphere, cube, cylinder,
long, flat, and the tabletop nouns box, cup, bowl, bottle), ``"size"`` (large, small: against the image's other objects) and ``"material"``
(metal, rubber), and the words queries score from the objects themselves: ``"depth relation"``
(behind, in front of), ``"distance relation"`` (far from), ``"comparative"`` (larger than,
smaller than) and ``"superlative"`` (largest ... farthest, closest to, farthest from). Those need no concept: queries and reports use them wherever no concept of the
same name is added, so ``Space.vocabulary()`` does not list them.
``Space.add_default_vocabulary()`` registers them; the command line uses them unless
``--no-defaults``.
)doc");

  m.def(
      "score_object_words",
      [](const py::handle& image, const py::sequence& masks) {
        const cv::Mat pixels = imageFromArray(image, false, false);
        if (pixels.depth() != CV_8U) throw py::type_error("score_object_words: image must be uint8");
        // Counted before the loop, so too many masks are refused without converting any. The limit
        // is the default of SceneLimits and cannot be changed by an argument.
        if (py::len(masks) > tk::SceneLimits{}.maxObjects)
          throw tk::LimitError("score_object_words: more than " + std::to_string(tk::SceneLimits{}.maxObjects) +
                                   " masks",
                               "max-objects");
        std::vector<core::DetectedObject> objects;
        for (std::size_t k = 0; k < py::len(masks); ++k) {
          const std::string what = "mask " + std::to_string(k);
          // The comparison makes an 8-bit mask of 255 where the value is above 0.5 and 0
          // elsewhere, so exactly 0.5 counts as off. The image's size is passed along because a
          // mask has to cover the same pixels.
          const cv::Mat on = matOver(floatMap(masks[k], pixels.size(), what)) > 0.5f;
          // The smallest box around the nonzero pixels, with both edges counted: a disc reaching
          // from column 30 to column 90 gives x = 30 and width 61. Without a nonzero pixel the box
          // is empty, which the next line reports by the mask's index, as in "mask 0 is empty".
          const cv::Rect box = cv::boundingRect(on);
          if (box.empty()) throw py::value_error(what + " is empty");
          core::DetectedObject object;
          object.object.id = "object_" + std::to_string(k);
          object.object.x = box.x, object.object.y = box.y, object.object.w = box.width, object.object.h = box.height;
          // on(box) is a view into the full-size mask. The clone gives the object its own
          // box-sized pixels, the layout detectedToPython also relies on, and lets the full-size
          // mask be freed after each turn of the loop.
          object.mask = on(box).clone();
          objects.push_back(std::move(object));
        }
        std::vector<std::vector<float>> scores;
        {
          py::gil_scoped_release released;
          // Scored in one call with every object present, because the size words compare an object
          // with the others; one call per mask would change those scores.
          scores = tk::scoreObjectWords(pixels, objects);
        }
        py::list out;
        for (const std::vector<float>& row : scores) {
          py::dict words;
          // Scores and words are matched by position alone, so scoreObjectWords must give its
          // columns in the order of objectWords(). The rows follow the order of the masks, which
          // is how the caller tells them apart, since the ids made above are not returned.
          for (std::size_t k = 0; k < row.size(); ++k) words[py::str(tk::objectWords()[k].name)] = row[k];
          out.append(words);
        }
        return out;
      },
      py::arg("image"), py::arg("masks"), R"doc(
The shape, size and material words' scores of objects given by their masks, as ``velmori
describe`` scores its objects: one ``{word: score}`` per mask, every score in [0, 1]. ``image`` is
H x W x 3 uint8 BGR (or grey); each mask an H x W array, nonzero (above 0.5) on its object. Sizes
are relative to the other masks. ValueError for an empty mask or one of another shape,
``velmori.LimitError`` for more masks than ``velmori describe`` scores objects.

Example::

    >>> disc = np.zeros((120, 160), np.uint8); cv2.circle(disc, (60, 60), 30, 255, -1)
    >>> velmori.score_object_words(image, [disc])[0]["sphere"]
)doc");

  cls.def(
      "add_default_vocabulary",
      [](PySpace& self, bool objects) {
        self.run([&] {
          self.session.addDefaultVocabulary(objects);
          // Names the colours, the relations and the object map, the last even when objects is
          // false. The shape, size and material words and the query words are left out, as they
          // are scored from the objects themselves and have no registered field.
          std::vector<core::Identifier> names;
          for (const std::string& name : tk::defaultAttributes()) names.emplace_back(name);
          for (const std::string& name : tk::defaultRelations()) names.emplace_back(name);
          names.emplace_back(tk::kDefaultObject);
          self.refreshIfCached(names);
        });
      },
      py::kw_only(), py::arg("objects") = true, R"doc(
Registers the default vocabulary (see ``velmori.default_vocabulary()``), as the command line
does with no ``--no-defaults``: a Space that learned nothing then names colours, relations and
objects. Concepts of ``add_concepts`` and ``learn`` override it, whichever comes first, as a
concepts file does on the command line: a colour or relation of the same name stays theirs, and
object concepts replace its object map. ``objects=False`` leaves the object map out. Needs the built-in
``color`` and ``position`` dimensions (``Space()`` has them).

Example::

    >>> space = velmori.Space()
    >>> space.add_default_vocabulary()
    >>> space.update(cv2.imread("photo.jpg"))
    >>> velmori.query(space, "the red object left of the blue object").answers[0]["id"]
    'object_3'
)doc");

  cls.def(
      "detect",
      [](PySpace& self, std::optional<float> threshold, float smoothing, float min_area, float max_area,
         bool allow_image_sized, bool split, float neck, float merge_overlap, const py::object& maps,
         bool boxesAndDetect, bool cache) {
        // As the command line: a threshold given is kept, else the object concepts' own lower it.
        tk::ObjectOptions chosen;
        // Tests whether a threshold was given, not its value, so threshold=0.0 still counts as
        // given and turns the concepts' thresholds off. With None this is true and
        // options.threshold keeps its default.
        chosen.conceptThresholds = !threshold;
        chosen.detectWithBoxes = boxesAndDetect;
        // A reference into chosen, so the assignments below change what foundObjects receives; a
        // copy here would lose them.
        core::DetectionOptions& options = chosen.detection;
        options.releaseMaps = false;  // the maps stay cached for field() and later calls
        if (threshold) options.threshold = *threshold;
        options.smoothing = smoothing;
        options.minArea = min_area;
        options.maxArea = max_area;
        options.allowImageSized = allow_image_sized;
        options.split = split;
        options.neck = neck;
        options.mergeOverlap = merge_overlap;
        // Converted before run, while the Python list may still be read. With None, options.maps
        // keeps its default.
        if (!maps.is_none()) options.maps = texts(maps, "maps");
        const auto objects = self.run([&] {
          try {
            // What describe's records hold: the detector's objects, the box detectors' and the
            // object maps', found as the tool finds them.
            std::vector<core::DetectedObject> found = self.session.foundObjects(chosen);
            // Without cache the list is returned and the session's kept objects are not replaced,
            // so later calls do not see this result.
            if (!cache) return found;
            self.session.keepObjects(std::move(found));
            // found has been moved from by now, so the answer is read back from the session. It is
            // therefore the very list that later calls use, with the same ids, and it is copied
            // out before run returns.
            return *self.session.keptObjects();
          } catch (const core::DetectionError& e) {
            // Throws the same type again, so Python sees the same exception class, with the option
            // spelled as its keyword: "maxArea" in the message reads "max_area". Exceptions of
            // other types are not caught here.
            throw core::DetectionError(pythonNames(e.what()));
          }
        });
        // Runs after run has returned, since it creates Python objects and imports the record
        // class, both of which need the GIL.
        return detectedToPython(objects);
      },
      py::kw_only(), py::arg("threshold") = py::none(), py::arg("smoothing") = core::DetectionOptions{}.smoothing,
      py::arg("min_area") = core::DetectionOptions{}.minArea, py::arg("max_area") = core::DetectionOptions{}.maxArea,
      py::arg("allow_image_sized") = core::DetectionOptions{}.allowImageSized,
      py::arg("split") = core::DetectionOptions{}.split, py::arg("neck") = core::DetectionOptions{}.neck,
      py::arg("merge_overlap") = core::DetectionOptions{}.mergeOverlap, py::arg("maps") = py::none(),
      py::arg("boxes_and_detect") = false, py::arg("cache") = true, R"doc(
The objects of the current image that ``report`` and ``velmori describe`` give, in their order
and with their ids, as ``velmori.DetectedObject`` records with a ``mask``: a bool array of the
box's shape, True on the object's pixels (pixel ``(r, c)`` is image pixel ``(y + r, x + c)``).
They are the detector's objects (``Space(detector=...)``), the objects of the object maps
(``add_objects``, object concepts, the default vocabulary's objectness) that are none of the
detector's, touching ones separated, and the boxes of ``add_box_detector``, clipped to the image.
The detector's objects and the boxes get their masks as ``Space(masks=...)`` says (GrabCut by
default), as ``velmori describe`` masks ``--detector``'s objects and ``--boxes``. Boxes replace
the object maps' objects unless ``boxes_and_detect`` (``--boxes-and-detect``). The options are
those of the object maps' detection; sizes are fractions of the image:

- ``threshold``: a pixel is an object's where the smoothed map is above it; by default 0.5, or
  the lowest ``"threshold"`` of the object concepts added, whose maps are already zero below it
  (as ``velmori describe`` without ``--threshold``);
- ``smoothing``: Gaussian sigma as a fraction of the longer side (0: none);
- ``min_area`` / ``max_area``: smallest and largest object as fractions of the image's pixels
  (larger ones are dropped as the scene itself unless ``allow_image_sized``);
- ``split``, ``neck``: split touching objects; a lower ``neck`` keeps more blobs whole;
- ``merge_overlap``: objects of several maps overlapping by this IoU are one;
- ``maps``: the object maps to read (default: all); the detector's objects and the boxes come
  whatever the maps.

With ``cache`` (the default) the objects become the image's objects for ``describe``, ``report``,
``detect_objects`` and ``velmori.query``, their ids as returned; without it they are only returned.
``velmori.Error`` for an option out of range, naming it; what a box detector raises passes through.

Example::

    >>> objs = space.detect(min_area=0.002, split=True)
    >>> [(o.id, o.box, int(o.mask.sum())) for o in objs]
)doc");
}

}  // namespace velmori::python
