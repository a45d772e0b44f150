#pragma once
// An environment variable set for the life of the object and put back afterwards, for tests
// that change what the program finds on PATH. Only for single-threaded test set-up.

#include <cstdlib>
#include <optional>
#include <string>

namespace rwtest {

class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value)
      ::setenv(name_.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// PATH with `folder` searched first.
inline std::string path_with(const std::string& folder) {
  const char* old = std::getenv("PATH");
  return folder + ":" + (old ? old : "");
}

}  // namespace rwtest
