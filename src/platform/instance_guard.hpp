#pragma once
// One running instance per port: an exclusive lock on a file that the kernel releases when
// the holder ends, however it ends.

#include <filesystem>
#include <string>

namespace reelwright::platform {

class InstanceGuard {
 public:
  // Takes the lock named `name` in the user's runtime folder ($XDG_RUNTIME_DIR, else the
  // temporary folder with "-<user id>" added to the name). Returns false when another
  // process holds it.
  bool acquire(const std::string& name);
  ~InstanceGuard();
  InstanceGuard() = default;
  InstanceGuard(const InstanceGuard&) = delete;
  InstanceGuard& operator=(const InstanceGuard&) = delete;

  // Where the lock file for `name` lives.
  static std::filesystem::path lock_path(const std::string& name);

 private:
  int fd_ = -1;
};

}  // namespace reelwright::platform
