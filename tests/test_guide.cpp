// The server-side programme guide: XMLTV times, matching keys, the streaming parser (in
// Unicode and in the single-byte sets guides declare), the reader that shares a guide
// among threads, the index, and the /api/guide route through
// real sockets (plain, gzip by header and by magic, merged guides, cut-off, broken and
// non-XML guides, HTML pages, failures, refused self-addresses, refreshing), and a
// full-size guide read in the plain build.
#include "support/fixture_source.h"
#include "support/http_client.h"
#include "support/relay_support.h"
#include "support/server_runner.h"

#include "tevke/common/url.h"
#include "tevke/guide/guide_query.h"
#include "tevke/guide/match_key.h"
#include "tevke/guide/plain_xml.h"
#include "tevke/guide/xmltv_parser.h"
#include "tevke/guide/xmltv_reader.h"

#include <gtest/gtest.h>

#include <expat.h>
#include <iconv.h>
#include <zlib.h>

#include <cstdio>
#include <ctime>
#include <optional>
#include <thread>

namespace tevke {
namespace {

using test::Coding;
using test::FixtureSource;
using test::http_request;
using test::json_body;
using test::Reply;
using test::ServerRunner;

// 2026-12-17 00:00:00 UTC.
constexpr std::int64_t DAY0 = 1797465600;

std::string stamp(std::int64_t t) {
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S +0000", &tm);
  return buf;
}

std::string programme(std::string_view channel, std::int64_t start, std::int64_t stop, std::string_view title,
                      std::string_view extra = {}) {
  return "<programme start=\"" + stamp(start) + "\" stop=\"" + stamp(stop) + "\" channel=\"" + std::string(channel) +
         "\"><title lang=\"tr\">" + std::string(title) + "</title>" + std::string(extra) + "</programme>\n";
}

// A small guide: two channels, programmes out of order, entities, CDATA, a programme of
// an undeclared channel, and repeated titles in two languages.
std::string small_guide() {
  std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE tv SYSTEM \"xmltv.dtd\">\n<tv>\n";
  x += "<channel id=\"trt1.tr\"><display-name>TRT 1 HD</display-name><display-name>TRT1</display-name>"
       "<icon src=\"http://logo/trt1.png\"/></channel>\n";
  x += "<channel id=\"Çocuk.tr\"><display-name>Çocuk Kanalı</display-name></channel>\n";
  x += programme("trt1.tr", DAY0 + 3600, DAY0 + 7200, "Haberler &amp; Hava",
                 "<title lang=\"en\">News</title><desc><![CDATA[Günün <özeti>]]></desc><category>Haber</category>");
  x += programme("trt1.tr", DAY0, DAY0 + 3600, "Sabah");
  x += programme("trt1.tr", DAY0 + 7200, DAY0 + 10800, "Dizi", "<sub-title>Bölüm 3</sub-title>");
  x += programme("Çocuk.tr", DAY0, DAY0 + 1800, "Çizgi Film");
  x += programme("undeclared", DAY0, DAY0 + 600, "Yalnız");
  x += "</tv>\n";
  return x;
}

guide::GuideIndex parse_all(std::string_view xml, std::size_t piece, bool* complete = nullptr) {
  guide::GuideIndexBuilder builder;
  guide::XmltvParser parser(builder);
  bool ok = true;
  for (std::size_t i = 0; i < xml.size() && ok; i += piece) ok = parser.feed(xml.substr(i, piece));
  ok = ok && parser.finish();
  if (complete) *complete = ok;
  return builder.finish();
}

TEST(GuideText, XmltvTimes) {
  struct Row {
    const char* text;
    std::optional<std::int64_t> want;
  };
  const Row rows[] = {
      {"20261217000000 +0000", DAY0},
      {"20261217030000 +0300", DAY0},
      {"20261217030000 +03:00", DAY0},
      {"20261216230000 -0100", DAY0},
      {"202612170000", DAY0},
      {"20261217000000", DAY0},
      {"20261217000000Z", DAY0},
      {"20261217000030 +0000", DAY0 + 30},
      {"19700101000000 +0000", 0},
      {"20240229120000 +0000", 1709208000},
      {"2026121700", std::nullopt},
      {"20261317000000 +0000", std::nullopt},
      {"2026-12-17 00:00", std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(guide::parse_xmltv_time(row.text), row.want) << row.text;
}

TEST(GuideText, MatchKeys) {
  const std::pair<const char*, const char*> same[] = {
      {"TRT 1 HD", "trt1hd"},  {"TRT-1 HD", "Trt1 hd"}, {"Çocuk", "cocuk"},   {"IĞDIR", "ığdır"},
      {"İstanbul", "istanbul"}, {"Café TV", "CAFE tv"}, {"ŞOW TV", "show tv"}, {"tv8.tr", "TV8 TR"},
  };
  for (const auto& [a, b] : same) {
    if (std::string_view(a) == "ŞOW TV") {
      EXPECT_NE(guide::match_key(a), guide::match_key(b));  // Ş is S with a mark, not "SH"
      EXPECT_EQ(guide::match_key(a), guide::match_key("SOW TV"));
      continue;
    }
    EXPECT_EQ(guide::match_key(a), guide::match_key(b)) << a << " / " << b;
  }
  EXPECT_EQ(guide::match_key(" - "), "");
  EXPECT_EQ(guide::match_key("\xff\xfe"), "");
  EXPECT_EQ(guide::match_key("Kanal 7"), "kanal7");
}

TEST(GuideIndex, ParsesInPiecesOfAnySize) {
  // With and without a byte-order mark, which pieces of one byte split.
  for (const std::string& xml : {small_guide(), "\xEF\xBB\xBF" + small_guide()})
  for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
    bool complete = false;
    const guide::GuideIndex index = parse_all(xml, piece, &complete);
    EXPECT_TRUE(complete) << piece;
    ASSERT_EQ(index.channels().size(), 3u) << piece;
    EXPECT_EQ(index.programme_count(), 5u) << piece;

    const auto* trt = index.find("trt1.tr", {});
    ASSERT_NE(trt, nullptr);
    EXPECT_EQ(index.text(trt->name), "TRT 1 HD");
    EXPECT_EQ(index.text(trt->icon), "http://logo/trt1.png");
    ASSERT_EQ(trt->programmes.size(), 3u);
    EXPECT_EQ(index.text(trt->programmes[0].title), "Sabah");  // sorted by start
    const auto& news = trt->programmes[1];
    EXPECT_EQ(index.text(news.title), "Haberler & Hava");  // the first title counts
    EXPECT_EQ(index.text(news.desc), "Günün <özeti>");
    EXPECT_EQ(index.text(news.category), "Haber");
    EXPECT_EQ(index.text(trt->programmes[2].subtitle), "Bölüm 3");
  }
}

TEST(GuideIndex, FindsByIdThenKeyThenName) {
  const guide::GuideIndex index = parse_all(small_guide(), 4096);
  const auto* trt = index.find("trt1.tr", {});
  const auto* kids = index.find("Çocuk.tr", {});
  ASSERT_TRUE(trt && kids);
  struct Row {
    std::string id;
    std::vector<std::string> names;
    const guide::GuideIndex::Channel* want;
  };
  const Row rows[] = {
      {"TRT1.TR", {}, trt},                     // id, case-blind
      {"cocuk.tr", {}, kids},                   // id, accent-blind
      {"", {"trt 1 hd"}, trt},                  // a display name
      {"missing", {"Yok", "trt1"}, trt},        // the second name
      {"", {"ÇOCUK KANALI"}, kids},
      {"", {"undeclared"}, index.find("undeclared", {})},  // an id read as a name
      {"missing", {"Başka"}, nullptr},
      {"", {}, nullptr},
  };
  for (const Row& row : rows) EXPECT_EQ(index.find(row.id, row.names), row.want) << row.id;
}

TEST(GuideIndex, WindowsAndMissingStops) {
  std::string xml = "<tv>";
  // No stop times: each lasts until the next, the last one an hour.
  for (int h : {0, 2, 3}) {
    xml += "<programme start=\"" + stamp(DAY0 + h * 3600) + "\" channel=\"a\"><title>P" + std::to_string(h) +
           "</title></programme>";
  }
  // A repeated start is dropped; a programme without a valid start too.
  xml += "<programme start=\"" + stamp(DAY0) + "\" channel=\"a\"><title>Again</title></programme>";
  xml += "<programme start=\"soon\" channel=\"a\"><title>Bad</title></programme></tv>";
  const guide::GuideIndex index = parse_all(xml, 100);
  const auto* a = index.find("a", {});
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->programmes.size(), 3u);
  EXPECT_EQ(a->programmes[0].stop, DAY0 + 2 * 3600);
  EXPECT_EQ(a->programmes[2].stop, DAY0 + 4 * 3600);
  struct Row {
    std::int64_t from, to;
    std::vector<std::string> titles;
  };
  const Row rows[] = {
      {DAY0 + 1800, DAY0 + 1900, {"P0"}},  // inside the first
      {DAY0 + 1800, DAY0 + 2 * 3600 + 1, {"P0", "P2"}},
      {DAY0 + 2 * 3600, DAY0 + 3 * 3600, {"P2"}},  // edges: [from, to)
      {DAY0 + 5 * 3600, DAY0 + 6 * 3600, {}},
      {DAY0 - 3600, DAY0, {}},
  };
  for (const Row& row : rows) {
    std::vector<std::string> got;
    for (const auto& p : index.window(*a, row.from, row.to)) got.emplace_back(index.text(p.title));
    EXPECT_EQ(got, row.titles) << row.from - DAY0 << ".." << row.to - DAY0;
  }
}

// A text too long for the shared blocks gets a block of its own; the short texts after
// it still go into the shared block, not over the long one.
TEST(GuideIndex, LongTextBesideShortOnes) {
  const std::string long_id(300 * 1024, 'k');
  std::string xml = "<tv><channel id=\"a\"><display-name>Kanal A</display-name></channel>\n";
  xml += programme(long_id, DAY0, DAY0 + 600, "Uzun");
  xml += programme("a", DAY0, DAY0 + 600, "Sonra");
  xml += "</tv>\n";
  const guide::GuideIndex index = parse_all(xml, 4096);
  const auto* big = index.find(long_id, {});
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(index.text(big->id), long_id);
  ASSERT_EQ(big->programmes.size(), 1u);
  EXPECT_EQ(index.text(big->programmes[0].title), "Uzun");
  const auto* a = index.find("a", {});
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(index.text(a->name), "Kanal A");
  ASSERT_EQ(a->programmes.size(), 1u);
  EXPECT_EQ(index.text(a->programmes[0].title), "Sonra");
}

TEST(GuideIndex, CutOffAndBrokenKeepWhatWasComplete) {
  const std::string xml = small_guide();
  // Cut inside the fourth programme: the first three stay.
  const std::size_t cut = xml.find("Çizgi");
  guide::GuideIndexBuilder builder;
  guide::XmltvParser parser(builder);
  EXPECT_TRUE(parser.feed(std::string_view(xml).substr(0, cut)));
  EXPECT_FALSE(parser.finish());
  EXPECT_TRUE(parser.cut_off());
  EXPECT_TRUE(parser.is_xmltv());
  EXPECT_EQ(builder.finish().programme_count(), 3u);

  // Broken markup after two programmes.
  std::string broken = xml;
  broken.insert(xml.find("<programme start", xml.find("Sabah")), "<oops a=1>");
  guide::GuideIndexBuilder b2;
  guide::XmltvParser p2(b2);
  EXPECT_FALSE(p2.feed(broken));
  EXPECT_FALSE(p2.cut_off());
  EXPECT_NE(p2.error().find("line"), std::string::npos);
  EXPECT_EQ(b2.finish().programme_count(), 2u);

  // Not XMLTV at all.
  guide::GuideIndexBuilder b3;
  guide::XmltvParser p3(b3);
  EXPECT_FALSE(p3.feed("<html><body>Giriş yapın</body></html>"));
  EXPECT_FALSE(p3.is_xmltv());
}

// What one read gave, as text: the outcome and every channel with its programmes.
template <typename Reader>
std::string read_digest(std::string_view xml, std::size_t piece, Reader& reader, guide::GuideIndexBuilder& builder) {
  bool ok = true;
  for (std::size_t i = 0; i < xml.size() && ok; i += piece) ok = reader.feed(xml.substr(i, piece));
  ok = ok && reader.finish();
  std::string d = "complete " + std::to_string(ok) + " xmltv " + std::to_string(reader.is_xmltv()) + " empty " +
                  std::to_string(reader.empty()) + " cut " + std::to_string(reader.cut_off()) + " error '" +
                  reader.error() + "'\n";
  const guide::GuideIndex index = builder.finish();
  for (const auto& ch : index.channels()) {
    d += std::string(index.text(ch.id)) + " " + std::string(index.text(ch.name)) + "\n";
    for (const auto& p : ch.programmes) {
      d += " " + std::to_string(p.start) + "-" + std::to_string(p.stop) + " " + std::string(index.text(p.title)) +
           "|" + std::string(index.text(p.subtitle)) + "|" + std::string(index.text(p.desc)) + "|" +
           std::string(index.text(p.category)) + "\n";
    }
  }
  return d;
}

// A guide of `count` programmes over five channels, with `extra` after every tenth.
std::string long_guide(int count, std::string_view head, std::string_view extra) {
  std::string x = std::string(head);
  for (int c = 0; c < 5; ++c) {
    x += "<channel id=\"k" + std::to_string(c) + "\"><display-name>Kanal " + std::to_string(c) +
         "</display-name></channel>\n";
  }
  for (int i = 0; i < count; ++i) {
    x += programme("k" + std::to_string(i % 5), DAY0 + i * 600, DAY0 + i * 600 + 600, "Program " + std::to_string(i),
                   "<desc>Bölüm " + std::to_string(i) + "</desc>");
    if (i % 10 == 9) x += extra;
  }
  return x + "</tv>\n";
}

// The reader that shares the document among threads gives exactly what one parser gives,
// wherever the stretches fall: inside comments, CDATA and nested elements that look like
// programmes, with entities of the document's own DTD, and for cut-off, broken and
// foreign documents (the same programmes kept, the same error and line).
TEST(GuideIndex, SharedReadingMatchesOneParser) {
  const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tv>\n";
  const std::string fake = "<programme start=\"" + stamp(DAY0) + "\" channel=\"k0\"><title>Sahte</title></programme>";
  const std::string plain = long_guide(400, head, "");
  std::string broken = plain;
  broken.insert(broken.find("Program 250") - 40, "<oops a=1>");
  std::string crlf;
  for (const char c : plain) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  // Programmes without a channel, which only the DTD's default gives them.
  std::string defaults = long_guide(
      400, "<?xml version=\"1.0\"?>\n<!DOCTYPE tv [\n<!ATTLIST programme channel CDATA \"k9\">\n]>\n<tv>\n", "");
  for (std::size_t at = defaults.find(" channel=\"k3\""); at != std::string::npos;
       at = defaults.find(" channel=\"k3\"", at))
    defaults.erase(at, 13);
  std::string repeated = plain;
  repeated.insert(repeated.rfind("<programme", repeated.find("Program 250")), "<x a=\"1\" a=\"2\"/>");
  std::string bad_utf8 = plain;
  bad_utf8.insert(bad_utf8.find("Program 250"), "\xC3\x28");
  std::string latin5 = long_guide(400, "<?xml version=\"1.0\" encoding=\"ISO-8859-9\"?>\n<tv>\n", "");
  for (std::size_t at = latin5.find("\xC3\xB6"); at != std::string::npos; at = latin5.find("\xC3\xB6", at))
    latin5.replace(at, 2, "\xF6");  // "ö" in ISO-8859-9
  struct Row {
    const char* what;
    std::string xml;
  };
  const Row rows[] = {
      {"plain", plain},
      {"comments holding programmes",
       long_guide(400, head, "<!-- eski:\n" + fake + "\n" + fake + "\n<channel id=\"x\"> -->\n")},
      {"CDATA holding programmes", long_guide(400, head, "<![CDATA[" + fake + "\n" + fake + "]]>\n")},
      {"nested programmes", long_guide(400, head, "<ek>" + fake + "\n<channel id=\"y\"/></ek>\n")},
      {"entities of its own DTD",
       long_guide(400, "<?xml version=\"1.0\"?>\n<!DOCTYPE tv [\n<!ENTITY yayin \"Canlı yayın\">\n]>\n<tv>\n",
                  programme("k1", DAY0 + 99 * 86400, DAY0 + 99 * 86400 + 60, "&yayin; &amp; tekrar"))},
      {"no line breaks", [&] {
         std::string x = plain;
         std::erase(x, '\n');
         return x;
       }()},
      {"cut off", plain.substr(0, plain.size() * 7 / 10)},
      {"cut inside a comment", long_guide(400, head, "<!-- " + fake).substr(0, 30000)},
      {"broken in the middle", broken},
      {"junk after the root", plain + "<programme/>"},
      {"not a guide", "<html><body>" + long_guide(400, "<div>", "") + "</body></html>"},
      {"root at the very start", long_guide(400, "<tv>", "")},
      {"empty", ""},
      {"line ends of Windows", crlf},
      {"references", long_guide(400, head,
                                programme("k2", DAY0 + 99 * 86400, DAY0 + 99 * 86400 + 60, "Tom &amp; Jerry &#199;",
                                          "<desc>a &lt;b&gt; &#x1F600;\r\nc</desc>"))},
      {"attribute defaults of its own DTD", defaults},
      {"a repeated attribute in the middle", repeated},
      {"malformed UTF-8 in the middle", bad_utf8},
      {"declared in a single-byte set", latin5},
  };
  for (const Row& row : rows) {
    guide::GuideIndexBuilder one_builder;
    guide::XmltvParser one(one_builder);
    const std::string want = read_digest(row.xml, row.xml.size() + 1, one, one_builder);
    for (const unsigned workers : {2u, 3u}) {
      for (const std::size_t stretch : {std::size_t{64}, std::size_t{700}, std::size_t{5000}}) {
        for (const std::size_t piece : {std::size_t{333}, row.xml.size() + 1}) {
          guide::GuideIndexBuilder builder;
          guide::XmltvReader reader(builder, workers, stretch);
          EXPECT_EQ(read_digest(row.xml, piece, reader, builder), want)
              << row.what << ", " << workers << " workers, stretch " << stretch << ", piece " << piece;
        }
      }
    }
  }
}

// The middle of a guide in UTF-8 is read without expat, unless its prologue has a DTD of
// its own or declares another character set.
TEST(GuideIndex, PlainStretchesAreReadWithoutExpat) {
  const std::string head = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<tv>\n";
  const struct {
    std::string xml;
    bool plain;
  } rows[] = {
      {long_guide(400, head, ""), true},
      {long_guide(400, "<tv>", ""), true},
      {long_guide(400, "<?xml version='1.0' encoding = 'UTF-8'?>\n<!DOCTYPE tv SYSTEM \"xmltv.dtd\">\n<tv>\n", ""), true},
      {long_guide(400, "<?xml version=\"1.0\"?>\n<!DOCTYPE tv [\n<!ENTITY a \"b\">\n]>\n<tv>\n", ""), false},
      {long_guide(400, "<?xml version=\"1.0\" encoding=\"ISO-8859-9\"?>\n<tv>\n", ""), false},
  };
  for (const auto& row : rows) {
    guide::GuideIndexBuilder builder;
    guide::XmltvReader reader(builder, 2, 700);
    ASSERT_TRUE(reader.feed(row.xml) && reader.finish()) << row.xml.substr(0, 120);
    EXPECT_EQ(reader.plain_stretches() > 0, row.plain) << row.xml.substr(0, 120);
    EXPECT_EQ(builder.finish().programme_count(), 400u);
  }
}

// What a reader of content was told, as one text: tags with their attributes, and each
// text between two of them whole, in brackets.
struct EventLog final : guide::PlainXmlHandler {
  std::string log;
  std::string pending;
  void flush() {
    if (!pending.empty()) log += "[" + pending + "]";
    pending.clear();
  }
  void start(const char* name, const char** attrs) override {
    flush();
    log += "<" + std::string(name);
    for (std::size_t i = 0; attrs[i]; i += 2) log += " " + std::string(attrs[i]) + "=" + attrs[i + 1] + ";";
    log += ">";
  }
  void end(const char* name) override {
    flush();
    log += "</" + std::string(name) + ">";
  }
  void text(std::string_view text) override { pending += text; }
};

// What expat tells of `content` inside an element of its own; none when it is not
// well-formed.
std::optional<std::string> expat_events(std::string_view content) {
  struct Context {
    EventLog events;
    int depth = 0;
  } context;
  XML_Parser parser = XML_ParserCreate(nullptr);
  XML_SetUserData(parser, &context);
  XML_SetElementHandler(
      parser,
      [](void* self, const char* name, const char** attrs) {
        auto* c = static_cast<Context*>(self);
        if (c->depth++ > 0) c->events.start(name, attrs);
      },
      [](void* self, const char* name) {
        auto* c = static_cast<Context*>(self);
        if (--c->depth > 0) c->events.end(name);
      });
  XML_SetCharacterDataHandler(parser, [](void* self, const char* text, int length) {
    static_cast<Context*>(self)->events.text(std::string_view(text, static_cast<std::size_t>(length)));
  });
  const std::string doc = "<r>" + std::string(content) + "</r>";
  const bool ok = XML_Parse(parser, doc.data(), static_cast<int>(doc.size()), XML_TRUE) == XML_STATUS_OK;
  XML_ParserFree(parser);
  if (!ok) return std::nullopt;
  context.events.flush();
  return context.events.log;
}

// The plain reader reports exactly what expat reports, or gives way: it never takes
// what expat refuses, and it takes the forms guides are written in.
TEST(PlainXml, ReportsWhatExpatReportsOrGivesWay) {
  enum Verdict { Read, GivesWay, Broken };
  const struct {
    const char* what;
    std::string content;
    Verdict verdict;
  } rows[] = {
      {"a programme", "<programme start=\"20261217060000 +0300\" channel=\"trt1.tr\"><title lang=\"tr\">Haberler"
                      "</title><desc>Günün özeti: çığ düştü</desc></programme>\n", Read},
      {"predefined entities", "<t>Tom &amp; Jerry &lt;3 &gt; &quot;a&quot; &apos;b&apos;</t>", Read},
      {"character references", "<t>&#199;ocuk &#x131;&#x1F600; &#0065;</t>", Read},
      {"line ends", "<d>bir\r\niki\rüç\n</d>\r\n", Read},
      {"blanks and quotes in values", "<icon src='a\tb\nc' alt=\"it's\" q='\"'/>", Read},
      {"references in values", "<a v=\"&lt;&amp;&#65;&#x11F;\" w='&apos;'/>", Read},
      {"spaces inside tags", "<a  v = \"1\"\n\t w\r\n=\"2\"  ></a >", Read},
      {"nested and empty elements", "<p><x/><y a=\"1\"/><z>t<w>u</w>v</z></p>", Read},
      {"text beside elements", "önce > ] ]] <a/> sonra ]]", Read},
      {"names with punctuation", "<x:y-z.w_ q:r=\"1\" _s=\"2\"/>", Read},
      {"long characters", "<t>\xEF\xBF\xBD \xF0\x9F\x98\x80 \xE0\xA0\x80 \xF4\x8F\xBF\xBF</t>", Read},
      {"nothing", "", Read},
      {"a comment", "<a/><!-- not plain --><b/>", GivesWay},
      {"CDATA", "<t><![CDATA[<x>]]></t>", GivesWay},
      {"a processing instruction", "<?pi x?>", GivesWay},
      {"a CR in a value", "<a v=\"x\ry\"/>", GivesWay},
      {"a referenced tab", "<t>a&#9;b</t>", GivesWay},
      {"a referenced C1 control", "<t>a&#x85;b</t>", GivesWay},
      {"DEL", "<t>a\x7F</t>", GivesWay},
      {"a name beyond ASCII", "<çay/>", GivesWay},
      {"a long reference", "<t>&#00000000065;</t>", GivesWay},
      {"\"]]>\" in text", "<t>a]]>b</t>", Broken},
      {"another name closes", "<a></b>", Broken},
      {"an element left open", "<a><b></b>", Broken},
      {"a stray end tag", "</a>", Broken},
      {"a repeated attribute", "<a v=\"1\" v=\"2\"/>", Broken},
      {"no space between attributes", "<a v=\"1\"w=\"2\"/>", Broken},
      {"an unquoted value", "<a v=1/>", Broken},
      {"a value without its quote", "<a v=\"1/>", Broken},
      {"a space after <", "< a/>", Broken},
      {"a space inside />", "<a/ >", Broken},
      {"< in a value", "<a v=\"<\"/>", Broken},
      {"a name starting with a digit", "<1a/>", Broken},
      {"an overlong sequence", "<t>\xC0\x80</t>", Broken},
      {"a surrogate", "<t>\xED\xA0\x80</t>", Broken},
      {"U+FFFE", "<t>\xEF\xBF\xBE</t>", Broken},
      {"a cut sequence", "<t>\xC3</t>", Broken},
      {"a lone continuation byte", "<t>\x80</t>", Broken},
      {"beyond U+10FFFF", "<t>\xF4\x90\x80\x80</t>", Broken},
      {"a control character", "<t>a\x01b</t>", Broken},
      {"a bare ampersand", "<t>a & b</t>", Broken},
      {"an undeclared entity", "<t>&nbsp;</t>", Broken},
      {"a reference to NUL", "<t>&#0;</t>", Broken},
      {"a reference to a surrogate", "<t>&#xD800;</t>", Broken},
      {"a reference beyond U+10FFFF", "<t>&#x110000;</t>", Broken},
      {"an upper-case X in a reference", "<t>&#X41;</t>", Broken},
      {"a bad UTF-8 value", "<a v=\"\xC3\x28\"/>", Broken},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::optional<std::string> expat = expat_events(row.content);
    EventLog plain;
    const bool read = guide::read_plain_xml(row.content, plain);
    plain.flush();
    EXPECT_EQ(expat.has_value(), row.verdict != Broken);
    EXPECT_EQ(read, row.verdict == Read);
    if (read) {
      ASSERT_TRUE(expat.has_value());
      EXPECT_EQ(plain.log, *expat);
    }
  }
}

// `utf8` in the character set `charset`, through the system's converter.
std::string encode_as(std::string_view utf8, const char* charset) {
  const iconv_t cd = iconv_open(charset, "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return "!no converter for " + std::string(charset);
  std::string in(utf8), out(utf8.size() * 4 + 16, '\0');
  char* in_at = in.data();
  char* out_at = out.data();
  std::size_t in_left = in.size(), out_left = out.size();
  const std::size_t done = iconv(cd, &in_at, &in_left, &out_at, &out_left);
  iconv_close(cd);
  if (done == static_cast<std::size_t>(-1)) return "!not representable in " + std::string(charset);
  out.resize(out.size() - out_left);
  return out;
}

// Guides in UTF-16 and in the single-byte sets they declare read as the same Unicode
// text, by one parser fed whole, in odd pieces and byte by byte, and by the reader that
// shares the guide (whose parsers each read the declaration again); sets that cannot be
// read are named.
TEST(GuideIndex, DeclaredCharsetsReadAsUnicode) {
  struct Row {
    const char* declared;  // in the XML declaration
    const char* bytes;     // what the document is written in
    std::string title;     // UTF-8, representable in the set
  };
  const Row rows[] = {
      {"ISO-8859-9", "ISO-8859-9", "Şampiyonlar Ligi: Galatasaray - Fenerbahçe'ye ğ ı İ ö ü"},
      {"windows-1254", "windows-1254", "Sıcak Çikolata ve Ağır Çekim “Özel” Bölüm…"},
      {"iso-8859-9", "ISO-8859-9", "Küçük harfle yazılmış ad: çğışöü"},
      {"windows-1251", "windows-1251", "Новости: Погода в Москве"},
      {"KOI8-R", "KOI8-R", "Спортивный канал: прямой эфир"},
      {"ISO-8859-7", "ISO-8859-7", "Ειδήσεις και καιρός"},
      {"ISO-8859-2", "ISO-8859-2", "Żółć: Wiadomości ze świata"},
      {"ISO-8859-1", "ISO-8859-1", "Café crème à la télé"},
      {"UTF-16", "UTF-16", "Çocuk Kanalı – 子供"},    // with a byte-order mark
      {"UTF-16", "UTF-16LE", "Çocuk Kanalı – 子供"},  // without one
      {"UTF-16", "UTF-16BE", "Çocuk Kanalı – 子供"},
      // UTF-8 under a single-byte declaration, as some generators write it (in
      // windows-1254 "Ş" and "Ğ" hold a byte the set leaves undefined)
      {"ISO-8859-1", "UTF-8", "Şampiyonlar Ligi: Ağır Çekim, İzmir'de ılık öğle"},
      {"windows-1254", "UTF-8", "Şampiyonlar Ligi: Ağır Çekim, İzmir'de ılık öğle – “Özel”"},
      {"ISO-8859-9", "UTF-8", "Çocuk Kanalı – 子供"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.declared) + " written as " + row.bytes);
    std::string utf8 = "<?xml version=\"1.0\" encoding=\"" + std::string(row.declared) + "\"?>\n<tv>\n";
    utf8 += "<channel id=\"k0\"><display-name>" + row.title + "</display-name></channel>\n";
    for (int i = 0; i < 40; ++i)
      utf8 += programme("k0", DAY0 + i * 600, DAY0 + i * 600 + 600, row.title, "<desc>" + row.title + "</desc>");
    utf8 += "</tv>\n";
    const std::string xml = encode_as(utf8, row.bytes);
    ASSERT_NE(xml.front(), '!') << xml;

    guide::GuideIndexBuilder one_builder;
    guide::XmltvParser one(one_builder);
    const std::string got = read_digest(xml, xml.size(), one, one_builder);
    EXPECT_EQ(one.unread_charset(), "");
    EXPECT_NE(got.find("complete 1"), std::string::npos) << got.substr(0, 200);
    EXPECT_NE(got.find("k0 " + row.title + "\n"), std::string::npos);
    EXPECT_NE(got.find(" " + row.title + "||" + row.title + "|\n"), std::string::npos);

    for (const std::size_t piece : {std::size_t{1}, std::size_t{97}}) {
      guide::GuideIndexBuilder builder;
      guide::XmltvParser parser(builder);
      EXPECT_EQ(read_digest(xml, piece, parser, builder), got) << "pieces of " << piece;
    }
    guide::GuideIndexBuilder shared_builder;
    guide::XmltvReader shared(shared_builder, 2, 512);
    EXPECT_EQ(read_digest(xml, 333, shared, shared_builder), got) << "shared";
  }

  {
    // UTF-8 under a single-byte declaration with a description past the limit: cut
    // there, without the half of a character that the cut leaves
    SCOPED_TRACE("a long description");
    std::string desc = "a", kept = "a";
    for (int i = 0; i < 3000; ++i) desc += "ş";
    for (int i = 0; i < 1023; ++i) kept += "ş";  // "ş" is 4 bytes as read, 4096 in all
    const std::string xml = "<?xml version=\"1.0\" encoding=\"ISO-8859-9\"?>\n<tv>\n"
                            "<channel id=\"k0\"><display-name>Kanal</display-name></channel>\n" +
                            programme("k0", DAY0, DAY0 + 600, "Uzun", "<desc>" + desc + "</desc>") + "</tv>\n";
    guide::GuideIndexBuilder builder;
    guide::XmltvParser parser(builder);
    EXPECT_NE(read_digest(xml, 1000, parser, builder).find(" Uzun||" + kept + "|\n"), std::string::npos);
  }

  const std::pair<std::string, std::string> refused[] = {
      {"Shift_JIS", "Shift_JIS"},       // several bytes per character
      {"UTF-7", "UTF-7"},               // not one byte per character either
      {"x-tevke-yok", "x-tevke-yok"},   // unknown to the system
      {"x-" + std::string(60, 'a'), "x-" + std::string(38, 'a')},  // shown in 40 characters
  };
  for (const auto& [declared, shown] : refused) {
    const std::string xml = "<?xml version=\"1.0\" encoding=\"" + declared + "\"?>\n<tv></tv>\n";
    for (const bool shared_reader : {false, true}) {
      guide::GuideIndexBuilder builder;
      if (shared_reader) {
        guide::XmltvReader reader(builder, 2, 64);
        EXPECT_FALSE(reader.feed(xml) && reader.finish()) << declared;
        EXPECT_EQ(reader.unread_charset(), shown) << declared;
        EXPECT_TRUE(reader.empty()) << declared;
      } else {
        guide::XmltvParser parser(builder);
        EXPECT_FALSE(parser.feed(xml) && parser.finish()) << declared;
        EXPECT_EQ(parser.unread_charset(), shown) << declared;
        EXPECT_TRUE(parser.empty()) << declared;
      }
    }
  }
}

// ---------------------------------------------------------------------------------------
// The route through real sockets

std::string guide_target(const std::vector<std::string>& sources, const std::vector<std::string>& channels,
                         std::int64_t from, std::int64_t to, std::string_view extra = {}) {
  std::string t = "/api/guide?from=" + std::to_string(from * 1000) + "&to=" + std::to_string(to * 1000);
  for (const auto& s : sources) t += "&src=" + percent_encode_unreserved(s);
  for (const auto& c : channels) t += "&ch=" + percent_encode_unreserved(c);
  t += extra;
  return t;
}

Json ask_guide(int port, const std::string& target, std::chrono::seconds limit = std::chrono::seconds(15)) {
  const auto reply = test::raw_exchange("127.0.0.1", port,
                                        "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", limit);
  EXPECT_EQ(reply.status, 200) << reply.body;
  return json_body(reply);
}

// Gzip at the fastest level: the full-size guide would take the default level long.
std::string fast_gzip(std::string_view plain) {
  z_stream zs{};
  deflateInit2(&zs, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, plain.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  zs.avail_in = static_cast<uInt>(plain.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::vector<std::string> titles_of(const Json& channel) {
  std::vector<std::string> out;
  for (const auto& p : channel["programmes"]) out.push_back(p["title"].get<std::string>());
  return out;
}

TEST(GuideRoute, CodingsAndMerging) {
  FixtureSource source;
  const std::string xml = small_guide();
  Reply gz_header = Reply::text(xml, "application/xml");
  gz_header.coding = Coding::Gzip;
  Reply gz_magic = Reply::text(xml, "application/octet-stream");
  gz_magic.coding = Coding::Gzip;
  gz_magic.announce_coding = false;
  gz_magic.chunked = true;
  source.on("/plain.xml", Reply::text(xml, "text/xml"));
  source.on("/header.xml", gz_header);
  source.on("/magic.xml.gz", gz_magic);
  // A second guide: another programme for TRT 1 at a free time, one overlapping (left
  // out) and a channel only it has.
  std::string second = "<tv>" + programme("TRT1", DAY0 + 10800, DAY0 + 14400, "Gece") +
                       programme("TRT1", DAY0 + 1800, DAY0 + 5400, "Çakışan") +
                       programme("extra", DAY0, DAY0 + 3600, "Ek") + "</tv>";
  source.on("/second.xml", Reply::text(second, "text/xml"));
  ServerRunner tevke;

  for (const char* path : {"/plain.xml", "/header.xml", "/magic.xml.gz"}) {
    const Json reply = ask_guide(tevke.port(), guide_target({source.url(path)}, {"trt1.tr|TRT 1"}, DAY0, DAY0 + 86400));
    ASSERT_TRUE(reply["guides"][0]["ok"].get<bool>()) << path << reply.dump();
    EXPECT_FALSE(reply["guides"][0]["partial"].get<bool>());
    EXPECT_EQ(reply["guides"][0]["programmes"], 5);
    EXPECT_EQ(titles_of(reply["channels"][0]), (std::vector<std::string>{"Sabah", "Haberler & Hava", "Dizi"})) << path;
  }

  const Json merged = ask_guide(
      tevke.port(), guide_target({source.url("/plain.xml"), source.url("/second.xml")},
                                 {"trt1.tr|TRT 1", "|extra", "nothing|Yok", "|ÇOCUK KANALI"}, DAY0, DAY0 + 86400));
  const Json& chans = merged["channels"];
  ASSERT_EQ(chans.size(), 4u);
  EXPECT_EQ(titles_of(chans[0]), (std::vector<std::string>{"Sabah", "Haberler & Hava", "Dizi", "Gece"}));
  EXPECT_EQ(chans[0]["name"], "TRT 1 HD");
  EXPECT_EQ(chans[0]["icon"], "http://logo/trt1.png");
  EXPECT_EQ(chans[0]["key"], "trt1.tr|TRT 1");
  EXPECT_EQ(titles_of(chans[1]), std::vector<std::string>{"Ek"});
  EXPECT_FALSE(chans[2]["found"].get<bool>());
  EXPECT_EQ(titles_of(chans[3]), std::vector<std::string>{"Çizgi Film"});
  const Json& news = chans[0]["programmes"][1];
  EXPECT_EQ(news["start"], (DAY0 + 3600) * 1000);
  EXPECT_EQ(news["desc"], "Günün <özeti>");

  // A window: only what overlaps it; descriptions left out on request.
  const Json window = ask_guide(tevke.port(), guide_target({source.url("/plain.xml")}, {"trt1.tr"}, DAY0 + 5400,
                                                           DAY0 + 7300, "&desc=0"));
  EXPECT_EQ(titles_of(window["channels"][0]), (std::vector<std::string>{"Haberler & Hava", "Dizi"}));
  EXPECT_FALSE(window["channels"][0]["programmes"][0].contains("desc"));

  // Each guide was read once; refresh=1 reads it again.
  EXPECT_EQ(source.requests_for("/plain.xml").size(), 1u);
  ask_guide(tevke.port(), guide_target({source.url("/plain.xml")}, {}, DAY0, DAY0 + 60, "&refresh=1"));
  EXPECT_EQ(source.requests_for("/plain.xml").size(), 2u);
}

TEST(GuideRoute, BadGuidesSayWhatHappened) {
  FixtureSource source;
  const std::string xml = small_guide();
  const std::size_t cut = xml.find("Çizgi");
  source.on("/cut.xml", Reply::text(xml.substr(0, cut), "text/xml"));
  // Gzip cut short: only the first half of the compressed bytes, known by their magic.
  const std::string gz = test::gzip_bytes(xml);
  source.on("/cut.xml.gz", Reply::text(gz.substr(0, gz.size() / 2), "application/octet-stream"));
  std::string broken = xml;
  broken.insert(xml.find("<programme start", xml.find("Sabah")), "<oops a=1>");
  source.on("/broken.xml", Reply::text(broken, "text/xml"));
  source.on("/page.html", Reply::text("<!DOCTYPE html><html><head><title>Giriş</title></head><body>"
                                      "<p>Giriş yapın<br></p></body></html>",
                                      "text/html"));
  source.on("/json", Reply::text("{\"user_info\": {\"auth\": 0}}", "application/json"));
  source.on("/empty.xml", Reply::text("", "text/xml"));
  source.on("/other.xml", Reply::text("<rss><channel/></rss>", "text/xml"));
  source.on("/sjis.xml", Reply::text("<?xml version=\"1.0\" encoding=\"Shift_JIS\"?>\n<tv></tv>\n", "text/xml"));
  // 64 MiB of one letter in about 64 KiB: read step by step and given up at the first byte.
  source.on("/bomb.xml.gz", Reply::text(fast_gzip(std::string(64u << 20, 'a')), "application/octet-stream"));
  // One endless attribute value after a programme: the parser gives up after 4 MiB.
  source.on("/endless.xml", Reply::text(xml.substr(0, xml.find("<programme", xml.find("Sabah"))) +
                                            "<programme title=\"" + std::string(8u << 20, 'x'),
                                        "text/xml"));
  ServerRunner tevke;

  struct Row {
    std::string path;
    bool ok;
    bool partial;
    int programmes;  // -1: any number
    std::string message_part;
  };
  const Row rows[] = {
      {"/cut.xml", true, true, 3, "Rehber yarıda kesildi; okunabilen 3 program kullanılıyor."},
      {"/cut.xml.gz", true, true, -1, "yarıda kesildi"},
      {"/broken.xml", true, true, 2, "Rehberde bozuk XML var"},
      {"/page.html", false, false, 0, "Rehber adresi bir web sayfası döndürdü, XMLTV rehberi değil."},
      {"/json", false, false, 0, "Rehber XML değil; okunamadı."},
      {"/empty.xml", false, false, 0, "Rehber boş geldi."},
      {"/other.xml", false, false, 0, "Rehber XMLTV biçiminde değil"},
      {"/bomb.xml.gz", false, false, 0, "Rehber XML değil; okunamadı."},
      {"/endless.xml", true, true, 2, "Rehberde bozuk XML var (no element or text in 4 MiB); öncesindeki 2 program"},
      {"/missing.xml", false, false, 0, "Rehber alınamadı: Kaynak sunucu HTTP 404 döndürdü."},
      {"/sjis.xml", false, false, 0, "Rehberin karakter kodlaması okunamıyor: Shift_JIS."},
  };
  for (const Row& row : rows) {
    const Json reply = ask_guide(tevke.port(), guide_target({source.url(row.path)}, {"trt1.tr"}, DAY0, DAY0 + 86400));
    const Json& g = reply["guides"][0];
    EXPECT_EQ(g["ok"].get<bool>(), row.ok) << row.path << " " << g.dump();
    EXPECT_EQ(g["partial"].get<bool>(), row.partial) << row.path;
    if (row.programmes >= 0) {
      EXPECT_EQ(g["programmes"].get<int>(), row.programmes) << row.path;
    }
    EXPECT_NE(g["message"].get<std::string>().find(row.message_part), std::string::npos)
        << row.path << ": " << g["message"];
  }
}

TEST(GuideRoute, RefusedAddressesAndGuards) {
  ServerRunner tevke;
  const std::string self = "http://127.0.0.1:" + std::to_string(tevke.port()) + "/api/health";
  // A guide that redirects into the server is refused before the hop.
  FixtureSource source;
  source.on("/guide.xml", Reply::redirect(302, self));
  const Json redirected = ask_guide(tevke.port(), guide_target({source.url("/guide.xml")}, {}, DAY0, DAY0 + 60));
  EXPECT_FALSE(redirected["guides"][0]["ok"].get<bool>());
  EXPECT_EQ(redirected["guides"][0]["message"], "Rehber alınamadı: Adres geçersiz.");
  const Json reply = ask_guide(tevke.port(), guide_target({self, "ftp://example/guide.xml"}, {}, DAY0, DAY0 + 60));
  ASSERT_EQ(reply["guides"].size(), 2u);
  for (const auto& g : reply["guides"]) {
    EXPECT_FALSE(g["ok"].get<bool>());
    EXPECT_EQ(g["message"], "Geçersiz rehber adresi.");
  }
  // No guide at all, and a request from another site.
  EXPECT_EQ(http_request(tevke.port(), "GET", "/api/guide?ch=a").status, 400);
  EXPECT_EQ(http_request(tevke.port(), "GET", guide_target({"http://127.0.0.1:9/x"}, {}, DAY0, DAY0 + 1),
                         {"Origin: http://evil.example"})
                .status,
            403);
}

// Many players asking for one guide at once: one read of the source, the same answer for
// all; a guide asked for while another is read waits only for its own.
TEST(GuideRoute, ConcurrentAsksReadOnce) {
  FixtureSource source;
  Reply slow = Reply::text(small_guide(), "text/xml");
  slow.trickle_bytes = 200;
  slow.trickle_every = std::chrono::milliseconds(20);
  source.on("/slow.xml", slow);
  source.on("/other.xml", Reply::text(small_guide(), "text/xml"));
  ServerRunner tevke;
  constexpr int CLIENTS = 12;
  std::vector<std::thread> threads;
  std::vector<std::vector<std::string>> titles(CLIENTS);
  for (int i = 0; i < CLIENTS; ++i) {
    threads.emplace_back([&, i] {
      const std::string path = i % 4 == 3 ? "/other.xml" : "/slow.xml";
      const auto reply = test::raw_exchange(
          "127.0.0.1", tevke.port(),
          "GET " + guide_target({source.url(path)}, {"trt1.tr"}, DAY0, DAY0 + 86400) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
          std::chrono::seconds(30));
      const Json body = Json::parse(reply.body, nullptr, false);
      if (body.is_object()) titles[static_cast<std::size_t>(i)] = titles_of(body["channels"][0]);
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& got : titles) EXPECT_EQ(got, (std::vector<std::string>{"Sabah", "Haberler & Hava", "Dizi"}));
  EXPECT_EQ(source.requests_for("/slow.xml").size(), 1u);
  EXPECT_EQ(source.requests_for("/other.xml").size(), 1u);
}

// 10,000 channels x 7 days of programmes an hour and a half long (about 150 MB of XML),
// served gzipped.
// Too slow under the sanitizers, whose builds cover the same code with the small guides.
TEST(GuideRoute, FullSizeGuide) {
#ifdef TEVKE_SANITIZED
  GTEST_SKIP() << "full-size guide: plain build only";
#endif
  constexpr int CHANNELS = 10000;
  constexpr int SLOT = 5400;
  constexpr int SLOTS = 7 * 86400 / SLOT;
  std::string xml;
  xml.reserve(160u << 20);
  xml += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tv generator-info-name=\"test\">\n";
  char buf[512];
  for (int c = 0; c < CHANNELS; ++c) {
    std::snprintf(buf, sizeof buf, "<channel id=\"kanal%d.tr\"><display-name>Kanal %d</display-name></channel>\n", c, c);
    xml += buf;
  }
  for (int c = 0; c < CHANNELS; ++c) {
    for (int h = 0; h < SLOTS; ++h) {
      std::snprintf(buf, sizeof buf,
                    "<programme start=\"%s\" stop=\"%s\" channel=\"kanal%d.tr\"><title>Program %d</title>"
                    "<desc>Kanal %d, bölüm %d.</desc></programme>\n",
                    stamp(DAY0 + h * SLOT).c_str(), stamp(DAY0 + (h + 1) * SLOT).c_str(), c, h % 40, c, h);
      xml += buf;
    }
  }
  xml += "</tv>\n";
  EXPECT_GT(xml.size(), 130u << 20);
  FixtureSource source;
  // Compressed once, quickly, and known by its magic alone (no Content-Encoding).
  source.on("/big.xml.gz", Reply::text(fast_gzip(xml), "application/gzip"));
  xml = std::string();
  ServerRunner tevke;
  std::vector<std::string> channels;
  for (int c = 0; c < 50; ++c) channels.push_back("kanal" + std::to_string(c * 199) + ".tr");
  const auto began = std::chrono::steady_clock::now();
  Json answer = ask_guide(tevke.port(),
                                guide_target({source.url("/big.xml.gz")}, channels, DAY0 + 86400, DAY0 + 86400 + 6 * 3600),
                                std::chrono::seconds(240));
  std::printf("full-size guide read and answered in %.1f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
  ASSERT_TRUE(answer.is_object());
  const Json g = answer["guides"][0];
  ASSERT_TRUE(g["ok"].get<bool>()) << g.dump();
  EXPECT_FALSE(g["partial"].get<bool>());
  EXPECT_EQ(g["channels"], CHANNELS);
  EXPECT_EQ(g["programmes"], CHANNELS * SLOTS);
  ASSERT_EQ(answer["channels"].size(), 50u);
  // Six hours from a slot boundary: four programmes each.
  for (const auto& ch : answer["channels"]) EXPECT_EQ(ch["programmes"].size(), 4u) << ch["key"];
  EXPECT_EQ(answer["channels"][1]["programmes"][0]["desc"], "Kanal 199, bölüm 16.");
}

}  // namespace
}  // namespace tevke
