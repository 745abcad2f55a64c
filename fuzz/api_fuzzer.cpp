// Drives one Space and a handful of query-graph nodes through a sequence of calls decoded from the
// input: frames of any size, depth and content, well- and ill-behaved generators, models with
// arbitrary parameters, boxes far outside the image, cyclic models and graphs.
//
// The exceptions the library documents are caught here; anything else (an undocumented exception,
// a crash, a sanitizer report, a leak) is a finding.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>

#include <velmori/dimensions.hpp>
#include <velmori/graph.hpp>
#include <velmori/representation.hpp>
#include <velmori/space.hpp>

namespace {

using velmori::core::Field;
using velmori::core::FieldSet;
using velmori::core::Identifier;
using velmori::core::LocalizedObject;
using velmori::core::Point;
using velmori::core::Space;
using velmori::graph::Node;
using velmori::graph::NodePtr;
namespace repr = velmori::representation;
namespace graph = velmori::graph;

constexpr int kMaxSide = 64;  // frames and maps stay small so that each input runs in milliseconds
constexpr int kMaxOps = 48;   // calls per input
constexpr std::size_t kMaxNodes = 12;
constexpr int kMaxPyrDowns = 12;  // reduction cost is linear in the count the host asks for

// Names that the Space knows or may come to know, so that calls meet each other.
const char* const kNames[] = {"current",     "bias", "lightness", "greenred", "blueyellow", "x",    "y",
                              "environment", "cup",  "ball",      "red",      "left",       "near", "a"};
const char* const kModifiers[] = {"", "diff", "diff_sq", "host", "nope"};

// Breaks the shared-pointer cycles a cyclic graph leaves, through the protected edge map (a host
// may derive its own nodes; a pointer to the inherited member reaches it on any node).
struct EdgeAccess : Node {
  static void clear(Node& node) { (node.*(&EdgeAccess::edges)).clear(); }
};

// A node kind of the host's own that falls back to the base computation.
class HostNode : public Node {
 public:
  using Node::Node;
  Field evaluate(Space& space) override { return Node::evaluate(space); }
};

float specialFloat(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 9)) {
    case 0: return std::numeric_limits<float>::quiet_NaN();
    case 1: return std::numeric_limits<float>::infinity();
    case 2: return -std::numeric_limits<float>::infinity();
    case 3: return std::numeric_limits<float>::max();
    case 4: return std::numeric_limits<float>::lowest();
    case 5: return std::numeric_limits<float>::denorm_min();
    case 6: return 0.0f;
    case 7: return 1.0f;
    case 8: return -1.0f;
    default: return in.ConsumeFloatingPoint<float>();
  }
}

std::string nameOf(FuzzedDataProvider& in) {
  if (in.ConsumeBool()) return in.ConsumeRandomLengthString(8);
  return in.PickValueInArray(kNames);
}

Identifier identifierOf(FuzzedDataProvider& in) {
  std::string name = nameOf(in);
  std::string modifier = in.ConsumeBool() ? "" : in.PickValueInArray(kModifiers);
  std::int64_t id = 0;
  std::int32_t dt = 0;
  if (in.ConsumeBool()) {
    id = in.ConsumeBool() ? in.ConsumeIntegralInRange<std::int64_t>(-3, 3) : in.ConsumeIntegral<std::int64_t>();
    dt = in.ConsumeBool() ? in.ConsumeIntegralInRange<std::int32_t>(-3, 3) : in.ConsumeIntegral<std::int32_t>();
  }
  return Identifier(std::move(name), id, dt, std::move(modifier));
}

int depthOf(FuzzedDataProvider& in) {
  static const int depths[] = {CV_8U, CV_8S, CV_16U, CV_16S, CV_32S, CV_32F, CV_64F, CV_16F};
  return in.PickValueInArray(depths);
}

// A matrix of the given size and type: zeros, a constant, random values between two arbitrary
// bounds, or raw bytes, with special floating-point values sprinkled in.
cv::Mat matrixOf(FuzzedDataProvider& in, cv::Size size, int type) {
  cv::Mat m(size, type, cv::Scalar::all(0));
  if (m.empty()) return m;
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0: break;
    case 1: m.setTo(cv::Scalar::all(static_cast<double>(specialFloat(in)))); break;
    case 2: {
      cv::RNG rng(in.ConsumeIntegral<std::uint64_t>());
      const double a = in.ConsumeFloatingPointInRange<double>(-1e6, 1e6);
      const double b = in.ConsumeFloatingPointInRange<double>(-1e6, 1e6);
      rng.fill(m, cv::RNG::UNIFORM, cv::Scalar::all(std::min(a, b)), cv::Scalar::all(std::max(a, b) + 1));
      break;
    }
    default: {
      const std::size_t bytes = m.total() * m.elemSize();
      const std::vector<std::uint8_t> raw = in.ConsumeBytes<std::uint8_t>(bytes);
      std::copy(raw.begin(), raw.end(), m.data);
    }
  }
  // A few rectangles of special values (or of ones, which make blobs for detection).
  const int patches = in.ConsumeIntegralInRange(0, 3);
  for (int k = 0; k < patches; ++k) {
    const int x = in.ConsumeIntegralInRange(0, m.cols - 1), y = in.ConsumeIntegralInRange(0, m.rows - 1);
    const int w = in.ConsumeIntegralInRange(1, m.cols - x), h = in.ConsumeIntegralInRange(1, m.rows - y);
    const double v = in.ConsumeBool() ? 1.0 : static_cast<double>(specialFloat(in));
    m(cv::Rect(x, y, w, h)).setTo(cv::Scalar::all(v));
  }
  return m;
}

cv::Size sizeOf(FuzzedDataProvider& in) {
  return {in.ConsumeIntegralInRange(0, kMaxSide), in.ConsumeIntegralInRange(0, kMaxSide)};
}

cv::Mat imageOf(FuzzedDataProvider& in) {
  const int channels = in.ConsumeBool() ? 3 : in.ConsumeIntegralInRange(1, 5);
  const int depth = in.ConsumeBool() ? CV_8U : depthOf(in);
  cv::Size size = sizeOf(in);
  if (in.ConsumeBool()) size.height = in.ConsumeIntegralInRange(0, 1);  // 0xN and 1xN frames
  return matrixOf(in, size, CV_MAKETYPE(depth, channels));
}

// The size a generated map gets: mostly the frame's, sometimes another or none.
cv::Size mapSize(FuzzedDataProvider& in, const Space& space) {
  switch (in.ConsumeIntegralInRange(0, 5)) {
    case 0: return {0, 0};
    case 1: return sizeOf(in);
    case 2: return {1, 1};
    default: return space.size;
  }
}

int mapType(FuzzedDataProvider& in) {
  if (in.ConsumeIntegralInRange(0, 4) != 0) return CV_32F;
  return CV_MAKETYPE(depthOf(in), in.ConsumeIntegralInRange(1, 4));
}

cv::Rect rectOf(FuzzedDataProvider& in);

// Generators decide everything when they are made; each call returns the same kind of set,
// except that they may change their names after the first call, or ask for another field first.
struct GeneratorSpec {
  std::vector<std::string> names;
  std::vector<std::string> laterNames;
  std::vector<cv::Mat> maps;  // one per name; copied into every result
  std::optional<Identifier> request;
  // Something else done to the Space first: 0 nothing, 1 a new frame, 2 a new focus, 3 detection.
  int sideEffect = 0;
  cv::Mat frame;
  cv::Rect box;
  // Maps remade at the current frame size on every call: a background value and a blob.
  bool followSize = true;
  bool view = false;    // hand out views into a larger matrix (not continuous)
  bool shared = false;  // one buffer under every name
  int type = CV_32F;
  std::vector<std::pair<double, double>> values;  // background, blob
  std::vector<cv::Rect> blobs;
};

velmori::core::Generator generatorOf(FuzzedDataProvider& in, const Space& space) {
  auto description = std::make_shared<GeneratorSpec>();
  const int count = in.ConsumeIntegralInRange(0, 3);
  for (int k = 0; k < count; ++k) description->names.push_back(nameOf(in));
  if (in.ConsumeIntegralInRange(0, 3) == 0) {
    const int later = in.ConsumeIntegralInRange(0, 2);
    for (int k = 0; k < later; ++k) description->laterNames.push_back(nameOf(in));
  }
  const cv::Size size = mapSize(in, space);
  description->followSize = in.ConsumeBool();
  description->type = mapType(in);
  for (std::size_t k = 0; k < std::max(description->names.size(), description->laterNames.size()); ++k) {
    if (description->followSize) {
      description->values.emplace_back(in.ConsumeBool() ? 0.0 : static_cast<double>(specialFloat(in)),
                                       in.ConsumeBool() ? 1.0 : static_cast<double>(specialFloat(in)));
      description->blobs.push_back(
          cv::Rect(in.ConsumeIntegralInRange(-8, kMaxSide), in.ConsumeIntegralInRange(-8, kMaxSide),
                   in.ConsumeIntegralInRange(0, kMaxSide), in.ConsumeIntegralInRange(0, kMaxSide)));
    } else {
      description->maps.push_back(matrixOf(in, size, description->type));
    }
  }
  if (in.ConsumeIntegralInRange(0, 3) == 0) description->request.emplace(identifierOf(in));
  if (in.ConsumeIntegralInRange(0, 3) == 0) {
    description->sideEffect = in.ConsumeIntegralInRange(1, 3);
    if (description->sideEffect == 1)
      description->frame = matrixOf(in, sizeOf(in), in.ConsumeBool() ? CV_8UC3 : CV_32FC1);
    description->box = rectOf(in);
  }
  description->view = in.ConsumeIntegralInRange(0, 3) == 0;
  description->shared = in.ConsumeIntegralInRange(0, 3) == 0;
  auto calls = std::make_shared<int>(0);
  return [description, calls](Space& s) {
    const int call = (*calls)++;
    switch (description->sideEffect) {
      case 1: s.update(description->frame); break;
      case 2: s.attend(description->box.x, description->box.y, description->box.width, description->box.height); break;
      case 3: s.detectObjects(); break;
      default: break;
    }
    if (description->request) s.field(*description->request);
    const auto& names = call > 0 && !description->laterNames.empty() ? description->laterNames : description->names;
    FieldSet out;
    for (std::size_t k = 0; k < names.size(); ++k) {
      if (!description->followSize) {
        out.insert_or_assign(names[k], Field(description->maps[k]));
        continue;
      }
      if (description->shared && k > 0) {
        Field same;
        same.mat = out.begin()->second.mat;  // the same buffer again, not a copy
        out.insert_or_assign(names[k], same);
        continue;
      }
      cv::Mat m;
      if (description->view) {
        cv::Mat larger(s.size + cv::Size(3, 2), description->type, cv::Scalar::all(description->values[k].first));
        m = larger(cv::Rect(cv::Point(1, 1), s.size));
      } else {
        m.create(s.size, description->type);
        m.setTo(cv::Scalar::all(description->values[k].first));
      }
      const cv::Rect blob = description->blobs[k] & cv::Rect(0, 0, m.cols, m.rows);
      if (!blob.empty()) m(blob).setTo(cv::Scalar::all(description->values[k].second));
      Field f;
      f.mat = m;  // handed over as it is: the Space decides whether to copy
      out.insert_or_assign(names[k], f);
    }
    return out;
  };
}

LocalizedObject objectOf(FuzzedDataProvider& in) {
  LocalizedObject o;
  const int classes = in.ConsumeIntegralInRange(0, 3);
  for (int k = 0; k < classes; ++k) o.classes[nameOf(in)] = specialFloat(in);
  if (in.ConsumeBool()) {
    o.x = in.ConsumeIntegralInRange(-8, kMaxSide + 8);
    o.y = in.ConsumeIntegralInRange(-8, kMaxSide + 8);
    o.w = in.ConsumeIntegralInRange(-8, kMaxSide + 8);
    o.h = in.ConsumeIntegralInRange(-8, kMaxSide + 8);
  } else {
    o.x = in.ConsumeIntegral<std::int32_t>();
    o.y = in.ConsumeIntegral<std::int32_t>();
    o.w = in.ConsumeIntegral<std::int32_t>();
    o.h = in.ConsumeIntegral<std::int32_t>();
  }
  if (in.ConsumeBool()) o.id = in.ConsumeRandomLengthString(8);
  return o;
}

std::vector<LocalizedObject> objectsOf(FuzzedDataProvider& in) {
  std::vector<LocalizedObject> objects;
  const int count = in.ConsumeIntegralInRange(0, 4);
  for (int k = 0; k < count; ++k) objects.push_back(objectOf(in));
  return objects;
}

Point pointOf(FuzzedDataProvider& in) {
  Point p;
  const int count = in.ConsumeIntegralInRange(0, 4);
  for (int k = 0; k < count; ++k) p.insert_or_assign(identifierOf(in), specialFloat(in));
  return p;
}

repr::Type typeOf(FuzzedDataProvider& in) { return static_cast<repr::Type>(in.ConsumeIntegralInRange(0, 4)); }

cv::Rect rectOf(FuzzedDataProvider& in) {
  if (in.ConsumeBool()) {
    return {in.ConsumeIntegralInRange(-4, kMaxSide), in.ConsumeIntegralInRange(-4, kMaxSide),
            in.ConsumeIntegralInRange(-4, kMaxSide), in.ConsumeIntegralInRange(-4, kMaxSide)};
  }
  return {in.ConsumeIntegral<int>(), in.ConsumeIntegral<int>(), in.ConsumeIntegral<int>(), in.ConsumeIntegral<int>()};
}

std::vector<Identifier> identifiersOf(FuzzedDataProvider& in, int min) {
  std::vector<Identifier> ids;
  const int count = in.ConsumeIntegralInRange(min, 4);
  for (int k = 0; k < count; ++k) ids.push_back(identifierOf(in));
  return ids;
}

class Session {
  FuzzedDataProvider& in;
  Space space;
  std::vector<NodePtr> nodes;

 public:
  explicit Session(FuzzedDataProvider& in) : in(in) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() {
    for (const auto& node : nodes) EdgeAccess::clear(*node);
  }

  void run() {
    for (int op = 0; op < kMaxOps && in.remaining_bytes() > 0; ++op) guarded();
  }

 private:
  // One call; the documented exceptions are expected, anything else stops the run.
  void guarded() {
    try {
      step();
    } catch (const velmori::core::CycleError&) {
    } catch (const graph::GraphCycleError&) {
    } catch (const cv::Exception&) {
    } catch (const std::bad_optional_access&) {
    } catch (const std::out_of_range& e) {
      // Only a Gaussian whose parameters lack a key raises this.
      if (std::string(e.what()).rfind("Gaussian has no ", 0) != 0) fail("std::out_of_range", e.what());
    } catch (std::runtime_error* e) {
      const std::string what = e->what();
      delete e;
      if (what != "Environment empty") fail("std::runtime_error*", what.c_str());
    } catch (const std::exception& e) {
      fail(typeid(e).name(), e.what());
    } catch (...) {
      fail("unknown", "");
    }
  }

  [[noreturn]] static void fail(const char* type, const char* what) {
    std::fprintf(stderr, "undocumented exception %s: %s\n", type, what);
    std::abort();
  }

  NodePtr nodeOrNull() {
    const std::size_t k = in.ConsumeIntegralInRange<std::size_t>(0, nodes.size());
    return k < nodes.size() ? nodes[k] : nullptr;
  }

  std::optional<NodePtr> optionalNode() {
    if (in.ConsumeBool()) return std::nullopt;
    return nodeOrNull();
  }

  void makeNode() {
    NodePtr node;
    switch (in.ConsumeIntegralInRange(0, 4)) {
      case 0: node = std::make_shared<graph::Object>(identifierOf(in)); break;
      case 1: {
        auto lm = optionalNode();
        node = std::make_shared<graph::Attribute>(identifierOf(in), lm);
        break;
      }
      case 2: {
        auto lm = nodeOrNull();
        auto tr = optionalNode();
        node = std::make_shared<graph::Relation>(identifierOf(in), lm, tr);
        break;
      }
      case 3: {
        auto field = nodeOrNull();
        auto lm = nodeOrNull();
        auto tr = optionalNode();
        node = std::make_shared<graph::Comparative>(identifierOf(in), field, lm, tr);
        break;
      }
      default: node = std::make_shared<HostNode>(identifierOf(in));
    }
    if (nodes.size() < kMaxNodes) nodes.push_back(node);
  }

  NodePtr someNode() {
    if (nodes.empty()) makeNode();
    if (nodes.empty()) return nullptr;
    return nodes[in.ConsumeIntegralInRange<std::size_t>(0, nodes.size() - 1)];
  }

  Field someField() {
    switch (in.ConsumeIntegralInRange(0, 3)) {
      case 0: return space.field(identifierOf(in));
      case 1: return Field(matrixOf(in, mapSize(in, space), mapType(in)));
      case 2:
        return space.roiField(in.ConsumeIntegral<std::int32_t>(), in.ConsumeIntegral<std::int32_t>(),
                              in.ConsumeIntegral<std::int32_t>(), in.ConsumeIntegral<std::int32_t>());
      default: return Field();
    }
  }

  void addHostModifier() {
    const int kind = in.ConsumeIntegralInRange(0, 5);
    const std::string name = in.ConsumeBool() ? "host" : in.PickValueInArray(kModifiers);
    space.modifiers.insert_or_assign(name, [kind](Field& lm, Field& base) -> Field {
      switch (kind) {
        case 0: return Field();
        case 1: return lm;
        case 2: return Field(cv::Mat(2, 3, CV_32F, cv::Scalar::all(0.5)));
        case 3: return base;  // the cached map itself
        case 4: {
          // A view of the right size into a larger matrix.
          cv::Mat larger(base.mat.size() + cv::Size(2, 2), CV_32F, cv::Scalar::all(0.25));
          Field f;
          f.mat = larger(cv::Rect(cv::Point(1, 1), base.mat.size()));
          return f;
        }
        default: {
          cv::Mat out;
          cv::min(lm.mat, base.mat, out);
          return Field(out);
        }
      }
    });
  }

  void step() {
    switch (in.ConsumeIntegralInRange(0, 31)) {
      case 0: space.update(imageOf(in)); break;
      case 1: space.addDimension(velmori::dimensions::bias); break;
      case 2: space.addDimension(velmori::dimensions::color); break;
      case 3: space.addDimension(velmori::dimensions::position); break;
      case 4: space.addDimension(generatorOf(in, space)); break;
      case 5: space.addObjects(generatorOf(in, space)); break;
      case 6: {
        std::vector<std::string> names;
        const int count = in.ConsumeIntegralInRange(0, 2);
        for (int k = 0; k < count; ++k) names.push_back(nameOf(in));
        const std::vector<LocalizedObject> found = objectsOf(in);
        std::optional<Identifier> request;
        if (in.ConsumeIntegralInRange(0, 3) == 0) request.emplace(identifierOf(in));
        space.addLocalizedObjects(
            [found, request](Space& s) {
              if (request) s.field(*request);
              return found;
            },
            names);
        break;
      }
      case 7: {
        const repr::Type type = typeOf(in);
        repr::Linear model(type, pointOf(in));
        space.addRepresentation(identifierOf(in), &model);
        break;
      }
      case 8: {
        // Usually with the same keys in all three maps, sometimes with keys missing.
        const repr::Type type = typeOf(in);
        Point mus = pointOf(in), sigmas, thetas;
        for (const auto& [dim, mu] : mus) {
          (void)mu;
          if (in.ConsumeIntegralInRange(0, 7) != 0) sigmas.insert_or_assign(dim, specialFloat(in));
          if (in.ConsumeIntegralInRange(0, 7) != 0) thetas.insert_or_assign(dim, specialFloat(in));
        }
        if (in.ConsumeBool()) {
          for (auto& [dim, v] : pointOf(in)) thetas.insert_or_assign(dim, v);
        }
        repr::Gaussian model(type, mus, sigmas, thetas, in.ConsumeIntegral<int>());
        space.addRepresentation(identifierOf(in), &model);
        break;
      }
      case 9: {
        const auto copy = space.representation(identifierOf(in));
        if (copy) {
          std::unique_ptr<repr::Representation> owned(*copy);
          if (in.ConsumeBool()) owned->evaluate(space);
        }
        break;
      }
      case 10:
      case 11: space.field(identifierOf(in)); break;
      case 12: space.attend(identifierOf(in)); break;
      case 13:
        space.attend(in.ConsumeIntegral<std::int32_t>(), in.ConsumeIntegral<std::int32_t>(),
                     in.ConsumeIntegral<std::int32_t>(), in.ConsumeIntegral<std::int32_t>());
        break;
      case 14: space.attend(someField()); break;
      case 15: {
        Field a = someField(), b = someField();
        switch (in.ConsumeIntegralInRange(0, 2)) {
          case 0: space.combine(a, b); break;
          case 1: space.translate(a, pointOf(in)); break;
          default: a.collapse(b.mat);
        }
        break;
      }
      case 16: space.delete_after_focus(identifierOf(in)); break;
      case 17: {
        for (const auto& o : space.detectObjects()) {
          o.bbox();
          o.type();
        }
        break;
      }
      case 18: space.setObjectCache(objectsOf(in)); break;
      case 19: space.describe(); break;
      case 20: space.vocabulary(); break;
      case 21: {
        const Identifier id = in.ConsumeBool() ? Identifier("environment") : identifierOf(in);
        std::optional<cv::Rect> roi;
        if (in.ConsumeBool()) roi = rectOf(in);
        const auto names = identifiersOf(in, 1);
        space.addTrainingData(id, names, roi, in.ConsumeIntegralInRange<std::int32_t>(-kMaxPyrDowns, kMaxPyrDowns));
        break;
      }
      case 22: space.learnGaussian(identifierOf(in), typeOf(in)); break;
      case 23: {
        std::optional<cv::Rect> rect;
        if (in.ConsumeBool()) rect = rectOf(in);
        space.fields(identifiersOf(in, 0), rect);
        break;
      }
      case 24: addHostModifier(); break;
      case 25: makeNode(); break;
      case 26: {
        // Adds an edge to an existing node: the way cycles come about.
        const NodePtr node = someNode();
        static const char* const keys[] = {"lm", "tr", "field", "other"};
        if (node) node->addNode(in.PickValueInArray(keys), optionalNode());
        break;
      }
      case 27:
      case 28: {
        const NodePtr node = someNode();
        if (node) node->eval(space);
        break;
      }
      case 29: {
        const NodePtr node = someNode();
        if (!node) break;
        if (auto* object = dynamic_cast<graph::Object*>(node.get()); object && nodes.size() < kMaxNodes) {
          nodes.push_back(object->clone());
        }
        static const char* const keys[] = {"lm", "tr", "field"};
        if (const auto child = node->prop(in.PickValueInArray(keys))) (*child)->eval(space);
        break;
      }
      case 30: {
        space.empty();
        space.point(identifierOf(in));
        const Identifier a = identifierOf(in), b = identifierOf(in);
        if ((a < b) && (b < a)) std::abort();  // the order must be strict
        if ((a == b) != (a.str() == b.str())) std::abort();
        break;
      }
      default: {
        // Callables that outlive the call: learn, then evaluate on another frame.
        space.update(imageOf(in));
        space.field(identifierOf(in));
        break;
      }
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::cout.setstate(std::ios::badbit);  // the library's progress lines would drown the fuzzer's
  cv::setNumThreads(0);                  // no worker threads: runs stay deterministic
  cv::redirectError([](int, const char*, const char*, const char*, int, void*) { return 0; });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  Session session(in);
  session.run();
  return 0;
}
