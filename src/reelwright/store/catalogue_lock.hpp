#pragma once
// The re-entrant catalogue lock, with the program's one lock-order rule enforced: a thread
// never starts waiting for it while it holds a database write transaction. (The storage
// refresh holds this lock and waits for the write lock; waiting the other way round stalls
// both for SQLite's whole busy timeout.) Take this lock first, then begin the write.

#include <atomic>
#include <mutex>
#include <thread>

namespace reelwright {

class CatalogueLock {
 public:
  void lock();
  void unlock();
  bool try_lock();
  // True when the calling thread holds the lock.
  bool held() const { return owner_.load() == std::this_thread::get_id(); }

 private:
  std::recursive_mutex mutex_;
  std::atomic<std::thread::id> owner_{};
  int depth_ = 0;  // guarded by mutex_
};

}  // namespace reelwright
