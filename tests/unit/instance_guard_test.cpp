/*
 * Checks that a lock name has one holder at a time and is free again once its InstanceGuard goes
 * out of scope.
 */
#include <gtest/gtest.h>

#include "platform/instance_guard.hpp"

namespace reelwright::platform {
namespace {

TEST(InstanceGuard, SecondHolderIsRefusedUntilTheFirstLetsGo) {
  // The process id keeps parallel runs from contending for one lock.
  std::string name = "ReelWright_test_" + std::to_string(::getpid());
  {
    InstanceGuard first;
    ASSERT_TRUE(first.acquire(name));
    InstanceGuard second;
    EXPECT_FALSE(second.acquire(name));
  }
  InstanceGuard third;
  EXPECT_TRUE(third.acquire(name));
  std::filesystem::remove(InstanceGuard::lock_path(name));
}

}  // namespace
}  // namespace reelwright::platform
