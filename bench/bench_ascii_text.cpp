// Micro-benchmark of the header-value cleaning that every /proxy request runs on its
// User-Agent: plain ASCII (the common case), Turkish text, and a value at the length limit.
#include "tevke/relay/upstream_request.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

void run(benchmark::State& state, const std::string& value) {
  for (auto _ : state) {
    std::string cleaned = tevke::relay::ascii_text(value);
    benchmark::DoNotOptimize(cleaned.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(value.size()));
}

void BM_ascii_text_ascii(benchmark::State& state) {
  run(state, "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36");
}
BENCHMARK(BM_ascii_text_ascii);

void BM_ascii_text_turkish(benchmark::State& state) {
  run(state, "  Iğdır Şehir Televizyonu — canlı yayın (çözünürlük: yüksek) ");
}
BENCHMARK(BM_ascii_text_turkish);

void BM_ascii_text_long(benchmark::State& state) {
  std::string value;
  while (value.size() < 1200) value += "éçğ abc ";
  run(state, value);
}
BENCHMARK(BM_ascii_text_long);

}  // namespace
