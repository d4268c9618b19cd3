// What every key-library call pays: SlotLibInit, one SlotList and SlotLibFinal, through the Fat family, the
// device layer and the virtual bus, with 0, 1 and 4 emulated Fat tokens plugged. And second-generation
// signing through the slot layer (1 KB and 1 MB), with its host share (hashing through the slot's hash handle)
// against the same SM3 hash computed by OpenSSL alone.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include "bench/slot/fat_token_bus.h"
#include "common/crypto/qe_hash.h"
#include "common/runtime/lib_init.h"
#include "slot/platform/sign_data.h"
#include "tests/slot/lib/sign_text_record.h"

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

// The parse hook of the signing benchmarks: a transaction text for the token to show; the host may hash all
// but the last 100 bytes (with Za, whole blocks) and hands the token its chaining value and the rest.
u32 TextHook(u32, u32 hashAlg, const u8 *data, u32 len, BlkSignDataParseTag *r) {
  *r = talv::slot_testing::SignTextRecord(hashAlg, data, len, len > 100 ? len - 100 : 0);
  return 0;
}

// One token with an SM2 signature key in container 1, the user PIN verified, the slot library started.
class SigningToken {
 public:
  // The bus gives every token the user PIN "123456".
  SigningToken() : hooks_(Hooks()), bus_(1, &hooks_) {
    QeCommonLibInit();
    SlotLibInit();
    u32 ids[32], count = 0;
    for (int i = 0; i < 2000 && count == 0; ++i) {
      SlotList(1, ids, &count);
      if (count == 0) usleep(1000);
    }
    ok_ = count == 1 && SlotVerifyPin(1, 1, reinterpret_cast<const u8 *>("123456"), 6) == 0 &&
          SlotCntGenKey(kCnt, 2, 2, 256, 0) == 0;
  }
  ~SigningToken() {
    SlotLibFinal();
    QeCommonLibRelease();
  }
  bool ok() const { return ok_; }
  static constexpr u32 kCnt = 1 | 1u << 16;

 private:
  static BlkCustFunSlotTag Hooks() {
    BlkCustFunSlotTag hooks = gc_blkCustFunSlot;
    hooks.ParseSignData = TextHook;
    return hooks;
  }
  BlkCustFunSlotTag hooks_;
  FatTokenBus bus_;
  bool ok_ = false;
};

u32 HashThroughSlot(const std::vector<u8> &message, u32 *hash) {
  if (u32 rc = SlotHashInit(1, HASH_ALG_SM3, hash); rc != 0) return rc;
  return SlotHashData(*hash, message.data(), static_cast<u32>(message.size()), 1);
}

// Second-generation signing through the slot layer: hash handle, sign data (Za and the host's blocks), the
// Fat family's commands over the bus, the emulated token finishing the hash and signing (button at once).
void BM_SlotSign2G(benchmark::State &state) {
  SigningToken token;
  if (!token.ok()) return state.SkipWithError("no signing token");
  const std::vector<u8> message(static_cast<size_t>(state.range(0)), 0x5A);
  for (auto _ : state) {
    u32 hash = 0;
    u8 sig[64];
    u32 sigLen = sizeof sig;
    if (HashThroughSlot(message, &hash) != 0 || SlotCntSignHash(SigningToken::kCnt, 2, hash, sig, &sigLen) != 0)
      return state.SkipWithError("signing failed");
    SlotHashRelease(hash);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SlotSign2G)->Arg(1024)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

// The host share of it: the message through a slot hash handle (transaction, host SM3, the bytes kept for
// the parse hook).
void BM_SlotHashShare(benchmark::State &state) {
  SigningToken token;
  if (!token.ok()) return state.SkipWithError("no signing token");
  const std::vector<u8> message(static_cast<size_t>(state.range(0)), 0x5A);
  for (auto _ : state) {
    u32 hash = 0;
    if (HashThroughSlot(message, &hash) != 0) return state.SkipWithError("hashing failed");
    SlotHashRelease(hash);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SlotHashShare)->Arg(1024)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

// The same SM3 hash by OpenSSL alone.
void BM_OpenSslSm3(benchmark::State &state) {
  const std::vector<u8> message(static_cast<size_t>(state.range(0)), 0x5A);
  unsigned char digest[32];
  for (auto _ : state) {
    unsigned int len = 0;
    EVP_Digest(message.data(), message.size(), digest, &len, EVP_sm3(), nullptr);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_OpenSslSm3)->Arg(1024)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace
