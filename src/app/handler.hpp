#pragma once
// The request frame: reads one request from a connection, checks host, origin and token,
// dispatches to a route and writes the answer with the fixed header set.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "app/frame_rules.hpp"
#include "app/router.hpp"

namespace reelwright::app {

class Server;

inline constexpr std::chrono::seconds BODY_TIMEOUT{10};
// A connection that sends nothing would otherwise hold its thread for good.
inline constexpr std::chrono::seconds HEAD_TIMEOUT{10};
// A client that stops reading its answer gets this long per piece before it is dropped.
inline constexpr std::chrono::seconds WRITE_TIMEOUT{30};
// After a refusal, what the client still sends is read and dropped up to this many bytes or
// for this long, so that it reads the answer instead of a reset connection.
inline constexpr std::uint64_t DRAIN_LIMIT = 32'000'000;
inline constexpr std::chrono::seconds DRAIN_TIMEOUT{5};
// Bodies above the default limit that may be held in memory at once, over all requests.
inline constexpr std::uint64_t LARGE_BODY_BUDGET = 48'000'000;

// The Content-Security-Policy header value.
const std::string& content_security_policy();

class Handler {
 public:
  Handler(Server& server, int fd);
  ~Handler();
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Serves the one request of the connection; never throws.
  void run();

  // The origin checks; on failure the 403 answer has been sent and the result is false.
  bool trusted(bool mutation);
  // The head of an answer: the status line, the fixed header set, then `extra` in order.
  std::string head(int code, const std::string& content_type, std::uint64_t length, const HeaderList& extra = {});
  void send_headers(int code, const std::string& content_type, std::uint64_t length,
                    const HeaderList& extra = {});
  void json_response(const Json& value, int code = 200);
  void json_text_response(std::string body, int code = 200);
  void file_response(const std::filesystem::path& path, const HeaderList& extra = {});
  void do_GET();
  void do_POST();

 private:
  struct Connection;
  void serve_request();
  void send(const Response& response);
  void error(int code, const std::string& message) { json_response(Json{{"error", message}}, code); }
  bool serve_static();

  Server& server_;
  std::unique_ptr<Connection> conn_;
  Request request_;
  HeaderList headers_;
  std::string target_;
};

}  // namespace reelwright::app
