#pragma once
// The Space: working memory over one image at a time. It holds the per-image field and object
// caches, the focus of attention, the registries of what it can ground, and the training store.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include <velmori/error.hpp>
#include <velmori/representation.hpp>
#include <velmori/structs.hpp>

namespace velmori::core {

class Space;

namespace detail {
struct Access;  // library-internal: the pool and the models' single-pass inputs
}

/// Produces named fields for the Space's current image (dimensions or object maps).
using Generator = std::function<FieldSet(Space&)>;
/// Produces ready object boxes for the current image, for example from a box detector.
using LocalizedObjectFn = std::function<std::vector<LocalizedObject>(Space&)>;
/// Makes a field relative to the focus: called with (focus, base field).
using Modifier = std::function<Field(Field&, Field&)>;
/// Receives a Space's progress lines, one call per line, each whole and without its newline.
using ProgressSink = std::function<void(const std::string& line)>;

/// The default progress sink: `std::cout << line << std::endl` (the line, a newline, a flush).
void writeToCout(const std::string& line);

class Space {
  std::map<Identifier, Field> cache;
  std::optional<Field> focus;
  std::vector<LocalizedObject> objectCache;
  std::vector<Identifier> resolving;  // requests being produced right now, outermost first

 public:
  std::map<Identifier, Generator> generators;
  std::map<Identifier, Generator> objects;
  std::map<std::int32_t, LocalizedObjectFn> localizedObjectFns;
  std::map<Identifier, LocalizedObjectFn> localizedObjects;
  std::map<std::string, Modifier> modifiers;
  std::map<Identifier, std::shared_ptr<representation::Representation>> representations;
  std::map<Identifier, std::map<Identifier, std::vector<float>>> trainingData;
  cv::Size size;

  /// An empty Space with the modifiers "diff" (base minus its focus-weighted mean) and
  /// "diff_sq" (the square of that).
  Space();

  // --- frame and field factories ---

  /// Starts a new image: records its size, empties the field and object caches and stores a
  /// deep copy of `mat` as the field "current", unconverted. Focus, registries and training
  /// samples stay.
  void update(cv::Mat mat);
  /// A CV_32F map of zeros of the current size (0x0 before the first image).
  Field empty();
  /// A box mask: 1.0 on columns x..x+w-1 and rows y..y+h-1, 0.0 elsewhere. The box is clipped
  /// to the image, so any rectangle is safe; an empty one gives all zeros.
  Field roiField(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h);
  /// Always the empty Point: the Space keeps no per-identifier values.
  Point point(Identifier id);

  // --- registration ---

  /// Runs `fn` once to learn its names and registers a copy under each. Needs whatever `fn`
  /// needs now (colour needs an image). Exceptions from `fn` pass through, registering nothing.
  void addDimension(const Generator& fn);
  /// As addDimension, for object-map generators (used by detection).
  void addObjects(const Generator& fn);
  /// Registers `fn` for detection (run in registration order) and under each of `names`.
  void addLocalizedObjects(const LocalizedObjectFn& fn, std::vector<std::string> names);
  /// Stores a clone of `repr` under `id`; the caller keeps ownership of `repr`.
  void addRepresentation(Identifier id, representation::Representation* repr);
  /// A new clone of the model under `id`, owned by the caller; empty when there is none.
  std::optional<representation::Representation*> representation(Identifier id);

  // --- resolution ---

  /// The field of `id` for the current image: from the first of these that has it: the cache, a
  /// dimension generator, an object generator, a model, or (with a focus set) a modifier applied
  /// to the focus and the base field. Never fails for want of an answer: an identifier nothing resolves prints
  /// "DID NOT FIND <id>!!" and gives the zero field. Exceptions from generators, models and
  /// modifiers pass through; a request that leads back to itself throws CycleError.
  Field field(Identifier id);

  // --- focus and combination ---

  /// Makes the field of `id` the focus. Drops nothing from the cache.
  void attend(Identifier id);
  /// Attends to the box mask roiField(x, y, w, h).
  void attend(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h);
  /// Makes `field` the focus and drops the cached fields that depend on it
  /// (see delete_after_focus).
  void attend(Field field);
  /// Whether a cached field under `id` depends on the focus: true for a modified identifier
  /// and for the field of a Relation model.
  bool delete_after_focus(Identifier id);
  /// The element-wise minimum of two fields. Throws cv::Exception on a size or type mismatch.
  Field combine(Field& f1, Field& f2);
  /// The zero field of the current size; neither argument is read.
  Field translate(Field& field, Point point);

  // --- training and learning ---

  /// The maps of `names`, in order; with `rect`, deep copies of that region (cv::Exception when
  /// it does not lie inside a map), else the (shared) maps themselves.
  std::vector<cv::Mat> fields(std::vector<Identifier> names, std::optional<cv::Rect> rect);
  /// Appends the values of each listed dimension, over `roi` (or the whole field) reduced by
  /// `pyrdowns` pyramid steps, to the samples of concept `id`. `names` must not be empty.
  void addTrainingData(Identifier id, std::vector<Identifier> names, std::optional<cv::Rect> roi,
                       std::int32_t pyrdowns);
  /// Learns and registers a Gaussian model of kind `type` for `id` from its samples against the
  /// samples of the concept "environment". Without environment samples it throws a
  /// `std::runtime_error*` ("Environment empty") allocated with new: the handler owns the
  /// object and must delete it.
  void learnGaussian(Identifier id, representation::Type type);

  // --- scene analysis ---

  /// The objects of the current image, detected on the first call that finds any and cached
  /// until the next update: blobs of every object map (box blur, contours, boxes larger than
  /// 30x30 px), then the boxes of the localized-object functions.
  std::vector<LocalizedObject> detectObjects();
  /// Replaces the object cache by `objects`, each renamed "<best class>_<k>", k counted from 0
  /// per class.
  void setObjectCache(std::vector<LocalizedObject> objects);
  /// Every concept the Space can ground, with its kind.
  std::set<std::pair<Identifier, representation::Type>> vocabulary();
  /// Every detected object with its attribute scores and its relation scores towards each other
  /// object, ordered by object id. Leaves the focus on the last object's box.
  std::vector<Description> describe();

  // --- inspection ---

  /// The fields cached for the current image.
  const std::map<Identifier, Field>& cached() const { return cache; }
  /// The focus (a copy: it shares the focus's pixels); empty until the first attend.
  std::optional<Field> attention() const;

  // --- progress lines ---

  /// Whether this Space's operations make their progress lines ("Genereted ...", "Evaluating
  /// node", "Trying to get fields", ...) and hand them to its sink: on unless turned off. A host
  /// that discards the lines turns them off: no line is made, no sink is called, and the ranges
  /// the lines report are not computed (a scan of a whole map for each line). Results are the
  /// same either way.
  void setProgressLines(bool on) { progressLines = on; }
  bool writesProgressLines() const { return progressLines; }
  /// Where this Space's progress lines go: writeToCout unless set. The sink is called on the
  /// thread running the operation, as the operation runs, once per line; a sink shared by Spaces
  /// on several threads must be safe to call from them at once. A line is formatted as writing
  /// its pieces to std::cout would format them at that moment (flags, precision, fill, locale;
  /// a width set on cout pads the line's first piece and is then used up, set back to 0, as such
  /// a write did), whatever the sink: every sink receives the text the default writes. Apart from
  /// that width, cout is only read unless the sink writes to it. An exception the sink throws
  /// passes through the operation that made the line. An empty function is refused with
  /// std::invalid_argument: to discard the lines, turn them off (setProgressLines(false)), which
  /// also saves their work.
  void setProgressSink(ProgressSink sink);
  /// The sink the lines go to now (a host may keep it to restore it, or call it from its own).
  const ProgressSink& progressSink() const { return sink; }

  // --- memory ---

  /// Map buffers the Space keeps for reuse, in bytes, at most: 256 MiB unless set. Maps of a frame
  /// are taken from them once nobody else holds them, so that a steady stream of frames allocates
  /// nothing; beyond the limit, maps are allocated and freed as usual. Lowering the limit frees
  /// idle buffers at once.
  void setPoolLimit(std::size_t bytes);
  std::size_t poolLimit() const { return poolCap; }
  /// The bytes of the buffers the Space keeps for reuse now, held by fields or idle.
  std::size_t pooledBytes() const;
  /// Frees every reusable buffer nobody else holds and detection's working maps. Cached fields,
  /// the focus and fields the host holds stay; the next frame allocates afresh.
  void releaseMemory();
  /// Drops the cached field of `id` (its text form names it), so that its buffer goes back to the
  /// pool once nobody else holds it; a later request computes it again, with the same values.
  /// For a host that is done with a field before the next frame (detection over many object
  /// maps). The image itself ("current") is never dropped. Returns whether a field was dropped.
  bool forget(const Identifier& id);

 private:
  // Map buffers reused from image to image: one is handed out again only when the pool is its
  // sole holder, so no field anybody holds is ever written. Fields keep their buffers alive
  // after the Space is gone (reference counting).
  std::vector<cv::Mat> pool;
  std::size_t poolCap = std::size_t{256} << 20;
  bool progressLines = true;
  ProgressSink sink = writeToCout;
  // The clipped box of the focus while it is the mask that attend(x, y, w, h) made; trusted only
  // while nobody outside the Space can have written into the mask (see ownBoxFocus).
  std::optional<cv::Rect> focusBox;
  // Whether the focus's pixels were handed out (attention(), a host modifier) since attend.
  mutable bool focusShared = false;
  // Working maps of detection, never handed out.
  cv::Mat smoothed, mask;

  friend struct detail::Access;

  // Where a request for `id` is answered now. The one order of resolution: field and the single
  // passes of the models (detail::Access) both follow it.
  enum class Source { Cache, Generator, ObjectMap, Model, Modifier, NotFound };
  Source sourceOf(const Identifier& id) const;

  std::optional<Field> produce(const Identifier& id, Source source);
  void runGenerator(const Generator& fn);
  void storeCopy(const Identifier& id, const Field& f);
  cv::Mat takeMap(cv::Size mapSize, int type);
  bool pooled(const cv::Mat& m) const;
  bool soleHolder(const cv::Mat& m) const;
  void trimPool(std::size_t bytes);
  bool ownBoxFocus() const;
  void focusOn(Field field, std::optional<cv::Rect> box);
  Field modified(const Identifier& id);
};

/// (mu_p - mu_q)^2, the weight learning gives a dimension; the spreads do not enter it.
float divergence(float mu_p, float sigma_p, float mu_q, float sigma_q);

}  // namespace velmori::core
