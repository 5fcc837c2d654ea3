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

// Percent-codes `bytes` onto the end of `out`, sized once and written in place.
void append_encoded(std::string& out, std::string_view bytes) {
  append_percent_encoded(out, bytes, PercentKeep::Unreserved);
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
  const auto dot_segment = [&](std::size_t from, std::size_t to) {
    return (to - from == 1 && ref[from] == '.') || (to - from == 2 && ref[from] == '.' && ref[from + 1] == '.');
  };
  bool in_path = true;
  std::size_t segment = 0;
  for (std::size_t i = 0; i < ref.size(); ++i) {
    const char c = ref[i];
    if (c == '\t' || c == '\r' || c == '\n') return false;
    if (!in_path) continue;
    if (c == ':') return false;
    if (c == '/' || c == '?' || c == '#') {
      if (dot_segment(segment, i)) return false;
      segment = i + 1;
      in_path = c == '/';
    }
  }
  return !in_path || !dot_segment(segment, ref.size());
}

// Writes relay links for one base and suffix, with the base's directory worked out once.
class LinkWriter {
 public:
  LinkWriter(std::string_view base, std::string_view suffix) : base_(base), suffix_(suffix) {
    std::string probe = resolve_reference(base, "x");
    if (!probe.empty() && probe.back() == 'x' && is_http_address(probe)) {
      probe.pop_back();
      directory_link_ = std::string(kLinkPrefix);
      append_encoded(directory_link_, probe);
      fast_ = true;
    }
  }

  // Upper bound of what a link adds to a reference of its own.
  std::size_t link_overhead() const {
    return (fast_ ? directory_link_.size() : kLinkPrefix.size() + 3 * base_.size()) + suffix_.size();
  }

  // Appends proxify(ref) to `out`.
  void append(std::string& out, std::string_view ref) const {
    ref = trim_unicode_space(ref);
    if (is_http_address(ref)) {
      // An absolute http(s) reference resolves to itself, as written.
      write_link(out, ref);
    } else if (fast_ && is_plain_relative(ref)) {
      out.append(directory_link_);
      append_encoded(out, ref);
      out.append(suffix_);
    } else {
      const std::string resolved = resolve_reference(base_, ref);
      if (is_http_address(resolved)) {
        write_link(out, resolved);
      } else {
        out.append(ref);
      }
    }
  }

 private:
  void write_link(std::string& out, std::string_view address) const {
    out.append(kLinkPrefix);
    append_encoded(out, address);
    out.append(suffix_);
  }

  std::string_view base_;
  std::string_view suffix_;
  // "/proxy?url=" and the coded base directory (up to where a file name starts), the
  // head of every link to a plain relative reference.
  std::string directory_link_;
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
  // carrying the coded base directory and the suffix, with its own few "/" and "." coded
  // too; the rest is copied. Reserving that once keeps the buffer from being regrown.
  const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  std::string out;
  out.reserve(text.size() + text.size() / 8 + (lines / 2 + 1) * links.link_overhead());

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
