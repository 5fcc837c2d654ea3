// URL splitting, relative-reference resolution (RFC 3986) and percent-coding.
#include "tevke/common/url.h"

#include "tevke/common/ip.h"
#include "tevke/common/text.h"

#include <array>
#include <vector>

namespace tevke {
namespace {

using ByteSet = std::array<bool, 256>;

// The tables are built at compile time and indexed by the unsigned byte value. Entries not set
// stay false, so bytes from 128 up are percent-coded in all modes.
constexpr ByteSet make_unreserved() {
  ByteSet t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  t['_'] = t['.'] = t['-'] = t['~'] = true;
  return t;
}

constexpr ByteSet make_printable() {
  ByteSet t{};
  for (int c = 32; c <= 126; ++c) t[c] = true;
  return t;
}

constexpr ByteSet kUnreserved = make_unreserved();
constexpr ByteSet kPrintable = make_printable();

// Form shares the Unreserved table; its one difference, the blank, is handled by the two functions
// that use the table.
const ByteSet& kept_bytes(PercentKeep keep) { return keep == PercentKeep::Printable ? kPrintable : kUnreserved; }

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The host-and-port part of an authority (after the last "@").
std::string_view host_port(std::string_view authority) {
  const auto at = authority.rfind('@');
  return at == std::string_view::npos ? authority : authority.substr(at + 1);
}

// Decides whether split_url accepts an authority. For "[::1]:80" the host is "::1" and the
// remainder ":80"; both must be in order. A host without brackets is not checked here.
bool brackets_valid(std::string_view authority) {
  const bool open = authority.find('[') != std::string_view::npos;
  const bool close = authority.find(']') != std::string_view::npos;
  if (open != close) return false;
  if (!open) return true;
  std::string_view hp = host_port(authority);
  const auto lb = hp.find('[');
  if (lb == std::string_view::npos) return true;  // brackets only in the user part
  // Brackets must enclose the host from its first character, so "a[::1]" is refused.
  if (lb != 0) return false;
  const auto rb = hp.find(']');
  if (rb == std::string_view::npos) return false;
  std::string_view rest = hp.substr(rb + 1);
  if (!rest.empty() && rest.front() != ':') return false;
  std::string_view host = hp.substr(1, rb - 1);
  if (!host.empty() && (host.front() == 'v' || host.front() == 'V')) {
    // IPvFuture: "v" hex+ "." then unreserved / sub-delims / ":".
    const auto dot = host.find('.');
    // At least one character must stand between "v" and the dot, and one after it: "v1.x" passes
    // with the dot at 2, "v.x" fails with it at 1.
    return dot != std::string_view::npos && dot > 1 && dot + 1 < host.size();
  }
  return parse_ipv6(host).has_value();
}

// Uses a list of segments as a stack: "." adds nothing and ".." removes the last one. "/a/b/../c"
// pushes a and b, drops b, pushes c and gives "/a/c". Empty segments are kept, so "/a//b" stays as
// it is.
std::string remove_dot_segments(std::string_view path) {
  std::vector<std::string_view> out;
  const bool absolute = !path.empty() && path.front() == '/';
  std::string_view rest = absolute ? path.substr(1) : path;
  bool trailing = false;
  while (true) {
    const auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    const bool last = slash == std::string_view::npos;
    if (seg == ".") {
      trailing = last;
    } else if (seg == "..") {
      // A ".." with nothing left to remove is ignored, so a path cannot climb above its root.
      if (!out.empty()) out.pop_back();
      trailing = last;
    } else {
      out.push_back(seg);
      trailing = false;
    }
    if (last) break;
    rest = rest.substr(slash + 1);
  }
  std::string result = absolute ? "/" : "";
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i) result += '/';
    result += out[i];
  }
  // A final "." or ".." names a folder and leaves a slash: "/a/b/.." gives "/a/". With no segments
  // left, an absolute result is already "/", and a second slash would be wrong.
  if (trailing && !out.empty()) result += '/';
  return result;
}

}  // namespace

std::string SplitUrl::hostname() const {
  std::string_view hp = host_port(authority);
  // Brackets come first because an IPv6 address contains colons itself; cutting "[::1]:80" at the
  // first colon would give "[".
  if (!hp.empty() && hp.front() == '[') {
    const auto rb = hp.find(']');
    return ascii_lower(hp.substr(1, rb == std::string_view::npos ? std::string_view::npos : rb - 1));
  }
  return ascii_lower(hp.substr(0, hp.find(':')));
}

std::string SplitUrl::port_text() const {
  std::string_view hp = host_port(authority);
  if (!hp.empty() && hp.front() == '[') {
    const auto rb = hp.find(']');
    if (rb == std::string_view::npos) return {};
    // The search for the port's colon starts behind the bracket, past the colons of the address.
    hp = hp.substr(rb + 1);
    const auto colon = hp.find(':');
    return colon == std::string_view::npos ? std::string() : std::string(hp.substr(colon + 1));
  }
  const auto colon = hp.find(':');
  return colon == std::string_view::npos ? std::string() : std::string(hp.substr(colon + 1));
}

// Check the return value before out: an absent port gives true with out empty, and a bad one gives
// false, also with out empty.
bool SplitUrl::port(std::optional<int>& out) const {
  out.reset();
  const std::string text = port_text();
  if (text.empty()) return true;
  // Five digits reach 99999 at most, so the sum below cannot overflow. Leading zeros count as
  // digits: "00080" is 80, "000080" is refused.
  if (text.size() > 5) return false;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value > 65535) return false;
  out = value;
  return true;
}

// Cuts the text from the front for scheme and authority, then from the back for fragment and
// query; what remains is the path. The parts are copies, so the result does not depend on the
// input's lifetime.
std::optional<SplitUrl> split_url(std::string_view text) {
  // Leading C0 controls and spaces are not part of an address; tabs and line breaks
  // inside one are dropped, as browsers do.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  std::string cleaned;
  cleaned.reserve(text.size());
  for (char c : text)
    if (c != '\t' && c != '\r' && c != '\n') cleaned.push_back(c);
  std::string_view rest = cleaned;

  SplitUrl url;
  const auto colon = rest.find(':');
  if (colon != std::string_view::npos && colon > 0 && is_alpha(rest.front())) {
    bool ok = true;
    // A "/" or "?" before the colon rules out a scheme, so "a/b:c" is all path.
    // "localhost:8080/x", however, does yield the scheme "localhost" and the path "8080/x".
    for (std::size_t i = 0; i < colon; ++i) ok = ok && is_scheme_char(rest[i]);
    if (ok) {
      url.scheme = ascii_lower(rest.substr(0, colon));
      rest = rest.substr(colon + 1);
    }
  }
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const auto end = rest.find_first_of("/?#");
    url.authority = std::string(rest.substr(0, end));
    url.has_authority = true;
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (!brackets_valid(url.authority)) return std::nullopt;
  }
  // The fragment goes before the query, since "?" is an ordinary character after "#": "/a#b?c" has
  // the fragment "b?c" and no query.
  const auto hash = rest.find('#');
  if (hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    url.has_fragment = true;
    rest = rest.substr(0, hash);
  }
  const auto q = rest.find('?');
  if (q != std::string_view::npos) {
    url.query = std::string(rest.substr(q + 1));
    // The flag tells "/a?" from "/a"; the query text is empty in both, and join_url needs the flag
    // to write the "?" back.
    url.has_query = true;
    rest = rest.substr(0, q);
  }
  url.path = std::string(rest);
  return url;
}

std::string join_url(const SplitUrl& url) {
  std::string out;
  if (!url.scheme.empty()) out += url.scheme + ":";
  if (url.has_authority) {
    out += "//" + url.authority;
    // split_url yields an empty path or one starting with "/" after an authority. For parts set by
    // hand, the added slash keeps the path from running into the host.
    if (!url.path.empty() && url.path.front() != '/') out += '/';
  }
  out += url.path;
  if (url.has_query) out += "?" + url.query;
  if (url.has_fragment) out += "#" + url.fragment;
  return out;
}

// Falls back to the reference as written when either text cannot be split. Otherwise it fills a
// new SplitUrl from base and reference and lets join_url write it.
std::string resolve_reference(std::string_view base_text, std::string_view ref_text) {
  auto ref = split_url(ref_text);
  if (!ref) return std::string(ref_text);
  if (!ref->scheme.empty()) return std::string(ref_text);
  auto base = split_url(base_text);
  if (!base) return std::string(ref_text);
  SplitUrl out;
  out.scheme = base->scheme;
  if (ref->has_authority) {
    return base->scheme.empty() ? std::string(ref_text) : base->scheme + ":" + std::string(ref_text);
  }
  out.authority = base->authority;
  out.has_authority = base->has_authority;
  if (ref->path.empty()) {
    out.path = base->path;
    if (ref->has_query) {
      out.query = ref->query;
      out.has_query = true;
    } else {
      out.query = base->query;
      out.has_query = base->has_query;
    }
  } else {
    if (ref->path.front() == '/') {
      out.path = remove_dot_segments(ref->path);
    } else {
      std::string merged;
      if (base->has_authority && base->path.empty()) {
        merged = "/" + ref->path;
      } else {
        const auto slash = base->path.rfind('/');
        // Keeps the base path up to and including its last slash. "/a/b.m3u8" with "../c.ts"
        // merges to "/a/../c.ts", which the dot removal turns into "/c.ts".
        merged = (slash == std::string::npos ? std::string() : base->path.substr(0, slash + 1)) + ref->path;
      }
      out.path = remove_dot_segments(merged);
    }
    out.query = ref->query;
    out.has_query = ref->has_query;
  }
  // The base's fragment is not inherited, even by an empty reference.
  out.fragment = ref->fragment;
  out.has_fragment = ref->has_fragment;
  return join_url(out);
}

char* percent_encode_into(char* out, std::string_view bytes, PercentKeep keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const auto& kept = kept_bytes(keep);
  const bool plus = keep == PercentKeep::Form;
  for (char ch : bytes) {
    // char may be signed, and a byte such as 0xC3 would then be a negative index into the table.
    const auto c = static_cast<unsigned char>(ch);
    if (kept[c]) {
      *out++ = ch;
    } else if (plus && ch == ' ') {
      *out++ = '+';
    } else {
      *out++ = '%';
      *out++ = kHex[c >> 4];
      *out++ = kHex[c & 0xF];
    }
  }
  // Points just past the last byte written; no terminating zero is added.
  return out;
}

// Must decide byte for byte as percent_encode_into does, because append_percent_encoded makes room
// for exactly this size. "a b" needs 5 bytes as Unreserved ("a%20b") and 3 as Form ("a+b").
std::size_t percent_encoded_size(std::string_view bytes, PercentKeep keep) {
  const auto& kept = kept_bytes(keep);
  const bool plus = keep == PercentKeep::Form;
  std::size_t size = bytes.size();
  for (char ch : bytes)
    if (!kept[static_cast<unsigned char>(ch)] && !(plus && ch == ' ')) size += 2;
  return size;
}

void append_percent_encoded(std::string& out, std::string_view bytes, PercentKeep keep) {
  const std::size_t size = percent_encoded_size(bytes, keep);
  const std::size_t at = out.size();
  // Growing may move the string's storage, so bytes must not be a view into out; the write
  // position is taken afterwards for the same reason.
  out.resize(at + size);
  percent_encode_into(out.data() + at, bytes, keep);
}

std::string percent_encode(std::string_view bytes, PercentKeep keep) {
  std::string out;
  append_percent_encoded(out, bytes, keep);
  return out;
}

std::string percent_encode_unreserved(std::string_view bytes) { return percent_encode(bytes, PercentKeep::Unreserved); }

}  // namespace tevke
