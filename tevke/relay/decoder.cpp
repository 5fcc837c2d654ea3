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

std::pair<std::size_t, std::size_t> BodyDecoder::inflate_step(std::string_view in) {
  // zlib counts input in uInt; a larger piece is taken over several steps.
  const std::size_t take = std::min<std::size_t>(in.size(), std::numeric_limits<uInt>::max());
  zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs_.avail_in = static_cast<uInt>(take);
  zs_.next_out = buffer_.get();
  zs_.avail_out = static_cast<uInt>(kStep);
  const int rc = inflate(&zs_, Z_NO_FLUSH);
  const std::size_t produced = kStep - zs_.avail_out;
  const std::size_t used = take - zs_.avail_in;
  zs_.next_in = nullptr;
  zs_.avail_in = 0;
  held_back_ = produced == kStep;
  if (rc == Z_STREAM_END) {
    state_ = format_ == Format::Gzip ? State::BetweenMembers : State::Done;
    held_back_ = false;
  } else if (rc != Z_OK && rc != Z_BUF_ERROR) {  // Z_BUF_ERROR: no progress possible now
    // The output before the fault still counts; the failure follows it.
    state_ = State::Done;
    failure_ = std::string("corrupt compressed body: ") + (zs_.msg ? zs_.msg : "zlib error");
  }
  return {used, produced};
}

void BodyDecoder::push(std::string_view in) {
  input_.assign(in);
  at_ = 0;
}

void BodyDecoder::throw_failure() {
  if (!failure_) return;
  const std::string message = std::move(*failure_);
  failure_.reset();
  input_.clear();
  at_ = 0;
  throw std::runtime_error(message);
}

std::string_view BodyDecoder::next() {
  throw_failure();
  while (at_ < input_.size() || (state_ == State::Active && held_back_)) {
    const std::string_view in = std::string_view(input_).substr(at_);
    switch (state_) {
      case State::Done:
        at_ = input_.size();
        break;
      case State::Active: {
        const auto [used, produced] = inflate_step(in);
        at_ += used;
        if (produced > 0) return {reinterpret_cast<const char*>(buffer_.get()), produced};
        throw_failure();
        // zlib took nothing and gave nothing: no progress possible with this input.
        if (used == 0 && state_ == State::Active) at_ = input_.size();
        break;
      }
      case State::BetweenMembers: {
        const std::size_t take = std::min(kGzipMagic.size() - pending_.size(), in.size());
        pending_.append(in.substr(0, take));
        at_ += take;
        if (pending_.size() < kGzipMagic.size()) break;
        if (pending_ != kGzipMagic) {  // trailing bytes, not another member
          state_ = State::Done;
          break;
        }
        inflateReset(&zs_);
        state_ = State::Active;
        const std::string magic = std::move(pending_);
        pending_.clear();
        inflate_step(magic);  // two header bytes: taken whole, they end no stream and give no output
        break;
      }
    }
  }
  input_.clear();
  at_ = 0;
  return {};
}

void BodyDecoder::feed(std::string_view in, std::string& out) {
  push(in);
  for (std::string_view piece = next(); !piece.empty(); piece = next()) out.append(piece);
}

void BodyDecoder::finish(std::string& out) noexcept {
  if (state_ == State::Active) {
    // zlib hands out all it can on every step; this only collects output that a last
    // step may still hold back, and never reports a stream cut short.
    try {
      for (std::string_view piece = next(); !piece.empty(); piece = next()) out.append(piece);
    } catch (...) {
    }
  }
  state_ = State::Done;
  pending_.clear();
  input_.clear();
  at_ = 0;
}

}  // namespace tevke::relay
