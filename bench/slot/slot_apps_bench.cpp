// Opening a named application on a Fat token that keeps applications as marker files (every open lists the
// token's files and reads each name and marker), and reading a whole file of 4 KB and of 16 KB (the emulated token's first region holds 22 KB, so
// no 64 KB file fits on it), through the slot library, the
// Fat family, the device layer and the virtual bus with one emulated Fat token.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "bench/slot/fat_token_bus.h"
#include "common/runtime/lib_init.h"

namespace {

using talv::slot_bench::FatTokenBus;
using talv::slot_bench::g_config;

// The shipped Fat family, counting the file calls the slot layer makes.
u64 g_fileCalls = 0;
u32 (*g_getName)(u32, u32, u32, char *, u32 *) = nullptr;
u32 (*g_read)(u32, u32, u32, u8 *, u32, u32) = nullptr;
u32 CountingFamily(BlkTokenFunListTag *list) {
  if (u32 rc = gc_blkCustFunCommon.PlatformFatTokenGetFunList(list); rc != 0) return rc;
  g_getName = list->FileGetName;
  g_read = list->FileRead;
  list->FileGetName = [](u32 slot, u32 app, u32 file, char *name, u32 *len) {
    ++g_fileCalls;
    return g_getName(slot, app, file, name, len);
  };
  list->FileRead = [](u32 slot, u32 app, u32 file, u8 *out, u32 offset, u32 len) {
    ++g_fileCalls;
    return g_read(slot, app, file, out, offset, len);
  };
  return 0;
}

// Starts the library on the one token with its user PIN verified.
bool Start() {
  QeCommonLibInit();
  if (SlotLibInit() != 0) return false;
  u32 ids[32], count = 0;
  for (int i = 0; i < 2000 && count == 0; ++i) {
    SlotList(1, ids, &count);
    if (count == 0) usleep(1000);
  }
  return count == 1 && SlotVerifyPin(1, 1, reinterpret_cast<const u8 *>("123456"), 6) == 0;
}

void Stop() {
  SlotLibFinal();
  QeCommonLibRelease();
}

void BM_AppOpenAmongMarkers(benchmark::State &state) {
  FatTokenBus bus(1);
  bus.UseFamily(CountingFamily);
  g_config.fatAppMode = 0;
  std::snprintf(g_config.appName, sizeof g_config.appName, "%s", "App00");
  std::snprintf(g_config.appPrefix, sizeof g_config.appPrefix, "%s", "qtv_app_");
  if (!Start()) {
    state.SkipWithError("the token did not start");
    return;
  }
  const int markers = static_cast<int>(state.range(0));
  for (int i = 0; i < markers; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "qtv_app_App%02d", i);
    u32 file = 0;
    const u8 marker[32] = {10, 1, 0};
    if (SlotFileCreateViaName(1, name, sizeof marker, 1, &file) != 0 || SlotFileWrite(1, file, marker, 0, 32) != 0) {
      state.SkipWithError("a marker file could not be written");
      Stop();
      return;
    }
  }
  char last[32];
  std::snprintf(last, sizeof last, "App%02d", markers - 1);
  g_fileCalls = 0;
  for (auto _ : state) {
    u32 app = 0;
    if (SlotAppOpen(1, last, &app) != 0) state.SkipWithError("the application did not open");
  }
  state.counters["file_calls"] = benchmark::Counter(static_cast<double>(g_fileCalls), benchmark::Counter::kAvgIterations);
  Stop();
}
BENCHMARK(BM_AppOpenAmongMarkers)->Arg(1)->Arg(50)->Unit(benchmark::kMillisecond);

void BM_FileRead(benchmark::State &state) {
  FatTokenBus bus(1);
  if (!Start()) {
    state.SkipWithError("the token did not start");
    return;
  }
  const u32 kSize = static_cast<u32>(state.range(0)) * 1024;
  std::vector<u8> data(kSize, 0xA5), back(kSize);
  u32 file = 0;
  const u32 created = SlotFileCreateViaName(1, "big.bin", kSize, 1, &file);
  const u32 written = created != 0 ? created : SlotFileWrite(1, file, data.data(), 0, kSize);
  if (written != 0) {
    char error[64];
    std::snprintf(error, sizeof error, "the file could not be written: %08X", written);
    state.SkipWithError(error);
    Stop();
    return;
  }
  for (auto _ : state) {
    if (SlotFileRead(1, file, back.data(), 0, kSize) != 0) state.SkipWithError("the file could not be read");
  }
  if (back != data) state.SkipWithError("the file read back differs");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSize);
  Stop();
}
BENCHMARK(BM_FileRead)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);

}  // namespace
