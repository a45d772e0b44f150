/*
 * Each check returns a Refusal holding the status and text to send, or nothing when the request
 * may go on. head_refusal has to run before origin_refusal: the latter reads Host and Origin
 * through header_value, which takes the first match, so repeats must already be ruled out.
 * ByteBudget keeps one counter for all requests under a mutex, and a Hold carries a share of it
 * until it is destroyed.
 */
#include "app/frame_rules.hpp"

#include <cctype>

#include "app/http.hpp"

namespace reelwright::app {

namespace {

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

std::size_t header_count(const HeaderList& headers, std::string_view name) {
  std::size_t count = 0;
  for (const auto& [key, value] : headers)
    if (same_name(key, name)) ++count;
  return count;
}

}  // namespace

std::size_t body_limit(std::string_view path) {
  if (path == "/api/visual-review/save") return 16000000;
  if (path == "/api/luts") return 5000000;
  return DEFAULT_BODY_LIMIT;
}

std::optional<std::string> header_value(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers)
    if (same_name(key, name)) return value;
  return std::nullopt;
}

std::optional<Refusal> head_refusal(const HeaderList& headers, bool chunked, std::uint64_t declared_length,
                                    std::size_t limit) {
  // Two hosts or origins could be read differently by the checks and by anything behind them.
  for (const char* name : {"Host", "Origin"})
    if (header_count(headers, name) > 1) return Refusal{400, std::string("The request names more than one ") + name + "."};
  if (chunked || header_count(headers, "Transfer-Encoding") > 0)
    return Refusal{411, "Send the request body with a Content-Length."};
  if (declared_length > limit) return Refusal{400, "Request is too large"};
  return std::nullopt;
}

std::optional<Refusal> origin_refusal(const HeaderList& headers, int port, std::string_view token, bool mutation) {
  const std::string port_text = std::to_string(port);
  const std::string allowed[] = {"127.0.0.1:" + port_text, "localhost:" + port_text};
  auto host = header_value(headers, "Host");
  // The comparison is exact and includes the port: with port 8000, "localhost:8000" passes while
  // "localhost" alone does not.
  if (!host || (*host != allowed[0] && *host != allowed[1])) return Refusal{403, "Invalid local host"};
  auto origin = header_value(headers, "Origin");
  if (origin && !origin->empty() && *origin != "http://" + allowed[0] && *origin != "http://" + allowed[1])
    return Refusal{403, "Cross-origin access is not allowed"};
  if (mutation && !constant_time_equal(header_value(headers, "X-ReelWright-Token").value_or(""), token))
    return Refusal{403, "Refresh ReelWright before trying again"};
  return std::nullopt;
}

ByteBudget::Hold& ByteBudget::Hold::operator=(Hold&& other) noexcept {
  // Assigning a hold to itself must change nothing, or its bytes would go back to the budget while
  // still in use.
  if (this != &other) {
    this->~Hold();
    budget_ = other.budget_;
    bytes_ = other.bytes_;
    other.budget_ = nullptr;
  }
  return *this;
}

ByteBudget::Hold::~Hold() {
  // A default, refused or moved-from hold has no budget, so only the last owner gives the bytes
  // back.
  if (!budget_) return;
  std::lock_guard guard(budget_->lock_);
  budget_->left_ += bytes_;
  budget_ = nullptr;
}

ByteBudget::Hold ByteBudget::try_take(std::uint64_t bytes) {
  std::lock_guard guard(lock_);
  // Comparing before subtracting keeps the unsigned counter from wrapping. With 48,000,000 left,
  // three takes of 16,000,000 succeed and a fourth gets an empty hold, which tests false.
  if (bytes > left_) return {};
  left_ -= bytes;
  return Hold(this, bytes);
}

}  // namespace reelwright::app
