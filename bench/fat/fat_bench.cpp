// The Fat family's card traffic on a zero-latency emulated token: a 16 KB file read, a cold and a warm
// listing of 50 files, and creating and deleting a 10 KB file; container listing, first- and
// second-generation signing. Counters report commands and bytes on the wire per iteration.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/crypto/qe_asym.h"
#include "common/crypto/qe_hash.h"
#include "common/runtime/lib_init.h"
#include "sim/fatcard/fat_card.h"
#include "sim/fatcard/token_factory.h"
#include "tests/token/fat/sign2g_request.h"
#include "token/driver/drv_api.h"
#include "token/fat/cos_send.h"
#include "token/fat/fat_connect.h"
#include "token/fat/fat_hooks.h"
#include "token/fat/fat_platform_seam.h"
#include "token/fat/fat_table.h"
#include "token/fat/fat_token.h"
#include "token/funclist/container_info.h"
#include "token/funclist/cust_fun_common.h"

namespace {

namespace fc = sim::fatcard;
constexpr u32 kSlot = 9;

fc::FatCard *g_card = nullptr;
u64 g_commands = 0, g_bytes = 0;

u32 Exchange(u32, u32, const u8 *apdu, u32 len, u8 *answer, u32 capacity, u32 *answerLen) {
  fc::Bytes raw = g_card->transmit(fc::ByteView(apdu, len));
  ++g_commands;
  g_bytes += len + raw.size();
  if (raw.size() < 2) return 0xE0601008u;
  const u16 sw = static_cast<u16>(raw[raw.size() - 2] << 8 | raw[raw.size() - 1]);
  const u32 n = static_cast<u32>(raw.size() - 2);
  if (n > capacity) return 0xE0600005u;
  std::memcpy(answer, raw.data(), n);
  *answerLen = n;
  return sw == 0x9000 ? 0u : 0xE0610000u | sw;
}

u32 Config(BlkFatProductCfgTag *out) {
  out->productCode = 0x0004000E;
  out->algorithmWord = 0x401;
  out->pinCacheLocation = 1;
  for (auto &c : out->confirm) c = {180, 1};
  return 0;
}

// A prepared token with its own serial, connected; the block is closed when the fixture goes.
struct Token {
  explicit Token(u8 serialTail) {
    QeCommonLibInit();
    fc::TokenOptions options;
    options.serial.back() = serialTail;
    options.serial[1] = static_cast<u8>(getpid());
    card = std::make_unique<fc::FatCard>(fc::blankToken(options));
    g_card = card.get();
    qe::fat::SetApduExchangeForTesting(Exchange);
    qe::fat::SetProductConfigSource(Config);
    // Initialise the blank token as the card does on its own command.
    const u8 init[] = {0x80, 0x33, 0x00, 0x00, 0x04, 0x88, 0x02, 0x3E, 0x5D};
    card->transmit(fc::ByteView(init, sizeof init));
    const u8 wait[] = {0xFF, 0xFF, 0xFF, 0xFF, 0x14, 0x05, 0x00, 0x00};
    card->transmit(fc::ByteView(wait, sizeof wait));
    ok = fatConnect(kSlot) == 0 && fatGetInfoWithInit(kSlot, &ctx) == 0;
  }
  ~Token() {
    fatDisconnect(kSlot);
    for (u32 id : {DRV_PARAM_COS_CACHE, DRV_PARAM_TOKEN_CFG}) DrvSet(kSlot, id, nullptr, 0);
    qe::fat::SetApduExchangeForTesting(nullptr);
    qe::fat::SetProductConfigSource(nullptr);
    QeCommonLibRelease();
  }
  void Forget() { std::memset(ctx->block + qe::fat::shm::kLoadedBlocks, 0, qe::fat::shm::kLoadedBlocksSize); }
  std::unique_ptr<fc::FatCard> card;
  BlkFatInfoTag *ctx = nullptr;
  bool ok = false;
};

void Report(benchmark::State &state, u64 commands, u64 bytes) {
  state.counters["commands"] = benchmark::Counter(static_cast<double>(commands), benchmark::Counter::kAvgIterations);
  state.counters["bytes"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}

void BM_Read16K(benchmark::State &state) {
  Token token(1);
  if (!token.ok || fatFileCreate(token.ctx, 0x0101, 16384, 1, nullptr) != 0) return state.SkipWithError("setup");
  std::vector<u8> data(16384, 0x5A);
  fatFileWrite(token.ctx, 0, 16384, data.data());
  g_commands = g_bytes = 0;
  for (auto _ : state) {
    token.Forget();
    fatFileRead(token.ctx, 0, 16384, data.data());
  }
  Report(state, g_commands, g_bytes);
}
BENCHMARK(BM_Read16K);

void BM_ListFiftyFiles(benchmark::State &state) {
  const bool warm = state.range(0) != 0;
  Token token(warm ? 3 : 2);
  for (u16 i = 0; i < 50 && token.ok; ++i) fatFileCreate(token.ctx, static_cast<u16>(0x0200 + i), 10, 1, nullptr);
  g_commands = g_bytes = 0;
  for (auto _ : state) {
    if (!warm) token.Forget();
    u32 count = 0;
    fatFileGetAll(token.ctx, 1, nullptr, &count);
    benchmark::DoNotOptimize(count);
  }
  Report(state, g_commands, g_bytes);
}
BENCHMARK(BM_ListFiftyFiles)->Arg(0)->Arg(1);

void BM_CreateAndDelete10K(benchmark::State &state) {
  Token token(4);
  std::vector<u8> data(10240, 0x11);
  g_commands = g_bytes = 0;
  for (auto _ : state) {
    fatFileCreate(token.ctx, 0x0301, 10240, 1, nullptr);
    fatFileWrite(token.ctx, 0, 10240, data.data());
    fatFileDelete(token.ctx, 0x0301, 1);
  }
  Report(state, g_commands, g_bytes);
}
BENCHMARK(BM_CreateAndDelete10K);

// The token operations as the slot layer calls them, through the family's function list.
struct ListedToken : Token {
  explicit ListedToken(u8 serialTail) : Token(serialTail) {
    ok = ok && gc_blkCustFunCommon.PlatformFatTokenGetFunList(&list) == 0;
  }
  // Drops the shared caches of the information file and the PIN information, and the loaded table blocks.
  void Cold() {
    u32 flags;
    std::memcpy(&flags, ctx->block + qe::fat::shm::kCacheFlags, 4);
    flags &= ~(qe::fat::shm::kCacheInfoFile | qe::fat::shm::kCachePinInfo);
    std::memcpy(ctx->block + qe::fat::shm::kCacheFlags, &flags, 4);
    Forget();
  }
  BlkTokenFunListTag list{};
};

// GetInfo, the road of every label read: cold (caches dropped each time) and warm (served from the shared
// block). Expect a handful of commands cold and none warm.
void BM_GetInfo(benchmark::State &state) {
  const bool warm = state.range(0) != 0;
  ListedToken token(warm ? 6 : 5);
  BlkTokenInfoTag info{};
  info.size = kTokenInfoSizeV2;
  if (!token.ok || token.list.GetInfo(kSlot, &info) != 0) return state.SkipWithError("setup");
  g_commands = g_bytes = 0;
  for (auto _ : state) {
    if (!warm) token.Cold();
    info.size = kTokenInfoSizeV2;
    if (token.list.GetInfo(kSlot, &info) != 0) return state.SkipWithError("GetInfo");
  }
  Report(state, g_commands, g_bytes);
}
BENCHMARK(BM_GetInfo)->Arg(0)->Arg(1);

// User PIN verification with the PIN information read from the card each time (cold) and from the shared
// cache (warm): the card command count per verify is 3 and 2 (challenge and verify).
void BM_VerifyPin(benchmark::State &state) {
  const bool warm = state.range(0) != 0;
  ListedToken token(warm ? 8 : 7);
  u32 type = 1;
  u8 key[16];
  u32 keyLen = sizeof key;
  if (!token.ok || token.list.PinExtConvert(kSlot, &type, reinterpret_cast<const u8 *>("12345678"), 8, key, &keyLen) != 0)
    return state.SkipWithError("setup");
  g_commands = g_bytes = 0;
  for (auto _ : state) {
    if (!warm) token.Cold();
    if (token.list.VerifyPin(kSlot, 0, 1, key, keyLen) != 0) return state.SkipWithError("verify");
  }
  Report(state, g_commands, g_bytes);
}
BENCHMARK(BM_VerifyPin)->Arg(0)->Arg(1);

// The routine look for other processes' changes: a PeekEvent and HandleEvent pair when nothing changed.
// It must cost no card command.
void BM_PeekAndHandleEvent(benchmark::State &state) {
  ListedToken token(10);
  if (!token.ok) return state.SkipWithError("setup");
  g_commands = g_bytes = 0;
  for (auto _ : state) {
    u32 events = 0;
    token.list.PeekEvent(kSlot, 0, &events);
    token.list.HandleEvent(kSlot, events & ~0x04u);
    benchmark::DoNotOptimize(events);
  }
  Report(state, g_commands, g_bytes);
}
BENCHMARK(BM_PeekAndHandleEvent);

// A listed token with n container records, the user PIN verified, and container 1 holding an SM2 key pair
// generated on the token (the button is pressed at once).
struct ContainerToken : ListedToken {
  ContainerToken(u8 serialTail, u32 containers) : ListedToken(serialTail) {
    u8 n = static_cast<u8>(containers);
    u32 type = 1;
    u8 key[16];
    u32 keyLen = sizeof key;
    ok = ok && qe::fat::WriteInfoFile(ctx, 40, &n, 1) == 0 && fatFileDelete(ctx, 0xF002, 1) == 0 &&
         fatFileCreate(ctx, 0xF002, containers * 112, 1, nullptr) == 0 &&
         list.PinExtConvert(kSlot, &type, reinterpret_cast<const u8 *>("12345678"), 8, key, &keyLen) == 0 &&
         list.VerifyPin(kSlot, 0, 1, key, keyLen) == 0;
    for (u32 i = 0; ok && i < containers; ++i) {
      u32 cnt = 0;
      ok = list.CntCreate(kSlot, 0, ("Container" + std::to_string(i)).c_str(), &cnt) == 0;
    }
    ok = ok && list.CntGenKey(kSlot, 0, 1, 2, ASYM_ALG_SM2, 256, 0) == 0 &&
         list.CntReadPubKey(kSlot, 0, 1, 2, &pub) == 0;
  }
  void DropContainers() {
    u32 flags;
    std::memcpy(&flags, ctx->block + qe::fat::shm::kCacheFlags, 4);
    flags &= ~qe::fat::shm::kCacheContainers;
    std::memcpy(ctx->block + qe::fat::shm::kCacheFlags, &flags, 4);
    Forget();
  }
  BlkAsymKeyTag pub{};
};

// The key library's certificate count: list the containers and describe each, with the container records
// read from the card each time (cold: record cache and table blocks dropped) or served from the shared block
// (warm, no command).
void BM_ListContainers(benchmark::State &state) {
  const u32 containers = static_cast<u32>(state.range(0));
  const bool warm = state.range(1) != 0;
  ContainerToken token(static_cast<u8>(20 + 2 * containers + (warm ? 1 : 0)), containers);
  if (!token.ok) return state.SkipWithError("setup");
  g_commands = g_bytes = 0;
  for (auto _ : state) {
    if (!warm) token.DropContainers();
    u32 ids[8], n = 8;
    if (token.list.CntList(kSlot, 0, ids, &n) != 0) return state.SkipWithError("list");
    for (u32 i = 0; i < n; ++i) {
      BlkCntInfoTag info{};
      if (token.list.CntGetInfo(kSlot, 0, ids[i], &info) != 0) return state.SkipWithError("info");
    }
  }
  Report(state, g_commands, g_bytes);
}
BENCHMARK(BM_ListContainers)->Args({1, 0})->Args({1, 1})->Args({8, 0})->Args({8, 1});

// First-generation signing of a message: SM3 with the signer's Z value on the host, one signing command.
void BM_Sign1G(benchmark::State &state) {
  ContainerToken token(40 + static_cast<u8>(state.range(0) > 1024), 1);
  if (!token.ok) return state.SkipWithError("setup");
  std::vector<u8> message(static_cast<size_t>(state.range(0)), 0x61);
  g_commands = g_bytes = 0;
  for (auto _ : state) {
    u8 digest[32], sig[64];
    u32 sigLen = sizeof sig;
    QeSm3Hash(1, &token.pub, message.data(), static_cast<u32>(message.size()), digest);
    if (token.list.CntSign1G(kSlot, 0, 1, 2, HASH_ALG_SM3, digest, 32, 0, sig, &sigLen) != 0)
      return state.SkipWithError("sign");
  }
  Report(state, g_commands, g_bytes);
}
BENCHMARK(BM_Sign1G)->Arg(1024)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

// Second-generation signing of the whole message: the card hashes it in chunks and signs after the button.
void BM_Sign2G(benchmark::State &state) {
  ContainerToken token(42 + static_cast<u8>(state.range(0) > 1024), 1);
  if (!token.ok) return state.SkipWithError("setup");
  std::vector<u8> message(static_cast<size_t>(state.range(0)), 0x62);
  BlkSign2GRequestTag request = talv::fat_testing::Sm2WholeMessageRequest(message);
  g_commands = g_bytes = 0;
  for (auto _ : state) {
    u8 sig[64];
    u32 sigLen = sizeof sig;
    if (token.list.CntSign2G(kSlot, 0, 1, 2, reinterpret_cast<u32 *>(&request), sig, &sigLen) != 0)
      return state.SkipWithError("sign");
  }
  Report(state, g_commands, g_bytes);
}
BENCHMARK(BM_Sign2G)->Arg(1024)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
