#pragma once
// The lock that serialises the calls on one velmori.Space across threads, handed back while a
// Python callable runs inside a call.

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

namespace velmori::python {

/// Held by one thread at a time, any number of times over by that thread. A call holds it while
/// the library works; while the library runs one of the caller's Python callables, the call hands
/// it back (HandedBack) and takes it again once the callable has returned. So a callable may wait
/// for another thread that uses the same Space: that thread's call runs meanwhile, as a call made
/// by the callable itself would, and neither thread waits for the other for ever. Wait for it
/// (lock, or the end of a HandedBack) only without the GIL.
class SpaceLock {
 public:
  void lock();
  void unlock();

  /// Releases every hold this thread has; how many there were (0 when it held none).
  std::size_t handBack();
  /// Takes the lock again `holds` times over (nothing for 0).
  void takeBack(std::size_t holds);
  /// Whether a call on another thread has handed the lock back and not taken it again yet.
  bool handedBackElsewhere();

 private:
  std::mutex mutex;  // guards the fields below, for a moment at a time
  std::condition_variable released;
  std::thread::id holder;
  std::size_t holds = 0;
  std::vector<std::thread::id> handedBack;  // a thread once per call of its that handed the lock back
};

/// Hands `lock` back for as long as it lives, if this thread holds it.
class HandedBack {
 public:
  explicit HandedBack(SpaceLock& lock) : lock(lock), holds(lock.handBack()) {}
  ~HandedBack() { lock.takeBack(holds); }
  HandedBack(const HandedBack&) = delete;
  HandedBack& operator=(const HandedBack&) = delete;

 private:
  SpaceLock& lock;
  const std::size_t holds;
};

}  // namespace velmori::python
