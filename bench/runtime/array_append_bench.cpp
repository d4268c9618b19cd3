// Feeding large input into an array in small pieces, as the slot layer does with hash input.
#include <benchmark/benchmark.h>

#include <vector>

#include "common/runtime/qe_array.h"

namespace {

void AppendChunks(benchmark::State &state) {
  const u32 total = static_cast<u32>(state.range(0)) << 20;
  std::vector<u8> chunk(1024, 0x5A);
  for (auto _ : state) {
    BlkArrayTag *a = nullptr;
    QeArrayInit(&a);
    for (u32 fed = 0; fed < total; fed += 1024) QeArrayAppend(a, chunk.data(), 1024);
    benchmark::DoNotOptimize(QeArrayGetData(a));
    QeArrayRelease(a);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * total);
}

}  // namespace

BENCHMARK(AppendChunks)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond);
