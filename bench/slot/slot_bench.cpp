// What every key-library call pays: SlotLibInit, one SlotList and SlotLibFinal, through the Fat family, the
// device layer and the virtual bus, with 0, 1 and 4 emulated Fat tokens plugged.
#include <benchmark/benchmark.h>

#include "bench/slot/fat_token_bus.h"
#include "common/runtime/lib_init.h"

namespace {

using talv::slot_bench::FatTokenBus;

void BM_InitListFinal(benchmark::State &state) {
  FatTokenBus bus(static_cast<int>(state.range(0)));
  QeCommonLibInit();  // held across iterations, as a host process of the library would
  u64 listed = 0;
  for (auto _ : state) {
    SlotLibInit();
    u32 ids[32], count = 0;
    SlotList(1, ids, &count);
    listed += count;
    SlotLibFinal();
  }
  QeCommonLibRelease();
  state.counters["tokens_listed"] = benchmark::Counter(static_cast<double>(listed), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_InitListFinal)->Arg(0)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);

}  // namespace
