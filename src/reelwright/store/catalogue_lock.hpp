#pragma once
// The re-entrant catalogue lock, with the program's one lock-order rule enforced: a thread
// never starts waiting for it while it holds a database write transaction. (The storage
// refresh holds this lock and waits for the write lock; waiting the other way round stalls
// both for SQLite's whole busy timeout.) Take this lock first, then begin the write.

#include <atomic>
#include <cstdint>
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

  // A take that changes nothing the lock guards: it leaves `changes()` where it was. The
  // polled views read the records this way, so that an answer kept for them stays valid.
  void lock_reading();
  // Moves at the end of every hold in which a take other than lock_reading() was made. The
  // count is moved before the lock is let go, so a change whose call has returned always
  // shows here; while it reads the same, what the lock guards is what it was.
  std::uint64_t changes() const { return changes_.load(); }
  // True while another thread waits to take the lock. A long run of holds (the inventory's
  // batches) lets such a thread in between them: the mutex favours the thread that let it go.
  bool wanted() const { return waiting_.load() > 0; }

  // std::lock_guard for lock_reading().
  class Reading {
   public:
    explicit Reading(CatalogueLock& lock) : lock_(lock) { lock_.lock_reading(); }
    ~Reading() { lock_.unlock(); }
    Reading(const Reading&) = delete;
    Reading& operator=(const Reading&) = delete;

   private:
    CatalogueLock& lock_;
  };

 private:
  std::recursive_mutex mutex_;
  std::atomic<std::thread::id> owner_{};
  int depth_ = 0;          // guarded by mutex_
  bool changing_ = false;  // a changing take is part of the current hold; guarded by mutex_
  std::atomic<std::uint64_t> changes_{0};
  std::atomic<int> waiting_{0};
};

}  // namespace reelwright
