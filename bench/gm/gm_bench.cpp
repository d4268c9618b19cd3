// The host's share of a GM PIN verification: one plain 80 50 for the card's challenge, the PIN key
// (SHA-1) and the SM4 block of the verify command. The card answers at once from memory, so the figure is
// the library's work per verification; the counter reports commands per verification.
#include <benchmark/benchmark.h>

#include <cstring>

#include "common/runtime/lib_init.h"
#include "token/common/cos_exchange.h"
#include "token/driver/drv_api.h"
#include "token/gm/gm_cos.h"
#include "token/gm/gm_hooks.h"

namespace {

constexpr u32 kSlot = 11;
u64 g_commands = 0;

u32 Card(u32, u32, const u8 *apdu, u32 len, u8 *answer, u32 capacity, u32 *answerLen) {
  ++g_commands;
  if (len >= 7 && apdu[1] == 0x50) {
    const u32 n = static_cast<u32>(apdu[5] << 8 | apdu[6]);
    if (n > capacity) return 0xE0600005u;
    std::memset(answer, 0xA5, n);
    *answerLen = n;
    return 0;
  }
  *answerLen = 0;
  return 0;
}

u32 AppId(u32, u32, u16 *id) {
  *id = 1;
  return 0;
}

void BM_GmVerifyApdu(benchmark::State &state) {
  QeCommonLibInit();
  qe::cos::SetApduExchangeForTesting(Card);
  qe::gm::SetAppIdResolver(AppId);
  BlkGMDevInfoTag info{};
  info.maxCommandData = 2048;
  DrvSet(kSlot, DRV_PARAM_COS_CACHE, &info, sizeof info);
  u8 apdu[4096];
  u32 len = 0;
  g_commands = 0;
  for (auto _ : state) {
    if (PlatformGMPinGenVerifyApduStd(kSlot, 0, 1, reinterpret_cast<const u8 *>("123456"), 6, apdu, &len) != 0)
      state.SkipWithError("verify APDU failed");
    benchmark::DoNotOptimize(apdu);
  }
  state.counters["commands"] = benchmark::Counter(static_cast<double>(g_commands), benchmark::Counter::kAvgIterations);
  DrvSet(kSlot, DRV_PARAM_COS_CACHE, nullptr, 0);
  qe::gm::SetAppIdResolver(nullptr);
  qe::cos::SetApduExchangeForTesting(nullptr);
  QeCommonLibRelease();
}
BENCHMARK(BM_GmVerifyApdu);

}  // namespace
