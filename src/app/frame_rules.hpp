#pragma once
// The request frame's decisions that need only the request head: repeated or unsupported
// headers, the body size limit, and the host, origin and token checks. They are made before
// any body byte is read, so a refused request never costs the memory of its body.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/router.hpp"

namespace reelwright::app {

inline constexpr std::size_t DEFAULT_BODY_LIMIT = 20000;

// The most bytes a POST to `path` may carry.
std::size_t body_limit(std::string_view path);

struct Refusal {
  int status;
  std::string message;
};

// The value of header `name` (compared case-insensitively), or nothing.
std::optional<std::string> header_value(const HeaderList& headers, std::string_view name);

// Refusals of the head's shape: Host or Origin given twice (400), a body sent with a
// Transfer-Encoding (411: an HTTP/1.0 server reads only bodies with a Content-Length), and a
// declared length above `limit` (400 "Request is too large").
std::optional<Refusal> head_refusal(const HeaderList& headers, bool chunked, std::uint64_t declared_length,
                                    std::size_t limit);

// The origin checks: Host must be 127.0.0.1 or localhost with `port`, a non-empty Origin must
// be the same with http://, and a mutation must carry `token` in X-ReelWright-Token.
std::optional<Refusal> origin_refusal(const HeaderList& headers, int port, std::string_view token, bool mutation);

// A bounded number of bytes that large request bodies may hold at once across all requests;
// a body that does not fit is refused rather than waited for.
class ByteBudget {
 public:
  explicit ByteBudget(std::uint64_t capacity) : left_(capacity) {}
  // Takes `bytes` when they fit; the returned holder gives them back when it ends.
  class Hold {
   public:
    Hold() = default;
    Hold(ByteBudget* budget, std::uint64_t bytes) : budget_(budget), bytes_(bytes) {}
    Hold(Hold&& other) noexcept : budget_(other.budget_), bytes_(other.bytes_) { other.budget_ = nullptr; }
    Hold& operator=(Hold&& other) noexcept;
    ~Hold();
    explicit operator bool() const { return budget_ != nullptr; }

   private:
    ByteBudget* budget_ = nullptr;
    std::uint64_t bytes_ = 0;
  };
  Hold try_take(std::uint64_t bytes);

 private:
  std::mutex lock_;
  std::uint64_t left_;
};

}  // namespace reelwright::app
