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

// Which bytes percent-coding leaves as they are; every other byte becomes "%XX"
// (upper-case hexadecimal).
enum class PercentKeep {
  Unreserved,  // ASCII letters, digits, "_", ".", "-" and "~"
  Form,        // as Unreserved, and a blank becomes "+" (form encoding)
  Printable,   // the characters 32..126, so "%" and escapes already there pass unchanged
};

// Writes the percent-coding of `bytes` at `out`, which must have room for
// 3 * bytes.size() bytes, and returns the end of what it wrote. One pass, no allocation.
char* percent_encode_into(char* out, std::string_view bytes, PercentKeep keep);

// The length of the percent-coding of `bytes`.
std::size_t percent_encoded_size(std::string_view bytes, PercentKeep keep);

// Percent-codes `bytes` onto the end of `out`, which grows once to the coded size.
void append_percent_encoded(std::string& out, std::string_view bytes, PercentKeep keep);
std::string percent_encode(std::string_view bytes, PercentKeep keep);

// percent_encode with PercentKeep::Unreserved.
std::string percent_encode_unreserved(std::string_view bytes);

}  // namespace tevke
