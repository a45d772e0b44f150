#include "platform/instance_guard.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace reelwright::platform {

std::filesystem::path InstanceGuard::lock_path(const std::string& name) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  if (runtime && *runtime && std::filesystem::is_directory(runtime, ec)) {
    return std::filesystem::path(runtime) / name;
  }
  // The temporary folder is shared by every user: the user id keeps one user's lock from
  // barring another user from the same port.
  return std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getuid()));
}

bool InstanceGuard::acquire(const std::string& name) {
  // O_CLOEXEC matters: a child that inherited the descriptor would keep the lock alive after
  // this process ended. The file itself is never removed, so two starts always meet on the
  // same inode.
  // O_NOFOLLOW: in a shared folder a link planted under this name must not be followed.
  int fd = ::open(lock_path(name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    throw std::system_error(errno, std::system_category(),
                            "Could not open the instance lock " + lock_path(name).string());
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) < 0) {
    int saved = errno;
    ::close(fd);
    if (saved == EWOULDBLOCK) return false;
    throw std::system_error(saved, std::system_category(), "Could not take the instance lock");
  }
  fd_ = fd;
  return true;
}

InstanceGuard::~InstanceGuard() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace reelwright::platform
