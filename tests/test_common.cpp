// Shared helpers: plain IP parsing, the private test, JSON replies, the query map, URLs,
// UTF-8 and the tables of single-byte character sets.
#include "tevke/common/ip.h"
#include "tevke/common/json.h"
#include "tevke/common/query.h"
#include "tevke/common/misread_utf8.h"
#include "tevke/common/single_byte_charset.h"
#include "tevke/common/url.h"
#include "tevke/common/utf8.h"

#include <gtest/gtest.h>

using namespace tevke;

TEST(PlainIp, Forms) {
  struct Case { const char* text; const char* canonical; };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1"},     {"[::1]", "::1"},
      {"::ffff:127.0.0.1", "127.0.0.1"}, {"[::ffff:10.0.0.1]", "10.0.0.1"},
      {"fe80::1%eth0", "fe80::1"},    {"[fe80::1%25en0]", "fe80::1"},
      {"0.0.0.0", "0.0.0.0"},         {"::", "::"},
      {"127.000.0.1", nullptr},       {"01.2.3.4", nullptr},
      {"256.1.1.1", nullptr},         {"1.2.3", nullptr},
      {"localhost", nullptr},         {"", nullptr},
      {" 1.2.3.4", nullptr},          {"1.2.3.4.5", nullptr},
  };
  for (const auto& c : cases) {
    auto ip = parse_plain_ip(c.text);
    if (c.canonical) {
      ASSERT_TRUE(ip) << c.text;
      EXPECT_EQ(ip->to_string(), c.canonical) << c.text;
    } else {
      EXPECT_FALSE(ip) << c.text;
    }
  }
  EXPECT_TRUE(parse_plain_ip("127.1.2.3")->is_loopback());
  EXPECT_TRUE(parse_plain_ip("::1")->is_loopback());
  EXPECT_TRUE(parse_plain_ip("::")->is_unspecified());
  EXPECT_FALSE(parse_plain_ip("10.0.0.1")->is_loopback());
}

TEST(PrivateV4, Table) {
  const std::pair<const char*, bool> cases[] = {
      {"10.0.0.1", true},      {"172.16.0.1", true},   {"172.31.255.255", true},
      {"172.32.0.1", false},   {"192.168.1.20", true}, {"169.254.10.5", true},
      {"100.64.1.1", false},   {"8.8.8.8", false},     {"127.0.0.1", false},
      {"fd00::1", false},      {"host.lan", false},    {"192.168.01.1", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(is_private_v4(text), expected) << text;
}

TEST(JsonText, ReplyForm) {
  Json j;
  j["ok"] = false;
  j["error"] = "Geçersiz adres.";
  j["list"] = Json::array({1, "a\"b\n"});
  j["empty"] = Json::object();
  EXPECT_EQ(json_text(j), "{\"ok\": false, \"error\": \"Geçersiz adres.\", \"list\": [1, \"a\\\"b\\n\"], \"empty\": {}}");
}

TEST(QueryMap, ParsesLikeAFormQuery) {
  auto q = parse_query("url=http%3A%2F%2Fa%2Fb&ua=VLC+3&x&y=&url=second&&z=%zz&t=%C3%B6%FF");
  EXPECT_EQ(first_value(q, "url"), "http://a/b");
  EXPECT_EQ(q["url"].size(), 2u);
  EXPECT_EQ(first_value(q, "ua"), "VLC 3");
  ASSERT_EQ(q.count("x"), 1u);
  EXPECT_EQ(first_value(q, "x"), "");
  EXPECT_EQ(first_value(q, "y"), "");
  EXPECT_EQ(first_value(q, "z"), "%zz");
  EXPECT_EQ(first_value(q, "t"), "ö\xEF\xBF\xBD");
  EXPECT_EQ(first_value(q, "missing"), "");
}

TEST(Url, SplitAndHost) {
  auto u = split_url("HTTP://User@Example.COM:8080/a/b?c=d#e");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "http");
  EXPECT_EQ(u->authority, "User@Example.COM:8080");
  EXPECT_EQ(u->hostname(), "example.com");
  std::optional<int> port;
  EXPECT_TRUE(u->port(port));
  EXPECT_EQ(port, 8080);
  EXPECT_EQ(u->path, "/a/b");
  EXPECT_EQ(u->query, "c=d");
  EXPECT_EQ(u->fragment, "e");
  EXPECT_EQ(split_url("http://[::1]:80/")->hostname(), "::1");
  EXPECT_FALSE(split_url("http://[::1/"));
  EXPECT_FALSE(split_url("http://[1.2.3.4]/"));
  EXPECT_FALSE(split_url("http://::1]/"));
  std::optional<int> bad;
  EXPECT_FALSE(split_url("http://h:abc/")->port(bad));
  EXPECT_FALSE(split_url("http://h:70000/")->port(bad));
  EXPECT_TRUE(split_url("http://h:/")->port(bad));
  EXPECT_FALSE(bad);
}

TEST(Url, ResolveReference) {
  const char* base = "https://src/live/ch1/index.m3u8?id=7";
  const std::pair<const char*, const char*> cases[] = {
      {"seg-42.ts", "https://src/live/ch1/seg-42.ts"},
      {"/other/low.m3u8", "https://src/other/low.m3u8"},
      {"//alt/a.ts", "https://alt/a.ts"},
      {"../x/./y.ts", "https://src/live/x/y.ts"},
      {"http://other/p?q=1", "http://other/p?q=1"},
      {"?v=2", "https://src/live/ch1/index.m3u8?v=2"},
      {"skd://key", "skd://key"},
      {"data:text/plain,x", "data:text/plain,x"},
  };
  for (const auto& [ref, expected] : cases) EXPECT_EQ(resolve_reference(base, ref), expected) << ref;
  EXPECT_EQ(percent_encode_unreserved("https://a/b?c=d&e=%20~_.-"), "https%3A%2F%2Fa%2Fb%3Fc%3Dd%26e%3D%2520~_.-");
}

TEST(Utf8, LossyAndStrict) {
  EXPECT_EQ(utf8_lossy("a\xC3\xB6" "b"), "aöb");
  EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");
  EXPECT_TRUE(utf8_valid("çğış"));
  EXPECT_FALSE(utf8_valid("\xED\xA0\x80"));
  EXPECT_FALSE(utf8_valid("\xC0\xAF"));
  EXPECT_EQ(utf8_prefix("çğış", 2), "çğ");
}

// Long texts are scanned a word of ASCII at a time: a sequence (valid or not) at every
// offset around the word boundaries is found all the same, by the copying and the
// in-place forms alike.
TEST(Utf8, SequencesAtEveryOffsetOfLongText) {
  const struct {
    std::string_view piece;
    std::string_view decoded;
  } pieces[] = {
      {"\xC3\xB6", "\xC3\xB6"},
      {"\xE2\x80\xA8", "\xE2\x80\xA8"},
      {"\xF0\x9F\x93\xBA", "\xF0\x9F\x93\xBA"},
      {"\xFF", "\xEF\xBF\xBD"},
      {"\xE2\x82z", "\xEF\xBF\xBDz"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x9F\x93", "\xEF\xBF\xBD"},
  };
  for (const auto& [piece, decoded] : pieces) {
    for (std::size_t before = 0; before <= 18; ++before) {
      for (const std::size_t after : {0, 1, 7, 8, 9, 20}) {
        const std::string text = std::string(before, 'a') + std::string(piece) + std::string(after, 'b');
        const std::string expected = std::string(before, 'a') + std::string(decoded) + std::string(after, 'b');
        EXPECT_EQ(utf8_lossy(text), expected) << before << " " << after;
        std::string in_place = text;
        make_utf8_valid(in_place);
        EXPECT_EQ(in_place, expected) << before << " " << after;
        EXPECT_EQ(utf8_valid(text), piece == decoded) << before << " " << after;
      }
    }
  }
}

TEST(SingleByteCharset, TablesOfKnownSetsAndNoneForOthers) {
  struct Row {
    const char* name;
    int byte;
    std::int32_t code;  // -1: undefined in the set
  };
  const Row known[] = {
      {"ISO-8859-9", 0xDE, 0x015E},    // Ş
      {"iso-8859-9", 0xFD, 0x0131},    // ı
      {"windows-1254", 0xF0, 0x011F},  // ğ
      {"windows-1254", 0x80, 0x20AC},  // €
      {"windows-1254", 0x81, -1},
      {"CP1254", 0xDD, 0x0130},        // İ
      {"KOI8-R", 0xC1, 0x0430},        // а
      {"windows-1251", 0xC0, 0x0410},  // А
      {"ISO-8859-1", 0xE9, 0x00E9},    // é
      {"ISO-8859-9", 'A', 'A'},
      {"ISO-8859-9", 0x00, 0x00},
  };
  for (const Row& row : known) {
    const auto table = single_byte_charset(row.name);
    ASSERT_TRUE(table.has_value()) << row.name;
    EXPECT_EQ((*table)[static_cast<std::size_t>(row.byte)], row.code) << row.name << " " << row.byte;
  }
  for (const char* other : {"UTF-8", "UTF-16", "Shift_JIS", "GB2312", "x-tevke-yok", "", "ISO 8859 9", "çğ"})
    EXPECT_FALSE(single_byte_charset(other).has_value()) << other;
}

// UTF-8 text read one byte per character in a single-byte set comes back; text that was
// written in the set stays as read.
TEST(MisreadUtf8, UnicodeReadAsBytesComesBackAndRealTextStays) {
  // How a reader of `set` sees `bytes`: each byte as the set's character.
  const auto read_as = [](const ByteCharacters& set, std::string_view bytes) {
    std::string text;
    for (const char c : bytes) append_utf8(text, static_cast<char32_t>(set[static_cast<unsigned char>(c)]));
    return text;
  };
  struct Row {
    const char* set;
    std::string bytes;                  // what the document holds
    std::optional<std::string> meant;   // what recover() gives
    bool cut_short = false;
  };
  const std::string turkish = "Şampiyonlar Ligi: Ağır Çekim, İzmir'de ılık öğle";
  const Row rows[] = {
      {"ISO-8859-1", turkish, turkish},
      {"ISO-8859-9", turkish, turkish},
      {"windows-1252", "Café crème – “özel»", "Café crème – “özel»"},
      {"KOI8-R", "Новости: Погода", "Новости: Погода"},
      {"ISO-8859-1", "ASCII yalnız değil: 子供", "ASCII yalnız değil: 子供"},
      // written in the set: its bytes are no UTF-8
      {"ISO-8859-1", "Caf\xE9 cr\xE8me", std::nullopt},
      {"ISO-8859-9", "\xDE" "ampiyon \xE7ocuk", std::nullopt},
      {"windows-1252", "\xC3 la carte", std::nullopt},  // a lead byte before a space
      {"ISO-8859-1", "Yal\xC3", std::nullopt},          // a lead byte at the end
      {"ISO-8859-1", "plain ASCII", std::nullopt},
      {"ISO-8859-1", "", std::nullopt},
      // cut at a length limit inside a character: that part goes, only when told
      {"ISO-8859-9", turkish.substr(0, 1), std::nullopt},
      {"ISO-8859-9", turkish.substr(0, 1), std::nullopt, true},  // nothing beyond ASCII is left
      {"ISO-8859-9", "Ağır " + std::string("\xE5\xAD"), std::nullopt},
      {"ISO-8859-9", "Ağır " + std::string("\xE5\xAD"), "Ağır ", true},
      {"ISO-8859-9", "Ağır \xE5", "Ağır ", true},
      {"ISO-8859-9", "Ca\xE7", std::nullopt, true},  // "ç", no cut character
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.set) + ": " + row.bytes);
    const auto set = single_byte_charset(row.set);
    ASSERT_TRUE(set.has_value());
    EXPECT_EQ(MisreadUtf8(*set).recover(read_as(*set, row.bytes), row.cut_short), row.meant);
  }
  // a character the set has no byte for: the text was not read in it
  const auto latin1 = single_byte_charset("ISO-8859-1");
  EXPECT_EQ(MisreadUtf8(*latin1).recover("Ä±Äı"), std::nullopt);
}
