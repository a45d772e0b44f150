/*
 * Exercises the helpers behind HTTP replies without opening a socket: the choice to compress, gzip
 * itself, byte ranges, query strings, content types and tokens. The larger tests run a table of
 * cases through one function and put the input in the failure message, so a new case is one more
 * row. The tests share no state and can run in any order. Packed data is read back with zlib
 * directly, so the result is judged by an independent reader.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include "app/http.hpp"

namespace reelwright::app {
namespace {

TEST(AcceptEncoding, GzipDecision) {
  struct Case {
    const char* header;
    std::size_t size;
    bool gzip;
  };
  // The size limit is inclusive: 16384 bytes are compressed and 16383 are not. The rows of 20000
  // bytes are over it, so there the header alone decides. A q of 0, one that is not a number and
  // one outside 0 to 1 all rule gzip out, and an entry naming gzip counts over "*".
  const Case cases[] = {
      {"gzip", 16384, true},
      {"gzip", 16383, false},  // one byte short of the threshold
      {"", 20000, false},
      {"gzip;q=0, *", 20000, false},
      {"*", 20000, true},
      {"*;q=0", 20000, false},
      {"GZIP", 20000, true},
      {"deflate, gzip;q=0.5", 20000, true},
      {"gzip;q=abc", 20000, false},
      {"gzip;q=1.5", 20000, false},
      {"gzip;q=-0.1", 20000, false},
      {"gzip;q=0, gzip", 20000, true},  // a later mention wins
      {"gzip, gzip;q=0", 20000, false},
      {" gzip ; q=0.001 ", 20000, true},
      {"br", 20000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(wants_gzip(c.header, c.size), c.gzip);
  }
}

TEST(Gzip, RoundTripsAndIsAGzipStream) {
  std::string data;
  for (int i = 0; i < 5000; ++i) data += "clip " + std::to_string(i) + ",";
  std::string packed = gzip(data);
  ASSERT_GE(packed.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(packed[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(packed[1]), 0x8b);
  z_stream s{};
  // 15 is the largest window size, and adding 16 makes zlib accept only a gzip wrapper, so a bare
  // zlib or deflate stream would fail here.
  inflateInit2(&s, 16 + 15);
  // The 16 spare bytes let output longer than the input show up in total_out instead of being cut
  // to the expected length.
  std::string out(data.size() + 16, '\0');
  s.next_in = reinterpret_cast<Bytef*>(packed.data());
  s.avail_in = static_cast<uInt>(packed.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&s, Z_FINISH), Z_STREAM_END);
  out.resize(s.total_out);
  inflateEnd(&s);
  EXPECT_EQ(out, data);
}

TEST(ByteRanges, AgainstAThousandByteFile) {
  using K = ByteRange::Kind;
  struct Case {
    std::optional<std::string> header;
    K kind;
    std::uint64_t start, end;
  };
  // The end is inclusive, so "bytes=-100" of 1000 bytes runs from 900 to 999, and an end past the
  // file is cut to 999. A range that is readable but selects nothing is Unsatisfiable, even when
  // its start overflows 64 bits. Anything but one bytes range is Invalid. For these two kinds the
  // zeros are fillers that the loop does not compare.
  const Case cases[] = {
      {std::nullopt, K::Whole, 0, 999},
      {"bytes=0-", K::Partial, 0, 999},
      {"bytes=-100", K::Partial, 900, 999},
      {"bytes=-5000", K::Partial, 0, 999},
      {"bytes=100-199", K::Partial, 100, 199},
      {"bytes=100-5000", K::Partial, 100, 999},
      {"bytes=999-", K::Partial, 999, 999},
      {"bytes=1000-", K::Unsatisfiable, 0, 0},
      {"bytes=2000-", K::Unsatisfiable, 0, 0},
      {"bytes=5-4", K::Unsatisfiable, 0, 0},
      {"bytes=-0", K::Unsatisfiable, 0, 0},
      {"bytes=99999999999999999999999-", K::Unsatisfiable, 0, 0},
      {"bytes=-", K::Invalid, 0, 0},
      {"items=0-1", K::Invalid, 0, 0},
      {"bytes=0-1,3-4", K::Invalid, 0, 0},
      {"bytes=a-", K::Invalid, 0, 0},
      {"bytes=0", K::Invalid, 0, 0},
      {"", K::Invalid, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.value_or("(none)"));
    // nullopt means that no header was sent, which gives the whole file, while an empty header is
    // Invalid. The view points into the case's own string, which outlives the call.
    auto r = parse_range(c.header ? std::optional<std::string_view>(*c.header) : std::nullopt, 1000);
    EXPECT_EQ(r.kind, c.kind);
    if (c.kind == K::Partial || c.kind == K::Whole) {
      EXPECT_EQ(r.start, c.start);
      EXPECT_EQ(r.end, c.end);
    }
  }
  EXPECT_EQ(parse_range("bytes=0-", 0).kind, K::Unsatisfiable) << "an empty file has no bytes";
}

TEST(Query, DecodingAndFirstValue) {
  // The first q wins. "empty=" and the bare flag leave no key, so a caller cannot tell them from
  // parameters that were not sent. "%zz" is not hexadecimal and stays as written.
  auto q = parse_query("q=red+car&q=blue&empty=&flag&path=%2Fmnt%2Fcard%20one&utf=%C3%A9&bad=%zz");
  EXPECT_EQ(q.at("q"), "red car");
  EXPECT_FALSE(q.count("empty"));
  EXPECT_FALSE(q.count("flag"));
  EXPECT_EQ(q.at("path"), "/mnt/card one");
  EXPECT_EQ(q.at("utf"), "\xC3\xA9");
  EXPECT_EQ(q.at("bad"), "%zz");
  auto [path, query] = split_target("/api/clips?x=1?2");
  EXPECT_EQ(path, "/api/clips");
  EXPECT_EQ(query, "x=1?2");
}

TEST(Mime, ByExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"index.html", "text/html"}, {"app.js", "text/javascript"}, {"x.CSS", "text/css"},
      {"icon.svg", "image/svg+xml"}, {"frame-0.jpg", "image/jpeg"}, {"preview.mp4", "video/mp4"},
      {"noext", "application/octet-stream"}, {".hidden", "application/octet-stream"},
      {"a.unknownext", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(mime_type(name), type) << name;
}

TEST(Token, UrlSafeBase64OfThirtyTwoBytes) {
  auto a = new_token();
  auto b = new_token();
  // 32 bytes are 256 bits, and at 6 bits a character that takes 43 characters once the "=" padding
  // is dropped.
  EXPECT_EQ(a.size(), 43u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_of("+/="), std::string::npos);
  // These bytes split into the 6-bit values 62, 63, 63, 62, the two places where the URL-safe
  // alphabet differs. Ordinary base64 would give "+//+".
  const unsigned char bytes[] = {0xfb, 0xff, 0xfe};
  EXPECT_EQ(base64url(bytes, 3), "-__-");
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  EXPECT_FALSE(constant_time_equal("abc", "abcd"));
  EXPECT_FALSE(constant_time_equal("", "a"));
}

}  // namespace
}  // namespace reelwright::app
