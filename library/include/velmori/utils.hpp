#pragma once
// Small generic helpers.

#include <type_traits>
#include <vector>

namespace velmori::utils {

namespace detail {
struct Deduced;  // apply's result type when the caller does not name one

template <typename R, typename Fn, typename T>
struct Result {
  using type = R;
};
template <typename Fn, typename T>
struct Result<Deduced, Fn, T> {
  using type = std::invoke_result_t<Fn&, const T&>;
};
}  // namespace detail

/// Calls `fn` on each element of `vec` (a copy of the caller's sequence), in order, and returns
/// the results in order. Generic over the element type T and the result type R: both may be
/// named (apply<Identifier, cv::Mat>(names, fn)), or R, or both, deduced from `fn`; a named R
/// takes each result by conversion.
template <typename T, typename R = detail::Deduced, typename Fn>
std::vector<typename detail::Result<R, Fn, T>::type> apply(std::vector<T> vec, Fn fn) {
  std::vector<typename detail::Result<R, Fn, T>::type> out;
  out.reserve(vec.size());
  for (const T& item : vec) out.push_back(fn(item));
  return out;
}

}  // namespace velmori::utils
