#pragma once
// A counting semaphore whose size can change between runs (worker limits follow the
// performance mode), with a scope that holds one slot.

#include <condition_variable>
#include <mutex>

namespace reelwright {

class Semaphore {
 public:
  explicit Semaphore(int limit) : limit_(limit) {}

  void acquire() {
    std::unique_lock guard(mutex_);
    freed_.wait(guard, [&] { return used_ < limit_; });
    ++used_;
  }
  bool try_acquire() {
    std::lock_guard guard(mutex_);
    if (used_ >= limit_) return false;
    ++used_;
    return true;
  }
  // Waits at most `timeout` for a slot; false when none became free.
  template <class Duration>
  bool try_acquire_for(Duration timeout) {
    std::unique_lock guard(mutex_);
    if (!freed_.wait_for(guard, timeout, [&] { return used_ < limit_; })) return false;
    ++used_;
    return true;
  }
  void release() {
    std::lock_guard guard(mutex_);
    --used_;
    freed_.notify_one();
  }
  // Slots already held stay held; waiters pass once fewer than `limit` are in use.
  void set_limit(int limit) {
    std::lock_guard guard(mutex_);
    limit_ = limit;
    freed_.notify_all();
  }
  int limit() const {
    std::lock_guard guard(mutex_);
    return limit_;
  }

  class Slot {
   public:
    explicit Slot(Semaphore& s) : s_(s) { s_.acquire(); }
    ~Slot() { s_.release(); }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

   private:
    Semaphore& s_;
  };

 private:
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  int limit_;     // guarded by mutex_
  int used_ = 0;  // guarded by mutex_
};

}  // namespace reelwright
