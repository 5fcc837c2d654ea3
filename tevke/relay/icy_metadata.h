// The song titles that Icecast and SHOUTcast radio servers weave into their sound when a
// listener asks for them ("Icy-MetaData: 1"): every `icy-metaint` bytes of sound, one
// byte giving a length in 16s, then that many bytes such as "StreamTitle='…';".
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tevke::relay {

// Follows one stream's body from its first byte. One thread; never fails.
class IcyMetadataReader {
 public:
  // `interval`: the bytes of sound between two metadata blocks (the icy-metaint header).
  explicit IcyMetadataReader(std::size_t interval) : interval_(interval), sound_left_(interval) {}

  // Reads the next bytes of the body. True when a block with a title was completed in
  // them; title() then holds the newest. Blocks without a title (length 0, or no
  // StreamTitle) and the sound are passed over.
  bool feed(std::string_view bytes);
  // The newest title, as valid UTF-8 (a block that is not UTF-8 is read as windows-1254,
  // as Turkish stations write it), trimmed; empty before the first.
  const std::string& title() const { return title_; }
  // The metadata blocks begun so far, empty ones included.
  std::size_t blocks() const { return blocks_; }

 private:
  const std::size_t interval_;
  std::size_t sound_left_;  // sound bytes before the next length byte
  std::size_t block_left_ = 0;
  bool in_block_ = false;
  std::size_t blocks_ = 0;
  std::string block_;
  std::string title_;
};

// The value of StreamTitle in a metadata block ("StreamTitle='Sanatçı - Şarkı';StreamUrl='';"),
// as written (the quote that ends it is the one before ";" followed by a key or the end);
// none when the block has none. Pure.
std::optional<std::string> icy_stream_title(std::string_view block);

}  // namespace tevke::relay
