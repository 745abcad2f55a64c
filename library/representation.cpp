// The concept models. Each is computed in a single pass over its inputs, built from the kernels in
// kernels/, that gives the values and range lines of its whole-map computation (one OpenCV call
// per step, as the model is defined); that computation itself takes the cases a pass cannot:
// gaussianByMaps, and WeightedSum::addByMaps for the Linear model.

#include <velmori/representation.hpp>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include <velmori/space.hpp>

#include "fastpath.hpp"
#include "kernels/exp.hpp"
#include "kernels/gaussian.hpp"
#include "kernels/linear.hpp"
#include "kernels/range.hpp"
#include "progress.hpp"

namespace velmori::core::detail {

void requireOperand(const cv::Mat& m) {
  if (m.empty()) CV_Error(cv::Error::StsBadArg, "Matrix operand is an empty matrix.");
}

}  // namespace velmori::core::detail

namespace velmori::representation {

using core::Field;
using core::Identifier;
using core::Point;
using core::Space;
using core::detail::Access;
using core::detail::adopt;
using core::detail::FocusShape;
using core::detail::Input;
using core::detail::requireOperand;
using kernels::Range;

// --- the model interface -----------------------------------------------------------------------

namespace {

// The model whose const form is calling its non-const form right now, on this thread: reaching
// the non-const default for it means the model overrides neither form.
thread_local const Representation* forwarding = nullptr;

class Forwarding {
  const Representation* outer;

 public:
  explicit Forwarding(const Representation* model) : outer(forwarding) { forwarding = model; }
  ~Forwarding() { forwarding = outer; }
  Forwarding(const Forwarding&) = delete;
  Forwarding& operator=(const Forwarding&) = delete;
};

[[noreturn]] void neitherForm(const char* operation) {
  throw std::logic_error(std::string("a concept model must override ") + operation + " with or without const");
}

}  // namespace

Representation::Representation(Type type) : type(type) {}
Representation::~Representation() = default;

Field Representation::evaluate(Space& space) {
  if (forwarding == this) neitherForm("evaluate(Space&)");
  return std::as_const(*this).evaluate(space);
}

Field Representation::evaluate(Space& space) const {
  Forwarding mark(this);
  return const_cast<Representation*>(this)->evaluate(space);
}

Representation* Representation::clone() {
  if (forwarding == this) neitherForm("clone()");
  return std::as_const(*this).clone();
}

Representation* Representation::clone() const {
  Forwarding mark(this);
  return const_cast<Representation*>(this)->clone();
}

// --- what the single passes share ------------------------------------------------------------

namespace {

// The maps a single pass reads as rows: one row of every pixel when all are continuous.
struct Rows {
  int count = 0;
  int length = 0;
  Rows(const std::vector<cv::Mat>& maps, cv::Size size) {
    const bool continuous = std::all_of(maps.begin(), maps.end(), [](const cv::Mat& m) { return m.isContinuous(); });
    count = continuous ? 1 : size.height;
    length = continuous ? size.area() : size.width;
  }
  static const float* of(const cv::Mat& m, int r, const Rows& rows) {
    return rows.count == 1 ? m.ptr<float>() : m.ptr<float>(r);
  }
  static float* of(cv::Mat& m, int r, const Rows& rows) { return rows.count == 1 ? m.ptr<float>() : m.ptr<float>(r); }
};

// Resolves a Gaussian's inputs in key order for its single pass. The pass reads them after the
// last is resolved, and prints each input's range line after the pass, so host code (a generator,
// a model, a modifier, which may print or write into maps) may run only for the first: each later
// request must be quiet, or resolution stops and the caller takes the whole-map path from where it
// stopped. Gives the inputs resolved so far either way.
struct InputsOf {
  std::vector<Input> inputs;
  bool complete = true;

  template <class Keys>
  InputsOf(Space& space, const Keys& keys) {
    FocusShape focus;
    for (const auto& entry : keys) {
      if (!inputs.empty() && !Access::quiet(space, entry.first)) {
        complete = false;
        return;
      }
      inputs.push_back(Access::input(space, entry.first, focus));
      if (!inputs.back().readable(space.size)) {
        complete = false;
        return;
      }
    }
    complete = space.size.area() > 0;
  }

  // Replaces every mean taken over the focus box by the weighted mean itself (after a pass found
  // values outside the box that the box mean does not account for).
  void exactMeans(Space& space) {
    for (Input& in : inputs) {
      if (!in.meanOverBox) continue;
      in.mean = Access::exactMean(space, in.map);
      in.meanOverBox = false;
    }
  }
};

}  // namespace

// --- Linear ------------------------------------------------------------------------------------

Linear::Linear(Type type, Point thetas) : Representation(type), thetas(std::move(thetas)) {}

namespace {

// The weighted sum as the whole-map computation builds it, res = 0 + w_0 * v_0 + w_1 * v_1 + ...
// in key order, each step cv::scaleAdd's. Inputs are added in runs, each run in one pass over res,
// block by block. A run ends before a request that may run host code, which could write into maps
// the run has not read yet; an input that does not fit a pass takes the whole-map step, which
// raises OpenCV's exception for it.
class WeightedSum {
 public:
  explicit WeightedSum(Space& space) : space(space) {}

  // Whether `in` can join the run: a one-channel float map of the frame, as the sum so far is.
  bool fits(const Input& in) const {
    return space.size.area() > 0 && in.readable(space.size) && (res.empty() || res.size() == space.size);
  }

  void add(Input in, double weight) {
    run.push_back(std::move(in));
    weights.push_back(weight);
  }

  // Adds the run into res.
  void flush() {
    if (run.empty()) return;
    const bool first = res.empty();
    if (first) res = Access::map(space, space.size, CV_32F);
    const bool boxMeans = std::any_of(run.begin(), run.end(), [](const Input& in) { return in.meanOverBox; });
    const cv::Mat before = !first && boxMeans ? res.clone() : cv::Mat();
    if (!pass(first)) {
      // An input's box mean was not its weighted mean (it holds an infinity or NaN outside the
      // box): the run again, with the weighted means themselves.
      for (Input& in : run) {
        if (!in.meanOverBox) continue;
        in.mean = Access::exactMean(space, in.map);
        in.meanOverBox = false;
      }
      if (!first) before.copyTo(res);
      pass(first);
    }
    run.clear();
    weights.clear();
  }

  // The whole-map step res = res + weight * map, after the run.
  void addByMaps(const Input& in, double weight) {
    flush();
    const cv::Mat input = in.materialize(space);
    if (res.empty()) res = space.empty().mat;
    requireOperand(res);
    requireOperand(input);
    cv::scaleAdd(input, weight, res, res);
  }

  Field result() {
    flush();
    return adopt(res.empty() ? space.empty().mat : res);
  }

 private:
  // s = s + w * v for the run's inputs in order (s = 0 first when `first`), one row at a time.
  // False when an input whose mean was taken over the focus box holds an infinity or NaN.
  bool pass(bool first) {
    std::vector<cv::Mat> maps{res};
    for (const Input& in : run) maps.push_back(in.map);
    const Rows rows(maps, res.size());
    std::vector<kernels::Term> terms(run.size());
    bool finite = true;
    for (int r = 0; r < rows.count; ++r) {
      for (std::size_t k = 0; k < run.size(); ++k) {
        const Input& in = run[k];
        terms[k] = {Rows::of(in.map, r, rows), in.mean, in.kind == Input::DiffSquared, weights[k], in.meanOverBox};
      }
      finite = kernels::weightedSum(terms.data(), static_cast<int>(terms.size()), Rows::of(res, r, rows), rows.length,
                                    first) &&
               finite;
    }
    return finite;
  }

  Space& space;
  cv::Mat res;  // empty until the first input is added
  std::vector<Input> run;
  std::vector<double> weights;
};

}  // namespace

Field Linear::evaluate(Space& space) const {
  WeightedSum sum(space);
  FocusShape focus;
  for (const auto& [dim, weight] : thetas) {
    if (!Access::quiet(space, dim)) {
      sum.flush();           // what was read so far is added before host code may run
      focus = FocusShape{};  // and the focus is looked at afresh after it
    }
    Input in = Access::input(space, dim, focus);
    if (sum.fits(in)) {
      sum.add(std::move(in), static_cast<double>(weight));
    } else {
      sum.addByMaps(in, static_cast<double>(weight));
    }
  }
  return sum.result();
}

Representation* Linear::clone() const { return new Linear(type, thetas); }

// --- Gaussian ----------------------------------------------------------------------------------

Gaussian::Gaussian(Type type, Point mus, Point sigmas, Point thetas, int n)
    : Representation(type), n(n), mus(std::move(mus)), sigmas(std::move(sigmas)), thetas(std::move(thetas)) {}

namespace {

float lookup(const Point& params, const Identifier& dim, const char* what) {
  const auto it = params.find(dim);
  if (it == params.end()) {
    throw std::out_of_range(std::string("Gaussian has no ") + what + " for " + dim.str());
  }
  return it->second;
}

void printRange(const Space& space, const std::string& label, const cv::Mat& m) {
  if (!space.writesProgressLines()) return;  // nobody reads the line: its range is not computed
  double lo = 0.0, hi = 0.0;
  cv::minMaxIdx(m, &lo, &hi);
  core::detail::progress(space, "Genereted ", label, " with range [ ", lo, " , ", hi, " ]");
}

// The range a pass gathered when it is exact, else cv::minMaxIdx over the map it stands for.
void printRange(const Space& space, const std::string& label, const Range& range, const std::function<cv::Mat()>& map) {
  if (!space.writesProgressLines()) return;
  if (range.exact()) {
    core::detail::progress(space, "Genereted ", label, " with range [ ", static_cast<double>(range.lo), " , ",
                           static_cast<double>(range.hi), " ]");
  } else {
    printRange(space, label, map());
  }
}

// The bell's divisor: 0.38 * sqrt(6.283), in double precision (not 2*pi: the peak is 1.0498636),
// and the scale the single pass multiplies by, as convertTo takes it.
const double kBellDivisor = std::sqrt(6.283) * 0.38;
const float kBellScale = static_cast<float>(1.0 / kBellDivisor);

// zs = (input - mu) / sigma * w: the standard scores of one dimension, weighted.
cv::Mat weightedScores(const cv::Mat& input, float mu, float sigma, float w) {
  cv::Mat zs;
  cv::subtract(input, cv::Scalar::all(mu), zs);
  cv::divide(zs, cv::Scalar::all(sigma), zs);
  cv::multiply(zs, cv::Scalar::all(w), zs);
  return zs;
}

// The whole-map computation, one OpenCV call per step. The first inputs may have been resolved
// already (by the single pass, which hands over when it cannot go on).
Field gaussianByMaps(const Gaussian& model, Space& space, const std::vector<Input>& known) {
  cv::Mat res = space.empty().mat;
  float sum_theta = 0.0f;
  for (const auto& entry : model.thetas) sum_theta += entry.second;
  std::size_t k = 0;
  for (const auto& [dim, mu] : model.mus) {
    const cv::Mat input = k < known.size() ? known[k].materialize(space) : space.field(dim).mat;
    ++k;
    const float sigma = lookup(model.sigmas, dim, "sigma");
    const float theta = lookup(model.thetas, dim, "theta");
    requireOperand(input);
    const cv::Mat zs = weightedScores(input, mu, sigma, theta / sum_theta);
    printRange(space, dim.str() + " ", zs);
    cv::add(res, zs, res);
  }
  requireOperand(res);  // an empty frame with no inputs: the bell's arithmetic refuses it too
  cv::multiply(res, res, res, 1.0);
  res.convertTo(res, -1, -0.5);
  // OpenCV's vectorised exp turns NaN into 0 (its scalar tail keeps it); a NaN score must stay NaN.
  // NaN is the one value unequal to itself; OpenCV's ordered == tells it reliably, its != does not.
  cv::Mat undefined;
  cv::compare(res, res, undefined, cv::CMP_EQ);
  cv::bitwise_not(undefined, undefined);
  cv::exp(res, res);
  res.setTo(std::numeric_limits<float>::quiet_NaN(), undefined);
  res.convertTo(res, -1, 1.0 / kBellDivisor);
  printRange(space, "mat", res);
  return adopt(res);
}

// One dimension's parameters, its weight already divided by the sum of the weights.
struct Term {
  float mu, sigma, w;
};

// The terms of a model in key order; nothing when a key of mus is missing from sigmas or thetas.
std::optional<std::vector<Term>> termsOf(const Gaussian& model) {
  float sum_theta = 0.0f;
  for (const auto& entry : model.thetas) sum_theta += entry.second;
  std::vector<Term> terms;
  for (const auto& [dim, mu] : model.mus) {
    const auto sigma = model.sigmas.find(dim);
    const auto theta = model.thetas.find(dim);
    if (sigma == model.sigmas.end() || theta == model.thetas.end()) return std::nullopt;
    terms.push_back({mu, sigma->second, theta->second / sum_theta});
  }
  return terms;
}

// Maps larger than this are written past the caches: they would not stay there anyway.
constexpr std::size_t kStreamBytes = std::size_t{4} << 20;

// One model's single pass, fed block by block (several models may share the blocks' inputs
// while they are in cache): the scores, the bell and the ranges of the range lines.
class BellPass {
 public:
  BellPass(const std::vector<Term>& terms, const std::vector<Input>& inputs, cv::Mat out)
      : terms(terms), inputs(inputs), out(std::move(out)), ranges(terms.size()), lanes(terms.size()) {}

  // Points the lanes at row r.
  void startRow(int r, const Rows& rows) {
    for (std::size_t k = 0; k < lanes.size(); ++k) {
      const Input& in = inputs[k];
      lanes[k] = {Rows::of(in.map, r, rows),
                  in.mean,
                  in.kind == Input::DiffSquared,
                  terms[k].mu,
                  terms[k].sigma,
                  terms[k].w,
                  ranges[k].lo,
                  ranges[k].hi};
    }
    row = Rows::of(out, r, rows);
  }

  void block(int first, int n, float* scratch) {
    kernels::halfSquaredScores(lanes.data(), static_cast<int>(lanes.size()), first, n, scratch);
    kernels::scaledExp(scratch, kBellScale, row + first, n, &bell, out.total() * sizeof(float) > kStreamBytes);
  }

  void endRow() {
    for (std::size_t k = 0; k < lanes.size(); ++k) ranges[k].merge(lanes[k].lo, lanes[k].hi, false);
  }

  // Done: whether every input whose mean was taken over the focus box was finite, so that its
  // mean was the weighted mean (an infinity or NaN in an input makes its scores non-finite, which
  // the ranges and the bell's NaN show).
  bool finish() {
    // A NaN score makes the bell NaN there: only then may a range have skipped a NaN.
    if (bell.unsure) {
      for (auto& range : ranges) range.unsure = true;
    }
    for (std::size_t k = 0; k < inputs.size(); ++k) {
      const bool finite = std::isfinite(ranges[k].lo) && std::isfinite(ranges[k].hi) && !bell.unsure;
      if (inputs[k].meanOverBox && !finite) return false;
    }
    return true;
  }

  // The lines the whole-map computation prints.
  void print(const Gaussian& model, Space& space) const {
    std::size_t k = 0;
    for (const auto& entry : model.mus) {
      const Input& in = inputs[k];
      const Term& term = terms[k];
      printRange(space, entry.first.str() + " ", ranges[k++],
                 [&] { return weightedScores(in.materialize(space), term.mu, term.sigma, term.w); });
    }
    printRange(space, "mat", bell, [&] { return out; });
  }

  const cv::Mat& map() const { return out; }

 private:
  const std::vector<Term>& terms;
  const std::vector<Input>& inputs;
  cv::Mat out;
  std::vector<Range> ranges;
  Range bell;
  std::vector<kernels::Lane> lanes;
  float* row = nullptr;
};

// Runs `pass` over every row and block of its maps.
void sweep(BellPass& pass, const Rows& rows) {
  float scratch[kernels::kBlock];
  for (int r = 0; r < rows.count; ++r) {
    pass.startRow(r, rows);
    for (int first = 0; first < rows.length; first += kernels::kBlock) {
      pass.block(first, std::min(kernels::kBlock, rows.length - first), scratch);
    }
    pass.endRow();
  }
}

}  // namespace

// One pass over the inputs in blocks that stay in the first-level cache: the scores, the bell
// and the ranges, with every element-wise step the same as in gaussianByMaps, in its order.
Field Gaussian::evaluate(Space& space) const {
  const auto terms = termsOf(*this);
  if (!terms) return gaussianByMaps(*this, space, {});                  // raises for the missing key in its turn
  if (space.size.area() == 0) return gaussianByMaps(*this, space, {});  // fails where the steps fail
  // Each range line is printed before the next input is requested, so the single pass goes on
  // only while the later requests are certain to be silent.
  InputsOf resolved(space, mus);
  if (!resolved.complete) return gaussianByMaps(*this, space, resolved.inputs);

  cv::Mat out = Access::map(space, space.size, CV_32F);
  std::vector<cv::Mat> maps{out};
  for (const auto& in : resolved.inputs) maps.push_back(in.map);
  const Rows rows(maps, space.size);
  BellPass pass(*terms, resolved.inputs, out);
  sweep(pass, rows);
  if (!pass.finish()) {
    resolved.exactMeans(space);
    BellPass again(*terms, resolved.inputs, out);
    sweep(again, rows);
    again.finish();
    again.print(*this, space);
    return adopt(out);
  }
  pass.print(*this, space);
  return adopt(out);
}

Representation* Gaussian::clone() const { return new Gaussian(type, mus, sigmas, thetas, n); }

namespace detail {

// Several Gaussians in one pass, block by block, so that inputs they share are read from memory
// once: each block of the inputs is still in the first-level cache for the next model.
std::optional<std::vector<Evaluated>> evaluateTogether(Space& space, const std::vector<const Gaussian*>& models) {
  if (space.size.area() == 0) return std::nullopt;
  struct Model {
    const Gaussian* gaussian = nullptr;
    std::vector<Term> terms;
    std::vector<Input> inputs;
    std::unique_ptr<BellPass> pass;
  };
  std::vector<std::shared_ptr<Model>> work;
  // Everything is checked before anything is resolved; resolving quiet inputs prints nothing.
  for (const Gaussian* g : models) {
    auto terms = termsOf(*g);
    if (typeid(*g) != typeid(Gaussian) || !terms) return std::nullopt;
    for (const auto& entry : g->mus) {
      if (!Access::quiet(space, entry.first)) return std::nullopt;
    }
    work.push_back(std::make_shared<Model>());
    work.back()->gaussian = g;
    work.back()->terms = std::move(*terms);
  }
  FocusShape focus;
  for (auto& model : work) {
    for (const auto& entry : model->gaussian->mus) {
      model->inputs.push_back(Access::input(space, entry.first, focus));
      if (!model->inputs.back().readable(space.size) || !model->inputs.back().map.isContinuous()) return std::nullopt;
    }
  }
  const Rows rows({}, space.size);  // continuous maps: one row
  for (auto& model : work) {
    model->pass = std::make_unique<BellPass>(model->terms, model->inputs, Access::map(space, space.size, CV_32F));
    model->pass->startRow(0, rows);
  }
  float scratch[kernels::kBlock];
  for (int first = 0; first < rows.length; first += kernels::kBlock) {
    const int n = std::min(kernels::kBlock, rows.length - first);
    for (auto& model : work) model->pass->block(first, n, scratch);
  }
  for (auto& model : work) {
    model->pass->endRow();
    if (!model->pass->finish()) return std::nullopt;  // an input's box mean was not its weighted mean
  }
  std::vector<Evaluated> fields;
  for (auto& model : work) {
    Field field = adopt(model->pass->map());
    fields.push_back({std::move(field), [model, &space] { model->pass->print(*model->gaussian, space); }});
  }
  return fields;
}

}  // namespace detail

}  // namespace velmori::representation
