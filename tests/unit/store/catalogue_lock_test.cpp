// The catalogue lock's count of changing holds, which the kept state answer relies on: every
// hold that may have changed what the lock guards moves it, and only those.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "reelwright/store/catalogue_lock.hpp"

namespace reelwright {
namespace {

TEST(CatalogueLock, EveryHoldWithAChangingTakeMovesTheCountAndReadingHoldsDoNot) {
  struct Case {
    std::string name;
    // Has to release everything it takes before returning, because the count is compared right
    // after the call and moves only when a hold ends.
    std::function<void(CatalogueLock&)> hold;
    bool moves;
  };
  const Case cases[] = {
      {"a plain take", [](CatalogueLock& l) { std::lock_guard guard(l); }, true},
      {"a reading take", [](CatalogueLock& l) { CatalogueLock::Reading guard(l); }, false},
      {"a try_lock", [](CatalogueLock& l) { ASSERT_TRUE(l.try_lock()); l.unlock(); }, true},
      {"reading inside reading",
       [](CatalogueLock& l) {
         CatalogueLock::Reading outer(l);
         CatalogueLock::Reading inner(l);
       },
       false},
      {"a change nested in a reading hold",
       [](CatalogueLock& l) {
         // The outermost take is a reading one, yet a single changing take inside it makes the
         // whole hold count as changing.
         CatalogueLock::Reading outer(l);
         std::lock_guard inner(l);
       },
       true},
      {"reading nested in a changing hold",
       [](CatalogueLock& l) {
         // The reverse nesting: a reading take inside must not cancel the change already noted by
         // the outer one.
         std::lock_guard outer(l);
         CatalogueLock::Reading inner(l);
       },
       true},
  };
  for (const auto& c : cases) {
    CatalogueLock lock;
    { std::lock_guard warm(lock); }
    auto before = lock.changes();
    c.hold(lock);
    // Checks only whether the count moved; the next test pins the step at exactly one.
    EXPECT_EQ(lock.changes() != before, c.moves) << c.name;
    CatalogueLock::Reading after(lock);
    EXPECT_TRUE(lock.held()) << c.name << ": the lock is free again";
  }
}

TEST(CatalogueLock, TheCountMovesOnceAHoldEndsNotWhileItLasts) {
  CatalogueLock lock;
  auto before = lock.changes();
  std::unique_lock held(lock);
  std::uint64_t seen = 0;
  // The main thread keeps the lock while it waits in join, so changes() must answer without taking
  // the lock or this would deadlock. The join also makes reading `seen` afterwards free of a race.
  std::thread([&] { seen = lock.changes(); }).join();
  EXPECT_EQ(seen, before) << "a change under way has not moved it yet";
  held.unlock();
  EXPECT_EQ(lock.changes(), before + 1);
}

// Another thread's wait shows until it has the lock, by either take; the holder's own
// nested takes never do.
TEST(CatalogueLock, AnotherThreadsWaitShowsUntilItHasTheLock) {
  for (bool reading : {false, true}) {
    CatalogueLock lock;
    // Taken before the waiter starts, so the waiter is bound to block whichever take it uses.
    std::unique_lock held(lock);
    { std::lock_guard nested(lock); }
    EXPECT_FALSE(lock.wanted()) << "the holder's own take";
    // Atomic because the main thread reads it while the waiter may still be running.
    std::atomic<bool> taken{false};
    std::thread waiter([&] {
      if (reading) {
        CatalogueLock::Reading take(lock);
        taken = true;
      } else {
        std::lock_guard take(lock);
        taken = true;
      }
    });
    while (!lock.wanted()) std::this_thread::yield();
    EXPECT_FALSE(taken);
    // Must come before the join, as the waiter cannot finish until it gets the lock.
    held.unlock();
    waiter.join();
    EXPECT_TRUE(taken);
    EXPECT_FALSE(lock.wanted()) << (reading ? "reading" : "changing");
  }
}

}  // namespace
}  // namespace reelwright
