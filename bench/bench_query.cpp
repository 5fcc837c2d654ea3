// Micro-benchmark of the query map on the queries that reach /proxy: the links that the
// playlist rewriter makes (a fully percent-coded address and the channel headers).
#include "tevke/common/query.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

void run(benchmark::State& state, std::string_view query) {
  for (auto _ : state) {
    tevke::QueryMap map = tevke::parse_query(query);
    benchmark::DoNotOptimize(map);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(query.size()));
}

void BM_parse_query_proxy_link(benchmark::State& state) {
  run(state,
      "url=http%3A%2F%2F127.0.0.1%3A8080%2Flive%2Fch1%2Fseg%2F123456.ts%3Ft%3D5f3c9a%26e%3D1700000000"
      "&ua=VLC%2F3.0.21%20LibVLC%2F3.0.21&ref=http%3A%2F%2Fexample.test%2F");
}
BENCHMARK(BM_parse_query_proxy_link);

void BM_parse_query_plain(benchmark::State& state) { run(state, "url=http://127.0.0.1:8080/a.ts&mode=raw&gunzip=1"); }
BENCHMARK(BM_parse_query_plain);

void BM_parse_query_many_keys(benchmark::State& state) {
  std::string query;
  for (int i = 0; i < 64; ++i) {
    const std::string n = std::to_string(i);
    query.append("k").append(n).append("=v%20").append(n).append("&");
  }
  run(state, query);
}
BENCHMARK(BM_parse_query_many_keys);

}  // namespace
