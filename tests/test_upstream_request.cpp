// Upstream requests and header hygiene: value cleaning, address checks, the header list
// and the query suffix of rewritten playlists.
#include "tevke/common/query.h"
#include "tevke/relay/upstream_request.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using namespace tevke;
using namespace tevke::relay;

namespace {

// The count is in pieces, not bytes: "ö" takes two bytes in UTF-8, so 600 repeats give a string of
// 1200 bytes. The length tests rely on this to tell a limit in characters from one in bytes.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

using Headers = std::vector<std::pair<std::string, std::string>>;

const std::string kServerUa = "ServerUA/1.0";

// The defaults describe a plain GET from a client that sent no Range header; a null range pointer
// stands for that absent header. The parsed query is a temporary that is gone on return, so the
// request must not hold views into it.
std::optional<UpstreamRequest> build(std::string_view query, std::string_view method = "GET", bool with_range = true,
                                     const std::string* range = nullptr) {
  // The self test answers no for each address, so a refusal seen through this helper comes from
  // the address itself. SelfAddressRefused calls the function directly to supply its own
  // predicate.
  return build_upstream_request(parse_query(query), method, with_range, range, kServerUa,
                                [](std::string_view) { return false; });
}

}  // namespace

TEST(CleanHeader, Table) {
  struct Case { std::string in, out; };
  // The row that starts with a NUL byte passes an explicit length, since construction from a plain
  // literal would stop at that byte. Literals are split after some hex escapes because a following
  // "a" or "b" would be read as another hex digit.
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"a\r\nb", "ab"},                                  // a line break joins both sides
      {std::string("\0a\x01\x1f\x7f" "b\t", 6), "ab"},   // every control character goes
      {"  spaced out  ", "spaced out"},
      {"\xC2\xA0no-break\xC2\xA0", "no-break"},          // U+00A0 counts as white space
      {"\xE3\x80\x80wide\xE2\x80\x83", "wide"},          // U+3000, U+2003
      {"x\xC2\x85", "x"},                                // NEL is kept by the control filter, then trimmed
      {"\xE2\x80\x8Bzw", "\xE2\x80\x8Bzw"},              // the zero-width space is not white space
      {"in side", "in side"},
      {" \r\n ", ""},
      {"\xFF" "ab", "\xEF\xBF\xBD" "ab"},                // invalid UTF-8 reads as U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(clean_header(c.in), c.out) << c.in;

  EXPECT_EQ(clean_header(repeat("a", 600)), repeat("a", 512));
  // The input is 1200 bytes long and the expected result 1024; a cut at 512 bytes would leave only
  // 256 letters.
  EXPECT_EQ(clean_header(repeat("ö", 600)), repeat("ö", 512));  // code points, not bytes
  // The input has 514 characters. Trimming first drops the space and the cut then drops the "c",
  // leaving 512 letters; cutting first would leave only 511.
  EXPECT_EQ(clean_header(" " + repeat("b", 512) + "c"), repeat("b", 512));  // trimmed before the cut
}

TEST(AsciiText, Table) {
  struct Case { std::string in, out; };
  // Letters fold to their base letter, and what has no ASCII form is dropped. The dotless ı has no
  // Unicode decomposition, so stripping accents alone would not turn it into "i". In the "€uro ✓"
  // row the dropped check mark exposes a space at the end, which must go too.
  const Case cases[] = {
      {"VLC/3.0.21 LibVLC/3.0.21", "VLC/3.0.21 LibVLC/3.0.21"},
      {"Iğdır Şehri", "Igdir Sehri"},
      {"çğıöşü ÇĞİÖŞÜ", "cgiosu CGIOSU"},
      {"café", "cafe"},
      {"niño", "nino"},
      {"Ångström", "Angstrom"},
      {"Москва", ""},                 // only another script: nothing left
      {"日本 TV", "TV"},               // trimmed again after the drop
      {"€uro ✓", "uro"},
      {"\xC2\xA0\xE2\x80\x83", ""},     // only white space
      {"a\nb", "ab"},
      {"  bytes=0-  ", "bytes=0-"},
      {"\xFF\xFE" "ab", "ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(ascii_text(c.in), c.out) << c.in;

  // The cut to 512 characters comes before folding.
  EXPECT_EQ(ascii_text(repeat("ö", 500) + repeat("a", 100)), repeat("o", 500) + repeat("a", 12));
  EXPECT_EQ(ascii_text(repeat("é", 600)), repeat("e", 512));
}

TEST(AsciiUrl, Table) {
  struct Case { std::string in, out; };
  // Only non-ASCII characters are coded, byte by byte, so "日" becomes three escapes. ASCII stays
  // as it is, including quotes, angle brackets and the percent sign; coding that sign again would
  // turn "%20" into "%2520".
  const Case cases[] = {
      {"", ""},
      {"http://site/ö", "http://site/%C3%B6"},
      {"http://site/a b", "http://site/a b"},      // the space stays
      {"http://site/a%20b", "http://site/a%20b"},  // already coded: not coded twice
      {"http://site/?q=\"x\"&y=<z>", "http://site/?q=\"x\"&y=<z>"},
      {"http://site/a\r\nb", "http://site/ab"},
      {" http://site/ ", "http://site/"},
      {"日", "%E6%97%A5"},
  };
  for (const auto& c : cases) EXPECT_EQ(ascii_url(c.in), c.out) << c.in;

  // 512 non-ASCII letters grow past 512 characters through the coding.
  EXPECT_EQ(ascii_url(repeat("ö", 600)), repeat("%C3%B6", 512));
}

TEST(ValidUpstream, Table) {
  const std::pair<const char*, bool> cases[] = {
      {"http://example.com/live.m3u8", true},
      {"https://example.com", true},
      {"HTTP://EXAMPLE.COM/x", true},
      {"HTTPS://example.com/x", true},
      {"hTtPs://a", true},
      {"http://[::1]:8080/", true},
      {"http://user:pw@host/", true},
      {"ftp://example.com/file", false},
      {"rtmp://example.com/live", false},
      {"http://", false},
      {"http:///path/only", false},
      {"https:/path", false},
      {"http:", false},
      {"example.com/live.m3u8", false},
      {"//example.com/x", false},
      {"", false},
      {"http://[::1/", false},   // unbalanced bracket: cannot be split
      {"http://[nothost]/", false},
  };
  for (const auto& [url, ok] : cases) EXPECT_EQ(valid_upstream(url), ok) << url;
}

TEST(BuildUpstreamRequest, HeaderTable) {
  const std::string range = "bytes=100-";
  const std::string unclean_range = "bytes=0-\r\n99";
  const std::string foreign_range = "Москва";
  const std::string empty_range;
  // The range member points at the strings declared above, so these must outlive the table. Null
  // means no header came in, which differs from a header with an empty value.
  struct Case {
    const char* name;
    std::string query;
    std::string method;
    bool with_range;
    const std::string* range;
    Headers headers;
  };
  const Headers base = {{"User-Agent", kServerUa}, {"Accept", "*/*"}, {"Connection", "close"}};
  // Builds the expected list as the three fixed headers followed by the optional ones. Order
  // matters, since the lists are compared as vectors: Referer, then Origin, then Range.
  auto with = [&](Headers extra, std::string ua = kServerUa) {
    Headers h = {{"User-Agent", ua}, {"Accept", "*/*"}, {"Connection", "close"}};
    h.insert(h.end(), extra.begin(), extra.end());
    return h;
  };
  // Query values are decoded once before cleaning: "%2520" arrives as "%20" and stays so, while
  // "+" arrives as a space. A ua that folds to nothing falls back to the server's own, but an
  // empty ref or origin drops its header. For Range, emptiness is judged on the raw value, so
  // "Москва" still yields a header with an empty value.
  const Case cases[] = {
      {"defaults", "url=http%3A%2F%2Fsrc%2Fa.ts", "GET", true, nullptr, base},
      {"all values", "url=http://src/a.ts&ua=MyPlayer%2F2&ref=http://ref/%C3%B6&origin=http://org", "GET", true, &range,
       with({{"Referer", "http://ref/%C3%B6"}, {"Origin", "http://org"}, {"Range", "bytes=100-"}}, "MyPlayer/2")},
      {"ua in another script", "url=http://src/&ua=%D0%9C%D0%BE%D1%81", "GET", true, nullptr, base},
      {"ua only white space", "url=http://src/&ua=+%C2%A0+", "GET", true, nullptr, base},
      {"ua folded", "url=http://src/&ua=T%C3%BCrk+%C4%B0zle", "GET", true, nullptr, with({}, "Turk Izle")},
      {"ref line break removed", "url=http://src/&ref=http://a/b%0D%0Ac", "GET", true, nullptr,
       with({{"Referer", "http://a/bc"}})},
      {"ref space kept", "url=http://src/&ref=http://a/b+c", "GET", true, nullptr, with({{"Referer", "http://a/b c"}})},
      {"ref %20 kept", "url=http://src/&ref=http://a/b%2520c", "GET", true, nullptr,
       with({{"Referer", "http://a/b%20c"}})},
      {"empty ref and origin omitted", "url=http://src/&ref=&origin=+", "GET", true, nullptr, base},
      {"HEAD passes Range", "url=http://src/", "HEAD", true, &range, with({{"Range", "bytes=100-"}})},
      {"probe never sends Range", "url=http://src/", "GET", false, &range, base},
      {"Range cleaned", "url=http://src/", "GET", true, &unclean_range, with({{"Range", "bytes=0-99"}})},
      {"Range that cleans to nothing is still set", "url=http://src/", "GET", true, &foreign_range,
       with({{"Range", ""}})},
      {"empty Range not set", "url=http://src/", "GET", true, &empty_range, base},
  };
  for (const auto& c : cases) {
    auto req = build(c.query, c.method, c.with_range, c.range);
    // A fatal check, because the lines below dereference the optional. A refused row therefore
    // ends the whole test, and later rows do not run.
    ASSERT_TRUE(req) << c.name;
    EXPECT_EQ(req->method, c.method) << c.name;
    EXPECT_EQ(req->headers, c.headers) << c.name;
    EXPECT_FALSE(req->body) << c.name;
  }
}

TEST(BuildUpstreamRequest, Address) {
  // The first `url` counts; the address is the decoded value, untrimmed.
  auto req = build("url=http%3A%2F%2Fsrc%2Fa.ts%3Fx%3D1&url=http://other/");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->url, "http://src/a.ts?x=1");
  req = build("url=+http://src/a.ts+");
  ASSERT_TRUE(req);
  // Each "+" decodes to a space, and the address is accepted and handed on with both spaces in
  // place.
  EXPECT_EQ(req->url, " http://src/a.ts ");

  const char* refused[] = {"",
                           "url=",
                           "ua=x",
                           "url=ftp://src/a",
                           "url=rtmp://src/live",
                           "url=http://",
                           "url=http:/a.ts",
                           "url=src/a.ts",
                           "url=http%3A%2F%2F%5B%3A%3A1%2F",
                           "url=javascript:alert(1)"};
  for (const char* q : refused) EXPECT_FALSE(build(q)) << q;
}

TEST(BuildUpstreamRequest, SelfAddressRefused) {
  // Records each address the predicate is asked about, as owned copies, so the test can check both
  // what was passed and how often.
  std::vector<std::string> asked;
  auto is_self = [&](std::string_view url) {
    asked.emplace_back(url);
    return url.find("127.0.0.1") != std::string_view::npos;
  };
  // The query holds no "&", so everything after the first "=" belongs to url, including the inner
  // "?insecure=1". The predicate must receive that full address.
  const auto q1 = parse_query("url=http://127.0.0.1:8765/api/settings?insecure=1");
  EXPECT_FALSE(build_upstream_request(q1, "GET", true, nullptr, kServerUa, is_self));
  const auto q2 = parse_query("url=http://src/a");
  EXPECT_TRUE(build_upstream_request(q2, "GET", true, nullptr, kServerUa, is_self));
  EXPECT_EQ(asked, (std::vector<std::string>{"http://127.0.0.1:8765/api/settings?insecure=1", "http://src/a"}));
  // An invalid address is refused before the self test runs.
  const auto q3 = parse_query("url=ftp://127.0.0.1/");
  EXPECT_FALSE(build_upstream_request(q3, "GET", true, nullptr, kServerUa, is_self));
  EXPECT_EQ(asked.size(), 2u);
}

TEST(PassthroughQuery, Table) {
  struct Case { const char* query; const char* suffix; };
  // The suffix carries only ua, ref and origin, in that order whatever the order in the query. It
  // starts with "&" so that it can follow an existing parameter. Values are decoded and coded
  // again, which turns "a+b" into "a%20b"; reserved characters such as "/", "?" and "&" are
  // escaped so that they stay inside their value. With duplicates the first one counts.
  const Case cases[] = {
      {"url=http://src/", ""},
      {"url=http://src/&ua=VLC/3.0", "&ua=VLC%2F3.0"},
      {"ua=&ref=&origin=", ""},  // present but empty: left out
      {"origin=http://o&ref=http://r/a?b=c&ua=X", "&ua=X&ref=http%3A%2F%2Fr%2Fa%3Fb%3Dc&origin=http%3A%2F%2Fo"},
      {"ua=a+b%0A", "&ua=a%20b%0A"},  // raw value, not cleaned
      {"ref=%C3%B6_.-~", "&ref=%C3%B6_.-~"},
      {"ua=first&ua=second", "&ua=first"},
      {"url=http://src/&mode=raw&gunzip=1", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(passthrough_query(parse_query(c.query)), c.suffix) << c.query;
}
