#pragma once
// Work that may hang in the operating system (a read from a share that never answers) runs on
// a detached thread of its own, so the caller waits only until its deadline. The thread keeps
// whatever it holds until the system answers, then runs `finish` (to give back a slot) and
// drops its result when nobody waits for it any more.

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace reelwright {

// `work()` must not throw; `finish()` runs after it on the same thread. Throws
// std::system_error only when the thread cannot start (then neither ran).
template <class Result, class Work, class Finish>
std::optional<Result> bounded_call(const char* thread_name, std::chrono::steady_clock::time_point deadline,
                                   Work work, Finish finish) {
  struct Shared {
    std::mutex lock;
    std::condition_variable finished;
    std::optional<Result> result;  // guarded by lock
  };
  auto shared = std::make_shared<Shared>();
  std::thread([thread_name, shared, work = std::move(work), finish = std::move(finish)]() mutable {
    pthread_setname_np(pthread_self(), thread_name);
    Result result = work();
    finish();
    std::lock_guard guard(shared->lock);
    shared->result = std::move(result);
    shared->finished.notify_all();
  }).detach();
  std::unique_lock guard(shared->lock);
  if (!shared->finished.wait_until(guard, deadline, [&] { return shared->result.has_value(); })) return std::nullopt;
  return std::move(shared->result);
}

}  // namespace reelwright
