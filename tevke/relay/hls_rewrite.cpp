// HLS playlist rewriting: one pass over the playlist into one reserved output buffer.
#include "tevke/relay/hls_rewrite.h"

#include "tevke/common/text.h"
#include "tevke/common/url.h"
#include "tevke/relay/unicode_space.h"

#include <algorithm>
#include <array>

namespace tevke::relay {
namespace {

constexpr std::string_view kLinkPrefix = "/proxy?url=";
constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kUriAttr = "URI=\"";

constexpr std::array<bool, 256> make_unreserved() {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  t['_'] = t['.'] = t['-'] = t['~'] = true;
  return t;
}
constexpr std::array<bool, 256> kUnreserved = make_unreserved();

// Bytes that may start a line break: LF, CR, VT, FF, 1C..1E, and the lead bytes of
// U+0085 (C2 85) and U+2028/U+2029 (E2 80 A8/A9).
constexpr std::array<bool, 256> make_break_start() {
  std::array<bool, 256> t{};
  for (int c : {0x0A, 0x0B, 0x0C, 0x0D, 0x1C, 0x1D, 0x1E, 0xC2, 0xE2}) t[c] = true;
  return t;
}
constexpr std::array<bool, 256> kBreakStart = make_break_start();

inline unsigned char byte_at(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }

// Byte length of the line break at s[i], 0 when there is none.
std::size_t break_length(std::string_view s, std::size_t i) {
  const unsigned char c = byte_at(s, i);
  if (!kBreakStart[c]) return 0;
  if (c == 0x0D) return (i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1;
  if (c == 0xC2) return (i + 1 < s.size() && byte_at(s, i + 1) == 0x85) ? 2 : 0;
  if (c == 0xE2) {
    return (i + 2 < s.size() && byte_at(s, i + 1) == 0x80 && (byte_at(s, i + 2) == 0xA8 || byte_at(s, i + 2) == 0xA9))
               ? 3
               : 0;
  }
  return 1;
}

void append_encoded(std::string& out, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (kUnreserved[c]) {
      out.push_back(ch);
    } else {
      const char esc[3] = {'%', kHex[c >> 4], kHex[c & 0xF]};
      out.append(esc, 3);
    }
  }
}

bool is_http_address(std::string_view s) {
  return starts_with_icase(s, "http://") || starts_with_icase(s, "https://");
}

// A relative reference that is a plain path (no scheme, no authority, no leading "/",
// "?" or "#", no "." or ".." segment, nothing that URL splitting would strip): its
// resolution against a base is the base's resolved directory followed by the reference
// as written, so it needs no splitting of its own.
bool is_plain_relative(std::string_view ref) {
  if (ref.empty()) return false;
  const auto first = byte_at(ref, 0);
  if (first <= 0x20 || first == '/' || first == '?' || first == '#') return false;
  if (ref.find_first_of("\t\r\n") != std::string_view::npos) return false;
  const std::string_view path = ref.substr(0, ref.find_first_of("?#"));
  if (path.find(':') != std::string_view::npos) return false;
  std::size_t start = 0;
  while (true) {
    const auto slash = path.find('/', start);
    const std::string_view seg = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (seg == "." || seg == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Writes relay links for one base and suffix, with the base's directory worked out once.
class LinkWriter {
 public:
  LinkWriter(std::string_view base, std::string_view suffix) : base_(base), suffix_(suffix) {
    std::string probe = resolve_reference(base, "x");
    if (!probe.empty() && probe.back() == 'x' && is_http_address(probe)) {
      probe.pop_back();
      directory_ = std::move(probe);
      fast_ = true;
    }
  }

  // Appends proxify(ref) to `out`.
  void append(std::string& out, std::string_view ref) const {
    ref = trim_unicode_space(ref);
    if (is_http_address(ref)) {
      // An absolute http(s) reference resolves to itself, as written.
      write_link(out, {}, ref);
    } else if (fast_ && is_plain_relative(ref)) {
      write_link(out, directory_, ref);
    } else {
      const std::string resolved = resolve_reference(base_, ref);
      if (is_http_address(resolved)) {
        write_link(out, {}, resolved);
      } else {
        out.append(ref);
      }
    }
  }

 private:
  void write_link(std::string& out, std::string_view head, std::string_view tail) const {
    out.append(kLinkPrefix);
    append_encoded(out, head);
    append_encoded(out, tail);
    out.append(suffix_);
  }

  std::string_view base_;
  std::string_view suffix_;
  std::string directory_;  // resolved base directory, ending where a file name starts
  bool fast_ = false;
};

void rewrite_tag(std::string& out, std::string_view line, const LinkWriter& links) {
  std::size_t pos = 0;
  while (true) {
    const auto match = line.find(kUriAttr, pos);
    if (match == std::string_view::npos) break;
    const std::size_t value = match + kUriAttr.size();
    const auto close = line.find('"', value);
    if (close == std::string_view::npos) break;  // no closing quote: no later match either
    out.append(line.substr(pos, value - pos));
    links.append(out, line.substr(value, close - value));
    out.push_back('"');
    pos = close + 1;
  }
  out.append(line.substr(pos));
}

// Leading byte-order marks and white space before the first line's content.
std::string_view strip_leading_bom(std::string_view line) {
  while (!line.empty()) {
    if (line.substr(0, kBom.size()) == kBom) {
      line.remove_prefix(kBom.size());
    } else if (const std::size_t n = space_length_at(line, 0)) {
      line.remove_prefix(n);
    } else {
      break;
    }
  }
  return line;
}

}  // namespace

std::string proxify(std::string_view ref, std::string_view base, std::string_view suffix) {
  std::string out;
  LinkWriter(base, suffix).append(out, ref);
  return out;
}

std::string rewrite_hls(std::string_view text, std::string_view base, std::string_view suffix) {
  const LinkWriter links(base, suffix);

  // Roughly every other line of a media playlist is a reference that grows into a link
  // carrying the encoded base directory and the suffix; the rest is copied.
  const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  std::string out;
  out.reserve(text.size() + text.size() / 2 + (lines / 2 + 1) * (kLinkPrefix.size() + suffix.size() + base.size() * 3 / 2));

  bool at_start = true;
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    std::size_t j = i, brk = 0;
    while (j < n && (brk = break_length(text, j)) == 0) ++j;
    std::string_view line = trim_unicode_space(text.substr(i, j - i));
    i = j + brk;
    if (at_start) {
      line = strip_leading_bom(line);
      if (line.empty()) continue;
      at_start = false;
    }
    if (line.empty()) continue;
    if (line.front() == '#') {
      rewrite_tag(out, line, links);
    } else {
      links.append(out, line);
    }
    out.push_back('\n');
  }
  if (out.empty()) out.push_back('\n');
  return out;
}

}  // namespace tevke::relay
