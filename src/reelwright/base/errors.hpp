#pragma once
// The four kinds of failure that end a request with a sentence the user reads. Anything
// else that escapes an operation is a bug: the request frame logs it and answers 500 (GET)
// or closes the connection (POST).

#include <stdexcept>
#include <string>

namespace reelwright {

// A named item (clip, list, note, file) does not exist. Answered 404.
struct NotFound : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Input that breaks a rule of the operation. Answered 400; nothing was changed.
struct InvalidValue : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A file, device or network operation of the system failed. Answered 400. Storage code
// tells the sub-kinds apart (a missing folder is not a hung share).
struct OsError : std::runtime_error {
  enum class Kind { NotFound, PermissionDenied, TimedOut, Other };
  OsError(Kind kind, const std::string& message) : std::runtime_error(message), kind(kind) {}
  explicit OsError(const std::string& message) : OsError(Kind::Other, message) {}
  Kind kind;
};

// An operation that cannot run now or whose outside tool failed. Answered 400.
struct RuntimeFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace reelwright
