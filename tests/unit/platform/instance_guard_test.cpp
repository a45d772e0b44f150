/*
 * Checks that a named lock has one holder at a time and is free again once its guard is destroyed,
 * and that a second user can take the same name where no runtime folder is set. The second user is
 * a forked child that gives up root and reports through its exit status. The process id in the
 * lock name keeps parallel runs apart.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/instance_guard.hpp"

namespace reelwright::platform {
namespace {

TEST(InstanceGuard, SecondHolderIsRefusedUntilTheFirstLetsGo) {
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

// Without a runtime folder the lock lives in the shared temporary folder; a lock left there
// by one user must not keep another user from starting on the same port.
TEST(InstanceGuard, UsersDoNotShareTheTemporaryLock) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string saved = runtime ? runtime : "";
  ::unsetenv("XDG_RUNTIME_DIR");
  std::string name = "ReelWright_users_" + std::to_string(::getpid());
  {
    InstanceGuard mine;
    ASSERT_TRUE(mine.acquire(name));
  }
  auto path = InstanceGuard::lock_path(name);
  EXPECT_NE(path.filename().string().find(std::to_string(::getuid())), std::string::npos) << path;
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first, because after setuid the process may no longer change it. Exit code 3
    // means the switch failed, 2 an exception and 1 a refused lock, so the parent accepts 0 alone.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    try {
      InstanceGuard theirs;
      bool got = theirs.acquire(name);
      std::filesystem::path other = InstanceGuard::lock_path(name);
      std::error_code ec;
      std::filesystem::remove(other, ec);
      ::_exit(got ? 0 : 1);
    } catch (...) {
      ::_exit(2);
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  std::filesystem::remove(path);
  if (runtime) ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
}

}  // namespace
}  // namespace reelwright::platform
