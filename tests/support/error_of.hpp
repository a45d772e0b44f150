#pragma once
// The message of the exception that a call throws, or "" when it returns normally, so that a
// table of cases can hold the expected refusal next to its input.

#include <exception>
#include <string>

namespace rwtest {

template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace rwtest
