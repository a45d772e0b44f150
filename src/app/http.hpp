#pragma once
// Pieces of HTTP that the request frame needs and that are worth testing on their own:
// content-coding negotiation, byte ranges, query strings, MIME types, gzip, tokens.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace reelwright::app {

// Quality of each coding named in an Accept-Encoding header (lower-cased names; a later
// mention of the same coding wins; an unparsable or out-of-range quality is 0).
std::map<std::string, double> parse_accept_encoding(std::string_view header);

// True when a JSON body of `size` bytes should be sent gzip-compressed.
bool wants_gzip(std::string_view accept_encoding, std::size_t size);

inline constexpr std::size_t GZIP_MIN_BYTES = 16384;

// gzip at compression level 1: the client is on the same machine, so speed beats size.
std::string gzip(std::string_view data);

struct ByteRange {
  enum class Kind { Whole, Partial, Invalid, Unsatisfiable };
  Kind kind = Kind::Whole;
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // inclusive
};

// Interprets a Range header against a file of `size` bytes. An empty header is the whole
// file; a header that is not a single "bytes=" range is Invalid.
ByteRange parse_range(std::optional<std::string_view> header, std::uint64_t size);

// Splits a request target at the first "?".
std::pair<std::string, std::string> split_target(std::string_view target);

// Query parameters, percent-decoded with "+" as a space; parameters with empty values are
// dropped and the first value of a name wins.
std::map<std::string, std::string> parse_query(std::string_view query);

std::string percent_decode(std::string_view text, bool plus_as_space);

// The standard MIME type of a file name's extension, or application/octet-stream.
std::string mime_type(std::string_view filename);

// Base64 without padding in the URL-safe alphabet.
std::string base64url(const unsigned char* data, std::size_t size);

// A new token: 32 random bytes from the system's cryptographic source, URL-safe Base64.
std::string new_token();

// Compares two texts in time that depends only on their lengths.
bool constant_time_equal(std::string_view a, std::string_view b);

// The reason phrase for a status code.
std::string_view reason_phrase(int status);

}  // namespace reelwright::app
