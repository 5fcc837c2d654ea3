// The XMLTV reader: expat callbacks collect one <channel> or <programme> at a time.
#include "tevke/guide/xmltv_parser.h"

#include "tevke/common/utf8.h"
#include "tevke/guide/plain_xml.h"
#include "tevke/guide/xml_charsets.h"

#include <expat.h>

#include <cstring>

namespace tevke::guide {
namespace {

// Longest texts kept, in bytes (cut at a character boundary): guides carry the odd
// multi-kilobyte description, which the grid never shows whole.
constexpr std::size_t NAME_LIMIT = 256;
constexpr std::size_t TITLE_LIMIT = 512;
constexpr std::size_t DESC_LIMIT = 4096;
// The most bytes the parser may take without reporting anything (see feed()).
constexpr std::uint64_t SILENCE_LIMIT = 4u << 20;

constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";
// How UTF-16 documents begin: a byte-order mark, or the first "<" without one.
constexpr std::string_view UTF16_STARTS[] = {"\xFF\xFE", "\xFE\xFF", {"<\0", 2}, {"\0<", 2}};

bool is_utf16_start(std::string_view data) {
  for (const std::string_view start : UTF16_STARTS)
    if (data.starts_with(start)) return true;
  return false;
}

// The bytes so far could still grow into a byte-order mark or the start of UTF-16.
bool could_begin_mark(std::string_view held) {
  if (held.size() < UTF8_BOM.size() && UTF8_BOM.starts_with(held)) return true;
  for (const std::string_view start : UTF16_STARTS)
    if (held.size() < start.size() && start.starts_with(held)) return true;
  return false;
}

// Days from 1970-01-01 to a civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (s.size() < at + n) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Names are short: compared here rather than by a call for each (several per programme).
bool named(const char* name, const char* want) {
  for (; *want; ++name, ++want)
    if (*name != *want) return false;
  return *name == '\0';
}

const char* attribute(const char** attrs, const char* name) {
  for (std::size_t i = 0; attrs[i]; i += 2) {
    if (named(attrs[i], name)) return attrs[i + 1];
  }
  return nullptr;
}

}  // namespace

std::optional<std::int64_t> parse_xmltv_time(std::string_view s) {
  int year, month, day, hour, minute, second = 0;
  if (!digits(s, 0, 4, year) || !digits(s, 4, 2, month) || !digits(s, 6, 2, day) || !digits(s, 8, 2, hour) ||
      !digits(s, 10, 2, minute))
    return std::nullopt;
  std::size_t pos = 12;
  if (digits(s, 12, 2, second)) pos = 14;
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  std::int64_t t = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                   hour * 3600 + minute * 60 + second;
  while (pos < s.size() && s[pos] == ' ') ++pos;
  if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const int sign = s[pos] == '-' ? -1 : 1;
    int zh = 0, zm = 0;
    if (digits(s, pos + 1, 2, zh)) {
      std::size_t mpos = pos + 3;
      if (mpos < s.size() && s[mpos] == ':') ++mpos;
      if (!digits(s, mpos, 2, zm)) zm = 0;
      t -= sign * (zh * 3600 + zm * 60);
    }
  }
  return t;
}

std::uint64_t xml_line_breaks(std::string_view text) {
  std::uint64_t n = 0;
  for (const char* at = text.data(); const void* lf = std::memchr(at, '\n', text.data() + text.size() - at); ++n)
    at = static_cast<const char*>(lf) + 1;
  // A CR counts where no LF follows it; most documents have none at all.
  for (std::size_t i = text.find('\r'); i != std::string_view::npos; i = text.find('\r', i + 1)) {
    if (i + 1 == text.size() || text[i + 1] != '\n') ++n;
  }
  return n;
}

struct XmltvParser::Expat {
  XML_Parser parser = nullptr;
  ~Expat() {
    if (parser) XML_ParserFree(parser);
  }
};

XmltvParser::XmltvParser(GuideIndexBuilder& sink) : sink_(sink), expat_(std::make_unique<Expat>()) {
  expat_->parser = XML_ParserCreate(nullptr);
  if (!expat_->parser) throw std::bad_alloc();
  XML_SetUserData(expat_->parser, this);
  XML_SetElementHandler(expat_->parser, &XmltvParser::on_start, &XmltvParser::on_end);
  XML_SetCharacterDataHandler(expat_->parser, &XmltvParser::on_text);
  XML_SetXmlDeclHandler(expat_->parser, &XmltvParser::on_declaration);
  // No external entities or DTDs are ever read; expat's own guard limits entity growth.
  XML_SetParamEntityParsing(expat_->parser, XML_PARAM_ENTITY_PARSING_NEVER);
  read_single_byte_charsets(expat_->parser, &unread_charset_);
}

XmltvParser::~XmltvParser() = default;

void XmltvParser::on_start(void* self, const char* name, const char** attrs) {
  auto* parser = static_cast<XmltvParser*>(self);
  parser->last_event_ = parser->fed_;
  parser->start(name, attrs);
}

void XmltvParser::on_end(void* self, const char* name) {
  auto* parser = static_cast<XmltvParser*>(self);
  parser->last_event_ = parser->fed_;
  parser->end(name);
}

void XmltvParser::on_text(void* self, const char* text, int length) {
  auto* parser = static_cast<XmltvParser*>(self);
  parser->last_event_ = parser->fed_;
  if (length > 0) parser->text(std::string_view(text, static_cast<std::size_t>(length)));
}

void XmltvParser::text(std::string_view text) {
  if (field_ == Field::None) return;
  const std::size_t room = field_limit_ + 4 - std::min(text_.size(), field_limit_ + 4);
  text_.append(text.substr(0, room));
}

void XmltvParser::on_declaration(void* self, const char*, const char* encoding, int) {
  if (!encoding) return;
  auto* parser = static_cast<XmltvParser*>(self);
  if (const auto set = xml_single_byte_set(encoding)) parser->misread_.emplace(*set);
}

std::string_view XmltvParser::meant(std::string_view text, bool cut_short) {
  if (!misread_) return text;
  auto bytes = misread_->recover(text, cut_short);
  if (!bytes) return text;
  recovered_ = std::move(*bytes);
  return recovered_;
}

void XmltvParser::start(const char* name, const char** attrs) {
  ++depth_;
  if (depth_ == 1) {
    root_seen_ = true;
    root_ok_ = named(name, "tv");
    if (!root_ok_) {
      error_ = "root element <" + utf8_prefix(utf8_lossy(name), 40) + "> is not <tv>";
      failed_ = true;
      XML_StopParser(expat_->parser, XML_FALSE);
    }
    return;
  }
  if (depth_ == 2) {
    if (named(name, "channel")) {
      in_channel_ = true;
      const char* id = attribute(attrs, "id");
      channel_id_ = meant(id ? id : "", false);
      names_.clear();
      icon_.clear();
    } else if (named(name, "programme")) {
      in_programme_ = true;
      const char* channel = attribute(attrs, "channel");
      channel_id_ = meant(channel ? channel : "", false);
      const char* start = attribute(attrs, "start");
      const char* stop = attribute(attrs, "stop");
      // A programme mostly starts when the one before it stopped: that text is read once.
      std::optional<std::int64_t> start_time;
      if (start) start_time = std::strcmp(start, last_stop_text_.c_str()) == 0 ? last_stop_ : parse_xmltv_time(start);
      const auto stop_time = stop ? parse_xmltv_time(stop) : std::nullopt;
      last_stop_text_.assign(stop ? stop : "");
      last_stop_ = stop_time;
      start_ok_ = start_time.has_value();
      start_ = start_ok_ ? *start_time : 0;
      stop_ = stop_time.value_or(start_);
      title_.clear();
      subtitle_.clear();
      desc_.clear();
      category_.clear();
    }
    return;
  }
  if (depth_ != 3) return;
  field_ = Field::None;
  if (in_channel_) {
    if (named(name, "display-name")) {
      field_ = Field::DisplayName;
      field_limit_ = NAME_LIMIT;
    } else if (named(name, "icon") && icon_.empty()) {
      const char* src = attribute(attrs, "src");
      if (src) icon_ = utf8_prefix(src, 1024);
    }
  } else if (in_programme_) {
    // The first of each field counts (guides repeat them per language).
    if (named(name, "title") && title_.empty()) {
      field_ = Field::Title;
      field_limit_ = TITLE_LIMIT;
    } else if (named(name, "sub-title") && subtitle_.empty()) {
      field_ = Field::SubTitle;
      field_limit_ = TITLE_LIMIT;
    } else if (named(name, "desc") && desc_.empty()) {
      field_ = Field::Desc;
      field_limit_ = DESC_LIMIT;
    } else if (named(name, "category") && category_.empty()) {
      field_ = Field::Category;
      field_limit_ = NAME_LIMIT;
    }
  }
  text_.clear();
}

namespace {

// Trims blanks and cuts at the limit on a character boundary (expat delivers UTF-8);
// `cut_short` tells whether it cut.
std::string_view finished_text(std::string_view raw, std::size_t limit, bool& cut_short) {
  std::size_t b = 0, e = raw.size();
  while (b < e && std::strchr(" \t\r\n", raw[b])) ++b;
  while (e > b && std::strchr(" \t\r\n", raw[e - 1])) --e;
  std::string_view text(raw.data() + b, e - b);
  cut_short = text.size() > limit;
  if (!cut_short) return text;
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

}  // namespace

void XmltvParser::end(const char* name) {
  if (depth_ == 3 && field_ != Field::None) {
    // Assigned, not moved in: the fields keep their buffers from one programme to the next.
    bool cut_short = false;
    const std::string_view finished = finished_text(text_, field_limit_, cut_short);
    const std::string_view value = meant(finished, cut_short);
    switch (field_) {
      case Field::DisplayName: names_.emplace_back(value); break;
      case Field::Title: title_.assign(value); break;
      case Field::SubTitle: subtitle_.assign(value); break;
      case Field::Desc: desc_.assign(value); break;
      case Field::Category: category_.assign(value); break;
      case Field::None: break;
    }
    field_ = Field::None;
    text_.clear();
  } else if (depth_ == 2) {
    if (in_channel_ && named(name, "channel")) {
      sink_.add_channel(channel_id_, names_, icon_);
    } else if (in_programme_ && named(name, "programme") && start_ok_) {
      sink_.add_programme(channel_id_, start_, stop_, title_, subtitle_, desc_, category_);
    }
    in_channel_ = in_programme_ = false;
  }
  --depth_;
}

void XmltvParser::fail_with_expat() {
  failed_ = true;
  if (!error_.empty()) return;
  const XML_Error code = XML_GetErrorCode(expat_->parser);
  cut_off_ = code == XML_ERROR_UNCLOSED_TOKEN || code == XML_ERROR_NO_ELEMENTS ||
             code == XML_ERROR_PARTIAL_CHAR || code == XML_ERROR_UNCLOSED_CDATA_SECTION;
  const char* text = XML_ErrorString(code);
  const auto line = static_cast<std::int64_t>(XML_GetCurrentLineNumber(expat_->parser)) + line_shift_;
  error_ = std::string(text ? text : "XML error") + " at line " + std::to_string(line);
}

void XmltvParser::fail(std::string message) {
  failed_ = true;
  error_ = std::move(message);
  XML_StopParser(expat_->parser, XML_FALSE);
}

void XmltvParser::resume(std::string_view prologue, std::uint64_t lines_before) {
  const auto prologue_lines = static_cast<std::int64_t>(xml_line_breaks(prologue));
  if (feed(prologue)) feed("<tv>");
  line_shift_ = static_cast<std::int64_t>(lines_before) - prologue_lines;
}

bool XmltvParser::feed(std::string_view data) {
  if (failed_) return false;
  if (fed_ == 0 && (!bom_held_.empty() || could_begin_mark(data))) {
    // A mark can come split over pieces: its first bytes wait until it is whole (a piece
    // long enough to show what it begins with goes on without a copy).
    bom_held_.append(data);
    if (could_begin_mark(bom_held_)) return true;
    const std::string whole = std::move(bom_held_);
    bom_held_.clear();
    return feed_now(whole);
  }
  return feed_now(data);
}

bool XmltvParser::feed_now(std::string_view data) {
  if (!started_ && fed_ == 0 && is_utf16_start(data)) started_ = true;  // expat reads UTF-16 itself
  if (!started_) {
    // A document is markup from its first byte on (after blanks and a byte-order mark);
    // anything else is known not to be XML at once.
    std::size_t i = 0;
    if (fed_ == 0 && data.substr(0, 3) == UTF8_BOM) i = 3;
    while (i < data.size() && (data[i] == ' ' || data[i] == '\t' || data[i] == '\r' || data[i] == '\n')) ++i;
    if (i < data.size()) {
      started_ = true;
      if (data[i] != '<') {
        failed_ = true;
        error_ = "text before the first element";
        return false;
      }
    }
  }
  while (!data.empty()) {
    // Pieces of 64 KiB: expat copies each into a buffer of its own, which stays small and warm.
    const int n = static_cast<int>(std::min<std::size_t>(data.size(), 64 << 10));
    if (XML_Parse(expat_->parser, data.data(), n, XML_FALSE) != XML_STATUS_OK) {
      fail_with_expat();
      return false;
    }
    fed_ += static_cast<std::uint64_t>(n);
    data.remove_prefix(static_cast<std::size_t>(n));
    // Expat keeps an unfinished token whole and scans it again as it grows: one endless
    // token would cost memory and time without end.
    if (fed_ - last_event_ > SILENCE_LIMIT) {
      fail("no element or text in " + std::to_string(SILENCE_LIMIT >> 20) + " MiB");
      return false;
    }
  }
  return true;
}

bool XmltvParser::read_plain(std::string_view children) {
  struct Events final : PlainXmlHandler {
    explicit Events(XmltvParser& parser) : parser_(parser) {}
    void start(const char* name, const char** attrs) override { parser_.start(name, attrs); }
    void end(const char* name) override { parser_.end(name); }
    void text(std::string_view text) override { parser_.text(text); }
    XmltvParser& parser_;
  };
  // Inside the root, as a resumed parser would be.
  started_ = root_seen_ = root_ok_ = true;
  depth_ = 1;
  Events events(*this);
  return read_plain_xml(children, events);
}

bool XmltvParser::finish() {
  if (failed_) return false;
  if (!bom_held_.empty()) {
    const std::string held = std::move(bom_held_);
    bom_held_.clear();
    if (!feed_now(held)) return false;
  }
  if (XML_Parse(expat_->parser, "", 0, XML_TRUE) != XML_STATUS_OK) {
    fail_with_expat();
    // A document whose root was opened and never closed ended early.
    if (root_seen_ && depth_ > 0) cut_off_ = true;
    return false;
  }
  return true;
}

}  // namespace tevke::guide
