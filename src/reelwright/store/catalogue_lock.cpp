#include "reelwright/store/catalogue_lock.hpp"

#include <cstdlib>
#include <iostream>

#include "reelwright/store/db.hpp"

namespace reelwright {

void CatalogueLock::lock() {
  lock_reading();
  changing_ = true;
}

void CatalogueLock::lock_reading() {
  if (!held() && db::thread_holds_write_transaction()) {
    // A broken order is a deadlock waiting for load to find it: development builds stop at
    // the first one, so that every test that reaches such a path fails; the installed program
    // says so in its error log and goes on.
    std::cerr << "Lock order broken: the catalogue lock was requested inside a database write transaction"
              << std::endl;
#ifndef NDEBUG
    std::abort();
#endif
  }
  if (held()) {
    mutex_.lock();
  } else {
    ++waiting_;
    mutex_.lock();
    --waiting_;
  }
  owner_ = std::this_thread::get_id();
  ++depth_;
}

bool CatalogueLock::try_lock() {
  if (!mutex_.try_lock()) return false;
  owner_ = std::this_thread::get_id();
  ++depth_;
  changing_ = true;
  return true;
}

void CatalogueLock::unlock() {
  if (--depth_ == 0) {
    if (changing_) changes_.fetch_add(1);
    changing_ = false;
    owner_ = std::thread::id();
  }
  mutex_.unlock();
}

}  // namespace reelwright
