// Streaming decoding of a relayed body's content coding (gzip, or zlib-format deflate),
// chunk by chunk as the body arrives.
#pragma once

#include <zlib.h>

#include <memory>
#include <string>
#include <string_view>

namespace tevke::relay {

// One decoder per body. Not thread-safe: one thread feeds it. Owns its zlib state.
class BodyDecoder {
 public:
  // "gzip" or "x-gzip" (any case, blanks around ignored): gzip format; "deflate": zlib
  // format; anything else, the empty text included: null (the body passes undecoded).
  static std::unique_ptr<BodyDecoder> for_encoding(std::string_view content_encoding);
  // A gzip decoder, for bodies recognised by their first bytes.
  static std::unique_ptr<BodyDecoder> gzip();

  ~BodyDecoder();
  BodyDecoder(const BodyDecoder&) = delete;
  BodyDecoder& operator=(const BodyDecoder&) = delete;

  // Decodes `in` and appends the output to `out`, in steps of at most 64 KiB of output
  // each. A gzip body of several members is decoded whole; bytes after the last member
  // that do not begin another member are dropped, as are bytes after the end of a zlib
  // stream. Throws std::runtime_error on corrupt data (a "deflate" body that is not in
  // zlib format included); the decoder is then unusable.
  void feed(std::string_view in, std::string& out);

  // Appends whatever output remains. A body cut short yields what could be decoded, with
  // no error. Never throws; feeding after finish does nothing.
  void finish(std::string& out) noexcept;

 private:
  enum class Format { Gzip, Zlib };
  enum class State {
    Active,         // inside a compressed stream
    BetweenMembers, // a gzip member ended; deciding whether another one follows
    Done            // nothing more is decoded
  };

  explicit BodyDecoder(Format format);
  // Inflates from `in` until it is used up or the stream ends; returns the bytes taken.
  std::size_t inflate_some(std::string_view in, std::string& out);

  Format format_;
  State state_ = State::Active;
  z_stream zs_{};
  std::string pending_;  // the first bytes after a gzip member, until two are known
  std::unique_ptr<unsigned char[]> buffer_;
};

}  // namespace tevke::relay
