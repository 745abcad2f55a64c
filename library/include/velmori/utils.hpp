#pragma once
// Small generic helpers.

#include <type_traits>
#include <vector>

namespace velmori::utils {

/// Calls `fn` on a copy of each element of `vec`, in order, and returns the results in order.
template <typename T, typename Fn, typename R = std::invoke_result_t<Fn, T>>
std::vector<R> apply(std::vector<T> vec, Fn fn) {
  std::vector<R> out;
  out.reserve(vec.size());
  for (const T& item : vec) out.push_back(fn(item));
  return out;
}

}  // namespace velmori::utils
