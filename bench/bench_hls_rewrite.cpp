// Micro-benchmark of HLS playlist rewriting on media playlists of growing size, shaped
// like the live playlists of IPTV sources: segments with tokens in their queries and a
// key tag that rotates.
#include "tevke/relay/hls_rewrite.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

constexpr std::string_view kBase = "http://127.0.0.1:8080/live/ch1/index.m3u8?token=abc123";
constexpr std::string_view kSuffix = "&ua=VLC%2F3.0.21%20LibVLC%2F3.0.21&ref=http%3A%2F%2Fexample.test%2F";

// A media playlist with `segments` entries: relative segment names with a query, a key
// tag every 1000 segments, CR LF line ends in every other block.
std::string media_playlist(int segments) {
  std::string text = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:6\n#EXT-X-MEDIA-SEQUENCE:0\n";
  for (int i = 0; i < segments; ++i) {
    const char* eol = (i / 1000) % 2 ? "\r\n" : "\n";
    if (i % 1000 == 0) {
      text += "#EXT-X-KEY:METHOD=AES-128,URI=\"keys/k" + std::to_string(i / 1000) +
              ".bin?t=5f3c\",IV=0x000102030405060708090a0b0c0d0e0f";
      text += eol;
    }
    text += "#EXTINF:6.006,";
    text += eol;
    text += "seg/" + std::to_string(i) + ".ts?t=5f3c9a&e=1700000000";
    text += eol;
  }
  text += "#EXT-X-ENDLIST\n";
  return text;
}

void BM_rewrite_hls(benchmark::State& state) {
  const std::string text = media_playlist(static_cast<int>(state.range(0)));
  std::size_t out = 0;
  for (auto _ : state) {
    std::string rewritten = tevke::relay::rewrite_hls(text, kBase, kSuffix);
    out = rewritten.size();
    benchmark::DoNotOptimize(rewritten.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.counters["in_bytes"] = static_cast<double>(text.size());
  state.counters["out_bytes"] = static_cast<double>(out);
}
BENCHMARK(BM_rewrite_hls)->Arg(10)->Arg(1000)->Arg(240000)->Unit(benchmark::kMicrosecond);

// The relay's way: the size first, then the text in pieces of 256 KiB handed to a sink
// (here one that only looks at them), never the whole output at once.
void BM_rewrite_hls_pieces(benchmark::State& state) {
  const std::string text = media_playlist(static_cast<int>(state.range(0)));
  std::size_t out = 0;
  for (auto _ : state) {
    const tevke::relay::PlaylistRewrite rewrite(text, kBase, kSuffix);
    std::size_t seen = 0;
    rewrite.write([&seen](std::string_view piece) {
      benchmark::DoNotOptimize(piece.data());
      seen += piece.size();
    });
    out = seen + rewrite.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.counters["in_bytes"] = static_cast<double>(text.size());
  state.counters["out_bytes"] = static_cast<double>(out / 2);
}
BENCHMARK(BM_rewrite_hls_pieces)->Arg(10)->Arg(1000)->Arg(240000)->Unit(benchmark::kMicrosecond);

void BM_proxify(benchmark::State& state) {
  for (auto _ : state) {
    std::string link = tevke::relay::proxify("seg/123456.ts?t=5f3c9a&e=1700000000", kBase, kSuffix);
    benchmark::DoNotOptimize(link.data());
  }
}
BENCHMARK(BM_proxify);

}  // namespace
