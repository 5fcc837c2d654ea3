// The plain-form XML reader: byte tables for text and values, a stack of open names, and
// a refusal wherever expat's verdict could differ.
#include "tevke/guide/plain_xml.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace tevke::guide {
namespace {

// The longest tag read here; a longer one is left to expat, which limits how long it
// goes without reporting anything.
constexpr std::size_t TAG_LIMIT = std::size_t{1} << 20;

// What a byte means in text (between tags) and in a quoted attribute value.
enum Class : unsigned char {
  PLAIN,  // itself
  LT,     // ends text; refused in a value
  AMP,    // a reference
  CR,     // a line end to normalise in text; refused in a value
  BLANK,  // tab or LF in a value, where it stands for a space
  RSQB,   // "]": "]]>" is refused in text
  QUOTE,  // ends a value when it is the opening quote
  HIGH,   // the first byte of a UTF-8 sequence (checked)
  NO,     // a control character, or one left to expat (DEL)
};

constexpr std::array<unsigned char, 256> make_table(bool value) {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if (c < 0x20 || c == 0x7F) {
      t[c] = NO;
    } else if (c >= 0x80) {
      t[c] = HIGH;
    } else {
      t[c] = PLAIN;
    }
  }
  t['\t'] = t['\n'] = value ? BLANK : PLAIN;
  t['\r'] = value ? NO : CR;
  t['<'] = value ? NO : LT;
  t['&'] = AMP;
  if (value) {
    t['"'] = t['\''] = QUOTE;
  } else {
    t[']'] = RSQB;
  }
  return t;
}

constexpr std::array<unsigned char, 256> TEXT = make_table(false);
constexpr std::array<unsigned char, 256> VALUE = make_table(true);

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

bool is_name_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
}

bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

bool in(unsigned char c, unsigned char low, unsigned char high) { return c >= low && c <= high; }

// The length of the well-formed UTF-8 sequence at `p` that XML allows (no surrogates,
// U+FFFE or U+FFFF), or 0.
std::size_t utf8_length(const char* p, const char* end) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(p[i]); };
  const auto left = static_cast<std::size_t>(end - p);
  const unsigned char b = at(0);
  if (in(b, 0xC2, 0xDF)) return left >= 2 && in(at(1), 0x80, 0xBF) ? 2 : 0;
  if (in(b, 0xE0, 0xEF)) {
    if (left < 3 || !in(at(2), 0x80, 0xBF)) return 0;
    const unsigned char low = b == 0xE0 ? 0xA0 : 0x80;
    const unsigned char high = b == 0xED ? 0x9F : 0xBF;
    if (!in(at(1), low, high)) return 0;
    if (b == 0xEF && at(1) == 0xBF && at(2) >= 0xBE) return 0;  // U+FFFE, U+FFFF
    return 3;
  }
  if (in(b, 0xF0, 0xF4)) {
    if (left < 4 || !in(at(2), 0x80, 0xBF) || !in(at(3), 0x80, 0xBF)) return 0;
    const unsigned char low = b == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = b == 0xF4 ? 0x8F : 0xBF;
    return in(at(1), low, high) ? 4 : 0;
  }
  return 0;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A character reference's code point when XML allows it and it is not a control
// character (a referenced tab or line end escapes the normalisations, left to expat).
bool referable(std::uint64_t cp) {
  return (cp >= 0x20 && cp < 0x7F) || (cp >= 0xA0 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
         (cp >= 0x10000 && cp <= 0x10FFFF);
}

class Reader {
 public:
  Reader(std::string_view content, PlainXmlHandler& handler)
      : p_(content.data()), end_(content.data() + content.size()), handler_(handler) {}

  bool run() {
    while (p_ < end_) {
      if (*p_ == '<') {
        if (!tag()) return false;
      } else if (!text()) {
        return false;
      }
    }
    return open_.empty();
  }

 private:
  // A reference at p_ ("&"), appended to `out`; false when it is not one read here.
  bool reference(std::string& out) {
    const std::size_t window = std::min<std::size_t>(static_cast<std::size_t>(end_ - p_), 12);
    const auto* semi = static_cast<const char*>(std::memchr(p_, ';', window));
    if (!semi) return false;
    const std::string_view name(p_ + 1, static_cast<std::size_t>(semi - p_ - 1));
    if (name == "lt") {
      out += '<';
    } else if (name == "gt") {
      out += '>';
    } else if (name == "amp") {
      out += '&';
    } else if (name == "quot") {
      out += '"';
    } else if (name == "apos") {
      out += '\'';
    } else {
      if (name.size() < 2 || name[0] != '#') return false;
      const bool hex = name[1] == 'x';
      const std::string_view digits = name.substr(hex ? 2 : 1);
      if (digits.empty()) return false;
      std::uint64_t cp = 0;
      for (const char c : digits) {
        int d;
        if (c >= '0' && c <= '9') {
          d = c - '0';
        } else if (hex && c >= 'a' && c <= 'f') {
          d = c - 'a' + 10;
        } else if (hex && c >= 'A' && c <= 'F') {
          d = c - 'A' + 10;
        } else {
          return false;
        }
        cp = cp * (hex ? 16 : 10) + static_cast<std::uint64_t>(d);
      }
      if (!referable(cp)) return false;
      append_utf8(out, static_cast<std::uint32_t>(cp));
    }
    p_ = semi + 1;
    return true;
  }

  // Text up to the next "<" or the end.
  bool text() {
    const char* from = p_;
    bool copied = false;
    scratch_.clear();
    while (true) {
      while (p_ < end_ && TEXT[static_cast<unsigned char>(*p_)] == PLAIN) ++p_;
      if (p_ == end_ || *p_ == '<') break;
      switch (TEXT[static_cast<unsigned char>(*p_)]) {
        case HIGH: {
          const std::size_t n = utf8_length(p_, end_);
          if (n == 0) return false;
          p_ += n;
          break;
        }
        case RSQB:
          if (end_ - p_ >= 3 && p_[1] == ']' && p_[2] == '>') return false;
          ++p_;
          break;
        case CR:
          scratch_.append(from, p_);
          scratch_ += '\n';
          p_ += p_ + 1 < end_ && p_[1] == '\n' ? 2 : 1;
          from = p_;
          copied = true;
          break;
        case AMP:
          scratch_.append(from, p_);
          if (!reference(scratch_)) return false;
          from = p_;
          copied = true;
          break;
        default:
          return false;
      }
    }
    if (!copied) {
      handler_.text(std::string_view(from, static_cast<std::size_t>(p_ - from)));
    } else {
      scratch_.append(from, p_);
      handler_.text(scratch_);
    }
    return true;
  }

  // A name at p_, or an empty view.
  std::string_view name() {
    const char* from = p_;
    if (p_ == end_ || !is_name_start(*p_)) return {};
    while (p_ < end_ && is_name_char(*p_)) ++p_;
    return {from, static_cast<std::size_t>(p_ - from)};
  }

  bool skip_spaces() {
    const char* from = p_;
    while (p_ < end_ && is_space(*p_)) ++p_;
    return p_ != from;
  }

  // A quoted value at p_, appended to tag_.
  bool value() {
    if (p_ == end_ || (*p_ != '"' && *p_ != '\'')) return false;
    const char quote = *p_++;
    while (true) {
      const char* from = p_;
      while (p_ < end_ && VALUE[static_cast<unsigned char>(*p_)] == PLAIN) ++p_;
      tag_.append(from, p_);
      if (p_ == end_) return false;
      switch (VALUE[static_cast<unsigned char>(*p_)]) {
        case QUOTE:
          if (*p_ == quote) {
            ++p_;
            return true;
          }
          tag_ += *p_++;
          break;
        case BLANK:
          tag_ += ' ';
          ++p_;
          break;
        case HIGH: {
          const std::size_t n = utf8_length(p_, end_);
          if (n == 0) return false;
          tag_.append(p_, n);
          p_ += n;
          break;
        }
        case AMP:
          if (!reference(tag_)) return false;
          break;
        default:
          return false;
      }
    }
  }

  // A start, end or empty-element tag at p_ ("<").
  bool tag() {
    const char* from = p_++;
    if (p_ < end_ && *p_ == '/') {
      ++p_;
      const std::string_view closed = name();
      skip_spaces();
      if (closed.empty() || p_ == end_ || *p_ != '>' || open_.empty() || open_.back() != closed) return false;
      ++p_;
      open_.pop_back();
      tag_.assign(closed);
      handler_.end(tag_.c_str());
      return true;
    }
    const std::string_view opened = name();
    if (opened.empty()) return false;  // also "<!" and "<?"
    tag_.assign(opened);
    tag_ += '\0';
    names_.clear();
    offsets_.clear();
    bool empty = false;
    while (true) {
      const bool spaced = skip_spaces();
      if (p_ == end_) return false;
      if (*p_ == '>') {
        ++p_;
        break;
      }
      if (*p_ == '/') {
        if (end_ - p_ < 2 || p_[1] != '>') return false;
        p_ += 2;
        empty = true;
        break;
      }
      if (!spaced) return false;
      const std::string_view attribute = name();
      if (attribute.empty()) return false;
      for (const std::string_view seen : names_)
        if (seen == attribute) return false;  // expat refuses a repeated attribute
      names_.push_back(attribute);
      skip_spaces();
      if (p_ == end_ || *p_ != '=') return false;
      ++p_;
      skip_spaces();
      offsets_.push_back(tag_.size());
      tag_.append(attribute);
      tag_ += '\0';
      offsets_.push_back(tag_.size());
      if (!value()) return false;
      tag_ += '\0';
    }
    if (static_cast<std::size_t>(p_ - from) > TAG_LIMIT) return false;
    attrs_.clear();
    for (const std::size_t offset : offsets_) attrs_.push_back(tag_.data() + offset);
    attrs_.push_back(nullptr);
    handler_.start(tag_.data(), attrs_.data());
    if (empty) {
      handler_.end(tag_.data());
    } else {
      open_.push_back(opened);
    }
    return true;
  }

  const char* p_;
  const char* const end_;
  PlainXmlHandler& handler_;
  std::vector<std::string_view> open_;   // names of the open elements, in the content
  std::string scratch_;                  // a text whose references or line ends changed
  std::string tag_;                      // the tag's name and attributes, each NUL-terminated
  std::vector<std::string_view> names_;  // the tag's attribute names so far
  std::vector<std::size_t> offsets_;     // into tag_: attribute names and values
  std::vector<const char*> attrs_;
};

}  // namespace

bool read_plain_xml(std::string_view content, PlainXmlHandler& handler) { return Reader(content, handler).run(); }

}  // namespace tevke::guide
