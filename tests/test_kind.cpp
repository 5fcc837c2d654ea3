// Source kind detection: the playlist test, the probe's kind rules, the extension table.
#include "tevke/relay/kind.h"

#include <gtest/gtest.h>

#include <string>

using namespace tevke::relay;

namespace {

// Checks how the kind of a source is told from its first bytes, its declared type and its address.
// The playlist test is tried alone first, then detect_kind with all three inputs, where clear
// signatures in the bytes win over type and address. The last table covers ext_type_guess, which
// sees nothing but the address. The helper here builds the transport stream samples: n bytes of
// one fill value, with single positions overwritten. Those positions must be below n, as the index
// is not checked.
std::string bytes_with(std::size_t n, std::initializer_list<std::pair<std::size_t, unsigned char>> set,
                       unsigned char fill = 0x00) {
  std::string s(n, static_cast<char>(fill));
  for (auto [i, v] : set) s[i] = static_cast<char>(v);
  return s;
}

}  // namespace

// Skipped at the front are space, tab, CR, LF and the three bytes of the byte order mark, each on
// its own; then the seven bytes of #EXTM3U must follow in capitals. Input that ends during the
// skipping, such as a mark alone, is no playlist.
TEST(LooksLikeM3u, Table) {
  const std::pair<std::string, bool> cases[] = {
      {"#EXTM3U", true},
      {"#EXTM3U\n#EXTINF:-1,Kanal\nhttp://a/b.ts", true},
      {"\xEF\xBB\xBF#EXTM3U\n", true},
      {" \t\r\n\r\n#EXTM3U", true},
      {"\xBB\xEF\xBF\xBF \xEF#EXTM3U", true},  // the mark's bytes in any number and order
      {"#EXTM3Ux", true},                      // nothing after the seven bytes is examined
      {"#extm3u", false},
      {"#EXTM3", false},
      {"", false},
      {"\xEF\xBB\xBF", false},
      {"x#EXTM3U", false},
      {"\x0B#EXTM3U", false},       // VT is not skipped
      {"\xC2\xA0#EXTM3U", false},   // neither is the no-break space
      {"\x1F\x8B\x08", false},
      {"<html>#EXTM3U", false},
  };
  for (const auto& [data, m3u] : cases) EXPECT_EQ(looks_like_m3u(data), m3u) << testing::PrintToString(data);
}

// The rules have an order, and several rows exist only to hold it: "audio/x-mpegurl" would also
// fit the audio rule, but the playlist rule is asked first. Swapping rules can therefore break
// rows that look unrelated.
TEST(DetectKind, Table) {
  struct Case {
    // Used only in the failure message, to tell the rows apart.
    const char* name;
    std::string bytes;
    std::string type;
    std::string url;
    std::string_view kind;
  };
  // Transport stream packets are 188 bytes long and start with 0x47, so 189 bytes is the shortest
  // input that can show two packet starts, at 0 and at 188.
  const std::string ts189 = bytes_with(189, {{0, 0x47}, {188, 0x47}});
  // One byte too short for a second packet start, so the weaker rule on the first byte has to
  // decide.
  const std::string ts188 = bytes_with(188, {{0, 0x47}});
  // Here the second 0x47 sits at 187, one place too early to be a packet start; the answer again
  // rests on the first byte.
  const std::string ts188b = bytes_with(188, {{0, 0x47}, {187, 0x47}});
  // The length is given because the literal begins with zero bytes, which would otherwise end it.
  // "ftyp" stands at offset 4, so 8 bytes are the least that can show it.
  const std::string mp4 = std::string("\x00\x00\x00\x20", 4) + "ftypisom";
  const std::string mkv = "\x1A\x45\xDF\xA3rest";
  // Starts with the gzip signature, which names no kind, so the rows using it turn on type and
  // path.
  const std::string gz = "\x1F\x8B\x08\x00\x00\x00";
  // Matches no signature, which leaves the decision to the type and the address.
  const std::string unknown = "\x01\x02\x03\x04\x05\x06\x07\x08\x09";
  const std::string html = "<!doctype html><html>";
  // The audio sync needs eleven set bits: FF and the top three bits of the next byte. E0 and FB
  // have them, while D0 has only the top two, and a lone FF has no second byte. "GET" counts as ts
  // because "G" is 0x47.
  const Case cases[] = {
      {"playlist", "#EXTM3U\n", "", "http://a/x", "hls"},
      {"playlist after mark and blanks", "\xEF\xBB\xBF\n\n#EXTM3U", "video/mp2t", "http://a/x.ts", "hls"},
      {"189 bytes of TS under a wrong type", ts189, "text/html", "http://a/x.php", "ts"},
      {"188 bytes of TS: rule 12", ts188, "", "http://a/live", "ts"},
      {"188 bytes, byte 187 set", ts188b, "", "http://a/live", "ts"},
      {"ftyp", mp4, "application/octet-stream", "http://a/x", "mp4"},
      {"ftyp at 4 needs 8 bytes", std::string("\x00\x00\x00\x20" "fty", 7), "", "http://a/x", "unknown"},
      {"matroska", mkv, "", "http://a/x", "mkv"},
      {"flv", "FLV\x01\x05", "", "http://a/x", "flv"},
      {"id3", "ID3\x04\x00", "", "http://a/x", "audio"},
      {"mpeg audio sync", "\xFF\xFB\x90\x00", "", "http://a/x", "audio"},
      {"mpeg audio sync, top bits", "\xFF\xE0", "", "http://a/x", "audio"},
      {"not quite a sync", "\xFF\xD0", "", "http://a/x", "unknown"},
      {"a lone FF", "\xFF", "", "http://a/x", "unknown"},
      {"audio/x-mpegurl: rule 7 before rule 10", unknown, "audio/x-mpegurl", "http://a/x", "hls"},
      {"apple mpegurl, capitals", unknown, "Application/VND.Apple.MPEGURL", "http://a/x", "hls"},
      {"html page at an .m3u8 address", html, "text/html", "http://a/live/index.M3U8?x=1", "hls"},
      {"mp2t type", unknown, "video/MP2T", "http://a/x", "ts"},
      {".ts address", unknown, "", "http://a/seg.TS#frag", "ts"},
      {".ts only in the query", unknown, "", "http://a/get.php?f=seg.ts", "unknown"},
      {"video/mp4 type", unknown, "video/mp4", "http://a/x", "mp4"},
      {"matroska type has no rule", unknown, "video/x-matroska", "http://a/x", "unknown"},
      {"audio type", unknown, "audio/aac", "http://a/x", "audio"},
      {"flv type", unknown, "video/x-flv", "http://a/x", "flv"},
      {"gzip body: type decides", gz, "application/vnd.apple.mpegurl", "http://a/x", "hls"},
      {"gzip body: path decides", gz, "", "http://a/list.m3u8", "hls"},
      {"gzip body: nothing decides", gz, "application/octet-stream", "http://a/x", "unknown"},
      {"first byte G", "GET", "", "http://a/x", "ts"},
      {"nothing at all", "", "", "", "unknown"},
      {"html", html, "text/html; charset=utf-8", "http://a/", "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_kind(c.bytes, c.type, c.url), c.kind) << c.name;
}

// Only the last segment of the path counts, and its extension is matched in any case. Dots at the
// start of the segment do not open an extension: ".ts" has none, but ".x.ts" has, since a
// character other than a dot comes before the last dot.
TEST(ExtTypeGuess, Table) {
  // A nullptr stands for no guess at all.
  const std::pair<const char*, const char*> cases[] = {
      {"http://a/seg.ts", "video/mp2t"},
      {"http://a/b/c.m2ts", "video/mp2t"},
      {"http://a/movie.MP4", "video/mp4"},
      {"http://a/x.m4v", "video/mp4"},
      {"http://a/x.m4s", "video/iso.segment"},
      {"http://a/x.mkv", "video/x-matroska"},
      {"http://a/x.webm", "video/webm"},
      {"http://a/x.mp3", "audio/mpeg"},
      {"http://a/x.aac", "audio/aac"},
      {"http://a/x.m3u8", "application/vnd.apple.mpegurl"},
      {"http://a/x.vtt", "text/vtt"},
      {"http://a/x.flv", "video/x-flv"},
      {"http://a/x.avi", "video/x-msvideo"},
      {"http://a/seg.ts?token=1.mp4", "video/mp2t"},  // the query does not count
      {"http://a/seg.mp4#t=1.ts", "video/mp4"},       // nor the fragment
      {"http://a/.ts", nullptr},                      // only dots before the last dot
      {"http://a/..ts", nullptr},
      {"http://a/...", nullptr},
      {"http://a/.x.ts", "video/mp2t"},
      {"http://a/dir.ts/file", nullptr},              // the last segment only
      {"http://a/file.php", nullptr},
      {"http://a/get.php?f=x.ts", nullptr},
      {"http://a/a.tar.ts", "video/mp2t"},
      {"http://a/", nullptr},
      {"http://a", nullptr},
      {"http://a.ts", nullptr},                       // the host is not the path
      {"", nullptr},
      {"http://[::1/x.ts", nullptr},                  // cannot be split
  };
  for (const auto& [url, type] : cases) {
    const auto guess = ext_type_guess(url);
    if (type) {
      // An ASSERT, since the next line reads the value; a missing guess ends the whole table here.
      ASSERT_TRUE(guess) << url;
      EXPECT_EQ(*guess, type) << url;
    } else {
      EXPECT_FALSE(guess) << url << " -> " << guess.value_or("");
    }
  }
}
