// gzip and zlib-format decoding of relayed bodies on ISA-L's inflate, in bounded output steps.
#include "tevke/relay/decoder.h"

#include "tevke/common/text.h"

#include <isa-l/igzip_lib.h>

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

BodyDecoder::BodyDecoder(Format format)
    : format_(format), state_of_inflate_(std::make_unique<inflate_state>()), buffer_(new unsigned char[kStep]) {
  start_stream();
}

BodyDecoder::~BodyDecoder() = default;

void BodyDecoder::start_stream() {
  head_.clear();
  isal_inflate_init(state_of_inflate_.get());
  // The wrapper's header and trailer are read and checked: gzip's CRC-32 and length,
  // zlib's Adler-32.
  state_of_inflate_->crc_flag = format_ == Format::Gzip ? ISAL_GZIP : ISAL_ZLIB;
}

namespace {

const char* inflate_error(int rc) {
  switch (rc) {
    case ISAL_INVALID_BLOCK: return "invalid block";
    case ISAL_INVALID_SYMBOL: return "invalid symbol";
    case ISAL_INVALID_LOOKBACK: return "invalid distance";
    case ISAL_INVALID_WRAPPER: return "invalid header";
    case ISAL_UNSUPPORTED_METHOD: return "unknown compression method";
    case ISAL_INCORRECT_CHECKSUM: return "incorrect check";
    case ISAL_NEED_DICT: return "needs a preset dictionary";
    default: return "inflate error";
  }
}

}  // namespace

bool BodyDecoder::gzip_head_ok(std::string_view in) {
  constexpr std::size_t FLAGS_AT = 3;
  if (format_ != Format::Gzip || head_.size() > FLAGS_AT) return true;
  head_.append(in.substr(0, FLAGS_AT + 1 - head_.size()));
  if (head_.size() <= FLAGS_AT || (static_cast<unsigned char>(head_[FLAGS_AT]) & 0xE0) == 0) return true;
  state_ = State::Done;
  failure_ = "corrupt compressed body: unknown header flags set";
  return false;
}

std::pair<std::size_t, std::size_t> BodyDecoder::inflate_step(std::string_view in) {
  inflate_state& st = *state_of_inflate_;
  // The inflater counts input in 32 bits; a larger piece is taken over several steps.
  const std::size_t take = std::min<std::size_t>(in.size(), std::numeric_limits<std::uint32_t>::max());
  st.next_in = reinterpret_cast<std::uint8_t*>(const_cast<char*>(in.data()));
  st.avail_in = static_cast<std::uint32_t>(take);
  st.next_out = buffer_.get();
  st.avail_out = static_cast<std::uint32_t>(kStep);
  const int rc = isal_inflate(&st);
  const std::size_t produced = kStep - st.avail_out;
  const std::size_t used = take - st.avail_in;
  st.next_in = nullptr;
  st.avail_in = 0;
  held_back_ = produced == kStep;
  if (rc < 0 || rc == ISAL_NEED_DICT) {
    // The output before the fault still counts; the failure follows it.
    state_ = State::Done;
    failure_ = std::string("corrupt compressed body: ") + inflate_error(rc);
  } else if (st.block_state == ISAL_BLOCK_FINISH) {
    state_ = format_ == Format::Gzip ? State::BetweenMembers : State::Done;
    held_back_ = false;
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
        if (!gzip_head_ok(in)) throw_failure();
        const auto [used, produced] = inflate_step(in);
        at_ += used;
        if (produced > 0) return {reinterpret_cast<const char*>(buffer_.get()), produced};
        throw_failure();
        // The inflater took nothing and gave nothing: no progress possible with this input.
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
        start_stream();
        state_ = State::Active;
        const std::string magic = std::move(pending_);
        pending_.clear();
        gzip_head_ok(magic);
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
    // The inflater hands out all it can on every step; this only collects output that a last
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
