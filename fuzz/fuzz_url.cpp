// Fuzzes URL splitting, reference resolution and proxify (one playlist reference made
// into a relay link).
//
// Input: the base address (first line, any bytes), a player query whose channel values
// make the link suffix through passthrough_query (second line), and the reference (the
// rest, decoded as UTF-8 the way the proxy decodes a playlist).
//
// Invariants:
//   - no crash in splitting, joining, host and port access, resolution;
//   - splitting is stable: split(join(split(x))) == split(x); a port that parses is
//     0..65535; valid_upstream holds exactly for http/https with a non-empty authority;
//   - resolving a relative path reference against an http(s) base keeps the base's
//     scheme and authority and leaves no "." or ".." segment in the path;
//   - proxify gives either "/proxy?url=" + only ASCII letters, digits, "_.-~" and
//     upper-case %XX escapes + the suffix, where the escapes decode to the reference
//     resolved against the base (an http or https address); or the trimmed reference
//     unchanged, and then its resolution is no http or https address. Its shortcuts for
//     absolute and plain relative references must agree with this general rule.
#include "support.h"

#include "tevke/common/query.h"
#include "tevke/common/text.h"
#include "tevke/common/url.h"
#include "tevke/common/utf8.h"
#include "tevke/relay/hls_rewrite.h"
#include "tevke/relay/unicode_space.h"
#include "tevke/relay/upstream_request.h"

#include <optional>
#include <string>

namespace {

constexpr std::string_view kLinkPrefix = "/proxy?url=";

bool same_parts(const tevke::SplitUrl& a, const tevke::SplitUrl& b) {
  return a.scheme == b.scheme && a.authority == b.authority && a.path == b.path && a.query == b.query &&
         a.fragment == b.fragment && a.has_authority == b.has_authority && a.has_query == b.has_query &&
         a.has_fragment == b.has_fragment;
}

bool is_http(std::string_view s) {
  return tevke::starts_with_icase(s, "http://") || tevke::starts_with_icase(s, "https://");
}

bool unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '-' || c == '~';
}

bool upper_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// Decodes a coded address; none when it holds anything but unreserved bytes and escapes.
std::optional<std::string> decode_coded(std::string_view coded) {
  std::string out;
  for (std::size_t i = 0; i < coded.size(); ++i) {
    if (unreserved(coded[i])) {
      out.push_back(coded[i]);
    } else if (coded[i] == '%' && i + 2 < coded.size() && upper_hex(coded[i + 1]) && upper_hex(coded[i + 2])) {
      out.push_back(static_cast<char>(std::stoi(std::string(coded.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

void check_split(std::string_view text) {
  const auto parts = tevke::split_url(text);
  FUZZ_CHECK(tevke::relay::valid_upstream(text) ==
             (parts && (parts->scheme == "http" || parts->scheme == "https") && !parts->authority.empty()));
  if (!parts) return;
  const auto again = tevke::split_url(tevke::join_url(*parts));
  FUZZ_CHECK_WITH(again && same_parts(*parts, *again), text);
  (void)parts->hostname();
  std::optional<int> port;
  if (parts->port(port) && port) FUZZ_CHECK(*port >= 0 && *port <= 65535);
}

void check_resolution(std::string_view base, std::string_view ref) {
  const std::string resolved = tevke::resolve_reference(base, ref);
  const auto b = tevke::split_url(base);
  const auto r = tevke::split_url(ref);
  if (!b || !r || !(b->scheme == "http" || b->scheme == "https") || !b->has_authority) return;
  if (!r->scheme.empty() || r->has_authority || r->path.empty()) return;
  const auto out = tevke::split_url(resolved);
  FUZZ_CHECK_WITH(out.has_value(), resolved);
  FUZZ_CHECK_WITH(out->scheme == b->scheme && out->authority == b->authority, resolved);
  std::string_view path = out->path;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view segment = path.substr(0, slash);
    FUZZ_CHECK_WITH(segment != "." && segment != "..", resolved);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tevke::fuzz::Input in(data, size);
  const std::string_view base = in.line();
  const std::string suffix = tevke::relay::passthrough_query(tevke::parse_query(in.line()));
  const std::string ref_raw = tevke::utf8_lossy(in.rest());
  const std::string_view ref = tevke::relay::trim_unicode_space(ref_raw);

  check_split(base);
  check_split(ref_raw);
  check_resolution(base, ref);

  const std::string link = tevke::relay::proxify(ref_raw, base, suffix);
  const std::string resolved = tevke::resolve_reference(base, ref);
  if (is_http(resolved)) {
    FUZZ_CHECK_WITH(link.starts_with(kLinkPrefix) && link.ends_with(suffix) &&
                        link.size() >= kLinkPrefix.size() + suffix.size(),
                    link);
    const std::string_view coded =
        std::string_view(link).substr(kLinkPrefix.size(), link.size() - kLinkPrefix.size() - suffix.size());
    const auto decoded = decode_coded(coded);
    FUZZ_CHECK_WITH(decoded.has_value(), link);
    FUZZ_CHECK_WITH(*decoded == resolved, link + " <> " + resolved);
  } else {
    FUZZ_CHECK_WITH(link == ref, link + " <> " + std::string(ref));
  }
  return 0;
}
