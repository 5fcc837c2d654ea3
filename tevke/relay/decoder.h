// Streaming decoding of a relayed body's content coding (gzip, or zlib-format deflate),
// chunk by chunk as the body arrives.
#pragma once

#include <zlib.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

  // Bounded decoding, for a body of any expansion ratio: push() hands over the next
  // input (a copy is kept), then next() is called until it returns the empty view, each
  // call giving at most 64 KiB of output (a view into the decoder, valid until the next
  // call). Input that next() has not used up yet is dropped by the next push(). Memory
  // stays at the input, one step of output and zlib's own state, whatever the input
  // expands to.
  //
  // A gzip body of several members is decoded whole; bytes after the last member that
  // do not begin another member are dropped, as are bytes after the end of a zlib
  // stream. next() throws std::runtime_error on corrupt data (a "deflate" body that is
  // not in zlib format included); the decoder is then unusable.
  void push(std::string_view in);
  std::string_view next();

  // push(in), then the output of every next() appended to `out` (which grows with the
  // expansion ratio: for bodies whose whole output is kept anyway).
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
  // One inflate call from `in` into buffer_; returns the bytes taken and produced.
  // Records corrupt data in failure_ rather than throwing, so that the output before
  // the fault is handed out first.
  std::pair<std::size_t, std::size_t> inflate_step(std::string_view in);
  // Throws the recorded failure, if any.
  void throw_failure();

  Format format_;
  State state_ = State::Active;
  z_stream zs_{};
  std::string pending_;  // the first bytes after a gzip member, until two are known
  std::unique_ptr<unsigned char[]> buffer_;
  std::string input_;      // the input of the last push()
  std::size_t at_ = 0;     // how much of input_ is used
  bool held_back_ = false; // the last step filled buffer_: zlib may hold more output
  std::optional<std::string> failure_;  // corrupt data met, not yet thrown
};

}  // namespace tevke::relay
