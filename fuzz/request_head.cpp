// The request frame's decisions on hostile bytes: Beast parses the head as the server does,
// then every rule that reads the head runs on what it produced, and a body that follows is
// read as JSON input. Any crash, sanitizer report or broken invariant is a finding.
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

#include "app/frame_rules.hpp"
#include "app/http.hpp"
#include "reelwright/base/errors.hpp"
#include "reelwright/base/json_input.hpp"
#include "reelwright/base/validation.hpp"

namespace http = boost::beast::http;
using namespace reelwright;
using namespace reelwright::app;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  http::request_parser<http::empty_body> parser;
  parser.header_limit(64 * 1024);
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  boost::system::error_code ec;
  std::size_t used = parser.put(boost::asio::buffer(data, size), ec);
  if (ec || !parser.is_header_done()) return 0;
  const auto& message = parser.get();
  HeaderList headers;
  for (const auto& field : message) headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  auto [path, query] = split_target(message.target());
  std::uint64_t length = parser.content_length().value_or(0);
  std::size_t limit = body_limit(path);
  auto refusal = head_refusal(headers, parser.chunked(), length, limit);
  if (refusal && (refusal->status < 400 || refusal->message.empty())) std::abort();
  if (!refusal && length > limit) std::abort();
  for (bool mutation : {false, true}) {
    auto origin = origin_refusal(headers, 48765, "token", mutation);
    if (origin && origin->status != 403) std::abort();
  }
  auto decoded = parse_query(query);
  for (const auto& [name, value] : decoded)
    if (value.empty()) std::abort();  // empty values are dropped
  auto range = parse_range(header_value(headers, "Range"), 1000);
  if (range.kind == ByteRange::Kind::Partial && (range.start > range.end || range.end >= 1000)) std::abort();
  wants_gzip(header_value(headers, "Accept-Encoding").value_or(""), 20000);

  std::string_view body(reinterpret_cast<const char*>(data) + used, size - used);
  try {
    Json value = parse_input(body);
    dump_compact(value);
  } catch (const InvalidValue& e) {
    if (validation::length(e.what()) > EXCERPT_LIMIT + 64) std::abort();  // message bounded
  }
  return 0;
}
