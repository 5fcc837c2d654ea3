// Builds upstream requests from the player's query and cleans every value that becomes
// an upstream header.
#include "tevke/relay/upstream_request.h"

#include "tevke/common/url.h"
#include "tevke/common/utf8.h"
#include "tevke/relay/unicode_space.h"

#include <utf8proc.h>

#include <cstdlib>
#include <memory>

namespace tevke::relay {
namespace {

// Builds the request sent upstream from the player's query and the suffix that carries the same
// values into playlist links. Raw query values pass through clean_header first; ascii_text then
// folds what is left to plain letters, while ascii_url percent-codes it so that an address keeps
// its bytes. build_upstream_request refuses a bad address before it cleans anything, and
// passthrough_query hands on the raw values. No state is shared between calls.
bool is_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// The Turkish letters that have no canonical decomposition to an ASCII letter (the
// dotless ı) or whose folding must not depend on it: folded before NFD.
char32_t fold_turkish(char32_t cp) {
  switch (cp) {
    case U'ç': return U'c';
    case U'Ç': return U'C';
    case U'ğ': return U'g';
    case U'Ğ': return U'G';
    case U'ı': return U'i';
    case U'İ': return U'I';
    case U'ö': return U'o';
    case U'Ö': return U'O';
    case U'ş': return U's';
    case U'Ş': return U'S';
    case U'ü': return U'u';
    case U'Ü': return U'U';
    default: return cp;
  }
}

// Canonical decomposition of valid UTF-8; the input unchanged if the library refuses it
// (it cannot, for valid UTF-8 without NUL).
std::string nfd(const std::string& text) {
  // utf8proc allocates the result with malloc, so it must go back through free. The holder takes
  // it before the checks, which releases it on both return paths.
  utf8proc_uint8_t* out = nullptr;
  const utf8proc_ssize_t n =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()), static_cast<utf8proc_ssize_t>(text.size()),
                   &out, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_DECOMPOSE));
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> holder(out, &std::free);
  if (n < 0 || !out) return text;
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

std::string keep_printable_ascii(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 32 && b <= 126) out.push_back(c);
  }
  return out;
}

}  // namespace

std::string clean_header(std::string_view value) {
  if (value.empty()) return {};
  // Repairing the UTF-8 first makes the byte filter below sound: the bytes of a multi-byte
  // character are all 0x80 or higher, so dropping 0..31 and 127 cannot break one apart.
  const std::string text = utf8_lossy(value);
  std::string kept;
  kept.reserve(text.size());
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b > 31 && b != 127) kept.push_back(c);
  }
  // Trimmed only after the control characters are gone, since removing one at an end can expose a
  // space. The cut comes last and counts code points, so it cannot split a character.
  return utf8_prefix(trim_unicode_space(kept), HEADER_VALUE_LIMIT);
}

std::string ascii_text(std::string_view value) {
  std::string text = clean_header(value);
  if (!is_ascii(text)) {
    std::u32string cps = utf8_to_u32(text);
    for (char32_t& cp : cps) cp = fold_turkish(cp);
    // Decomposition turns "é" into "e" and a combining accent; the filter below then drops the
    // accent and leaves the letter.
    text = nfd(u32_to_utf8(cps));
  }
  // The second trim is needed because dropped letters can leave a space at an end: "abc я" is
  // filtered to "abc " and ends as "abc".
  return std::string(trim_unicode_space(keep_printable_ascii(text)));
}

std::string ascii_url(std::string_view value) { return percent_encode(clean_header(value), PercentKeep::Printable); }

bool valid_upstream(std::string_view url) {
  const auto parts = split_url(url);
  if (!parts) return false;
  return (parts->scheme == "http" || parts->scheme == "https") && !parts->authority.empty();
}

std::optional<UpstreamRequest> build_upstream_request(
    const QueryMap& query, std::string_view method, bool with_range, const std::string* player_range,
    const std::string& default_ua, const std::function<bool(std::string_view)>& is_self_url) {
  const std::string& url = first_value(query, "url");
  // The self-address test runs only on an address that has passed valid_upstream. An empty
  // std::function is skipped, as calling one would throw.
  if (!valid_upstream(url) || (is_self_url && is_self_url(url))) return std::nullopt;

  UpstreamRequest request;
  request.method = std::string(method);
  request.url = url;
  std::string ua = ascii_text(first_value(query, "ua"));
  request.headers.emplace_back("User-Agent", ua.empty() ? default_ua : std::move(ua));
  request.headers.emplace_back("Accept", "*/*");
  request.headers.emplace_back("Connection", "close");
  // The test is on the cleaned value, so a `ref` of nothing but spaces adds no Referer line.
  if (std::string ref = ascii_url(first_value(query, "ref")); !ref.empty())
    request.headers.emplace_back("Referer", std::move(ref));
  if (std::string origin = ascii_url(first_value(query, "origin")); !origin.empty())
    request.headers.emplace_back("Origin", std::move(origin));
  if (with_range && player_range && !player_range->empty())
    request.headers.emplace_back("Range", ascii_text(*player_range));
  return request;
}

std::string passthrough_query(const QueryMap& query) {
  std::string out;
  for (const char* key : {"ua", "ref", "origin"}) {
    const std::string& value = first_value(query, key);
    if (value.empty()) continue;
    out += '&';
    out += key;
    out += '=';
    // Coding "&" and "=" inside a value keeps it from being read as further keys: "a&b" becomes
    // "a%26b".
    out += percent_encode_unreserved(value);
  }
  return out;
}

}  // namespace tevke::relay
