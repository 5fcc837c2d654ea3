// Micro-benchmark of the request-head parser on the heads that reach the server: a bare
// tool's request and a browser's request for a relayed segment.
#include "tevke/http/request_head.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// Builds a new RequestHead on each pass, so its construction and destruction are part of the
// measured time and no pass starts with fields left by the one before. `data` is only a view; both
// callers pass string literals, which outlive the loop.
void run(benchmark::State& state, std::string_view data) {
  for (auto _ : state) {
    tevke::http::RequestHead head;
    const auto result = tevke::http::parse_request_head(data, head);
    // Without a use of the result and the head, the optimiser could drop parsing work that nothing
    // reads.
    benchmark::DoNotOptimize(result);
    benchmark::DoNotOptimize(head);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}

void BM_parse_request_head_tool(benchmark::State& state) {
  // The empty line ends the head. These are 67 bytes, so 1000 passes count as 67000 bytes
  // processed.
  run(state, "GET /api/health HTTP/1.0\r\nHost: 127.0.0.1:8765\r\nUser-Agent: wrk\r\n\r\n");
}
BENCHMARK(BM_parse_request_head_tool);

void BM_parse_request_head_browser(benchmark::State& state) {
  // The adjacent literals join into one string; the space closing the first piece separates the
  // target from the version.
  run(state,
      "GET /proxy?url=http%3A%2F%2F127.0.0.1%3A8080%2Flive%2Fch1%2Fseg%2F123456.ts%3Ft%3D5f3c9a&ua=VLC%2F3.0.21 "
      "HTTP/1.1\r\n"
      "Host: localhost:8765\r\n"
      "Connection: keep-alive\r\n"
      "sec-ch-ua: \"Chromium\";v=\"120\", \"Not?A_Brand\";v=\"8\"\r\n"
      "sec-ch-ua-mobile: ?0\r\n"
      "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 "
      "Safari/537.36\r\n"
      "sec-ch-ua-platform: \"Linux\"\r\n"
      "Accept: */*\r\n"
      "Origin: http://localhost:8765\r\n"
      "Sec-Fetch-Site: same-origin\r\n"
      "Sec-Fetch-Mode: cors\r\n"
      "Sec-Fetch-Dest: empty\r\n"
      "Referer: http://localhost:8765/\r\n"
      "Accept-Encoding: gzip, deflate, br\r\n"
      "Accept-Language: tr-TR,tr;q=0.9,en-US;q=0.8,en;q=0.7\r\n"
      "Range: bytes=0-\r\n"
      "\r\n");
}
BENCHMARK(BM_parse_request_head_browser);

}  // namespace
