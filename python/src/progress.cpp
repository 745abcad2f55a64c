#include "progress.hpp"

#include <iostream>
#include <streambuf>

namespace py = pybind11;

namespace velmori::python {

namespace {

// The scope of the call running on this thread, if any.
thread_local ProgressScope* current = nullptr;

// Stands in for std::cout's buffer. It keeps no put area, so every write arrives in xsputn or
// overflow and lands either in the writing thread's own scope or in the original buffer
// (which is thread-safe): threads never share state here.
class Router : public std::streambuf {
 public:
  explicit Router(std::streambuf* original) : original(original) {}

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (current == nullptr) return original->sputn(s, n);
    current->write(s, static_cast<std::size_t>(n));
    return n;
  }
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    if (current == nullptr) return original->sputc(traits_type::to_char_type(c));
    const char ch = traits_type::to_char_type(c);
    current->write(&ch, 1);
    return c;
  }
  int sync() override { return current == nullptr ? original->pubsync() : 0; }

 private:
  std::streambuf* original;
};

py::object& logger() {
  // Kept for the life of the process: destroying it at exit would need the interpreter.
  static auto* instance = new py::object(py::module_::import("logging").attr("getLogger")("velmori"));
  return *instance;
}

int debugLevel() {
  static const int level = py::module_::import("logging").attr("DEBUG").cast<int>();
  return level;
}

}  // namespace

void installProgressRouting() {
  static Router* router = nullptr;  // lives as long as std::cout may be used
  if (router != nullptr) return;
  logger();
  debugLevel();
  router = new Router(std::cout.rdbuf());
  std::cout.rdbuf(router);
}

ProgressScope::ProgressScope() : keep(false), outer(current) {
  try {
    keep = logger().attr("isEnabledFor")(debugLevel()).cast<bool>();
  } catch (const py::error_already_set&) {
    keep = false;  // a broken logging set-up must not break the call itself
  }
  current = this;
}

ProgressScope::~ProgressScope() {
  current = outer;
  emit();
}

void ProgressScope::write(const char* text, std::size_t size) {
  if (!keep) return;
  for (std::size_t k = 0; k < size; ++k) {
    if (text[k] == '\n') {
      lines.push_back(std::move(partial));
      partial.clear();
    } else {
      partial += text[k];
    }
  }
}

void ProgressScope::emit() noexcept {
  if (!partial.empty()) lines.push_back(std::move(partial));
  if (lines.empty()) return;
  py::error_scope keepPending;  // an exception on its way to the caller stays as it is
  try {
    py::object debug = logger().attr("debug");
    for (const auto& line : lines) debug("%s", line);
  } catch (const py::error_already_set&) {
    // A failing handler loses the progress lines, never the call's own result or exception.
  }
}

}  // namespace velmori::python
