// A streaming XMLTV reader on expat: bytes go in as they arrive, channels and finished
// programmes go straight to a sink, so a guide of hundreds of megabytes is
// never held whole.
#pragma once

#include "tevke/common/misread_utf8.h"
#include "tevke/guide/guide_index.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tevke::guide {

// "20261217060000 +0300" (seconds optional, zone "+hhmm", "+hh:mm", "Z" or none for
// UTC) as seconds since the epoch; none when the text does not start with 12 digits of a
// valid date and time.
std::optional<std::int64_t> parse_xmltv_time(std::string_view text);

// Line breaks as XML counts them: LF, CR LF, and a CR alone.
std::uint64_t xml_line_breaks(std::string_view text);

// One parser per document. Not thread-safe: one thread feeds it. Owns its expat parser;
// `sink` must outlive it.
class XmltvParser {
 public:
  explicit XmltvParser(GuideIndexBuilder& sink);
  ~XmltvParser();
  XmltvParser(const XmltvParser&) = delete;
  XmltvParser& operator=(const XmltvParser&) = delete;

  // Makes this parser read a document from a point between two children of its root
  // (read by someone else up to there): `prologue` (the document's bytes before its root
  // element) and an opening <tv> are read first, and error messages count lines as if
  // `lines_before` lines had come before the first byte fed. Call before feed().
  void resume(std::string_view prologue, std::uint64_t lines_before);

  // Parses the next bytes of the document. False once the document is found broken
  // (not well-formed, a root element other than <tv>, text before the first "<", or more
  // than 4 MiB without a single element or text: one endless token, which the parser
  // would otherwise keep buffering); what was complete before the fault stays in the
  // sink, and later input is ignored.
  bool feed(std::string_view data);
  // The end of the document. False when it was broken or cut off (an element left open).
  bool finish();

  // Reads children of the root, as XmltvReader cuts them, without expat when they are in
  // the plain form of read_plain_xml(): the same as resume(), feed(children) and the
  // closing root would give, for a document in UTF-8 without an internal DTD. False when
  // they are in another form or broken; the sink may then hold part of them, and the
  // caller reads them again with feed() into an emptied sink. Use instead of feed().
  bool read_plain(std::string_view children);

  // The document's root was <tv>.
  bool is_xmltv() const { return root_seen_ && root_ok_; }
  // No byte of markup has been read yet (an empty body).
  bool empty() const { return !root_seen_; }
  // Expat's description of the fault and its line, in English; empty when none.
  const std::string& error() const { return error_; }
  // True when the fault is a document that ended early rather than a malformed one.
  bool cut_off() const { return cut_off_; }
  // The character set the document declares when it is one that cannot be read (not
  // Unicode, Latin-1, ASCII or a single-byte set the system knows); empty otherwise.
  const std::string& unread_charset() const { return unread_charset_; }

 private:
  struct Expat;
  static void on_start(void* self, const char* name, const char** attrs);
  static void on_end(void* self, const char* name);
  static void on_text(void* self, const char* text, int length);
  static void on_declaration(void* self, const char* version, const char* encoding, int standalone);
  // `text` as the document meant it (see misread_).
  std::string_view meant(std::string_view text, bool cut_short);
  void start(const char* name, const char** attrs);
  void end(const char* name);
  void text(std::string_view text);
  bool feed_now(std::string_view data);
  void fail_with_expat();
  void fail(std::string message);

  GuideIndexBuilder& sink_;
  std::unique_ptr<Expat> expat_;
  bool failed_ = false;
  bool started_ = false;          // a byte other than blanks (and a byte-order mark) was seen
  std::uint64_t fed_ = 0;         // bytes handed to expat
  std::uint64_t last_event_ = 0;  // fed_ when expat last reported something
  bool root_seen_ = false;
  bool root_ok_ = false;
  bool cut_off_ = false;
  std::string error_;
  std::string unread_charset_;
  std::string bom_held_;  // the first bytes of a byte-order mark (or of UTF-16) not yet whole
  std::int64_t line_shift_ = 0;  // added to expat's line numbers (see resume())
  // Set when the document declares a single-byte set: its texts may be UTF-8 all the
  // same, read one byte per character, and are then recovered into recovered_.
  std::optional<MisreadUtf8> misread_;
  std::string recovered_;

  enum class Field { None, DisplayName, Title, SubTitle, Desc, Category };
  int depth_ = 0;
  bool in_channel_ = false;
  bool in_programme_ = false;
  Field field_ = Field::None;
  std::size_t field_limit_ = 0;
  std::string text_;  // the field being read

  // The element being read.
  std::string channel_id_;
  std::vector<std::string> names_;
  std::string icon_;
  std::string last_stop_text_;  // the stop attribute of the last programme, and its time
  std::optional<std::int64_t> last_stop_;
  std::int64_t start_ = 0;
  std::int64_t stop_ = 0;
  bool start_ok_ = false;
  std::string title_, subtitle_, desc_, category_;
};

}  // namespace tevke::guide
