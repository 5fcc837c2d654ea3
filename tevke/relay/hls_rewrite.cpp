// HLS playlist rewriting: one pass over the playlist into one reserved output buffer.
#include "tevke/relay/hls_rewrite.h"

#include "tevke/common/text.h"
#include "tevke/common/url.h"
#include "tevke/relay/unicode_space.h"

#include <algorithm>
#include <array>
#include <cstring>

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

// The rewritten text: a string reserved once for the estimate and written through a
// cursor, so that a piece costs one copy and no size bookkeeping of std::string. The
// string's size runs a step ahead of the cursor (resize zero-fills, so stepping keeps
// that to the bytes written rather than the whole estimate); it regrows only when the
// estimate falls short.
class Output {
 public:
  explicit Output(std::size_t estimate) { buf_.reserve(estimate); }

  // Makes room for `n` more bytes behind the cursor.
  void room(std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) >= n) return;
    const std::size_t used = size();
    const std::size_t reserved = buf_.capacity() - used;
    buf_.resize(used + std::max(n, std::min(kStep, reserved)));
    p_ = buf_.data() + used;
    end_ = buf_.data() + buf_.size();
  }

  void put(std::string_view s) {
    if (s.empty()) return;  // nothing may be reserved yet: memcpy must not see a null cursor
    room(s.size());
    std::memcpy(p_, s.data(), s.size());
    p_ += s.size();
  }

  void put(char c) {
    room(1);
    *p_++ = c;
  }

  // Percent-codes `bytes` (only ASCII letters, digits and "_.-~" kept).
  void put_encoded(std::string_view bytes) {
    if (bytes.empty()) return;
    room(3 * bytes.size());
    p_ = percent_encode_into(p_, bytes, PercentKeep::Unreserved);
  }

  std::size_t size() const { return p_ ? static_cast<std::size_t>(p_ - buf_.data()) : 0; }

  std::string take() && {
    buf_.resize(size());
    return std::move(buf_);
  }

 private:
  static constexpr std::size_t kStep = 64 * 1024;
  std::string buf_;
  char* p_ = nullptr;
  char* end_ = nullptr;
};

// Writes relay links for one base and suffix, with the base's directory worked out once.
class LinkWriter {
 public:
  LinkWriter(std::string_view base, std::string_view suffix) : base_(base), suffix_(suffix) {
    std::string probe = resolve_reference(base, "x");
    if (!probe.empty() && probe.back() == 'x' && is_http_address(probe)) {
      probe.pop_back();
      directory_link_ = std::string(kLinkPrefix);
      append_percent_encoded(directory_link_, probe, PercentKeep::Unreserved);
      fast_ = true;
    }
  }

  // Upper bound of what a link adds to a reference of its own.
  std::size_t link_overhead() const {
    return (fast_ ? directory_link_.size() : kLinkPrefix.size() + 3 * base_.size()) + suffix_.size();
  }

  // Writes proxify(ref).
  void append(Output& out, std::string_view ref) const {
    ref = trim_unicode_space(ref);
    if (is_http_address(ref)) {
      // An absolute http(s) reference resolves to itself, as written.
      write_link(out, ref);
    } else if (fast_ && is_plain_relative(ref)) {
      out.put(directory_link_);
      out.put_encoded(ref);
      out.put(suffix_);
    } else {
      const std::string resolved = resolve_reference(base_, ref);
      if (is_http_address(resolved)) {
        write_link(out, resolved);
      } else {
        out.put(ref);
      }
    }
  }

 private:
  void write_link(Output& out, std::string_view address) const {
    out.put(kLinkPrefix);
    out.put_encoded(address);
    out.put(suffix_);
  }

  std::string_view base_;
  std::string_view suffix_;
  // "/proxy?url=" and the coded base directory (up to where a file name starts), the
  // head of every link to a plain relative reference.
  std::string directory_link_;
  bool fast_ = false;
};

void rewrite_tag(Output& out, std::string_view line, const LinkWriter& links) {
  std::size_t pos = 0;
  while (true) {
    const auto match = line.find(kUriAttr, pos);
    if (match == std::string_view::npos) break;
    const std::size_t value = match + kUriAttr.size();
    const auto close = line.find('"', value);
    if (close == std::string_view::npos) break;  // no closing quote: no later match either
    out.put(line.substr(pos, value - pos));
    links.append(out, line.substr(value, close - value));
    out.put('"');
    pos = close + 1;
  }
  out.put(line.substr(pos));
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
  const LinkWriter links(base, suffix);
  Output out(ref.size() + links.link_overhead());
  links.append(out, ref);
  return std::move(out).take();
}

std::string rewrite_hls(std::string_view text, std::string_view base, std::string_view suffix) {
  const LinkWriter links(base, suffix);

  // Roughly every other line of a media playlist is a reference that grows into a link
  // carrying the coded base directory and the suffix, with its own few "/" and "." coded
  // too; the rest is copied. Reserving that once keeps the buffer from being regrown.
  const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  Output out(text.size() + text.size() / 8 + (lines / 2 + 1) * links.link_overhead());

  bool at_start = true;
  const std::size_t n = text.size();
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  while (i < n) {
    // Most bytes start no break; the table test alone skips them.
    std::size_t j = i, brk = 0;
    while (j < n && (!kBreakStart[bytes[j]] || (brk = break_length(text, j)) == 0)) ++j;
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
    out.put('\n');
  }
  if (out.size() == 0) out.put('\n');
  return std::move(out).take();
}

}  // namespace tevke::relay
