// Loading a full object store (46 objects in 128-byte blocks) with one TokraT_ReadObjectEx through the fake
// daemon: the time and the commands one load sends (a header read plus one READ BINARY per block).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "karnelo/TokraObjectStore.h"
#include "bench/karnelo/bench_daemon.h"

namespace {

constexpr Tokra::u32 kSlot = 1;

void LoadFullStore(benchmark::State& state) {
  karnelo_bench::BenchDaemon served(kSlot);
  talv::sim::FakeTokraDaemon& daemon = served.daemon();
  {
    // 46 objects of 300 bytes (three 128-byte blocks each) fill the older form's 192 blocks of region 0
    // nearly to the brim.
    std::vector<Tokra::u8> object(300, 0x5A);
    for (Tokra::u32 i = 0; i < Tokra::STORE_ENTRIES; ++i) {
      Tokra::u32 index = 0;
      TokraT_CreateObject(kSlot, Tokra::STORE_FLAG_PUBLIC, &index, object.data(), 300, 0);
    }
    Tokra::u32 total = 0;
    TokraT_ReadObjectEx(kSlot, 0, nullptr, &total);
    std::vector<Tokra::u8> buffer(total);
    const size_t before = daemon.Requests(kSlot).size();
    for (auto _ : state) {
      Tokra::u32 room = total;
      benchmark::DoNotOptimize(TokraT_ReadObjectEx(kSlot, 0, buffer.data(), &room));
    }
    state.counters["commands_per_load"] =
        static_cast<double>(daemon.Requests(kSlot).size() - before) / static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * total);
  }
}
BENCHMARK(LoadFullStore)->Unit(benchmark::kMillisecond);

}  // namespace
