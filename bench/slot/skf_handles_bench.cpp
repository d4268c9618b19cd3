// SKF handle resolution with many open handles: the registry is a linear search per kind under one mutex,
// so the cost of finding the oldest of n handles (at the far end of its list) is what to watch.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench/slot/fat_token_bus.h"
#include "slot/skf/skf_call.h"
#include "slot/skf/skf_global.h"

namespace {

using namespace qe::skf;

// n application handles under one device handle of the token in slot 1; answers the oldest.
u64 OpenHandles(int n) {
  u64 magic = 0, dev = 0, oldest = 0;
  SkfGetDevSlotMagic(1, &magic);
  SkfNewDevHandle({0, 1, magic}, &dev);
  for (int i = 0; i < n; ++i) {
    BlkSkfAppNodeTag app;
    app.device = dev;
    app.slot = 1;
    app.slotApp = 1;
    u64 handle = 0;
    SkfNewAppHandle(app, &handle);
    if (i == 0) oldest = handle;
  }
  return oldest;
}

void BM_SkfHandleGetSlotId(benchmark::State &state) {
  talv::slot_bench::FatTokenBus bus(1);
  if (SkfGlobalInit() != 0) state.SkipWithError("no SKF state");
  const u64 oldest = OpenHandles(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    u32 slot = 0;
    benchmark::DoNotOptimize(SkfHandleGetSlotId(oldest, &slot, nullptr));
  }
  SkfGlobalRelease();
}
BENCHMARK(BM_SkfHandleGetSlotId)->Arg(1)->Arg(1000);

// Resolution as an operation does it: resolve, take the slot lock, find the record, release the lock.
void BM_SkfResolveWithSlotLock(benchmark::State &state) {
  talv::slot_bench::FatTokenBus bus(1);
  if (SkfGlobalInit() != 0) state.SkipWithError("no SKF state");
  const u64 oldest = OpenHandles(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    SkfCall call("bench");
    std::shared_ptr<BlkSkfAppNodeTag> app;
    benchmark::DoNotOptimize(call.Resolve(SkfHandleOut(oldest), &app, false));
  }
  SkfGlobalRelease();
}
BENCHMARK(BM_SkfResolveWithSlotLock)->Arg(1)->Arg(1000);

}  // namespace
