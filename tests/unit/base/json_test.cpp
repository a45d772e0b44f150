// The compact writer gives the JSON library's own bytes for every value, texts that are not
// well-formed UTF-8 included.

#include "reelwright/base/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace reelwright {
namespace {

// The reference output. An indent of -1 puts everything on one line, false leaves non-ASCII text
// as UTF-8, and the replace handler writes U+FFFD for bad bytes where the default would throw.
std::string library_dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

TEST(DumpCompact, WritesTheLibrarysBytes) {
  const std::string texts[] = {
      "", "plain", "quote \" and \\ backslash", "controls \x01\x1f\t\n\r\b\f", "delete \x7f",
      "é ü 漢字 😀", "\xc3",                   // cut short at the end
      "\xc0\x80", "\xe0\x80\xaf",              // overlong
      "\xed\xa0\x80", "\xf4\x90\x80\x80",      // a surrogate, past U+10FFFF
      "\x80 lone continuation", "\xf5\x80\x80\x80", "\xe2\x82", "ok \xe2\x82\xac then \xff",
  };
  // Covers the ends of the integer types and doubles whose shortest form is easy to get wrong.
  // JSON has no NaN or infinity, and the library writes null for them.
  const Json numbers[] = {0, -1, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                          std::numeric_limits<std::uint64_t>::max(), 1.0, -0.0, 0.1, 1e300, 2.5e-8, 123456789.125,
                          std::nan(""), std::numeric_limits<double>::infinity()};
  Json all = Json::object();
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(dump_compact(Json(text)), library_dump(Json(text)));
    // Each text is used as a key as well as a value, because keys need the same escaping and
    // repair.
    all[text] = Json::array({text, Json::object({{text, text}})});
  }
  for (const auto& number : numbers) {
    EXPECT_EQ(dump_compact(number), library_dump(number));
    // The first push_back finds a null under "numbers" and turns it into an array.
    all["numbers"].push_back(number);
  }
  all["empty"] = {{"object", Json::object()}, {"array", Json::array()}, {"null", nullptr}, {"yes", true}, {"no", false}};
  EXPECT_EQ(dump_compact(all), library_dump(all));

  // Random short byte strings, mostly near the UTF-8 boundaries.
  std::mt19937 random(16);
  const unsigned char bytes[] = {0x00, 0x1f, 0x20, '"', '\\', 'a', 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf,
                                 0xc0, 0xc1, 0xc2, 0xdf, 0xe0, 0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xff};
  for (int i = 0; i < 20000; ++i) {
    // Lengths run from 0 to 5, enough for a complete four-byte sequence with a neighbour as well
    // as for sequences cut short.
    std::string text(random() % 6, ' ');
    for (char& c : text) c = static_cast<char>(bytes[random() % sizeof bytes]);
    Json value = Json::array({text, Json::object({{text, 1}})});
    ASSERT_EQ(dump_compact(value), library_dump(value)) << i;
  }
}

}  // namespace
}  // namespace reelwright
