// The back end's hot path over the virtual bus with one emulated Fat token shown to the back end as a GM
// token: a PIN verification through hook 20 with the working application taken from the application cache
// (one application-information read per call), and the cache lookup alone.
#include <benchmark/benchmark.h>

#include <cstring>

#include "bench/slot/fat_token_bus.h"
#include "slot/pkcs11/pklib_api.h"
#include "slot/pkcs11/pklib_state.h"
#include "tests/pkcs11/gm_view_overlay.h"

namespace {

using talv::pkcs11_testing::GmViewOverlay;
using talv::slot_bench::FatTokenBus;
using talv::slot_bench::g_config;

// Starts the back end on the one token with the bank application cached.
bool Start(FatTokenBus &bus) {
  std::strcpy(g_config.appName, "BANK");
  g_config.fatAppMode = 2;
  GmViewOverlay::Get().Reset("BANK");
  bus.UseFamily(GmViewOverlay::Fill);
  if (PKLib_Initialize() != 0) return false;
  u64 count = 0;
  for (int i = 0; i < 2000 && count == 0; ++i) {
    PKLib_ListSlot(0, nullptr, &count);
    if (count == 0) usleep(1000);
  }
  u32 app = 0;
  return count == 1 && qe::pkcs11::AssertAppOpen(1, "BANK", &app) == 0;
}

void BM_VerifyPinThroughTheCache(benchmark::State &state) {
  FatTokenBus bus(1);
  if (!Start(bus)) {
    state.SkipWithError("the back end did not start");
    return;
  }
  const u32 readsBefore = GmViewOverlay::Get().InfoReads();
  for (auto _ : state) {
    if (PKLib_VerifyPin(1, reinterpret_cast<const u8 *>("123456"), 6, 1) != 0) state.SkipWithError("verify failed");
  }
  state.counters["app_info_reads_per_call"] =
      static_cast<double>(GmViewOverlay::Get().InfoReads() - readsBefore) / static_cast<double>(state.iterations());
  PKLib_Finalize();
}
BENCHMARK(BM_VerifyPinThroughTheCache)->Iterations(1000)->Unit(benchmark::kMicrosecond);

void BM_AssertAppOpenCached(benchmark::State &state) {
  FatTokenBus bus(1);
  if (!Start(bus)) {
    state.SkipWithError("the back end did not start");
    return;
  }
  for (auto _ : state) {
    u32 app = 0;
    if (qe::pkcs11::AssertAppOpen(1, "BANK", &app) != 0) state.SkipWithError("open failed");
  }
  PKLib_Finalize();
}
BENCHMARK(BM_AssertAppOpenCached)->Iterations(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
