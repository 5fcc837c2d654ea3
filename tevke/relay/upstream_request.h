// Upstream requests and header hygiene: the values that the player passes in its query
// (User-Agent, Referer, Origin) and its own Range header are cleaned here so that only
// printable ASCII reaches an upstream header line, and addresses that are not plain
// http/https addresses, or that lead back into the server, are refused.
//
// Every function here is pure and thread-safe; none fails. Input texts are read as
// UTF-8 (invalid sequences count as U+FFFD, which the ASCII foldings drop).
#pragma once

#include "tevke/common/query.h"
#include "tevke/relay/upstream_client.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tevke::relay {

// The default User-Agent of upstream requests; the command line may choose another.
inline constexpr std::string_view DEFAULT_UA = "VLC/3.0.21 LibVLC/3.0.21";
// Header values are cut to this many code points, before any folding or percent-coding.
inline constexpr std::size_t HEADER_VALUE_LIMIT = 512;

// Removes every character 0..31 and 127 wherever it stands (so no line break can split a
// header line), trims Unicode white space (the no-break space included) and keeps the
// first 512 code points. The empty text stays empty.
std::string clean_header(std::string_view value);

// clean_header, then the Turkish letters ç ğ ı İ ö ş ü (and capitals) folded to their
// ASCII letters, canonical decomposition (NFD), only the characters 32..126 kept, and the
// ends trimmed again. "ığdır" becomes "igdir", "é" becomes "e"; a value written only in
// another script becomes the empty text.
std::string ascii_text(std::string_view value);

// clean_header, then every byte that is not a character 32..126 replaced by "%XX"
// (upper-case hex). Space, "%" and punctuation pass unchanged, so an address that is
// already percent-coded is not coded twice; "ö" becomes "%C3%B6".
std::string ascii_url(std::string_view value);

// True when the text splits as a URL whose scheme (any case) is "http" or "https" and
// whose authority (between "//" and the path) is not empty.
bool valid_upstream(std::string_view url);

// Builds the upstream request for the player's query (keys `url`, `ua`, `ref`, `origin`;
// the first value of each counts, a missing key reads as empty). Sends nothing.
//   method        "GET" or "HEAD", copied into the request.
//   with_range    whether the player's Range header may be passed on.
//   player_range  the player's Range header, null when the request carries none.
//   default_ua    the server's `user_agent`, used when `ua` cleans to nothing.
//   is_self_url   the server's self-address test.
// None when the address is refused (not valid_upstream, or pointing into the server);
// the caller answers with its invalid-address reply. Otherwise the address is the
// decoded `url` value, untrimmed, and the headers are, in this order: User-Agent,
// Accept "*/*", Connection "close", Referer and Origin (only when they clean to a
// non-empty text), and Range (when `with_range` and the player sent a non-empty Range;
// set even when it cleans to nothing).
std::optional<UpstreamRequest> build_upstream_request(
    const QueryMap& query, std::string_view method, bool with_range, const std::string* player_range,
    const std::string& default_ua, const std::function<bool(std::string_view)>& is_self_url);

// The suffix that carries the channel's values into every link of a rewritten playlist:
// for `ua`, `ref` and `origin` in this order, when the raw (uncleaned) value is not
// empty, "&key=" and the value percent-coded with only ASCII letters, digits and "_.-~"
// left as they are. Empty when none has a value.
std::string passthrough_query(const QueryMap& query);

}  // namespace tevke::relay
