// The back end's hot paths over one emulated Fat token (slot library, Fat family, device layer, virtual bus):
// symmetric encryption with a clear key against OpenSSL alone, and listing the objects of a token with 20
// containers and 10 data objects.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <vector>

#include "bench/slot/fat_token_bus.h"
#include "slot/pkcs11/p11_crypto.h"
#include "slot/pkcs11/pklib_api.h"
#include "slot/xslot/xslot.h"

namespace {

using talv::slot_bench::FatTokenBus;

// The slot passed to the PKLib calls; the XSlot calls in this file pass a literal 1.
constexpr u64 kSlot = 1;

// Starts the back end on the one token with its user PIN verified.
bool Start() {
  // The bus with its token must exist before this call, which is why the benchmarks construct
  // FatTokenBus first.
  if (PKLib_Initialize() != 0) return false;
  u64 count = 0;
  // The token may not be listed at once, so the slot count is polled up to 2000 times with a 1 ms
  // sleep after each empty answer, roughly two seconds at least before giving up.
  for (int i = 0; i < 2000 && count == 0; ++i) {
    count = 0;
    PKLib_ListSlot(0, nullptr, &count);
    if (count == 0) usleep(1000);
  }
  // Exactly one slot must be present; with none or several the PIN is not tried and the start
  // counts as failed.
  return count == 1 && XSlotVerifyPin(1, 1, reinterpret_cast<const u8 *>("123456"), 6) == 0;
}

void BM_PklibEncryptAes256Cbc(benchmark::State &state) {
  FatTokenBus bus(1);
  if (!Start()) {
    state.SkipWithError("no token");
    return;
  }
  const size_t size = static_cast<size_t>(state.range(0));
  // Both registered sizes are multiples of the 16-byte AES block, so CBC without padding yields as
  // many bytes as it takes in and out needs no extra room.
  std::vector<u8> in(size, 0x5A), out(size), key(32, 0x11), iv(16, 0x22);
  for (auto _ : state) {
    // Set anew for each call, because the length is passed by pointer and the call can overwrite
    // it.
    u64 length = out.size();
    if (PKLib_Encrypt(kSlot, 0, 19, 2, key.data(), key.size(), iv.data(), iv.size(), out.data(), &length, in.data(),
                      in.size()) != 0)
      state.SkipWithError("encryption failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  PKLib_Finalize();
}
BENCHMARK(BM_PklibEncryptAes256Cbc)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond);

void BM_OpenSslAes256Cbc(benchmark::State &state) {
  const size_t size = static_cast<size_t>(state.range(0));
  std::vector<u8> in(size, 0x5A), out(size + 16), key(32, 0x11), iv(16, 0x22);
  for (auto _ : state) {
    // The context and key schedule are made anew in each iteration, since the PKLib_Encrypt call
    // it is compared with also receives the key every time.
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data());
    // With padding off and whole blocks as input, EVP_EncryptUpdate delivers the entire
    // ciphertext, so no final call is needed.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(size));
    EVP_CIPHER_CTX_free(ctx);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_OpenSslAes256Cbc)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond);

void BM_ListObjects20Containers10DataObjects(benchmark::State &state) {
  FatTokenBus bus(1);
  if (!Start()) {
    state.SkipWithError("no token");
    return;
  }
  // Nineteen new containers, Cnt00 to Cnt18, join the one the ready token already has, which makes
  // 20. All of this setup stays outside the timing.
  for (int i = 0; i < 19; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "Cnt%02d", i);
    u32 cnt = 0;
    XSlotCntCreate(1, name, &cnt);
  }
  const u8 data[] = {0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 10; ++i) {
    u32 id = 0;
    XSlotObjectCreate(1, 0, sizeof data, &id);
    XSlotObjectWrite(1, id, data, sizeof data);
  }
  std::vector<u64> handles(128);
  for (auto _ : state) {
    // Goes in as the room in handles, 128 entries, and is reset in each iteration because the call
    // can replace it with the number found.
    u64 count = handles.size();
    if (PKLib_ListObject(kSlot, handles.data(), &count, 0xFFFFFFFF, 0) != 0) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(handles.data());
  }
  PKLib_Finalize();
}
BENCHMARK(BM_ListObjects20Containers10DataObjects)->Unit(benchmark::kMillisecond);

}  // namespace
