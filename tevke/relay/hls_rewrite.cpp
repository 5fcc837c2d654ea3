// HLS playlist rewriting: a counting pass for the exact size, then one writing pass.
#include "tevke/relay/hls_rewrite.h"

#include "tevke/common/text.h"
#include "tevke/common/url.h"
#include "tevke/relay/unicode_space.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <utility>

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

// Bytes that is_plain_relative looks at: those that end a path segment, and those that
// URL splitting strips or that make a scheme.
enum : unsigned char { kOrdinary = 0, kSegmentEnd = 1, kStripped = 2, kColon = 3 };
constexpr std::array<unsigned char, 256> make_path_marks() {
  std::array<unsigned char, 256> t{};
  for (int c : {'/', '?', '#'}) t[c] = kSegmentEnd;
  for (int c : {'\t', '\r', '\n'}) t[c] = kStripped;
  t[':'] = kColon;
  return t;
}
constexpr std::array<unsigned char, 256> kPathMarks = make_path_marks();

// A relative reference that is a plain path (no scheme, no authority, no leading "/",
// "?" or "#", no "." or ".." segment, nothing that URL splitting would strip): its
// resolution against a base is the base's resolved directory followed by the reference
// as written, so it needs no splitting of its own.
bool is_plain_relative(std::string_view ref) {
  if (ref.empty()) return false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(ref.data());
  const std::size_t n = ref.size();
  const auto first = bytes[0];
  if (first <= 0x20 || first == '/' || first == '?' || first == '#') return false;
  const auto dot_segment = [&](std::size_t from, std::size_t to) {
    return (to - from == 1 && ref[from] == '.') || (to - from == 2 && ref[from] == '.' && ref[from + 1] == '.');
  };
  // The path: up to the first "?" or "#".
  std::size_t segment = 0, i = 0;
  for (; i < n; ++i) {
    const unsigned char mark = kPathMarks[bytes[i]];
    if (mark == kOrdinary) continue;
    if (mark != kSegmentEnd) return false;
    if (dot_segment(segment, i)) return false;
    segment = i + 1;
    if (bytes[i] != '/') break;
  }
  if (i == n) return !dot_segment(segment, n);
  // The query and fragment: only what splitting strips matters.
  for (++i; i < n; ++i)
    if (kPathMarks[bytes[i]] == kStripped) return false;
  return true;
}

// Where the rewrite goes. The three outputs have the same members, and the rewrite is
// written once for all of them (a template), so that the first pass that only counts and
// the pass that writes cannot disagree.

// Counts the bytes the rewrite would write.
class SizeOutput {
 public:
  void put(std::string_view s) { size_ += s.size(); }
  void put(char) { ++size_; }
  void put_encoded(std::string_view bytes) { size_ += percent_encoded_size(bytes, PercentKeep::Unreserved); }
  std::size_t size() const { return size_; }

 private:
  std::size_t size_ = 0;
};

// Appends to a string (reserved by the caller for the size counted first).
class StringOutput {
 public:
  explicit StringOutput(std::string& out) : out_(out) {}
  void put(std::string_view s) { out_.append(s); }
  void put(char c) { out_.push_back(c); }
  void put_encoded(std::string_view bytes) { append_percent_encoded(out_, bytes, PercentKeep::Unreserved); }
  std::size_t size() const { return out_.size(); }

 private:
  std::string& out_;
};

// Fills a buffer of one piece and hands each full one to a sink.
class PieceOutput {
 public:
  PieceOutput(std::size_t piece, const std::function<void(std::string_view)>& sink)
      : capacity_(std::max<std::size_t>(piece, 3)),
        buffer_(std::make_unique_for_overwrite<char[]>(capacity_)),
        sink_(sink) {}

  void put(std::string_view s) {
    while (!s.empty()) {
      if (used_ == capacity_) flush();
      const std::size_t n = std::min(s.size(), capacity_ - used_);
      std::memcpy(buffer_.get() + used_, s.data(), n);
      used_ += n;
      s.remove_prefix(n);
    }
  }

  void put(char c) {
    if (used_ == capacity_) flush();
    buffer_[used_++] = c;
  }

  // Codes as many bytes at a time as surely fit (three each at most).
  void put_encoded(std::string_view bytes) {
    while (!bytes.empty()) {
      if (capacity_ - used_ < 3) flush();
      const std::size_t n = std::min(bytes.size(), (capacity_ - used_) / 3);
      char* end = percent_encode_into(buffer_.get() + used_, bytes.substr(0, n), PercentKeep::Unreserved);
      used_ = static_cast<std::size_t>(end - buffer_.get());
      bytes.remove_prefix(n);
    }
  }

  std::size_t size() const { return handed_ + used_; }

  void flush() {
    if (used_ == 0) return;
    handed_ += used_;
    const std::size_t n = std::exchange(used_, 0);
    sink_(std::string_view(buffer_.get(), n));
  }

 private:
  const std::size_t capacity_;
  const std::unique_ptr<char[]> buffer_;
  const std::function<void(std::string_view)>& sink_;
  std::size_t used_ = 0;
  std::size_t handed_ = 0;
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

  // Writes proxify(ref).
  template <typename Output>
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
  template <typename Output>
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

template <typename Output>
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

// The rewrite of a whole playlist into `out`.
template <typename Output>
void rewrite_into(Output& out, std::string_view text, const LinkWriter& links) {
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
}

}  // namespace

std::string proxify(std::string_view ref, std::string_view base, std::string_view suffix) {
  const LinkWriter links(base, suffix);
  std::string text;
  StringOutput out(text);
  links.append(out, ref);
  return text;
}

std::string rewrite_hls(std::string_view text, std::string_view base, std::string_view suffix) {
  const LinkWriter links(base, suffix);
  SizeOutput size;
  rewrite_into(size, text, links);
  std::string rewritten;
  rewritten.reserve(size.size());
  StringOutput out(rewritten);
  rewrite_into(out, text, links);
  return rewritten;
}

class PlaylistRewrite::Links : public LinkWriter {
 public:
  using LinkWriter::LinkWriter;
};

PlaylistRewrite::PlaylistRewrite(std::string_view text, std::string_view base, std::string_view suffix)
    : text_(text), links_(std::make_unique<const Links>(base, suffix)) {
  SizeOutput out;
  rewrite_into(out, text_, *links_);
  size_ = out.size();
}

PlaylistRewrite::~PlaylistRewrite() = default;

void PlaylistRewrite::write(const std::function<void(std::string_view)>& sink, std::size_t piece) const {
  PieceOutput out(piece, sink);
  rewrite_into(out, text_, *links_);
  out.flush();
}

}  // namespace tevke::relay
