// HLS playlist rewriting: every reference of a playlist (variant playlists, segments,
// keys, initialisation sections, renditions) becomes a relay link that leads the player
// back through /proxy with the channel's headers.
//
// Pure text functions: no network, no shared state; thread-safe; they never fail (only
// an output sink may throw).
// Texts are UTF-8 (the caller decodes the playlist bytes lossily first).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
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

// The same rewrite handed over in pieces, so that the whole output is never held: a
// first pass that writes nothing works out its exact size, and write() then produces the
// bytes of rewrite_hls(text, base, suffix), in order, through a buffer of one piece.
//
// Holds views of `text`, `base` and `suffix`, which must outlive it. Thread safety: the
// const methods may run on several threads at once.
class PlaylistRewrite {
 public:
  PlaylistRewrite(std::string_view text, std::string_view base, std::string_view suffix);
  ~PlaylistRewrite();
  PlaylistRewrite(const PlaylistRewrite&) = delete;
  PlaylistRewrite& operator=(const PlaylistRewrite&) = delete;

  // The exact length of the rewritten playlist (never 0: at least "\n").
  std::size_t size() const { return size_; }

  // Calls `sink` with consecutive pieces of the rewritten playlist, none empty and none
  // longer than max(`piece`, 3) bytes, which together make exactly size() bytes. An
  // exception thrown by `sink` passes through and ends the writing.
  void write(const std::function<void(std::string_view)>& sink, std::size_t piece = 256 * 1024) const;

 private:
  class Links;  // the links for the base and suffix, with the base's directory worked out once
  std::string_view text_;
  std::unique_ptr<const Links> links_;
  std::size_t size_ = 0;
};

}  // namespace tevke::relay
