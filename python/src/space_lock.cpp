/*
 * Keeps a re-entrant lock as an owner id and a hold count under a briefly held mutex. Waiting
 * threads sleep on one condition variable until the count is zero, which the last unlock or a
 * handBack brings about before waking one of them.
 */
#include "space_lock.hpp"

#include <algorithm>

namespace velmori::python {

void SpaceLock::lock() {
  const auto me = std::this_thread::get_id();
  std::unique_lock<std::mutex> guard(mutex);
  if (holds > 0 && holder == me) {
    ++holds;  // a call made from inside a call on this thread
    return;
  }
  released.wait(guard, [&] { return holds == 0; });
  holder = me;
  holds = 1;
}

void SpaceLock::unlock() {
  const std::lock_guard<std::mutex> guard(mutex);
  if (--holds > 0) return;
  holder = std::thread::id();
  released.notify_one();
}

std::size_t SpaceLock::handBack() {
  const std::lock_guard<std::mutex> guard(mutex);
  if (holds == 0 || holder != std::this_thread::get_id()) return 0;
  const std::size_t had = holds;
  holds = 0;
  holder = std::thread::id();
  handedBack.push_back(std::this_thread::get_id());
  released.notify_one();
  return had;
}

void SpaceLock::takeBack(std::size_t count) {
  if (count == 0) return;
  const auto me = std::this_thread::get_id();
  std::unique_lock<std::mutex> guard(mutex);
  released.wait(guard, [&] { return holds == 0; });
  holder = me;
  holds = count;
  // A nonzero count must come from handBack on this same thread, which added the entry; without
  // one, find gives end(), which erase must not be passed.
  handedBack.erase(std::find(handedBack.begin(), handedBack.end(), me));
}

bool SpaceLock::handedBackElsewhere() {
  const auto me = std::this_thread::get_id();
  const std::lock_guard<std::mutex> guard(mutex);
  return std::any_of(handedBack.begin(), handedBack.end(), [&](std::thread::id id) { return id != me; });
}

}  // namespace velmori::python
