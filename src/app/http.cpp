/*
 * Turns raw header and URL text into values the request frame can act on, and supplies the
 * compression, type names and token functions its answers and checks need. The functions keep no
 * state between calls apart from a constant type table. Malformed client input gives a fallback or
 * an explicit Invalid result, while exceptions are kept for zlib or the random source failing. The
 * parsing helpers pass string views along, so the text they were given must outlive the results.
 */
#include "app/http.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <vector>

namespace reelwright::app {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Yields at least one part, even for empty input, which is why parse_accept_encoding can read
// parts[0] unchecked. Empty fields are kept: "a,,b" gives "a", "" and "b".
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Whatever is not a plain number from 0 to 1 counts as 0, which means the coding is not wanted:
// "0.5x" and "2" both give 0. The copy is needed because strtod reads up to a terminating null.
double parse_quality(std::string_view text) {
  std::string value(trim(text));
  if (value.empty()) return 0.0;
  char* end = nullptr;
  double q = std::strtod(value.c_str(), &end);
  if (end != value.c_str() + value.size()) return 0.0;
  if (!(q >= 0.0 && q <= 1.0)) return 0.0;  // also rejects NaN
  return q;
}

// Decimal digits as a number, saturating instead of overflowing: a position beyond any file
// size behaves the same however large it is written.
std::int64_t saturating_digits(std::string_view digits) {
  constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
  std::int64_t value = 0;
  for (char c : digits) {
    int d = c - '0';
    // Tests before multiplying, since signed overflow is undefined. At 922337203685477580 a next
    // digit 7 still fits and gives exactly MAX, while 8 lowers the bound by one and returns MAX
    // early. Callers must pass digits only.
    if (value > (MAX - d) / 10) return MAX;
    value = value * 10 + d;
  }
  return value;
}

// True for an empty string as well: parse_range relies on that for "500-" and "-200", and rejects
// a lone dash separately.
bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::map<std::string, double> parse_accept_encoding(std::string_view header) {
  std::map<std::string, double> codings;
  std::string text = lower(header);
  for (std::string_view item : split(text, ',')) {
    item = trim(item);
    auto parts = split(item, ';');
    std::string name(trim(parts[0]));
    if (name.empty()) continue;
    double quality = 1.0;
    for (std::size_t i = 1; i < parts.size(); ++i) {
      std::string_view part = trim(parts[i]);
      if (part.substr(0, 2) == "q=") quality = parse_quality(part.substr(2));
    }
    // A coding listed twice keeps its last quality. "gzip;q=0.5, *;q=0" gives 0.5 for gzip and 0
    // for the star.
    codings[name] = quality;
  }
  return codings;
}

bool wants_gzip(std::string_view accept_encoding, std::size_t size) {
  if (size < GZIP_MIN_BYTES) return false;
  auto codings = parse_accept_encoding(accept_encoding);
  double quality = 0.0;
  // An explicit gzip entry beats the star, so "gzip;q=0, *" means no compression even though the
  // star alone would allow it.
  if (auto it = codings.find("gzip"); it != codings.end()) {
    quality = it->second;
  } else if (auto star = codings.find("*"); star != codings.end()) {
    quality = star->second;
  }
  return quality > 0.0;
}

std::string gzip(std::string_view data) {
  z_stream stream{};
  // 16 + 15 window bits selects the gzip wrapper.
  if (deflateInit2(&stream, 1, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("gzip initialisation failed");
  std::string out;
  // deflateBound covers the worst case for these settings, so one deflate call with Z_FINISH can
  // complete the stream and no output loop is needed.
  out.resize(deflateBound(&stream, static_cast<uLong>(data.size())));
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&stream, Z_FINISH);
  // Comes before the check so that zlib's memory is freed on failure too; total_out stays readable
  // in the struct.
  deflateEnd(&stream);
  if (rc != Z_STREAM_END) throw std::runtime_error("gzip compression failed");
  out.resize(stream.total_out);
  return out;
}

ByteRange parse_range(std::optional<std::string_view> header, std::uint64_t size) {
  ByteRange r;
  // Signed, so that an empty file gives a last position of -1 and every well-formed range on it
  // ends as Unsatisfiable.
  const auto total = static_cast<std::int64_t>(size);
  r.end = size ? size - 1 : 0;
  if (!header) return r;
  std::string_view spec = *header;
  if (spec.substr(0, 6) != "bytes=") return {ByteRange::Kind::Invalid, 0, 0};
  spec.remove_prefix(6);
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return {ByteRange::Kind::Invalid, 0, 0};
  std::string_view first = spec.substr(0, dash);
  std::string_view second = spec.substr(dash + 1);
  if (!all_digits(first) || !all_digits(second) || (first.empty() && second.empty()))
    return {ByteRange::Kind::Invalid, 0, 0};
  // For 1,000 bytes, "0-499" gives 0 to 499, "500-" gives 500 to 999, "-200" gives 800 to 999, and
  // "0-5000" is cut to 999. "1000-" and "-0" both start at 1000 and are Unsatisfiable. A list of
  // ranges has already failed the digit check as Invalid.
  std::int64_t start = 0;
  std::int64_t end = total - 1;
  if (!first.empty()) {
    start = saturating_digits(first);
    if (!second.empty()) end = std::min(saturating_digits(second), total - 1);
  } else {
    start = std::max<std::int64_t>(0, total - saturating_digits(second));
  }
  if (start > end || start >= total) return {ByteRange::Kind::Unsatisfiable, 0, 0};
  return {ByteRange::Kind::Partial, static_cast<std::uint64_t>(start),
          static_cast<std::uint64_t>(end)};
}

std::pair<std::string, std::string> split_target(std::string_view target) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return {std::string(target), ""};
  return {std::string(target.substr(0, q)), std::string(target.substr(q + 1))};
}

// An incomplete or non-hex escape is copied as it stands: "%41" becomes "A", while "%zz" and a
// trailing "%" stay unchanged.
std::string percent_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+' && plus_as_space) {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::map<std::string, std::string> parse_query(std::string_view query) {
  std::map<std::string, std::string> params;
  // Splitting comes before decoding, so an escaped "%26" inside a value does not start a new
  // field. Fields without a value are skipped before they can claim a name: "a=&a=1" gives "1".
  for (std::string_view field : split(query, '&')) {
    auto eq = field.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view value = field.substr(eq + 1);
    if (value.empty()) continue;
    std::string name = percent_decode(field.substr(0, eq), true);
    params.emplace(std::move(name), percent_decode(value, true));  // first value wins
  }
  return params;
}

std::string mime_type(std::string_view filename) {
  static const std::map<std::string, std::string, std::less<>> TYPES = {
      {".css", "text/css"},          {".csv", "text/csv"},
      {".cube", "application/octet-stream"},
      {".gif", "image/gif"},         {".htm", "text/html"},
      {".html", "text/html"},        {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},       {".jpg", "image/jpeg"},
      {".js", "text/javascript"},    {".json", "application/json"},
      {".m4v", "video/mp4"},         {".mov", "video/quicktime"},
      {".mp4", "video/mp4"},         {".pdf", "application/pdf"},
      {".png", "image/png"},         {".svg", "image/svg+xml"},
      {".txt", "text/plain"},        {".wasm", "application/wasm"},
      {".webm", "video/webm"},       {".webp", "image/webp"},
      {".woff", "font/woff"},        {".woff2", "font/woff2"},
      {".xml", "text/xml"},          {".zip", "application/zip"},
  };
  auto slash = filename.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? filename : filename.substr(slash + 1);
  auto dot = name.find_last_of('.');
  // A leading dot marks a hidden file, not an extension, so ".css" as a whole name gets the
  // generic type.
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  auto it = TYPES.find(lower(name.substr(dot)));
  return it == TYPES.end() ? "application/octet-stream" : it->second;
}

std::string base64url(const unsigned char* data, std::size_t size) {
  // EVP_EncodeBlock writes four characters per three bytes, rounded up, plus a null, hence the
  // extra byte. For 32 bytes that is 45 of space and 44 characters, of which 43 remain once the
  // padding is dropped.
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data,
                          static_cast<int>(size));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::string new_token() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("No secure random source");
  return base64url(bytes, sizeof bytes);
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp takes a single length for both sides, so the sizes must match first; its running
  // time does not depend on where the bytes differ.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 416: return "Requested Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    default: return "Unknown";
  }
}

}  // namespace reelwright::app
