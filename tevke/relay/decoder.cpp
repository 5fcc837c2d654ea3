// gzip and zlib-format decoding of relayed bodies on zlib, in bounded output steps.
#include "tevke/relay/decoder.h"

#include "tevke/common/text.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace tevke::relay {
namespace {

constexpr std::size_t kStep = 64 * 1024;  // output bytes per inflate call
constexpr std::string_view kGzipMagic = "\x1F\x8B";

}  // namespace

std::unique_ptr<BodyDecoder> BodyDecoder::for_encoding(std::string_view content_encoding) {
  const std::string coding = ascii_lower(trim_ascii(content_encoding));
  if (coding == "gzip" || coding == "x-gzip") return std::unique_ptr<BodyDecoder>(new BodyDecoder(Format::Gzip));
  if (coding == "deflate") return std::unique_ptr<BodyDecoder>(new BodyDecoder(Format::Zlib));
  return nullptr;
}

std::unique_ptr<BodyDecoder> BodyDecoder::gzip() { return std::unique_ptr<BodyDecoder>(new BodyDecoder(Format::Gzip)); }

BodyDecoder::BodyDecoder(Format format) : format_(format), buffer_(new unsigned char[kStep]) {
  // 16 + MAX_WBITS: gzip header and trailer; MAX_WBITS alone: zlib header and trailer.
  const int bits = format == Format::Gzip ? 16 + MAX_WBITS : MAX_WBITS;
  if (inflateInit2(&zs_, bits) != Z_OK) throw std::runtime_error("zlib could not be initialised");
}

BodyDecoder::~BodyDecoder() { inflateEnd(&zs_); }

std::size_t BodyDecoder::inflate_some(std::string_view in, std::string& out) {
  // zlib counts input in uInt; a larger piece is taken in several calls by feed().
  const std::size_t take = std::min<std::size_t>(in.size(), std::numeric_limits<uInt>::max());
  zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs_.avail_in = static_cast<uInt>(take);
  while (true) {
    zs_.next_out = buffer_.get();
    zs_.avail_out = static_cast<uInt>(kStep);
    const int rc = inflate(&zs_, Z_NO_FLUSH);
    const std::size_t produced = kStep - zs_.avail_out;
    out.append(reinterpret_cast<const char*>(buffer_.get()), produced);
    if (rc == Z_STREAM_END) {
      state_ = format_ == Format::Gzip ? State::BetweenMembers : State::Done;
      break;
    }
    if (rc == Z_BUF_ERROR) break;  // no progress possible: all input taken, no output pending
    if (rc != Z_OK) {
      state_ = State::Done;
      throw std::runtime_error(std::string("corrupt compressed body: ") + (zs_.msg ? zs_.msg : "zlib error"));
    }
    if (zs_.avail_in == 0 && zs_.avail_out != 0) break;  // input used up and output flushed
  }
  const std::size_t used = take - zs_.avail_in;
  zs_.next_in = nullptr;
  zs_.avail_in = 0;
  return used;
}

void BodyDecoder::feed(std::string_view in, std::string& out) {
  while (!in.empty()) {
    switch (state_) {
      case State::Done:
        return;
      case State::Active: {
        const std::size_t used = inflate_some(in, out);
        if (used == 0 && state_ == State::Active) return;  // zlib took nothing: no progress possible
        in.remove_prefix(used);
        break;
      }
      case State::BetweenMembers: {
        const std::size_t take = std::min(kGzipMagic.size() - pending_.size(), in.size());
        pending_.append(in.substr(0, take));
        in.remove_prefix(take);
        if (pending_.size() < kGzipMagic.size()) return;
        if (pending_ != kGzipMagic) {  // trailing bytes, not another member
          state_ = State::Done;
          return;
        }
        inflateReset(&zs_);
        state_ = State::Active;
        const std::string magic = std::move(pending_);
        pending_.clear();
        inflate_some(magic, out);  // two header bytes: taken whole, they end no stream
        break;
      }
    }
  }
}

void BodyDecoder::finish(std::string& out) noexcept {
  if (state_ == State::Active) {
    // zlib hands out all it can on every call; this only collects output that a last
    // call may still hold back, and never reports a stream cut short.
    try {
      inflate_some({}, out);
    } catch (...) {
    }
  }
  state_ = State::Done;
  pending_.clear();
}

}  // namespace tevke::relay
