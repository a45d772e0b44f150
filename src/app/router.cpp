/*
 * Maps a method and path to a registered handler. Registration puts patterns without "<" in a map
 * and compiles the others into anchored regular expressions kept in registration order. Lookup
 * tries the map first, then the expressions, and hands back placeholder texts through the caller's
 * vector.
 */
#include "app/router.hpp"

#include "app/frame_rules.hpp"

// Must come before the include: it makes the unsuffixed PCRE2 names mean the 8-bit library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace reelwright::app {

namespace {

const std::map<std::string, std::string>& placeholder_patterns() {
  // Each entry has exactly one capturing group, so group numbers follow placeholder order; inner
  // groups must stay non-capturing "(?:".
  static const std::map<std::string, std::string> PATTERNS = {
      {"<id>", "([0-9a-f]{20})"},
      {"<list>", "([0-9a-f]{32})"},
      {"<note>", "([0-9a-f]{32})"},
      {"<n>", "([0-4])"},
      {"<name>",
       "(frame-[0-4]\\.jpg|moment-[0-9]{1,10}\\.jpg|"
       "preview(?:-moment-[0-9]{1,10})?(?:-[0-9a-f]{32})?\\.mp4)"},
  };
  return PATTERNS;
}

// Escapes only non-alphanumerics, since a backslash before a letter or digit can have its own
// meaning: "a-b" becomes "a\-b".
std::string quote_literal(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (!std::isalnum(static_cast<unsigned char>(c))) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::optional<std::string> Request::header(std::string_view name) const {
  if (!headers) return std::nullopt;
  return header_value(*headers, name);
}

// Owns its compiled expression; freeing a null code is harmless, so a failed compile cleans up
// too.
struct Router::Pattern {
  std::string method;
  pcre2_code* code = nullptr;
  RouteHandler handler;
  ~Pattern() { pcre2_code_free(code); }
};

// Defined here because destroying the pattern pointers needs the complete Pattern type.
Router::Router() = default;
Router::~Router() = default;

void Router::get(const std::string& pattern, RouteHandler handler) {
  add("GET", pattern, std::move(handler));
}

void Router::post(const std::string& pattern, RouteHandler handler) {
  add("POST", pattern, std::move(handler));
}

void Router::add(const std::string& method, const std::string& pattern, RouteHandler handler) {
  if (pattern.find('<') == std::string::npos) {
    if (!exact_.emplace(std::make_pair(method, pattern), std::move(handler)).second)
      throw std::logic_error("route registered twice: " + method + " " + pattern);
    return;
  }
  std::string regex;
  std::size_t at = 0;
  while (at < pattern.size()) {
    auto open = pattern.find('<', at);
    if (open == std::string::npos) {
      regex += quote_literal(pattern.substr(at));
      break;
    }
    regex += quote_literal(pattern.substr(at, open - at));
    auto close = pattern.find('>', open);
    auto it = placeholder_patterns().find(pattern.substr(open, close - open + 1));
    // Also catches a "<" that is never closed.
    if (close == std::string::npos || it == placeholder_patterns().end())
      throw std::logic_error("unknown placeholder in route " + pattern);
    regex += it->second;
    at = close + 1;
  }
  int error = 0;
  PCRE2_SIZE offset = 0;
  auto p = std::make_unique<Pattern>();
  p->method = method;
  // Anchoring at both ends makes the expression cover the whole path, so an <id> of 21 digits does
  // not match.
  p->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(regex.c_str()), regex.size(),
                          PCRE2_ANCHORED | PCRE2_ENDANCHORED, &error, &offset, nullptr);
  if (!p->code) throw std::logic_error("route pattern does not compile: " + pattern);
  p->handler = std::move(handler);
  patterns_.push_back(std::move(p));
}

// Returns null when nothing matches. The pointer refers to the router's own storage, so it must
// not outlive the router.
const RouteHandler* Router::find(const std::string& method, const std::string& path,
                                 std::vector<std::string>& params) const {
  params.clear();
  if (auto it = exact_.find(std::make_pair(method, path)); it != exact_.end()) return &it->second;
  for (const auto& p : patterns_) {
    if (p->method != method) continue;
    pcre2_match_data* match = pcre2_match_data_create_from_pattern(p->code, nullptr);
    int rc = pcre2_match(p->code, reinterpret_cast<PCRE2_SPTR>(path.data()), path.size(), 0, 0,
                         match, nullptr);
    if (rc > 0) {
      PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match);
      // The match count includes group 0, the whole path: one placeholder gives rc 2, and its text
      // lies between offsets ovector[2] and ovector[3].
      for (int i = 1; i < rc; ++i) {
        params.emplace_back(path.substr(ovector[2 * i], ovector[2 * i + 1] - ovector[2 * i]));
      }
      pcre2_match_data_free(match);
      return &p->handler;
    }
    pcre2_match_data_free(match);
  }
  return nullptr;
}

}  // namespace reelwright::app
