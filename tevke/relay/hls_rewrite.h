// HLS playlist rewriting: every reference of a playlist (variant playlists, segments,
// keys, initialisation sections, renditions) becomes a relay link that leads the player
// back through /proxy with the channel's headers.
//
// Pure text functions: no network, no shared state; thread-safe; they never fail.
// Texts are UTF-8 (the caller decodes the playlist bytes lossily first).
#pragma once

#include <string>
#include <string_view>

namespace tevke::relay {

// Rewrites one reference: trimmed of Unicode white space, resolved against `base`
// (RFC 3986). When the resolved address begins (any case) with "http://" or "https://",
// returns "/proxy?url=" + the resolved address percent-coded with only ASCII letters,
// digits and "_.-~" left as they are + `suffix`; otherwise the trimmed reference as
// written (keys of other schemes, data addresses).
std::string proxify(std::string_view ref, std::string_view base, std::string_view suffix);

// Rewrites a whole playlist. Lines break at LF, CR LF, CR, VT, FF, 1C, 1D, 1E, U+0085,
// U+2028 and U+2029; each line is trimmed of Unicode white space and dropped when empty.
// A byte-order mark at the very start (after any white space) is dropped. Lines that
// begin with "#" stay as they are, except that each URI="..." attribute, left to right
// and without overlap, gets its value replaced by proxify of it; every other line is a
// reference replaced by proxify of it. The lines are joined with LF and end with one LF.
std::string rewrite_hls(std::string_view text, std::string_view base, std::string_view suffix);

}  // namespace tevke::relay
