#pragma once
// Running a batch of items on several threads while handing the results on in input order.

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace velmori::toolkit {

/// The number of cores this process may run on (at least 1).
unsigned availableCores();

/// Runs `task(item, worker)` for every item 0 .. count-1 on `jobs` threads (worker 0 .. jobs-1,
/// each thread always the same worker, so a worker can keep state such as its own Space), and
/// hands every result to `deliver(item, result)` on the calling thread, in item order, as soon as
/// it and all before it are done. When `deliver` returns false, no further item starts and the
/// results not yet delivered are dropped. At most a few items per thread run ahead of the last
/// delivered one, so results waiting for their turn stay few. With one job everything runs on
/// the calling thread. An exception from `task` stops the batch and is rethrown here, after every
/// thread has finished.
template <typename Result>
void runOrdered(std::size_t count, unsigned jobs, const std::function<Result(std::size_t item, unsigned worker)>& task,
                const std::function<bool(std::size_t item, Result& result)>& deliver) {
  if (jobs <= 1 || count <= 1) {
    for (std::size_t item = 0; item < count; ++item) {
      Result result = task(item, 0);
      if (!deliver(item, result)) return;
    }
    return;
  }
  const std::size_t window = 4 * static_cast<std::size_t>(jobs);
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::size_t, Result> ready;
  std::size_t nextStart = 0, nextDeliver = 0;
  bool stop = false;
  std::exception_ptr failure;

  const auto work = [&](unsigned worker) {
    for (;;) {
      std::size_t item = 0;
      {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return stop || nextStart >= count || nextStart < nextDeliver + window; });
        if (stop || nextStart >= count) return;
        item = nextStart++;
      }
      try {
        Result result = task(item, worker);
        const std::lock_guard<std::mutex> lock(mutex);
        ready.emplace(item, std::move(result));
      } catch (...) {
        const std::lock_guard<std::mutex> lock(mutex);
        if (!failure) failure = std::current_exception();
        stop = true;
      }
      changed.notify_all();
    }
  };
  std::vector<std::thread> threads;
  for (unsigned worker = 0; worker < jobs && worker < count; ++worker) threads.emplace_back(work, worker);

  const auto finish = [&] {
    {
      const std::lock_guard<std::mutex> lock(mutex);
      stop = true;
    }
    changed.notify_all();
    for (std::thread& thread : threads) thread.join();
  };
  try {
    while (nextDeliver < count) {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [&] { return stop || ready.count(nextDeliver) > 0; });
      if (stop) break;
      Result result = std::move(ready.at(nextDeliver));
      ready.erase(nextDeliver);
      lock.unlock();
      const bool more = deliver(nextDeliver, result);
      lock.lock();
      ++nextDeliver;
      lock.unlock();
      changed.notify_all();
      if (!more) break;
    }
  } catch (...) {
    finish();
    throw;
  }
  finish();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace velmori::toolkit
