// Streaming body decoding: gzip (one or several members), zlib-format deflate, bodies cut
// short and corrupt bodies. Compressed data is made here with zlib.
#include "tevke/relay/decoder.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

using namespace tevke::relay;

namespace {

// windowBits: 16 + 15 gzip, 15 zlib, -15 raw deflate.
std::string compress(std::string_view data, int window_bits, int level = Z_DEFAULT_COMPRESSION) {
  // The braces zero every field. deflateInit2 reads zalloc, zfree and opaque, and null there
  // selects zlib's own allocator.
  z_stream zs{};
  if (deflateInit2(&zs, level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("init");
  // deflateBound gives the largest size one pass can produce with these settings. With that much
  // room a single Z_FINISH call completes the stream, so no output loop is needed.
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  // total_out is read before deflateEnd releases the stream, and rc is checked only afterwards, so
  // a failed deflate frees its state too.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}
std::string gz(std::string_view data) { return compress(data, 16 + MAX_WBITS); }
std::string zl(std::string_view data) { return compress(data, MAX_WBITS); }
std::string raw(std::string_view data) { return compress(data, -MAX_WBITS); }

// Varied text that compresses well but not trivially.
std::string sample(std::size_t n, unsigned seed = 1) {
  // The standard fixes the output of mt19937, so the same n and seed give the same text on each
  // run. Tests rely on this when they compare with a text made earlier.
  std::mt19937 rng(seed);
  const char* words[] = {"#EXTINF:4.000,\n", "segment_", "https://cdn.example/live/", ".ts\n", "Kanal ", "ğüşıöç"};
  std::string s;
  while (s.size() < n) {
    s += words[rng() % 6];
    s += std::to_string(rng() % 1000);
  }
  // The loop overshoots, so the text is cut to exactly n bytes. The cut may fall inside a UTF-8
  // character, which does no harm because only bytes are compared.
  s.resize(n);
  return s;
}

// Feeds `body` in pieces of the given sizes (cycled), then finishes.
std::string decode(BodyDecoder& d, std::string_view body, std::vector<std::size_t> pieces = {}) {
  std::string out;
  std::size_t k = 0;
  while (!body.empty()) {
    // With pieces {2, 3}, a 7-byte body goes in as 2, 3 and 2 bytes; the last piece is clipped to
    // what is left. Sizes must be at least 1, since a zero removes nothing and a list of zeros
    // would loop forever. An empty body skips feed() and goes straight to finish().
    const std::size_t n = pieces.empty() ? body.size() : std::min(pieces[k++ % pieces.size()], body.size());
    d.feed(body.substr(0, n), out);
    body.remove_prefix(n);
  }
  d.finish(out);
  return out;
}

std::string decode_as(std::string_view coding, std::string_view body, std::vector<std::size_t> pieces = {}) {
  auto d = BodyDecoder::for_encoding(coding);
  if (!d) throw std::runtime_error("no decoder");
  return decode(*d, body, std::move(pieces));
}

}  // namespace

TEST(BodyDecoder, ChoiceByContentEncoding) {
  // Names match in either case and with spaces around them. A list such as "gzip, br" gets no
  // decoder, even though it contains a supported name.
  const std::pair<const char*, bool> cases[] = {
      {"gzip", true},  {"x-gzip", true}, {"GZIP", true},      {" gzip ", true},     {"deflate", true},
      {"Deflate", true}, {"br", false},  {"identity", false}, {"", false},          {"gzip, br", false},
      {"compress", false}, {"zstd", false},
  };
  for (const auto& [coding, has] : cases) EXPECT_EQ(BodyDecoder::for_encoding(coding) != nullptr, has) << coding;

  // gzip names get the gzip format, "deflate" the zlib format: each refuses the other.
  const std::string text = sample(5000);
  EXPECT_EQ(decode_as("x-gzip", gz(text)), text);
  EXPECT_EQ(decode_as("deflate", zl(text)), text);
  EXPECT_THROW(decode_as("gzip", zl(text)), std::runtime_error);
  EXPECT_THROW(decode_as("deflate", gz(text)), std::runtime_error);
}

TEST(BodyDecoder, WholeBodiesInAnyPieces) {
  const std::string text = sample(300000, 7);
  // {} passes the body whole. {1} splits header, data and trailer at each byte, so the decoder
  // must carry its state from one feed to the next.
  const std::vector<std::vector<std::size_t>> splits = {{}, {1}, {2, 3}, {7, 1, 4096}, {65536}, {100000}};
  for (const auto& split : splits) {
    EXPECT_EQ(decode_as("gzip", gz(text), split), text) << "split " << testing::PrintToString(split);
    EXPECT_EQ(decode_as("deflate", zl(text), split), text) << "split " << testing::PrintToString(split);
  }
  EXPECT_EQ(decode(*BodyDecoder::gzip(), gz(text)), text);
  // The compressed form of an empty text is not an empty body: it still has a gzip header, a final
  // block and a trailer.
  EXPECT_EQ(decode_as("gzip", gz("")), "");
}

TEST(BodyDecoder, HighlyCompressedInputExpandsFully) {
  // 24 MiB of zeros compress to a few kilobytes; one feed yields all of it.
  const std::string zeros(24u << 20, '\0');
  const std::string body = gz(zeros);
  // Guards the premise of the test: 25,165,824 bytes from fewer than 100,000 means an expansion of
  // more than 251 times.
  ASSERT_LT(body.size(), 100000u);
  auto d = BodyDecoder::gzip();
  std::string out;
  d->feed(body, out);
  d->finish(out);
  EXPECT_EQ(out.size(), zeros.size());
  EXPECT_EQ(out, zeros);
}

TEST(BodyDecoder, PulledOutputComesInBoundedSteps) {
  // The same 24 MiB, pulled: no step gives more than 64 KiB, however far one input
  // expands, and the steps together are the whole body, across several members too.
  const std::string zeros(24u << 20, '\0');
  const std::string tail = sample(100000, 3);
  const std::vector<std::pair<std::string, std::string>> cases = {{gz(zeros), zeros},
                                                                   {gz(zeros) + gz(tail), zeros + tail}};
  for (const auto& [body, expected] : cases) {
    auto d = BodyDecoder::gzip();
    d->push(body);
    std::string out;
    std::size_t steps = 0;
    // An empty piece ends the pull. Each view is copied into out before next() is called again.
    for (std::string_view piece = d->next(); !piece.empty(); piece = d->next()) {
      ASSERT_LE(piece.size(), 64u << 10);
      out.append(piece);
      ++steps;
    }
    d->finish(out);
    // 25,165,824 / 65,536 = 384, the fewest steps that can carry the zeros under the 64 KiB limit.
    EXPECT_GE(steps, (24u << 20) / (64u << 10));
    // EXPECT_TRUE keeps a failure from printing megabytes of data; the two sizes are reported
    // instead.
    EXPECT_TRUE(out == expected) << out.size() << " bytes instead of " << expected.size();
  }
}

TEST(BodyDecoder, SeveralGzipMembers) {
  const std::string a = sample(70000, 1), b = sample(1000, 2), c = "son";
  const std::string body = gz(a) + gz(b) + gz("") + gz(c);
  // The last split puts the boundary between members under test: the first piece stops one byte
  // before the end of the first member, the second is its final trailer byte, and the third is the
  // first byte of the next header alone.
  const std::vector<std::vector<std::size_t>> splits = {{}, {1}, {2}, {3, 5}, {gz(a).size() - 1, 1, 1}};
  for (const auto& split : splits)
    EXPECT_EQ(decode_as("gzip", body, split), a + b + c) << "split " << testing::PrintToString(split);
}

TEST(BodyDecoder, TrailingBytesDropped) {
  const std::string text = sample(20000, 3);
  struct Case { const char* name; std::string coding; std::string body; };
  // After a complete gzip member, only a real gzip header starts another. A lone 1F is dropped,
  // and so is 1F followed by x, without searching on for the valid member behind it. The zlib
  // format has no members, so whatever follows its first stream is dropped.
  const Case cases[] = {
      {"garbage after gzip", "gzip", gz(text) + "trailing garbage"},
      {"zeros after gzip", "gzip", gz(text) + std::string(16, '\0')},
      {"one magic byte after gzip", "gzip", gz(text) + "\x1F"},
      {"magic then garbage after gzip", "gzip", gz(text) + "\x1Fx" + gz("not read")},
      {"second zlib stream after zlib", "deflate", zl(text) + zl("not read")},
      {"garbage after zlib", "deflate", zl(text) + "\x1F\x8B garbage"},
  };
  for (const auto& c : cases) {
    // Byte by byte, the 1F arrives in one feed and the byte that settles its meaning in a later
    // one.
    for (const std::vector<std::size_t>& split : {std::vector<std::size_t>{}, std::vector<std::size_t>{1}}) {
      EXPECT_EQ(decode_as(c.coding, c.body, split), text) << c.name;
    }
  }
}

TEST(BodyDecoder, BodyCutShortYieldsWhatCouldBeDecoded) {
  const std::string text = sample(400000, 4);
  for (const std::string& coding : {std::string("gzip"), std::string("deflate")}) {
    const std::string body = coding == "gzip" ? gz(text) : zl(text);
    // Cuts 0, 1 and 5 end inside the 10-byte gzip header. Cutting 9 bytes removes the 8-byte gzip
    // trailer and one byte of data, and cutting 1 leaves the trailer incomplete.
    for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{5}, body.size() / 3, body.size() / 2,
                            body.size() - 9, body.size() - 1}) {
      std::string out;
      ASSERT_NO_THROW(out = decode_as(coding, body.substr(0, cut), {1000})) << coding << " cut " << cut;
      // compare() clamps the length to the text, so output longer than the text fails here as
      // well.
      EXPECT_EQ(text.compare(0, out.size(), out), 0) << coding << " cut " << cut << ": not a prefix";
      // Half of the input should decode to roughly half of the text. A quarter, 100,000 bytes,
      // leaves room for data still held in an unfinished block.
      if (cut >= body.size() / 2) {
        EXPECT_GT(out.size(), text.size() / 4) << coding << " cut " << cut;
      }
    }
  }
  // A second member cut short keeps the first one whole.
  const std::string second = gz(sample(50000, 5));
  const std::string out = decode_as("gzip", gz("first|") + second.substr(0, second.size() / 2));
  EXPECT_EQ(out.rfind("first|", 0), 0u);
  // "first|" is 6 bytes long, so anything beyond that came from the second member.
  EXPECT_GT(out.size(), 6u);
}

TEST(BodyDecoder, CorruptDataThrows) {
  const std::string text = sample(50000, 6);
  auto flip = [](std::string s, std::size_t at) {
    s[at] = static_cast<char>(s[at] ^ 0xFF);
    return s;
  };
  const std::string g = gz(text), z = zl(text);
  struct Case { const char* name; std::string coding; std::string body; };
  // A gzip trailer is 4 checksum bytes, then 4 length bytes, so size - 6 hits the checksum and
  // size - 2 the length. In the last case E0 sets the three flag bits that gzip reserves. Unlike
  // the stray bytes in TrailingBytesDropped, a second member that starts with a proper magic
  // number is decoded, and its errors throw.
  const Case cases[] = {
      {"not gzip at all", "gzip", "this is plain text, not gzip"},
      {"bad gzip method byte", "gzip", flip(g, 2)},
      {"bad gzip checksum", "gzip", flip(g, g.size() - 6)},
      {"bad gzip length", "gzip", flip(g, g.size() - 2)},
      {"raw deflate under deflate", "deflate", raw(text)},
      {"bad zlib header", "deflate", flip(z, 0)},
      {"bad zlib checksum", "deflate", flip(z, z.size() - 1)},
      {"second member with reserved flags", "gzip", g + std::string("\x1F\x8B\x08\xE0", 4) + "junk"},
  };
  for (const auto& c : cases) {
    EXPECT_THROW(decode_as(c.coding, c.body), std::runtime_error) << c.name;
    EXPECT_THROW(decode_as(c.coding, c.body, {1}), std::runtime_error) << c.name << " (byte by byte)";
  }
}

// finish() is final: a valid second member would be decoded if it came before, but here it adds
// nothing, and calling finish() again is harmless.
TEST(BodyDecoder, FeedAfterFinishDoesNothing) {
  auto d = BodyDecoder::for_encoding("gzip");
  std::string out;
  d->feed(gz("abc"), out);
  d->finish(out);
  d->feed(gz("def"), out);
  d->finish(out);
  EXPECT_EQ(out, "abc");
}
