#pragma once
// A manual-reset event: once set, every waiter passes until it is cleared.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace reelwright {

class Event {
 public:
  void set() {
    std::lock_guard guard(mutex_);
    set_ = true;
    changed_.notify_all();
  }
  void clear() {
    std::lock_guard guard(mutex_);
    set_ = false;
  }
  bool is_set() const {
    std::lock_guard guard(mutex_);
    return set_;
  }
  // True when the event is set, possibly after waiting up to `timeout`.
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) const {
    std::unique_lock guard(mutex_);
    return changed_.wait_for(guard, timeout, [&] { return set_; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool set_ = false;  // guarded by mutex_
};

}  // namespace reelwright
