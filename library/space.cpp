#include <velmori/space.hpp>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include <velmori/utils.hpp>

#include "boxes.hpp"
#include "classes.hpp"
#include "fastpath.hpp"
#include "kernels/blur.hpp"
#include "kernels/focus.hpp"
#include "progress.hpp"

namespace velmori::core {

using detail::adopt;

namespace {

// The fields of the focus-relative modifiers: the base minus its focus-weighted mean.
cv::Mat diffFromFocus(const Field& lm, const Field& field) {
  const float mean = lm.collapse(field.mat);
  cv::Mat out;
  cv::subtract(field.mat, cv::Scalar::all(static_cast<double>(mean)), out);
  return out;
}

// The Space's own modifiers, as named types so that resolution can recognise them (a host may
// replace the entries) and compute them without a temporary map.
struct FocusDiff {
  bool squared = false;
  Field operator()(Field& lm, Field& field) const {
    if (!squared) return adopt(diffFromFocus(lm, field));
    cv::Mat out;
    cv::pow(diffFromFocus(lm, field), 2.0, out);
    return adopt(out);
  }
};

// Whether a one-channel float map can be read by the loops below (rows of `size` floats).
bool plainFloat(const cv::Mat& m, cv::Size size) {
  return m.dims == 2 && m.type() == CV_32FC1 && m.rows == size.height && m.cols == size.width;
}

// Keeps the identifiers of the requests being produced, so a request that leads back to one of
// them is reported instead of recursing without end.
class ResolvingGuard {
  std::vector<Identifier>& stack;

 public:
  ResolvingGuard(std::vector<Identifier>& stack, const Identifier& id) : stack(stack) {
    const auto again = std::find(stack.begin(), stack.end(), id);
    if (again != stack.end()) {
      std::ostringstream msg;
      msg << "field request cycle: ";
      for (auto it = again; it != stack.end(); ++it) msg << *it << " -> ";
      msg << id;
      throw CycleError(msg.str());
    }
    stack.push_back(id);
  }
  ~ResolvingGuard() { stack.pop_back(); }
  ResolvingGuard(const ResolvingGuard&) = delete;
  ResolvingGuard& operator=(const ResolvingGuard&) = delete;
};

// The view of `m` over `r`; cv::Exception when `r` does not lie inside `m` (tested in 64 bits,
// where OpenCV's own view would wrap a far-out rectangle around and reach past the matrix).
cv::Mat regionOf(const cv::Mat& m, const cv::Rect& r) {
  if (!detail::liesInside(r, m.size())) CV_Error(cv::Error::StsOutOfRange, "the rectangle does not lie inside the map");
  return m(r);
}

// Population mean and spread of samples, sums in double precision, the rest in single.
std::pair<float, float> meanAndSpread(const std::vector<float>& v) {
  double sum = 0.0;
  double sum_sq = 0.0;
  for (float s : v) {
    sum += s;
    sum_sq += s * s;
  }
  const auto count = static_cast<float>(v.size());
  const float mean = static_cast<float>(sum) / count;
  const float spread = std::sqrt(static_cast<float>(sum_sq) / count - mean * mean);
  return {mean, spread};
}

}  // namespace

Space::Space() : size(0, 0) {
  modifiers.emplace("diff", FocusDiff{false});
  modifiers.emplace("diff_sq", FocusDiff{true});
}

// --- progress lines ---

void writeToCout(const std::string& line) { std::cout << line << std::endl; }

void Space::setProgressSink(ProgressSink newSink) {
  if (!newSink) {
    throw std::invalid_argument(
        "a progress sink must be callable; to discard the progress lines, turn them off (setProgressLines(false))");
  }
  sink = std::move(newSink);
}

// --- the map pool ---

namespace {
std::size_t bytesOf(const cv::Mat& m) { return m.total() * m.elemSize(); }
}  // namespace

cv::Mat Space::takeMap(cv::Size mapSize, int type) {
  for (const cv::Mat& m : pool) {
    if (m.rows == mapSize.height && m.cols == mapSize.width && m.type() == type && m.u->refcount == 1) return m;
  }
  cv::Mat m(mapSize, type);
  if (m.empty()) return m;
  const std::size_t bytes = bytesOf(m);
  trimPool(bytes <= poolCap ? poolCap - bytes : 0);  // idle buffers of other shapes make room
  if (pooledBytes() + bytes <= poolCap) pool.push_back(m);
  return m;
}

bool Space::pooled(const cv::Mat& m) const {
  return std::any_of(pool.begin(), pool.end(), [&](const cv::Mat& p) { return p.u == m.u; });
}

bool Space::soleHolder(const cv::Mat& m) const {
  if (m.u == nullptr || m.u->origdata != m.data || !m.isContinuous() || m.u->size != bytesOf(m)) return false;
  return m.u->refcount == (pooled(m) ? 2 : 1);
}

std::size_t Space::pooledBytes() const {
  std::size_t bytes = 0;
  for (const cv::Mat& m : pool) bytes += bytesOf(m);
  return bytes;
}

// Drops idle buffers, oldest first, until the pool holds at most `bytes`.
void Space::trimPool(std::size_t bytes) {
  std::size_t held = pooledBytes();
  for (auto it = pool.begin(); it != pool.end() && held > bytes;) {
    if (it->u->refcount == 1) {
      held -= bytesOf(*it);
      it = pool.erase(it);
    } else {
      ++it;
    }
  }
}

void Space::setPoolLimit(std::size_t bytes) {
  poolCap = bytes;
  trimPool(bytes);
}

void Space::releaseMemory() {
  trimPool(0);
  smoothed.release();
  mask.release();
}

bool Space::forget(const Identifier& id) {
  if (id == Identifier("current")) return false;
  return cache.erase(id) > 0;
}

// --- frame and field factories ---

void Space::update(cv::Mat mat) {
  const cv::Size previous = size;
  size = cv::Size(mat.cols, mat.rows);
  cache.clear();
  objectCache.clear();
  if (size != previous) {
    pool.erase(std::remove_if(pool.begin(), pool.end(), [&](const cv::Mat& m) { return m.size() != size; }),
               pool.end());
  }
  if (mat.dims != 2 || mat.empty()) {
    cache.insert_or_assign(Identifier("current"), Field(mat));
    return;
  }
  cv::Mat copy = takeMap(size, mat.type());  // the Space's own deep copy, in a reused buffer
  mat.copyTo(copy);
  cache.insert_or_assign(Identifier("current"), adopt(copy));
}

Field Space::empty() {
  if (size.area() == 0) return adopt(cv::Mat(size, CV_32F, cv::Scalar(0)));
  cv::Mat zeros = takeMap(size, CV_32F);
  zeros.setTo(0.0);
  return adopt(zeros);
}

namespace {

// The part of the rectangle inside an image of `size`, clipped in 64 bits so that no rectangle,
// however far out, overflows; empty when nothing is left.
cv::Rect clipped(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h, cv::Size size) {
  const auto clip = [](std::int64_t v, std::int64_t hi) { return std::clamp<std::int64_t>(v, 0, hi); };
  const std::int64_t x0 = clip(x, size.width), x1 = clip(std::int64_t{x} + w, size.width);
  const std::int64_t y0 = clip(y, size.height), y1 = clip(std::int64_t{y} + h, size.height);
  if (x1 <= x0 || y1 <= y0) return {};
  return {static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1 - x0), static_cast<int>(y1 - y0)};
}

}  // namespace

Field Space::roiField(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) {
  Field mask = empty();
  const cv::Rect box = clipped(x, y, w, h, size);
  if (!box.empty()) mask.mat(box).setTo(1.0);
  return mask;
}

Point Space::point(Identifier) { return {}; }

// --- registration ---

void Space::addDimension(const Generator& fn) {
  const FieldSet names = fn(*this);
  for (const auto& entry : names) generators.insert_or_assign(Identifier(entry.first), fn);
}

void Space::addObjects(const Generator& fn) {
  const FieldSet names = fn(*this);
  for (const auto& entry : names) objects.insert_or_assign(Identifier(entry.first), fn);
}

void Space::addLocalizedObjects(const LocalizedObjectFn& fn, std::vector<std::string> names) {
  for (const auto& name : names) localizedObjects.insert_or_assign(Identifier(name), fn);
  const auto n = static_cast<std::int32_t>(localizedObjectFns.size());
  localizedObjectFns.insert_or_assign(n, fn);
}

void Space::addRepresentation(Identifier id, representation::Representation* repr) {
  representations.insert_or_assign(id, std::shared_ptr<representation::Representation>(repr->clone()));
}

std::optional<representation::Representation*> Space::representation(Identifier id) {
  const auto it = representations.find(id);
  if (it == representations.end()) return std::nullopt;
  return it->second->clone();
}

// --- resolution ---

// Stores a deep copy of `f` under exactly the key `id` (an entry of equal text form is replaced,
// key and all: the key's modifier decides what attend drops).
void Space::storeCopy(const Identifier& id, const Field& f) {
  Field stored;
  if (soleHolder(f.mat)) {
    stored = adopt(f.mat);  // only the producer held it: a deep copy would be indistinguishable
  } else if (f.mat.dims == 2 && !f.mat.empty()) {
    cv::Mat copy = takeMap(f.mat.size(), f.mat.type());
    f.mat.copyTo(copy);
    stored = adopt(copy);
  } else {
    stored = Field(f.mat);
  }
  cache.erase(id);
  cache.emplace(id, std::move(stored));
}

void Space::runGenerator(const Generator& fn) {
  FieldSet produced = fn(*this);
  for (auto& [name, f] : produced) {
    cv::Mat m = std::move(f.mat);  // leave the set's header empty so the map may be taken over
    storeCopy(Identifier(name), adopt(std::move(m)));
  }
}

Space::Source Space::sourceOf(const Identifier& id) const {
  if (cache.count(id)) return Source::Cache;
  if (generators.count(id)) return Source::Generator;
  if (objects.count(id)) return Source::ObjectMap;
  if (representations.count(id)) return Source::Model;
  // A modifier applies only where nothing is registered under the whole identifier.
  if (!id.modifier.empty() && focus && modifiers.count(id.modifier)) return Source::Modifier;
  return Source::NotFound;
}

// The field of a generator or a model (`source` says which registry holds `id`), cached; nothing
// when a generator does not produce the name.
std::optional<Field> Space::produce(const Identifier& id, Source source) {
  ResolvingGuard guard(resolving, id);
  if (source == Source::Generator || source == Source::ObjectMap) {
    // A copy: the generator may re-register itself.
    const Generator fn = source == Source::Generator ? generators.at(id) : objects.at(id);
    runGenerator(fn);
    const auto hit = cache.find(id);
    if (hit == cache.end()) return std::nullopt;  // it did not produce this name: not found
    return hit->second;
  }
  const auto model = representations.find(id);
  const Identifier key = model->first;  // the field is stored under the registry's key
  const auto keep = model->second;      // stays alive even if the entry is replaced meanwhile
  storeCopy(key, keep->evaluate(*this));
  return cache.at(key);
}

Field Space::field(Identifier id) {
  switch (const Source source = sourceOf(id)) {
    case Source::Cache: return cache.at(id);
    case Source::Generator:
    case Source::ObjectMap:
    case Source::Model:
      if (auto produced = produce(id, source)) return *produced;
      break;
    case Source::Modifier: return modified(id);
    case Source::NotFound: break;
  }
  detail::progress(*this, "DID NOT FIND ", id, "!!");
  return empty();
}

// The modifier path of field: the modifier applied to the focus and the base field. The Space's
// own "diff" and "diff_sq" are computed in one pass, without the whole-map product.
Field Space::modified(const Identifier& id) {
  ResolvingGuard guard(resolving, id);
  const Modifier fn = modifiers.at(id.modifier);  // a copy: the base's producers may replace it
  Field base = field(Identifier(id.name, id.id, id.dt, ""));
  const auto* own = fn.target<FocusDiff>();
  const cv::Mat& lm = focus->mat;
  if (own == nullptr || !plainFloat(base.mat, lm.size()) || !plainFloat(lm, lm.size())) {
    if (own == nullptr) focusShared = true;  // the host's modifier may keep the focus
    Field focusCopy = *focus;
    return fn(focusCopy, base);
  }
  detail::FocusShape shape;
  const auto [mean, overBox] = detail::Access::focusMean(*this, base.mat, shape);
  cv::Mat out = takeMap(base.mat.size(), CV_32F);
  if (!kernels::subtractMean(base.mat, mean, own->squared, out) && overBox) {
    kernels::subtractMean(base.mat, detail::Access::exactMean(*this, base.mat), own->squared, out);
  }
  return adopt(out);
}

// --- focus and combination ---

std::optional<Field> Space::attention() const {
  focusShared = true;  // the host may write into the copy's pixels from now on
  return focus;
}

// Whether the focus is the mask attend(x, y, w, h) made and nobody outside the Space can have
// written into it since: it was never handed out, and the Space alone holds it. Then its box is
// known without looking at its pixels.
bool Space::ownBoxFocus() const {
  if (!focusBox || !focus || focusShared) return false;
  const cv::Mat& m = focus->mat;
  return m.u == nullptr ? m.empty() : m.u->refcount == (pooled(m) ? 2 : 1);
}

void Space::focusOn(Field field, std::optional<cv::Rect> box) {
  focus = std::move(field);
  focusBox = box;
  focusShared = false;
}

void Space::attend(Identifier id) { focusOn(field(id), std::nullopt); }

void Space::attend(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) {
  // attend(roiField(x, y, w, h)), knowing the box instead of finding it in the mask
  focusOn(roiField(x, y, w, h), clipped(x, y, w, h, size));
  for (auto it = cache.begin(); it != cache.end();) {
    it = delete_after_focus(it->first) ? cache.erase(it) : std::next(it);
  }
}

void Space::attend(Field field) {
  focusOn(std::move(field), std::nullopt);
  for (auto it = cache.begin(); it != cache.end();) {
    it = delete_after_focus(it->first) ? cache.erase(it) : std::next(it);
  }
}

bool Space::delete_after_focus(Identifier id) {
  if (!id.modifier.empty()) return true;
  const auto model = representations.find(id);
  return model != representations.end() && model->second->type == representation::Relation;
}

Field Space::combine(Field& f1, Field& f2) {
  cv::Mat out;
  if (f1.mat.dims == 2 && !f1.mat.empty()) out = takeMap(f1.mat.size(), f1.mat.type());
  cv::min(f1.mat, f2.mat, out);  // reallocates `out` itself when the shapes call for it
  return adopt(out);
}

Field Space::translate(Field&, Point) { return empty(); }

// --- training and learning ---

std::vector<cv::Mat> Space::fields(std::vector<Identifier> names, std::optional<cv::Rect> rect) {
  return utils::apply(std::move(names), [&](const Identifier& name) {
    cv::Mat m = field(name).mat;
    return rect ? regionOf(m, *rect).clone() : m;
  });
}

void Space::addTrainingData(Identifier id, std::vector<Identifier> names, std::optional<cv::Rect> roi,
                            std::int32_t pyrdowns) {
  detail::progress(*this, "Trying to get fields");
  const std::vector<cv::Mat> mats = fields(names, roi);
  detail::progress(*this, "Got fields!!");
  const std::vector<cv::Mat> reduced = utils::apply(mats, [pyrdowns](const cv::Mat& m) {
    cv::Mat copy = m.clone();  // never reduce the cached map itself
    for (std::int32_t k = 0; k < pyrdowns; ++k) cv::pyrDown(copy, copy);
    return copy;
  });
  detail::progress(*this, "Trying to insert");
  for (std::size_t n = 0; n < names.size(); ++n) {
    // Samples are floats; other element types are converted rather than misread.
    cv::Mat values = reduced[n];
    if (values.depth() != CV_32F) values.convertTo(values, CV_32F);
    values = values.isContinuous() ? values : values.clone();
    auto& store = trainingData[id][names[n]];
    const auto* first = values.ptr<float>();
    store.insert(store.end(), first, first + values.total() * values.channels());
  }
  const std::size_t total = names.empty() ? 0 : trainingData[id][names.front()].size();
  detail::progress(*this, "Inserted, up to ", total, " elements. ");
}

float divergence(float mu_p, float /*sigma_p*/, float mu_q, float /*sigma_q*/) {
  const float d = mu_p - mu_q;
  return d * d;
}

void Space::learnGaussian(Identifier id, representation::Type type) {
  const auto concept_data = trainingData[id];
  const auto environment = trainingData[Identifier("environment")];
  if (environment.empty()) throw new std::runtime_error("Environment empty");

  Point mus, sigmas, thetas;
  const std::vector<float> none;
  for (const auto& [dim, samples] : concept_data) {
    const auto [mean, stdev] = meanAndSpread(samples);
    const auto env = environment.find(dim);
    const auto [env_mean, env_stdev] = meanAndSpread(env == environment.end() ? none : env->second);
    detail::progress(*this, dim, ":: N(", mean, ", ", stdev, ") vs ENV(", env_mean, ", ", env_stdev, ")");
    const float div = divergence(mean, stdev, env_mean, env_stdev);
    detail::progress(*this, "KL-divergence: ", div);
    mus.emplace(dim, mean);
    sigmas.emplace(dim, stdev);
    thetas.emplace(dim, div);
  }
  representation::Gaussian model(type, std::move(mus), std::move(sigmas), std::move(thetas), 1);
  addRepresentation(id, &model);
}

// --- scene analysis ---

std::vector<LocalizedObject> Space::detectObjects() {
  if (!objectCache.empty()) return objectCache;
  std::vector<Identifier> names;
  for (const auto& entry : objects) names.push_back(entry.first);
  for (const auto& key : names) {
    // The working maps belong to the Space and are reused; the cached field is only read.
    // Outside `region` the smoothed map is 0, so the mask is too: the contours of the region's
    // mask, moved by its corner, are those of the whole mask, in the same order.
    const cv::Rect region = kernels::smoothBlobs(field(key).mat, smoothed);
    smoothed(region).convertTo(mask, CV_8U, 255.0, 0.0);
    std::vector<std::vector<cv::Point>> contours;
    if (!region.empty()) {
      cv::findContours(mask, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE, region.tl());
    }
    for (const auto& contour : contours) {
      const cv::Rect box = cv::boundingRect(contour);
      constexpr float minArea = 900.0f, minSize = 30.0f;
      const bool large = static_cast<float>(box.width) * static_cast<float>(box.height) > minArea &&
                         static_cast<float>(box.width) > minSize && static_cast<float>(box.height) > minSize;
      if (!large) continue;
      LocalizedObject object;
      object.id = key.name + "_" + std::to_string(objectCache.size() + 1);
      object.x = box.x;
      object.y = box.y;
      object.w = box.width;
      object.h = box.height;
      object.classes[key.name] = static_cast<float>(cv::mean(smoothed(box))[0]);
      objectCache.push_back(std::move(object));
    }
  }
  std::vector<LocalizedObjectFn> fns;
  for (const auto& entry : localizedObjectFns) fns.push_back(entry.second);
  for (const auto& fn : fns) {
    detail::progress(*this, "Running bbox detection");
    for (LocalizedObject object : fn(*this)) {
      object.id = object.type() + "_" + std::to_string(objectCache.size() + 1);
      objectCache.push_back(std::move(object));
    }
  }
  return objectCache;
}

void Space::setObjectCache(std::vector<LocalizedObject> objects) {
  std::map<std::string, int> counters;
  for (auto& object : objects) {
    const std::string best = detail::bestClass(object.classes);
    object.id = best + "_" + std::to_string(counters[best]++);
  }
  objectCache = std::move(objects);
}

std::set<std::pair<Identifier, representation::Type>> Space::vocabulary() {
  std::set<std::pair<Identifier, representation::Type>> words;
  for (const auto& [id, model] : representations) words.emplace(id, model->type);
  for (const auto& entry : generators) words.emplace(entry.first, representation::Dimension);
  for (const auto& entry : objects) words.emplace(entry.first, representation::Object);
  return words;
}

std::vector<Description> Space::describe() {
  const std::vector<LocalizedObject> found = detectObjects();
  const auto meanOver = [](const cv::Mat& m, const cv::Rect& r) {
    return static_cast<float>(cv::mean(regionOf(m, r))[0]);
  };
  std::map<std::string, Description> descmap;
  for (std::size_t j = 0; j < found.size(); ++j) {
    const LocalizedObject lm = found[j];
    attend(lm.x, lm.y, lm.w, lm.h);
    const auto models = representations;  // models may register others while they run
    // Relation fields made ahead, together; each is printed and cached when the loop reaches its
    // model, as if evaluated there, and dropped unseen if the loop stops before.
    auto ahead = detail::Access::relationsAhead(*this, models);
    std::size_t next = 0;
    for (const auto& [key, model] : models) {
      if (model->type == representation::Attribute) {
        const float score = meanOver(field(key).mat, detail::boxOf(lm));
        descmap[lm.id].attributes.push_back({key.str(), score});
      } else if (model->type == representation::Relation) {
        if (next < ahead.size() && ahead[next].key == key) {
          ahead[next].print();
          ahead[next].print = nullptr;
          const Field made = std::move(ahead[next++].field);
          storeCopy(key, made);
        }
        const cv::Mat map = field(key).mat;
        for (std::size_t i = 0; i < found.size(); ++i) {
          if (i == j) continue;
          const float score = meanOver(map, detail::boxOf(found[i]));
          descmap[found[i].id].relations.push_back({key.name, lm.id, score});
        }
      }
    }
  }
  std::vector<Description> result;
  for (auto& [id, description] : descmap) {
    description.trajector_id = id;
    result.push_back(description);
  }
  return result;
}

// --- library-internal access for the single-pass loops ---

namespace detail {

cv::Mat Input::materialize(Space& space) const {
  if (kind == Plain) return map;
  cv::Mat out(map.size(), CV_32F);
  const bool squared = kind == DiffSquared;
  if (!kernels::subtractMean(map, mean, squared, out) && meanOverBox) {
    kernels::subtractMean(map, Access::exactMean(space, map), squared, out);
  }
  return out;
}

bool Input::readable(cv::Size size) const { return plainFloat(map, size); }

cv::Mat Access::map(Space& space, cv::Size size, int type) { return space.takeMap(size, type); }

bool Access::quiet(Space& space, const Identifier& id) {
  const Space::Source source = space.sourceOf(id);
  if (source == Space::Source::Cache) return true;
  if (source != Space::Source::Modifier || !space.modifiers.at(id.modifier).target<FocusDiff>()) return false;
  const auto base = space.cache.find(Identifier(id.name, id.id, id.dt, ""));
  if (base == space.cache.end()) return false;
  const cv::Mat& lm = space.focus->mat;
  return plainFloat(base->second.mat, lm.size()) && plainFloat(lm, lm.size()) &&
         std::find(space.resolving.begin(), space.resolving.end(), id) == space.resolving.end();
}

Input Access::input(Space& space, const Identifier& id, FocusShape& shape) {
  // What Space::field would do, but for the Space's own modifiers, read in the pass itself.
  if (space.sourceOf(id) != Space::Source::Modifier) return {space.field(id).mat};
  const auto* own = space.modifiers.at(id.modifier).target<FocusDiff>();
  if (own == nullptr) return {space.field(id).mat};
  const bool squared = own->squared;
  ResolvingGuard guard(space.resolving, id);
  Field base = space.field(Identifier(id.name, id.id, id.dt, ""));
  const cv::Mat& lm = space.focus->mat;
  if (!plainFloat(base.mat, lm.size()) || !plainFloat(lm, lm.size())) {
    Field focusCopy = *space.focus;
    return {FocusDiff{squared}(focusCopy, base).mat};
  }
  const auto [mean, overBox] = focusMean(space, base.mat, shape);
  return {base.mat, mean, squared ? Input::DiffSquared : Input::Diff, overBox};
}

std::pair<float, bool> Access::focusMean(Space& space, const cv::Mat& base, FocusShape& shape) {
  if (!shape.known) {
    shape.box = space.ownBoxFocus() ? space.focusBox : kernels::boxOfMask(space.focus->mat);
    shape.known = true;
  }
  if (shape.box) return {kernels::boxMean(base, *shape.box), true};
  return {exactMean(space, base), false};
}

float Access::exactMean(Space& space, const cv::Mat& base) {
  const cv::Mat& lm = space.focus->mat;
  if (!plainFloat(base, lm.size()) || !plainFloat(lm, lm.size())) return space.focus->collapse(base);
  // Field::collapse's steps, with the product in a reused map instead of a fresh one.
  cv::Mat comb = space.takeMap(lm.size(), CV_32F);
  cv::multiply(lm, base, comb, 1.0, -1);
  const auto combined_sum = static_cast<float>(cv::sum(comb)[0]);
  const auto weight_sum = static_cast<float>(cv::sum(lm)[0]);
  return combined_sum / weight_sum;
}

// When the loop of describe would, for this landmark, evaluate only Gaussian relation models
// over quiet inputs with nothing printed in between (every attribute field cached), their fields
// are made in one pass over the shared inputs. Nothing is printed or cached here: describe does
// that as its loop reaches each model, so that an error on the way leaves what the loop would.
std::vector<Access::Ahead> Access::relationsAhead(
    Space& space, const std::map<Identifier, std::shared_ptr<representation::Representation>>& models) {
  std::vector<Identifier> keys;
  std::vector<const representation::Gaussian*> relations;
  for (const auto& [key, model] : models) {
    if (model->type == representation::Attribute) {
      if (!space.cache.count(key)) return {};
    } else if (model->type == representation::Relation) {
      const auto* gaussian = dynamic_cast<const representation::Gaussian*>(model.get());
      // Made ahead only where describe's request would evaluate this very model.
      if (gaussian == nullptr || space.sourceOf(key) != Space::Source::Model ||
          std::find(space.resolving.begin(), space.resolving.end(), key) != space.resolving.end()) {
        return {};
      }
      keys.push_back(key);
      relations.push_back(gaussian);
    }
  }
  if (relations.size() < 2) return {};
  auto evaluated = representation::detail::evaluateTogether(space, relations);
  if (!evaluated) return {};
  std::vector<Ahead> ahead;
  for (std::size_t k = 0; k < keys.size(); ++k) {
    ahead.push_back({keys[k], std::move((*evaluated)[k].field), std::move((*evaluated)[k].print)});
  }
  return ahead;
}

}  // namespace detail

}  // namespace velmori::core
