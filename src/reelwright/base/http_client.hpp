#pragma once
// A small blocking HTTP client on libcurl for the program's outgoing requests: the local
// model server and the tool downloads. Redirects are followed only where the caller asks.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace reelwright::http {

// The request could not be completed: no connection, a broken connection, or a time-out.
// Callers turn it into their own user-facing message.
struct TransportError : std::runtime_error {
  TransportError(const std::string& message, bool timed_out)
      : std::runtime_error(message), timed_out(timed_out) {}
  bool timed_out;
};

struct Request {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  std::string body;                  // sent for POST
  std::vector<std::string> headers;  // "Name: value"
  // Zero means no limit. `total_timeout` bounds the whole exchange; `read_timeout` bounds
  // each wait for more data once connected (a stalled server).
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::milliseconds total_timeout{0};
  std::chrono::milliseconds read_timeout{0};
  bool follow_redirects = false;
};

struct Response {
  long status = 0;
  std::map<std::string, std::string> headers;  // names in lower case; of the final answer
  std::string body;                            // empty when a body callback consumed it
};

// Receives the body in pieces as it arrives; the status and headers are known by then.
// Throwing from it aborts the transfer and the exception reaches the caller.
using BodyCallback = std::function<void(const Response& head, std::string_view chunk)>;

// Performs the request. Throws TransportError when no complete answer arrives. An HTTP
// error status is an answer, not an exception.
Response perform(const Request& request, const BodyCallback& on_body = nullptr);

}  // namespace reelwright::http
