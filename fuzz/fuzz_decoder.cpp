// Fuzzes the streaming decoder of relayed bodies (gzip and zlib-format deflate).
//
// Input: a mode byte, a split seed byte, then the body (at most 4 KiB are used, so that
// even the most compressible body decodes to a few MiB at most).
//   mode bits 0-1: the decoder: "gzip", "deflate", the sniffed gzip decoder, "x-gzip";
//   mode bit 2:    round trip: the body is plain data that is compressed here first
//                  (bit 3: a second gzip member follows; bit 4: trailing bytes follow).
//
// Invariants:
//   - feeding the body in pieces (sizes derived from the input) and then finishing gives
//     the same output as one feed and finishing, or both throw (corrupt data), and then
//     after the same output;
//   - finish never throws, also after a failure;
//   - a round trip gives the plain data back exactly (both members when there are two;
//     trailing bytes after the stream are dropped).
#include "support.h"

#include "tevke/relay/decoder.h"

#include <zlib.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kMaxBody = 4096;

std::unique_ptr<tevke::relay::BodyDecoder> make_decoder(int which) {
  switch (which) {
    case 0: return tevke::relay::BodyDecoder::for_encoding("gzip");
    case 1: return tevke::relay::BodyDecoder::for_encoding("deflate");
    case 2: return tevke::relay::BodyDecoder::gzip();
    default: return tevke::relay::BodyDecoder::for_encoding(" X-GZIP ");
  }
}

struct Outcome {
  std::string out;
  bool threw = false;
};

Outcome decode(int which, std::string_view body, const std::vector<std::size_t>& pieces) {
  Outcome o;
  auto decoder = make_decoder(which);
  FUZZ_CHECK(decoder != nullptr);
  try {
    std::size_t at = 0;
    for (std::size_t n : pieces) {
      decoder->feed(body.substr(at, n), o.out);
      at += n;
    }
    decoder->feed(body.substr(at), o.out);
  } catch (const std::runtime_error&) {
    o.threw = true;
  }
  decoder->finish(o.out);
  return o;
}

std::string compress(std::string_view plain, bool gzip, int level) {
  z_stream zs{};
  if (deflateInit2(&zs, level, Z_DEFLATED, gzip ? 16 + MAX_WBITS : MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    __builtin_trap();
  std::string out(deflateBound(&zs, plain.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  zs.avail_in = static_cast<uInt>(plain.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) __builtin_trap();
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tevke::fuzz::Input in(data, size);
  const std::uint8_t mode = in.byte();
  const std::uint8_t seed = in.byte();
  std::string_view raw = in.rest();
  if (raw.size() > kMaxBody) raw = raw.substr(0, kMaxBody);

  const int which = mode & 3;
  const bool gzip = which != 1;
  std::string body(raw);
  std::string expected;
  const bool round_trip = mode & 4;
  if (round_trip) {
    const int level = seed % 10;
    body = compress(raw, gzip, level);
    expected = std::string(raw);
    if (gzip && (mode & 8)) {
      body += compress("second member", true, level);
      expected += "second member";
    }
    if (mode & 16) body += gzip ? std::string("\x00\x01 trailing", 10) : std::string("trailing");
  }

  // Piece sizes: small ones for low seeds, up to a whole KiB for high ones.
  tevke::fuzz::Choices choices(seed * 131 + size);
  const std::size_t largest = seed < 128 ? 1 + seed % 8 : 1 + (seed % 32) * 32;
  std::vector<std::size_t> pieces;
  for (std::size_t total = 0; total < body.size();) {
    const std::size_t n = choices.between(0, largest);
    pieces.push_back(n);
    total += n;
  }
  // The last piece may run past the end; substr keeps it inside.
  for (std::size_t i = 0, at = 0; i < pieces.size(); ++i) {
    if (at + pieces[i] > body.size()) pieces[i] = body.size() - at;
    at += pieces[i];
  }

  const Outcome whole = decode(which, body, {});
  const Outcome split = decode(which, body, pieces);
  FUZZ_CHECK(whole.threw == split.threw);
  FUZZ_CHECK(whole.out == split.out);
  if (round_trip) {
    FUZZ_CHECK(!whole.threw);
    FUZZ_CHECK(whole.out == expected);
  }
  return 0;
}
