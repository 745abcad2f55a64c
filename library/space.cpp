#include <velmori/space.hpp>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <sstream>

#include <opencv2/imgproc.hpp>

#include <velmori/utils.hpp>

#include "fastpath.hpp"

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

// out = (base - mean), squared when asked: the element-wise steps of cv::subtract and cv::pow.
void subtractMean(const cv::Mat& base, float mean, bool squared, cv::Mat& out) {
  for (int r = 0; r < base.rows; ++r) {
    const float* in = base.ptr<float>(r);
    float* o = out.ptr<float>(r);
    if (squared) {
      for (int c = 0; c < base.cols; ++c) {
        const float d = in[c] - mean;
        o[c] = d * d;
      }
    } else {
      for (int c = 0; c < base.cols; ++c) o[c] = in[c] - mean;
    }
  }
}

cv::Rect smoothBlobs(const cv::Mat& map, cv::Mat& out);
cv::Rect nonZeroBounds(const cv::Mat& m);

// Whether any of the n values differs from v (NaN differs from everything).
__attribute__((target_clones("avx2", "default"))) bool anyUnequal(const float* x, int n, float v) {
  using v8f = float __attribute__((vector_size(32)));
  using v8i = int __attribute__((vector_size(32)));
  const v8f vv = v8f{} + v;
  v8i acc = {};
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    v8f a;
    __builtin_memcpy(&a, x + i, sizeof a);
    acc |= a != vv;
  }
  bool any = false;
  for (int k = 0; k < 8; ++k) any = any || acc[k] != 0;
  for (; i < n; ++i) any = any || x[i] != v;
  return any;
}

// The box of a mask that is 1.0 on a rectangle and 0 elsewhere (the empty box when it is 0
// everywhere); nothing for any other map. A focus known to be such a mask weighs maps cheaply.
std::optional<cv::Rect> boxMask(const cv::Mat& m) {
  if (!plainFloat(m, m.size())) return std::nullopt;
  const cv::Rect box = nonZeroBounds(m);
  for (int r = box.y; r < box.y + box.height; ++r) {
    if (anyUnequal(m.ptr<float>(r) + box.x, box.width, 1.0f)) return std::nullopt;
  }
  return box;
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

// The view of `m` over `r`; cv::Exception when `r` does not lie inside `m`. The test is made in
// 64 bits: OpenCV's own adds the corner in int, so a far-out rectangle would wrap around, pass,
// and give a view reaching past the matrix.
cv::Mat regionOf(const cv::Mat& m, const cv::Rect& r) {
  const bool inside = r.x >= 0 && r.y >= 0 && r.width >= 0 && r.height >= 0 &&
                      std::int64_t{r.x} + r.width <= m.cols && std::int64_t{r.y} + r.height <= m.rows;
  if (!inside) CV_Error(cv::Error::StsOutOfRange, "the rectangle does not lie inside the map");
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

// --- the map pool ---

namespace {
constexpr std::size_t kPoolLimit = 64;  // beyond this, maps are allocated as usual
}

cv::Mat Space::takeMap(cv::Size mapSize, int type) {
  for (const cv::Mat& m : pool) {
    if (m.rows != mapSize.height || m.cols != mapSize.width || m.type() != type) continue;
    if (m.u->refcount == 1) return m;
    // Held by nothing but the Space's own notes about it: forget them and reuse the buffer.
    const auto same = [&](const auto& entry) { return entry.first.u == m.u; };
    const auto notes = std::count_if(finiteMaps.begin(), finiteMaps.end(), same) +
                       std::count_if(focusMeans.begin(), focusMeans.end(), same);
    if (notes > 0 && m.u->refcount == 1 + notes) {
      finiteMaps.erase(std::remove_if(finiteMaps.begin(), finiteMaps.end(), same), finiteMaps.end());
      focusMeans.erase(std::remove_if(focusMeans.begin(), focusMeans.end(), same), focusMeans.end());
      return m;
    }
  }
  cv::Mat m(mapSize, type);
  if (pool.size() < kPoolLimit && !m.empty()) pool.push_back(m);
  return m;
}

bool Space::soleHolder(const cv::Mat& m) const {
  if (m.u == nullptr || m.u->origdata != m.data || !m.isContinuous() || m.u->size != m.total() * m.elemSize()) {
    return false;
  }
  const bool pooled = std::any_of(pool.begin(), pool.end(), [&](const cv::Mat& p) { return p.u == m.u; });
  return m.u->refcount == (pooled ? 2 : 1);
}

bool Space::allFinite(const cv::Mat& m) {
  for (const auto& [seen, finite] : finiteMaps) {
    if (seen.u == m.u && seen.data == m.data && seen.size == m.size) return finite;
  }
  const bool finite = cv::checkRange(m, true);
  if (finiteMaps.size() >= 16) finiteMaps.clear();
  finiteMaps.emplace_back(m, finite);
  return finite;
}

float Space::focusMean(const cv::Mat& base) {
  const cv::Mat& lm = focus->mat;
  for (const auto& [seen, mean] : focusMeans) {
    if (seen.u == base.u && seen.data == base.data && seen.size == base.size) return mean;
  }
  const float mean = weightedMean(lm, base);
  if (focusMeans.size() >= 16) focusMeans.clear();
  focusMeans.emplace_back(base, mean);
  return mean;
}

float Space::weightedMean(const cv::Mat& lm, const cv::Mat& base) {
  // A box focus weighs the box by 1 and the rest by 0: its weighted mean is the box's plain mean,
  // as long as nothing outside the box is infinite or NaN (0 times that is NaN).
  if (focusBox && plainFloat(base, lm.size()) && plainFloat(lm, lm.size()) && allFinite(base)) {
    double sum = 0.0;
    const cv::Rect& box = *focusBox;
    for (int r = box.y; r < box.y + box.height; ++r) {
      const float* row = base.ptr<float>(r) + box.x;
      double part = 0.0;
      for (int c = 0; c < box.width; ++c) part += static_cast<double>(row[c]);
      sum += part;
    }
    return static_cast<float>(sum) / static_cast<float>(box.area());
  }
  if (plainFloat(base, lm.size()) && plainFloat(lm, lm.size())) {
    // Field::collapse's steps, with the product in a reused map instead of a fresh one.
    cv::Mat comb = takeMap(lm.size(), CV_32F);
    cv::multiply(lm, base, comb, 1.0, -1);
    const auto combined_sum = static_cast<float>(cv::sum(comb)[0]);
    const auto weight_sum = static_cast<float>(cv::sum(lm)[0]);
    return combined_sum / weight_sum;
  }
  return focus->collapse(base);
}

// --- frame and field factories ---

void Space::update(cv::Mat mat) {
  const cv::Size previous = size;
  size = cv::Size(mat.cols, mat.rows);
  cache.clear();
  objectCache.clear();
  finiteMaps.clear();
  focusMeans.clear();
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
  if (size.area() == 0) return adopt(cv::Mat::zeros(size, CV_32F));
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
  representations.insert_or_assign(
      id, std::shared_ptr<representation::Representation>(repr->clone()));
}

std::optional<representation::Representation*> Space::representation(Identifier id) {
  const auto it = representations.find(id);
  if (it == representations.end()) return std::nullopt;
  return it->second->clone();
}

// --- resolution ---

void Space::storeCopy(const Identifier& id, const Field& f) {
  // A map that only the producer held is taken over: a deep copy of it would be indistinguishable.
  if (soleHolder(f.mat)) {
    cache.insert_or_assign(id, adopt(f.mat));
  } else if (f.mat.dims == 2 && !f.mat.empty()) {
    cv::Mat copy = takeMap(f.mat.size(), f.mat.type());
    f.mat.copyTo(copy);
    cache.insert_or_assign(id, adopt(copy));
  } else {
    cache.insert_or_assign(id, Field(f.mat));
  }
}

void Space::runGenerator(const Generator& fn) {
  FieldSet produced = fn(*this);
  for (auto& [name, f] : produced) {
    cv::Mat m = std::move(f.mat);  // leave the set's header empty so the map may be taken over
    storeCopy(Identifier(name), adopt(std::move(m)));
  }
}

std::optional<Field> Space::produce(const Identifier& id) {
  const Generator* gen = nullptr;
  if (const auto dim = generators.find(id); dim != generators.end()) {
    gen = &dim->second;
  } else if (const auto obj = objects.find(id); obj != objects.end()) {
    gen = &obj->second;
  }
  if (gen != nullptr) {
    ResolvingGuard guard(resolving, id);
    const Generator fn = *gen;  // a copy: the generator may re-register itself
    runGenerator(fn);
    const auto hit = cache.find(id);
    if (hit == cache.end()) return std::nullopt;  // it did not produce this name: not found
    return hit->second;
  }
  const auto model = representations.find(id);
  if (model != representations.end()) {
    ResolvingGuard guard(resolving, id);
    const auto keep = model->second;  // stays alive even if the entry is replaced meanwhile
    storeCopy(id, keep->evaluate(*this));
    return cache.at(id);
  }
  return std::nullopt;
}

Field Space::field(Identifier id) {
  if (const auto hit = cache.find(id); hit != cache.end()) return hit->second;
  const bool producible = generators.count(id) || objects.count(id) || representations.count(id);
  if (producible) {
    if (auto produced = produce(id)) return *produced;
  } else if (!id.modifier.empty() && focus) {
    const auto modifier = modifiers.find(id.modifier);
    if (modifier != modifiers.end()) {
      ResolvingGuard guard(resolving, id);
      Field base = field(Identifier(id.name, id.id, id.dt, ""));
      Field lm = *focus;
      const Modifier fn = modifier->second;
      const auto* own = fn.target<FocusDiff>();
      if (own == nullptr || !plainFloat(base.mat, base.mat.size()) || base.mat.size() != lm.mat.size()) {
        return fn(lm, base);
      }
      cv::Mat out = takeMap(base.mat.size(), CV_32F);
      subtractMean(base.mat, focusMean(base.mat), own->squared, out);
      return adopt(out);
    }
  }
  std::cout << "DID NOT FIND " << id << "!!" << std::endl;
  return empty();
}

// --- focus and combination ---

void Space::attend(Identifier id) {
  focus = field(id);
  focusBox = boxMask(focus->mat);
  focusMeans.clear();
}

void Space::attend(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) {
  // attend(roiField(x, y, w, h)), knowing the box instead of finding it in the mask
  focus = roiField(x, y, w, h);
  focusBox = clipped(x, y, w, h, size);
  focusMeans.clear();
  for (auto it = cache.begin(); it != cache.end();) {
    it = delete_after_focus(it->first) ? cache.erase(it) : std::next(it);
  }
}

void Space::attend(Field field) {
  focus = field;
  focusBox = boxMask(focus->mat);
  focusMeans.clear();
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
  std::cout << "Trying to get fields" << std::endl << std::flush;
  const std::vector<cv::Mat> mats = fields(names, roi);
  std::cout << "Got fields!!" << std::endl << std::flush;
  const std::vector<cv::Mat> reduced = utils::apply(mats, [pyrdowns](const cv::Mat& m) {
    cv::Mat copy = m.clone();  // never reduce the cached map itself
    for (std::int32_t k = 0; k < pyrdowns; ++k) cv::pyrDown(copy, copy);
    return copy;
  });
  std::cout << "Trying to insert" << std::endl << std::flush;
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
  std::cout << "Inserted, up to " << total << " elements. " << std::endl << std::flush;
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
    std::cout << dim << ":: N(" << mean << ", " << stdev << ") vs ENV(" << env_mean << ", "
              << env_stdev << ")" << std::endl;
    const float div = divergence(mean, stdev, env_mean, env_stdev);
    std::cout << "KL-divergence: " << div << std::endl;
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
    const cv::Rect region = smoothBlobs(field(key).mat, smoothed);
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
    std::cout << "Running bbox detection" << std::endl;
    for (LocalizedObject object : fn(*this)) {
      object.id = object.type() + "_" + std::to_string(objectCache.size() + 1);
      objectCache.push_back(std::move(object));
    }
  }
  return objectCache;
}

// When the loop of describe would, for this landmark, evaluate only Gaussian relation models
// over quiet inputs with nothing printed in between (every attribute field cached), their fields
// are made in one pass over the shared inputs and cached here; the loop then finds them cached.
// The range lines come out in the same order as the loop would print them.
void Space::evaluateRelationsTogether(
    const std::map<Identifier, std::shared_ptr<representation::Representation>>& models) {
  std::vector<Identifier> keys;
  std::vector<const representation::Gaussian*> relations;
  for (const auto& [key, model] : models) {
    if (model->type == representation::Attribute) {
      if (!cache.count(key)) return;
    } else if (model->type == representation::Relation) {
      const auto* gaussian = dynamic_cast<const representation::Gaussian*>(model.get());
      if (gaussian == nullptr || cache.count(key) || generators.count(key) || objects.count(key) ||
          std::find(resolving.begin(), resolving.end(), key) != resolving.end()) {
        return;
      }
      keys.push_back(key);
      relations.push_back(gaussian);
    }
  }
  if (relations.size() < 2) return;
  auto fields = representation::detail::evaluateTogether(*this, relations);
  if (!fields) return;
  for (std::size_t k = 0; k < keys.size(); ++k) storeCopy(keys[k], (*fields)[k]);
}

void Space::setObjectCache(std::vector<LocalizedObject> objects) {
  std::map<std::string, int> counters;
  for (auto& object : objects) {
    std::string best;
    float best_score = 0.0f;
    for (const auto& [cls, score] : object.classes) {
      if (score > best_score) {
        best = cls;
        best_score = score;
      }
    }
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
  const auto boxOf = [](const LocalizedObject& o) { return cv::Rect(o.x, o.y, o.w, o.h); };
  const auto meanOver = [](const cv::Mat& m, const cv::Rect& r) {
    return static_cast<float>(cv::mean(regionOf(m, r))[0]);
  };
  std::map<std::string, Description> descmap;
  for (std::size_t j = 0; j < found.size(); ++j) {
    const LocalizedObject lm = found[j];
    attend(lm.x, lm.y, lm.w, lm.h);
    const auto models = representations;  // models may register others while they run
    evaluateRelationsTogether(models);
    for (const auto& [key, model] : models) {
      if (model->type == representation::Attribute) {
        const float score = meanOver(field(key).mat, boxOf(lm));
        descmap[lm.id].attributes.push_back({key.str(), score});
      } else if (model->type == representation::Relation) {
        const cv::Mat map = field(key).mat;
        for (std::size_t i = 0; i < found.size(); ++i) {
          if (i == j) continue;
          const float score = meanOver(map, boxOf(found[i]));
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

// --- detection ---

namespace {

// The smallest rectangle holding every element of a one-channel float map that is not 0
// (NaN included); empty when there is none.
cv::Rect nonZeroBounds(const cv::Mat& m) {
  int top = -1, bottom = -1, left = m.cols, right = -1;
  for (int r = 0; r < m.rows; ++r) {
    const float* row = m.ptr<float>(r);
    if (!anyUnequal(row, m.cols, 0.0f)) continue;
    int first = 0;
    while (first < m.cols && row[first] == 0.0f) ++first;
    if (first == m.cols) continue;
    int last = m.cols - 1;
    while (row[last] == 0.0f) --last;
    if (top < 0) top = r;
    bottom = r;
    left = std::min(left, first);
    right = std::max(right, last);
  }
  if (top < 0) return {};
  return {left, top, right - left + 1, bottom - top + 1};
}

// The 13 x 13 box blur of detection. An object map is mostly 0, and the blur of a region whose
// whole window is 0 is 0, so only the bounding box of the non-zero elements, grown by the
// kernel's reach, is filtered; the filter reads the neighbours around that region from the map
// itself, as it would over the whole map, and the image border is reflected as before.
cv::Rect smoothBlobs(const cv::Mat& map, cv::Mat& out) {
  constexpr int reach = 6;
  if (map.dims != 2 || map.type() != CV_32FC1 || map.empty()) {
    cv::blur(map, out, cv::Size(2 * reach + 1, 2 * reach + 1), cv::Point(-1, -1), cv::BORDER_REFLECT_101);
    return {0, 0, out.cols, out.rows};
  }
  out.create(map.size(), CV_32F);
  const cv::Rect blobs = nonZeroBounds(map);
  const cv::Rect region = blobs.empty() ? cv::Rect() : (blobs + cv::Size(2 * reach, 2 * reach) - cv::Point(reach, reach)) & cv::Rect(0, 0, map.cols, map.rows);
  if (region.empty()) {
    out.setTo(0.0);
    return {};
  }
  out(cv::Rect(0, 0, map.cols, region.y)).setTo(0.0);
  out(cv::Rect(0, region.y + region.height, map.cols, map.rows - region.y - region.height)).setTo(0.0);
  out(cv::Rect(0, region.y, region.x, region.height)).setTo(0.0);
  out(cv::Rect(region.x + region.width, region.y, map.cols - region.x - region.width, region.height)).setTo(0.0);
  cv::Mat target = out(region);
  cv::blur(map(region), target, cv::Size(2 * reach + 1, 2 * reach + 1), cv::Point(-1, -1), cv::BORDER_REFLECT_101);
  return region;
}

}  // namespace

// --- library-internal access for the single-pass loops ---

namespace detail {

cv::Mat Input::materialize() const {
  if (kind == Plain) return map;
  cv::Mat out(map.size(), CV_32F);
  subtractMean(map, mean, kind == DiffSquared, out);
  return out;
}

bool Input::readable(cv::Size size) const { return plainFloat(map, size); }

cv::Mat Access::map(Space& space, cv::Size size, int type) { return space.takeMap(size, type); }

void Access::finite(Space& space, const cv::Mat& map) {
  if (space.finiteMaps.size() >= 16) space.finiteMaps.clear();
  space.finiteMaps.emplace_back(map, true);
}

bool Access::quiet(Space& space, const Identifier& id) {
  if (space.cache.count(id)) return true;
  if (id.modifier.empty() || !space.focus || space.generators.count(id) || space.objects.count(id) ||
      space.representations.count(id)) {
    return false;
  }
  const auto modifier = space.modifiers.find(id.modifier);
  if (modifier == space.modifiers.end() || modifier->second.target<FocusDiff>() == nullptr) return false;
  const auto base = space.cache.find(Identifier(id.name, id.id, id.dt, ""));
  if (base == space.cache.end()) return false;
  const cv::Mat& lm = space.focus->mat;
  return plainFloat(base->second.mat, lm.size()) && plainFloat(lm, lm.size()) &&
         std::find(space.resolving.begin(), space.resolving.end(), id) == space.resolving.end();
}

Input Access::input(Space& space, const Identifier& id) {
  // The same order as Space::field: cache, registries, modifier, not found.
  const bool producible = space.generators.count(id) || space.objects.count(id) || space.representations.count(id);
  if (space.cache.count(id) || producible || id.modifier.empty() || !space.focus) return {space.field(id).mat};
  const auto modifier = space.modifiers.find(id.modifier);
  if (modifier == space.modifiers.end()) return {space.field(id).mat};
  const auto* own = modifier->second.target<FocusDiff>();
  if (own == nullptr) return {space.field(id).mat};
  ResolvingGuard guard(space.resolving, id);
  Field base = space.field(Identifier(id.name, id.id, id.dt, ""));
  if (!plainFloat(base.mat, base.mat.size()) || base.mat.size() != space.focus->mat.size()) {
    Field lm = *space.focus;
    return {(*own)(lm, base).mat};
  }
  return {base.mat, space.focusMean(base.mat), own->squared ? Input::DiffSquared : Input::Diff};
}

}  // namespace detail

}  // namespace velmori::core
