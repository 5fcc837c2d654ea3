// URL splitting, relative-reference resolution (RFC 3986) and percent-coding. Pure text
// functions; a text is refused only where its authority has unbalanced square brackets
// or brackets that hold no IPv6 address.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tevke {

struct SplitUrl {
  std::string scheme;     // lower-cased; empty when the text has none
  std::string authority;  // as written, between "//" and the next "/", "?" or "#"
  std::string path;
  std::string query;
  std::string fragment;
  bool has_authority = false;  // the text had "//" after the scheme
  bool has_query = false;
  bool has_fragment = false;

  // Host part: lower-cased, without user information, port and square brackets.
  std::string hostname() const;
  // The port text after the host (empty when none is written).
  std::string port_text() const;
  // The port: none when absent or empty; false when it is not a number 0..65535.
  bool port(std::optional<int>& out) const;
};

// Splits `text` into its parts. None when the authority holds unbalanced square
// brackets, or brackets around something other than an IPv6 address.
std::optional<SplitUrl> split_url(std::string_view text);

// Reassembles the parts.
std::string join_url(const SplitUrl& url);

// Resolves `ref` against the absolute address `base`: a reference with a scheme stays as
// written, one beginning with "//" takes the base's scheme, others follow RFC 3986 5.2
// (merge with the base path, dot segments removed; the base's query is dropped unless
// the reference is empty or a bare query-less fragment).
std::string resolve_reference(std::string_view base, std::string_view ref);

// Percent-codes every byte except ASCII letters, digits, "_", ".", "-" and "~"
// (upper-case hexadecimal).
std::string percent_encode_unreserved(std::string_view bytes);

}  // namespace tevke
