// What every key-library call pays: SlotLibInit, one SlotList and SlotLibFinal, through the Fat family, the
// device layer and the virtual bus, with 0, 1 and 4 emulated Fat tokens plugged. And second-generation
// signing through the slot layer (1 KB and 1 MB), with its host share (hashing through the slot's hash handle)
// against the same SM3 hash computed by OpenSSL alone.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "common/crypto/qe_hash.h"

#include "common/runtime/lib_init.h"
#include "sim/fatcard/usb/fat_usb_token.h"
#include "sim/usbhost/usb_host.h"
#include "slot/lib/slot_function_list.h"
#include "slot/lib/slot_hooks.h"
#include "slot/platform/sign_data.h"
#include "tests/slot/lib/sign_text_record.h"
#include "sim/fatcard/token_factory.h"
#include "tests/sim/fatcard/test_host.h"
#include "tests/token/driver/scripted_transport.h"
#include "tests/token/fat/emulated_card.h"
#include "token/fat/fat_platform_seam.h"

namespace {

namespace fc = sim::fatcard;

BlkPlatParamTag g_config;
u32 BenchConfig(void **record) {
  *record = &g_config;
  return 0;
}

class FatTokenBus {
 public:
  explicit FatTokenBus(int tokens, const BlkCustFunSlotTag *slotHooks = nullptr) {
    char folder[] = "/tmp/slotbenchXXXXXX";
    folder_ = mkdtemp(folder);
    const std::string socket = folder_ + "/bus", keys = folder_ + "/factory_keys";
    host_.Listen(socket, nullptr);
    setenv("ORVESSA_USB_BACKEND", "virtual", 1);
    setenv("ORVESSA_VUSB_SOCKET", socket.c_str(), 1);
    setenv("TALV_FACTORY_KEYS", keys.c_str(), 1);
    for (int i = 0; i < tokens; ++i) {
      fc::CardState state = fc::testing::sharedReady();
      state.serial = talv::fat_testing::UniqueSerial();
      if (i == 0) std::ofstream(keys) << fc::factoryPublicKeys(state);
      cards_.push_back(std::make_shared<fc::FatCard>(std::move(state)));
      auto device = fc::makeFatTokenDevice(cards_.back(), "hid", nullptr);
      device->descriptor.ports = {static_cast<uint8_t>(i + 1)};
      host_.Plug(std::move(*device));
    }
    void *shipped = nullptr;
    gc_blkCustFunCommon.GetProductConfigCfg(&shipped);
    g_config = *static_cast<BlkPlatParamTag *>(shipped);
    g_config.driverConfig = talv::testing::HidConfig(talv::testing::UniqueConfigId(), {0x3C71D080});
    common_ = gc_blkCustFunCommon;
    common_.GetProductConfigCfg = BenchConfig;
    qe::slot::SetHookTablesForTesting(&common_, slotHooks);
    qe::fat::SetProductConfigSource(talv::fat_testing::ProductConfig);
  }
  ~FatTokenBus() {
    qe::fat::SetProductConfigSource(nullptr);
    qe::slot::SetHookTablesForTesting(nullptr, nullptr);
    host_.Shutdown();
    std::filesystem::remove_all(folder_);
  }
  fc::FatCard &Card(size_t i) { return *cards_.at(i); }

 private:
  std::vector<std::shared_ptr<fc::FatCard>> cards_;
  talv::usbhost::UsbHost host_;
  std::string folder_;
  BlkCustFunCommonTag common_{};
};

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
  SigningToken() : hooks_(Hooks()), bus_(1, &hooks_) {
    {
      auto lock = bus_.Card(0).lock();
      bus_.Card(0).state().pins.at(fc::pinref::User).key = fc::pinKey("123456", bus_.Card(0).state().serial);
    }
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
