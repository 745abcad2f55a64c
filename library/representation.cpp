#include <velmori/representation.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <iostream>
#include <limits>
#include <optional>
#include <stdexcept>
#include <typeinfo>

#include <immintrin.h>

#include <opencv2/core/hal/hal.hpp>

#include <velmori/space.hpp>

#include "fastpath.hpp"

namespace velmori::representation {

using core::Field;
using core::Identifier;
using core::Point;
using core::Space;
using core::detail::adopt;

namespace {

float lookup(const Point& params, const Identifier& dim, const char* what) {
  const auto it = params.find(dim);
  if (it == params.end()) {
    throw std::out_of_range(std::string("Gaussian has no ") + what + " for " + dim.str());
  }
  return it->second;
}

void printRange(const std::string& label, const cv::Mat& m) {
  double lo = 0.0, hi = 0.0;
  cv::minMaxIdx(m, &lo, &hi);
  std::cout << "Genereted " << label << " with range [ " << lo << " , " << hi << " ]" << std::endl;
}

// The bell's divisor: 0.38 * sqrt(6.283), in double precision (not 2*pi: the peak is 1.0498636).
const double kBellDivisor = std::sqrt(6.283) * 0.38;

}  // namespace

Representation::Representation(Type type) : type(type) {}
Representation::~Representation() = default;

Linear::Linear(Type type, Point thetas) : Representation(type), thetas(std::move(thetas)) {}

namespace {

using core::detail::Access;
using core::detail::Input;

// The whole-map computation, one OpenCV call per step. The first inputs may have been resolved
// already (by the single-pass path, which hands over when it cannot go on).
Field linearByMaps(const Linear& model, Space& space, const std::vector<Input>& known) {
  cv::Mat res = space.empty().mat;
  std::size_t k = 0;
  for (const auto& [dim, weight] : model.thetas) {
    const cv::Mat input = k < known.size() ? known[k].materialize() : space.field(dim).mat;
    ++k;
    cv::scaleAdd(input, static_cast<double>(weight), res, res);
  }
  return adopt(res);
}

// The maps a single pass reads as rows: one row of every pixel when all are continuous.
struct Rows {
  int count = 0;
  int length = 0;
  Rows(const std::vector<cv::Mat>& maps, cv::Size size) {
    const bool continuous =
        std::all_of(maps.begin(), maps.end(), [](const cv::Mat& m) { return m.isContinuous(); });
    count = continuous ? 1 : size.height;
    length = continuous ? size.area() : size.width;
  }
};

const float* rowOf(const cv::Mat& m, int r, const Rows& rows) {
  return rows.count == 1 ? m.ptr<float>() : m.ptr<float>(r);
}

// s = s + w * x, x being the input (minus its mean, squared, for the Space's own modifiers),
// as cv::scaleAdd computes it: the exact product added to s and rounded to float. Processors
// with FMA do exactly that in one instruction; the others form the exact product in double
// precision, add in double and round to float, which gives the same float.
__attribute__((target("fma"))) void addWeighted(const float* x, float mean, bool squared, double w, float* s,
                                                 int n) {
  const auto wf = static_cast<float>(w);
  if (squared) {
    for (int i = 0; i < n; ++i) {
      const float d = x[i] - mean;
      s[i] = __builtin_fmaf(d * d, wf, s[i]);
    }
  } else {
    for (int i = 0; i < n; ++i) s[i] = __builtin_fmaf(x[i] - mean, wf, s[i]);
  }
}

__attribute__((target("default"))) void addWeighted(const float* x, float mean, bool squared, double w, float* s,
                                                     int n) {
  if (squared) {
    for (int i = 0; i < n; ++i) {
      const float d = x[i] - mean;
      s[i] = static_cast<float>(static_cast<double>(d * d) * w + static_cast<double>(s[i]));
    }
  } else {
    for (int i = 0; i < n; ++i) {
      s[i] = static_cast<float>(static_cast<double>(x[i] - mean) * w + static_cast<double>(s[i]));
    }
  }
}

}  // namespace

Field Linear::evaluate(Space& space) const {
  std::vector<Input> inputs;
  for (const auto& entry : thetas) {
    inputs.push_back(Access::input(space, entry.first));
    if (!inputs.back().readable(space.size)) return linearByMaps(*this, space, inputs);
  }
  // A generator may have started a new frame of another size meanwhile: every input must fit
  // the final size, or the maps (which raise OpenCV's exception) take over.
  const bool fit = std::all_of(inputs.begin(), inputs.end(), [&](const Input& in) { return in.readable(space.size); });
  if (space.size.area() == 0 || !fit) return linearByMaps(*this, space, inputs);
  cv::Mat out = Access::map(space, space.size, CV_32F);
  std::vector<cv::Mat> maps{out};
  for (const auto& in : inputs) maps.push_back(in.map);
  const Rows rows(maps, space.size);
  std::vector<double> weights;
  for (const auto& entry : thetas) weights.push_back(static_cast<double>(entry.second));
  constexpr int kBlock = 2048;  // the running sum stays in the first-level cache
  for (int r = 0; r < rows.count; ++r) {
    float* o = rows.count == 1 ? out.ptr<float>() : out.ptr<float>(r);
    for (int first = 0; first < rows.length; first += kBlock) {
      const int n = std::min(kBlock, rows.length - first);
      std::fill(o + first, o + first + n, 0.0f);
      for (std::size_t k = 0; k < inputs.size(); ++k) {
        const Input& in = inputs[k];
        addWeighted(rowOf(in.map, r, rows) + first, in.mean, in.kind == Input::DiffSquared, weights[k], o + first, n);
      }
    }
  }
  return adopt(out);
}

Representation* Linear::clone() const { return new Linear(type, thetas); }

Gaussian::Gaussian(Type type, Point mus, Point sigmas, Point thetas, int n)
    : Representation(type), n(n), mus(std::move(mus)), sigmas(std::move(sigmas)), thetas(std::move(thetas)) {}

namespace {

Field gaussianByMaps(const Gaussian& model, Space& space, const std::vector<Input>& known) {
  const Point& mus = model.mus;
  const Point& sigmas = model.sigmas;
  const Point& thetas = model.thetas;
  cv::Mat res = space.empty().mat;
  float sum_theta = 0.0f;
  for (const auto& entry : thetas) sum_theta += entry.second;
  std::size_t k = 0;
  for (const auto& [dim, mu] : mus) {
    const cv::Mat input = k < known.size() ? known[k].materialize() : space.field(dim).mat;
    ++k;
    const float sigma = lookup(sigmas, dim, "sigma");
    const float theta = lookup(thetas, dim, "theta");
    cv::Mat zs;
    cv::subtract(input, cv::Scalar::all(mu), zs);
    cv::divide(zs, cv::Scalar::all(sigma), zs);
    cv::multiply(zs, cv::Scalar::all(theta / sum_theta), zs);
    printRange(dim.str() + " ", zs);
    cv::add(res, zs, res);
  }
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
  printRange("mat", res);
  return adopt(res);
}

using v8f = float __attribute__((vector_size(32)));
using v8i = int __attribute__((vector_size(32)));

// The extremes of a run of values as cv::minMaxIdx finds them (NaN skipped), and whether a NaN
// or a zero was among them (then the caller asks cv::minMaxIdx itself: it decides which NaN
// rule and which zero sign it reports).
struct Range {
  float lo = std::numeric_limits<float>::infinity();
  float hi = -std::numeric_limits<float>::infinity();
  bool unsure = false;

  void merge(float l, float h, bool nan) {
    lo = std::min(lo, l);
    hi = std::max(hi, h);
    unsure = unsure || nan;
  }
  bool exact() const { return !unsure && lo != 0.0f && hi != 0.0f && lo <= hi; }
};

// s += w * ((x [- mean, squared]) - mu) / sigma, the standard-score steps of cv::subtract,
// cv::divide, cv::multiply and cv::add in their order, and the range of the added terms.
__attribute__((target_clones("avx2", "default"))) void addScores(const float* x, float mean, bool squared, float mu,
                                                                 float sigma, float w, float* s, int n, Range* range) {
  const v8f vmean = v8f{} + mean, vmu = v8f{} + mu, vsigma = v8f{} + sigma, vw = v8f{} + w;
  v8f lo = v8f{} + range->lo, hi = v8f{} + range->hi;
  v8i nan = {};
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    v8f v, acc;
    __builtin_memcpy(&v, x + i, sizeof v);
    __builtin_memcpy(&acc, s + i, sizeof acc);
    v = v - vmean;
    if (squared) v = v * v;
    const v8f z = ((v - vmu) / vsigma) * vw;
    lo = z < lo ? z : lo;
    hi = z > hi ? z : hi;
    nan |= z != z;
    acc = acc + z;
    __builtin_memcpy(s + i, &acc, sizeof acc);
  }
  float l = range->lo, h = range->hi;
  bool anyNan = false;
  for (int k = 0; k < 8; ++k) {
    l = lo[k] < l ? lo[k] : l;
    h = hi[k] > h ? hi[k] : h;
    anyNan = anyNan || nan[k] != 0;
  }
  for (; i < n; ++i) {
    float v = x[i] - mean;
    if (squared) v = v * v;
    const float z = ((v - mu) / sigma) * w;
    l = z < l ? z : l;
    h = z > h ? z : h;
    anyNan = anyNan || z != z;
    s[i] = s[i] + z;
  }
  range->merge(l, h, anyNan);
}

// One input of the fused score loop, and the running range of its weighted scores.
struct Lane {
  const float* x;
  float mean, mu, sigma, w;
  bool squared;
  float lo, hi;
};
constexpr int kMaxLanes = 8;
// Maps larger than this are written past the caches: they would not stay there anyway.
constexpr std::size_t kStreamBytes = std::size_t{4} << 20;

// For up to kMaxLanes inputs at once: t = (s * s) * -0.5 with s = 0 + z_0 + z_1 + ..., each
// z = w * ((x [- mean, squared]) - mu) / sigma, the steps of cv::subtract, cv::divide,
// cv::multiply, cv::add, cv::multiply and convertTo in their order; the ranges of the z skip NaN
// (a NaN z makes t NaN, which the caller sees).
__attribute__((target_clones("avx2", "default"))) void scoreBlock(Lane* lanes, int lanesUsed, int first, int n,
                                                                  float* t) {
  v8f lo[kMaxLanes], hi[kMaxLanes];
  for (int d = 0; d < lanesUsed; ++d) {
    lo[d] = v8f{} + lanes[d].lo;
    hi[d] = v8f{} + lanes[d].hi;
  }
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    v8f s = {};
    for (int d = 0; d < lanesUsed; ++d) {
      const Lane& lane = lanes[d];
      v8f v;
      __builtin_memcpy(&v, lane.x + first + i, sizeof v);
      v = v - lane.mean;
      if (lane.squared) v = v * v;
      const v8f z = ((v - lane.mu) / lane.sigma) * lane.w;
      lo[d] = z < lo[d] ? z : lo[d];
      hi[d] = z > hi[d] ? z : hi[d];
      s = s + z;
    }
    const v8f h = (s * s) * -0.5f;
    __builtin_memcpy(t + i, &h, sizeof h);
  }
  for (int d = 0; d < lanesUsed; ++d) {
    for (int k = 0; k < 8; ++k) {
      lanes[d].lo = lo[d][k] < lanes[d].lo ? lo[d][k] : lanes[d].lo;
      lanes[d].hi = hi[d][k] > lanes[d].hi ? hi[d][k] : lanes[d].hi;
    }
  }
  for (; i < n; ++i) {
    float s = 0.0f;
    for (int d = 0; d < lanesUsed; ++d) {
      Lane& lane = lanes[d];
      float v = lane.x[first + i] - lane.mean;
      if (lane.squared) v = v * v;
      const float z = ((v - lane.mu) / lane.sigma) * lane.w;
      lane.lo = z < lane.lo ? z : lane.lo;
      lane.hi = z > lane.hi ? z : lane.hi;
      s = s + z;
    }
    t[i] = (s * s) * -0.5f;
  }
}

// t = (s * s) * -0.5, the steps of cv::multiply and convertTo.
__attribute__((target_clones("avx2", "default"))) void halfSquare(const float* s, float* t, int n) {
  for (int i = 0; i < n; ++i) t[i] = (s[i] * s[i]) * -0.5f;
}

// out = e * scale, NaN where t was NaN (OpenCV's exp does not keep it), and the range of out.
__attribute__((target_clones("avx2", "default"))) void scaleBell(const float* t, const float* e, float scale,
                                                                 float* out, int n, Range* range) {
  const v8f vscale = v8f{} + scale, vnan = v8f{} + std::numeric_limits<float>::quiet_NaN();
  v8f lo = v8f{} + range->lo, hi = v8f{} + range->hi;
  v8i nan = {};
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    v8f vt, ve;
    __builtin_memcpy(&vt, t + i, sizeof vt);
    __builtin_memcpy(&ve, e + i, sizeof ve);
    const v8i undefined = vt != vt;
    const v8f o = undefined ? vnan : ve * vscale;
    lo = o < lo ? o : lo;
    hi = o > hi ? o : hi;
    nan |= undefined;
    __builtin_memcpy(out + i, &o, sizeof o);
  }
  float l = range->lo, h = range->hi;
  bool anyNan = false;
  for (int k = 0; k < 8; ++k) {
    l = lo[k] < l ? lo[k] : l;
    h = hi[k] > h ? hi[k] : h;
    anyNan = anyNan || nan[k] != 0;
  }
  for (; i < n; ++i) {
    const bool undefined = t[i] != t[i];
    const float o = undefined ? std::numeric_limits<float>::quiet_NaN() : e[i] * scale;
    l = o < l ? o : l;
    h = o > h ? o : h;
    anyNan = anyNan || undefined;
    out[i] = o;
  }
  range->merge(l, h, anyNan);
}

// OpenCV's vectorised exp, step by step: clamp, scale by 64 / ln 2, split into a multiple of
// 1/64 (looked up in a 64-entry table of 2^(j/64), the exponent put in directly) and a rest
// (a degree-4 polynomial). The wide bell loop below uses it with a table lookup made of two
// permutes instead of a gather; it is used only when it gives cv::hal::exp32f's values on
// probes, and for the arguments the bell needs (0 or below, or NaN handled apart).
constexpr double kExpA0 = .9670371139572337719125840413672004409288e-2;
constexpr double kExpPrescale = 1.4426950408889634073599246810019 * 64;
constexpr float kExpA4 = static_cast<float>(1.000000000000002438532970795181890933776 / kExpA0);
constexpr float kExpA3 = static_cast<float>(.6931471805521448196800669615864773144641 / kExpA0);
constexpr float kExpA2 = static_cast<float>(.2402265109513301490103372422686535526573 / kExpA0);
constexpr float kExpA1 = static_cast<float>(.5550339366753125211915322047004666939128e-1 / kExpA0);
constexpr float kExpScale = static_cast<float>(kExpPrescale);
constexpr float kExpRest = static_cast<float>(1.0 / 64);
constexpr float kExpMin = static_cast<float>(-3000.0 * 64 / kExpPrescale);
constexpr float kExpMax = static_cast<float>(3000.0 * 64 / kExpPrescale);

float tableExp(float x, const float* table) {
  x = std::min(std::max(x, kExpMin), kExpMax) * kExpScale;
  const auto n = static_cast<int>(std::nearbyint(x));
  const float rest = (x - static_cast<float>(n)) * kExpRest;
  const std::uint32_t bits = static_cast<std::uint32_t>(std::clamp((n >> 6) + 127, 0, 255)) << 23;
  float power;
  __builtin_memcpy(&power, &bits, sizeof power);
  const float whole = table[n & 63] * power;
  float z = rest + kExpA1;
  z = __builtin_fmaf(z, rest, kExpA2);
  z = __builtin_fmaf(z, rest, kExpA3);
  z = __builtin_fmaf(z, rest, kExpA4);
  return z * whole;
}

struct ExpTable {
  alignas(64) float values[64];
  bool matchesOpenCV = true;

  ExpTable() {
    for (int j = 0; j < 64; ++j) values[j] = static_cast<float>(std::exp2(j / 64.0) * kExpA0);
    float probe[32], want[32];
    for (int k = 0; k < 30; ++k) probe[k] = -0.37f * static_cast<float>(k * k) / 9.0f - 0.01f * static_cast<float>(k);
    probe[30] = -0.0f;
    probe[31] = -std::numeric_limits<float>::infinity();
    cv::hal::exp32f(probe, want, 32);
    for (int k = 0; k < 32; ++k) {
      const float got = tableExp(probe[k], values);
      matchesOpenCV = matchesOpenCV && __builtin_memcmp(&got, &want[k], sizeof got) == 0;
    }
  }
};

using v16f = float __attribute__((vector_size(64)));
using v16i = int __attribute__((vector_size(64)));

// The whole bell for up to kMaxLanes inputs in one pass, sixteen pixels at a time: the scores
// as scoreBlock computes them, the exp as tableExp, the scale and NaN rule as scaleBell, and the
// ranges. Products and sums are kept apart (no contraction into fused multiply-adds): only the
// exp's polynomial uses them, as OpenCV's does.
// With `stream`, the results go to memory past the caches (for maps larger than they are).
#if defined(__clang__)
#define VELMORI_SEPARATE_ROUNDING  // clang contracts only within one expression; see the pragma below
#else
#define VELMORI_SEPARATE_ROUNDING __attribute__((optimize("fp-contract=off")))
#endif

__attribute__((target("avx512f,fma"))) VELMORI_SEPARATE_ROUNDING void bellWide(
    Lane* lanes, int lanesUsed, int first, int n, float scale, const float* table, float* out, Range* range,
    bool stream) {
#if defined(__clang__)
#pragma clang fp contract(off)
#endif
  stream = stream && reinterpret_cast<std::uintptr_t>(out) % 64 == 0;
  v16f lo[kMaxLanes], hi[kMaxLanes];
  for (int d = 0; d < lanesUsed; ++d) {
    lo[d] = v16f{} + lanes[d].lo;
    hi[d] = v16f{} + lanes[d].hi;
  }
  v16f t0, t1, t2, t3;
  __builtin_memcpy(&t0, table, sizeof t0);
  __builtin_memcpy(&t1, table + 16, sizeof t1);
  __builtin_memcpy(&t2, table + 32, sizeof t2);
  __builtin_memcpy(&t3, table + 48, sizeof t3);
  const v16f nan = v16f{} + std::numeric_limits<float>::quiet_NaN();
  v16f blo = v16f{} + range->lo, bhi = v16f{} + range->hi;
  v16i bnan = {};
  int i = 0;
  for (; i + 16 <= n; i += 16) {
    v16f s = {};
    for (int d = 0; d < lanesUsed; ++d) {
      const Lane& lane = lanes[d];
      v16f v;
      __builtin_memcpy(&v, lane.x + first + i, sizeof v);
      v = v - lane.mean;
      if (lane.squared) v = v * v;
      const v16f z = ((v - lane.mu) / lane.sigma) * lane.w;
      lo[d] = z < lo[d] ? z : lo[d];
      hi[d] = z > hi[d] ? z : hi[d];
      s = s + z;
    }
    const v16f t = (s * s) * -0.5f;
    v16f x = t < kExpMin ? kExpMin : t;
    x = x > kExpMax ? kExpMax : x;
    x = x * kExpScale;
    const auto k = reinterpret_cast<v16i>(_mm512_maskz_cvtps_epi32(0xFFFF, reinterpret_cast<__m512>(x)));
    const v16f rest = (x - __builtin_convertvector(k, v16f)) * kExpRest;
    const v16i j = k & 63;
    const v16f low = reinterpret_cast<v16f>(_mm512_permutex2var_ps(reinterpret_cast<__m512>(t0), reinterpret_cast<__m512i>(j),
                                                                    reinterpret_cast<__m512>(t1)));
    const v16f high = reinterpret_cast<v16f>(_mm512_permutex2var_ps(reinterpret_cast<__m512>(t2), reinterpret_cast<__m512i>(j),
                                                                     reinterpret_cast<__m512>(t3)));
    v16i e = (k >> 6) + 127;
    e = e < 0 ? 0 : e;
    e = e > 255 ? 255 : e;
    const v16f whole = ((j & 32) != 0 ? high : low) * reinterpret_cast<v16f>(e << 23);
    const auto r = reinterpret_cast<__m512>(rest);
    __m512 poly = reinterpret_cast<__m512>(rest + kExpA1);
    poly = _mm512_fmadd_ps(poly, r, _mm512_set1_ps(kExpA2));
    poly = _mm512_fmadd_ps(poly, r, _mm512_set1_ps(kExpA3));
    poly = _mm512_fmadd_ps(poly, r, _mm512_set1_ps(kExpA4));
    const auto z = reinterpret_cast<v16f>(poly);
    const v16i undefined = t != t;
    const v16f o = undefined ? nan : (z * whole) * scale;
    blo = o < blo ? o : blo;
    bhi = o > bhi ? o : bhi;
    bnan |= undefined;
    if (stream) {
      _mm512_stream_ps(out + i, reinterpret_cast<__m512>(o));
    } else {
      __builtin_memcpy(out + i, &o, sizeof o);
    }
  }
  if (stream) _mm_sfence();
  for (int d = 0; d < lanesUsed; ++d) {
    for (int k = 0; k < 16; ++k) {
      lanes[d].lo = lo[d][k] < lanes[d].lo ? lo[d][k] : lanes[d].lo;
      lanes[d].hi = hi[d][k] > lanes[d].hi ? hi[d][k] : lanes[d].hi;
    }
  }
  float l = range->lo, h = range->hi;
  bool anyNan = false;
  for (int k = 0; k < 16; ++k) {
    l = blo[k] < l ? blo[k] : l;
    h = bhi[k] > h ? bhi[k] : h;
    anyNan = anyNan || bnan[k] != 0;
  }
  for (; i < n; ++i) {
    float s = 0.0f;
    for (int d = 0; d < lanesUsed; ++d) {
      Lane& lane = lanes[d];
      float v = lane.x[first + i] - lane.mean;
      if (lane.squared) v = v * v;
      const float z = ((v - lane.mu) / lane.sigma) * lane.w;
      lane.lo = z < lane.lo ? z : lane.lo;
      lane.hi = z > lane.hi ? z : lane.hi;
      s = s + z;
    }
    const float t = (s * s) * -0.5f;
    const bool undefined = t != t;
    const float o = undefined ? std::numeric_limits<float>::quiet_NaN() : tableExp(t, table) * scale;
    l = o < l ? o : l;
    h = o > h ? o : h;
    anyNan = anyNan || undefined;
    out[i] = o;
  }
  range->merge(l, h, anyNan);
}

void printRange(const std::string& label, const Range& range, const std::function<cv::Mat()>& map) {
  if (range.exact()) {
    std::cout << "Genereted " << label << " with range [ " << static_cast<double>(range.lo) << " , "
              << static_cast<double>(range.hi) << " ]" << std::endl;
  } else {
    printRange(label, map());
  }
}

}  // namespace

// One pass over the inputs in blocks that stay in the first-level cache: the scores, the bell
// and the ranges, with every element-wise step the same as in gaussianByMaps, in its order.
Field Gaussian::evaluate(Space& space) const {
  struct Term {
    float mu, sigma, w;
  };
  std::vector<Term> terms;
  float sum_theta = 0.0f;
  for (const auto& entry : thetas) sum_theta += entry.second;
  for (const auto& [dim, mu] : mus) {
    const auto sigma = sigmas.find(dim);
    const auto theta = thetas.find(dim);
    if (sigma == sigmas.end() || theta == thetas.end()) return gaussianByMaps(*this, space, {});
    terms.push_back({mu, sigma->second, theta->second / sum_theta});
  }
  // Inputs are resolved in order. Each range line is printed before the next input is requested,
  // so the single pass goes on only while the later requests are certain to be silent.
  std::vector<Input> inputs;
  for (const auto& entry : mus) {
    if (!inputs.empty() && !Access::quiet(space, entry.first)) return gaussianByMaps(*this, space, inputs);
    inputs.push_back(Access::input(space, entry.first));
    if (!inputs.back().readable(space.size)) return gaussianByMaps(*this, space, inputs);
  }
  if (space.size.area() == 0) return gaussianByMaps(*this, space, inputs);

  cv::Mat out = Access::map(space, space.size, CV_32F);
  std::vector<cv::Mat> maps{out};
  for (const auto& in : inputs) maps.push_back(in.map);
  const Rows rows(maps, space.size);
  constexpr int kBlock = 1024;
  float s[kBlock], t[kBlock], e[kBlock];
  std::vector<Range> ranges(terms.size());
  Range bell;
  const auto scale = static_cast<float>(1.0 / kBellDivisor);
  const bool fused = terms.size() <= static_cast<std::size_t>(kMaxLanes);
  const ExpTable table;
  const bool wide = fused && table.matchesOpenCV && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("fma");
  const bool stream = out.total() * sizeof(float) > kStreamBytes;
  Lane lanes[kMaxLanes];
  for (int r = 0; r < rows.count; ++r) {
    float* o = rows.count == 1 ? out.ptr<float>() : out.ptr<float>(r);
    if (fused) {
      for (std::size_t k = 0; k < terms.size(); ++k) {
        const Input& in = inputs[k];
        lanes[k] = {rowOf(in.map, r, rows), in.mean, terms[k].mu, terms[k].sigma, terms[k].w,
                    in.kind == Input::DiffSquared, ranges[k].lo, ranges[k].hi};
      }
    }
    for (int first = 0; first < rows.length; first += kBlock) {
      const int n = std::min(kBlock, rows.length - first);
      if (wide) {
        bellWide(lanes, static_cast<int>(terms.size()), first, n, scale, table.values, o + first, &bell, stream);
        continue;
      }
      if (fused) {
        scoreBlock(lanes, static_cast<int>(terms.size()), first, n, t);
      } else {
        std::fill(s, s + n, 0.0f);
        for (std::size_t k = 0; k < terms.size(); ++k) {
          const Input& in = inputs[k];
          addScores(rowOf(in.map, r, rows) + first, in.mean, in.kind == Input::DiffSquared, terms[k].mu,
                    terms[k].sigma, terms[k].w, s, n, &ranges[k]);
        }
        halfSquare(s, t, n);
      }
      cv::hal::exp32f(t, e, n);
      scaleBell(t, e, scale, o + first, n, &bell);
    }
    if (fused) {
      for (std::size_t k = 0; k < terms.size(); ++k) ranges[k].merge(lanes[k].lo, lanes[k].hi, false);
    }
  }
  // A NaN score makes the bell NaN there: only then may a range have skipped a NaN.
  if (bell.unsure) {
    for (auto& range : ranges) range.unsure = true;
  }
  std::size_t k = 0;
  for (const auto& entry : mus) {
    const Input& in = inputs[k];
    const Term& term = terms[k];
    printRange(entry.first.str() + " ", ranges[k++], [&] {
      cv::Mat zs;
      cv::subtract(in.materialize(), cv::Scalar::all(term.mu), zs);
      cv::divide(zs, cv::Scalar::all(term.sigma), zs);
      cv::multiply(zs, cv::Scalar::all(term.w), zs);
      return zs;
    });
  }
  printRange("mat", bell, [&] { return out; });
  return adopt(out);
}

Representation* Gaussian::clone() const { return new Gaussian(type, mus, sigmas, thetas, n); }

namespace detail {

// Several Gaussians in one pass, block by block, so that inputs they share are read from memory
// once: each block of the inputs is still in the first-level cache for the next model.
std::optional<std::vector<Field>> evaluateTogether(Space& space, const std::vector<const Gaussian*>& models) {
  const ExpTable table;
  if (!table.matchesOpenCV || !__builtin_cpu_supports("avx512f") || !__builtin_cpu_supports("fma") ||
      space.size.area() == 0) {
    return std::nullopt;
  }
  struct Model {
    const Gaussian* gaussian;
    std::vector<std::pair<float, float>> sigmaAndWeight;
    std::vector<Input> inputs;
    std::vector<Range> ranges;
    Range bell;
    Lane lanes[kMaxLanes];
    cv::Mat out;
  };
  std::vector<Model> work(models.size());
  // Everything is checked before anything is resolved; resolving quiet inputs prints nothing.
  for (std::size_t m = 0; m < models.size(); ++m) {
    const Gaussian& g = *models[m];
    if (typeid(g) != typeid(Gaussian) || g.mus.size() > static_cast<std::size_t>(kMaxLanes)) return std::nullopt;
    float sum_theta = 0.0f;
    for (const auto& entry : g.thetas) sum_theta += entry.second;
    for (const auto& [dim, mu] : g.mus) {
      const auto sigma = g.sigmas.find(dim);
      const auto theta = g.thetas.find(dim);
      if (sigma == g.sigmas.end() || theta == g.thetas.end() || !Access::quiet(space, dim)) return std::nullopt;
      work[m].sigmaAndWeight.emplace_back(sigma->second, theta->second / sum_theta);
    }
    work[m].gaussian = &g;
  }
  for (auto& model : work) {
    for (const auto& entry : model.gaussian->mus) {
      model.inputs.push_back(Access::input(space, entry.first));
      if (!model.inputs.back().readable(space.size) || !model.inputs.back().map.isContinuous()) return std::nullopt;
    }
  }
  const auto scale = static_cast<float>(1.0 / kBellDivisor);
  const int length = space.size.area();
  for (auto& model : work) {
    model.out = Access::map(space, space.size, CV_32F);
    model.ranges.resize(model.inputs.size());
    std::size_t k = 0;
    for (const auto& [dim, mu] : model.gaussian->mus) {
      const Input& in = model.inputs[k];
      model.lanes[k] = {in.map.ptr<float>(), in.mean, mu, model.sigmaAndWeight[k].first,
                        model.sigmaAndWeight[k].second, in.kind == Input::DiffSquared, model.ranges[k].lo,
                        model.ranges[k].hi};
      ++k;
    }
  }
  const bool stream = static_cast<std::size_t>(length) * sizeof(float) > kStreamBytes;
  constexpr int kBlock = 1024;
  for (int first = 0; first < length; first += kBlock) {
    const int n = std::min(kBlock, length - first);
    for (auto& model : work) {
      bellWide(model.lanes, static_cast<int>(model.inputs.size()), first, n, scale, table.values,
               model.out.ptr<float>() + first, &model.bell, stream);
    }
  }
  std::vector<Field> fields;
  for (auto& model : work) {
    for (std::size_t k = 0; k < model.inputs.size(); ++k) {
      model.ranges[k].merge(model.lanes[k].lo, model.lanes[k].hi, model.bell.unsure);
    }
    std::size_t k = 0;
    for (const auto& [dim, mu] : model.gaussian->mus) {
      const Input& in = model.inputs[k];
      const auto [sigma, w] = model.sigmaAndWeight[k];
      printRange(dim.str() + " ", model.ranges[k++], [&, mu = mu, sigma = sigma, w = w] {
        cv::Mat zs;
        cv::subtract(in.materialize(), cv::Scalar::all(mu), zs);
        cv::divide(zs, cv::Scalar::all(sigma), zs);
        cv::multiply(zs, cv::Scalar::all(w), zs);
        return zs;
      });
    }
    printRange("mat", model.bell, [&] { return model.out; });
    fields.push_back(adopt(model.out));
  }
  return fields;
}

}  // namespace detail

}  // namespace velmori::representation
