// The SKF interface over the slot library, the Fat family, the device layer and the virtual bus with one
// emulated Fat token: SKF_Digest of 1 MB (SM3, SHA-256) against OpenSSL's digest of the same data, and
// SKF_ECCSignData / SKF_RSASignData per second against the emulator's own share (its OpenSSL signature).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include "bench/slot/fat_token_bus.h"
#include "common/runtime/lib_init.h"
#include "sim/fatcard/crypto.h"
#include "slot/skf/skf_crypto_api.h"
#include "slot/skf/skf_global.h"
#include "slot/skf/skf_handles.h"
#include "slot/xslot/xslot.h"
#include "tests/common/crypto/rsa_pkcs1.h"

namespace {

using talv::slot_bench::FatTokenBus;
using namespace qe::skf;
namespace fc = sim::fatcard;

// 1 << 20 is 1,048,576 bytes, used for both the input length and the throughput figure.
constexpr size_t kDigestBytes = 1 << 20;

// The SKF state on the one token, its user PIN verified, a device handle and Container1 of the ready token
// (its SM2 pair in key file 0x9000).
struct Session {
  // Each step runs only while ok still holds, so the first failure skips the remaining checked
  // steps and leaves ok false for the benchmark to test. The bus must be constructed before the
  // session, which also makes it outlive the session.
  explicit Session(FatTokenBus &bus) {
    QeCommonLibInit();
    ok = SkfGlobalInit() == 0;
    u32 ids[32], count = 0;
    // Waits for the token to be listed, at most 2000 rounds with a 1 ms sleep after each empty
    // one.
    for (int i = 0; ok && i < 2000 && count == 0; ++i) {
      XSlotList(1, ids, &count);
      if (count == 0) usleep(1000);
    }
    ok = ok && count == 1 && XSlotVerifyPin(1, 1, reinterpret_cast<const u8 *>("123456"), 6) == 0;
    u64 magic = 0;
    // The device handle is tied to the slot's current magic value, so that value has to be fetched
    // first.
    ok = ok && SkfGetDevSlotMagic(1, &magic) == 0 && SkfNewDevHandle({0, 1, magic}, &dev) == 0;
    BlkSkfAppNodeTag node;
    node.device = dev;
    node.slot = 1;
    std::strcpy(node.name, "BankApp");
    node.slotApp = 1;
    // The handles build on each other: the application record carries dev, and the container
    // record carries both dev and app, so the order device, application, container is fixed.
    ok = ok && SkfNewAppHandle(node, &app) == 0 && SkfNewCntHandle({0, dev, app, 1, 1, 0x10001}, &cnt) == 0;
    // Turns off the emulated card's confirmation for key generation, so that SKF_GenRSAKeyPair in
    // the RSA benchmark can run unattended.
    bus.Card(0).os().confirm.generateKey = false;
  }
  ~Session() {
    // Teardown reverses the constructor: the SKF state goes before the common library that was
    // initialized ahead of it.
    SkfGlobalRelease();
    QeCommonLibRelease();
  }
  bool ok = false;
  u64 dev = 0, app = 0, cnt = 0;
};

std::vector<u8> Data(size_t n) {
  std::vector<u8> d(n);
  // A repeatable pattern that keeps the low byte of i * 7: index 36 gives 252, index 37 gives 259
  // - 256 = 3. As 7 is odd, all 256 byte values occur before the pattern repeats.
  for (size_t i = 0; i < n; ++i) d[i] = static_cast<u8>(i * 7);
  return d;
}

void BM_SkfDigest1MB(benchmark::State &state) {
  FatTokenBus bus(1);
  Session s(bus);
  if (!s.ok) return state.SkipWithError("no token");
  const std::vector<u8> data = Data(kDigestBytes);
  const ULONG alg = static_cast<ULONG>(state.range(0));
  for (auto _ : state) {
    HANDLE hash = nullptr;
    // SM3 and SHA-256 both produce 32 bytes, so one buffer size serves either algorithm.
    u8 digest[32];
    ULONG len = sizeof digest;
    // Opening and closing the hash handle is part of the timed work, and closing it in each
    // iteration keeps handles from piling up over a long run.
    if (SKF_DigestInit(SkfHandleOut(s.dev), alg, nullptr, nullptr, 0, &hash) != 0 ||
        SKF_Digest(hash, const_cast<BYTE *>(data.data()), kDigestBytes, digest, &len) != 0 ||
        SKF_CloseHandle(hash) != 0)
      return state.SkipWithError("digest failed");
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDigestBytes));
}
BENCHMARK(BM_SkfDigest1MB)->Arg(SGD_SM3)->Arg(SGD_SHA256)->Unit(benchmark::kMillisecond);

void BM_OpenSslDigest1MB(benchmark::State &state) {
  const std::vector<u8> data = Data(kDigestBytes);
  // The argument carries the same SGD identifiers as in BM_SkfDigest1MB, so the rows of the two
  // benchmarks pair up; anything other than SGD_SM3 selects SHA-256.
  const EVP_MD *md = state.range(0) == SGD_SM3 ? EVP_sm3() : EVP_sha256();
  for (auto _ : state) {
    u8 digest[32];
    unsigned len = 0;
    EVP_Digest(data.data(), data.size(), digest, &len, md, nullptr);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDigestBytes));
}
BENCHMARK(BM_OpenSslDigest1MB)->Arg(SGD_SM3)->Arg(SGD_SHA256)->Unit(benchmark::kMillisecond);

void BM_SkfEccSignData(benchmark::State &state) {
  FatTokenBus bus(1);
  Session s(bus);
  if (!s.ok) return state.SkipWithError("no token");
  // Signing takes a finished 32-byte digest, so patterned bytes stand in for one and no hashing
  // enters the timing.
  const std::vector<u8> digest = Data(32);
  for (auto _ : state) {
    ECCSIGNATUREBLOB sig;
    if (SKF_ECCSignData(SkfHandleOut(s.cnt), const_cast<BYTE *>(digest.data()), 32, &sig) != 0)
      return state.SkipWithError("signing failed");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_SkfEccSignData)->Unit(benchmark::kMillisecond);

void BM_SkfRsaSignData(benchmark::State &state) {
  FatTokenBus bus(1);
  Session s(bus);
  if (!s.ok) return state.SkipWithError("no token");
  u32 slotCnt = 0;
  u64 cnt = 0;
  RSAPUBLICKEYBLOB pub;
  // The order matters: the token container is created first, its number goes into the SKF handle,
  // and the key pair is generated through that handle. The key size in bits comes from the
  // benchmark argument, and generation stays untimed.
  if (XSlotCntCreate(1, "RsaBench", &slotCnt) != 0 || SkfNewCntHandle({0, s.dev, s.app, 1, 1, slotCnt}, &cnt) != 0 ||
      SKF_GenRSAKeyPair(SkfHandleOut(cnt), static_cast<ULONG>(state.range(0)), &pub) != 0)
    return state.SkipWithError("no RSA key");
  // A SHA-256 DigestInfo: the token signs it as SHA-256 with RSA.
  std::vector<u8> info = talv::testing::Pkcs1DigestInfo("SHA256", fc::crypto::digest("SHA256", Data(100)));
  // 256 bytes hold a 2048-bit signature exactly; a 1024-bit one fills 128 of them.
  std::vector<u8> sig(256);
  for (auto _ : state) {
    // Offers the full buffer again on each call, since the previous one may have changed len to
    // the signature's size.
    ULONG len = static_cast<ULONG>(sig.size());
    if (SKF_RSASignData(SkfHandleOut(cnt), info.data(), static_cast<ULONG>(info.size()), sig.data(), &len) != 0)
      return state.SkipWithError("signing failed");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_SkfRsaSignData)->Arg(1024)->Arg(2048)->Unit(benchmark::kMillisecond);

// The emulator's own share of one signature: its OpenSSL signing alone.
void BM_EmulatorSm2Sign(benchmark::State &state) {
  // The key pair is generated once before the loop. Compared with BM_SkfEccSignData, the remaining
  // difference is the cost of the SKF, slot, device and bus layers.
  const fc::crypto::Sm2KeyPair key = fc::crypto::sm2Generate();
  const std::vector<u8> digest = Data(32);
  for (auto _ : state) benchmark::DoNotOptimize(fc::crypto::sm2SignDigest(key, digest));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_EmulatorSm2Sign)->Unit(benchmark::kMillisecond);

void BM_EmulatorRsaSign(benchmark::State &state) {
  // Uses the same key sizes as BM_SkfRsaSignData, so the results can be compared size by size.
  const fc::crypto::RsaKey key = fc::crypto::rsaGenerate(static_cast<int>(state.range(0)));
  const std::vector<u8> digest = Data(32);
  for (auto _ : state) benchmark::DoNotOptimize(fc::crypto::rsaSignPkcs1(key, digest));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_EmulatorRsaSign)->Arg(1024)->Arg(2048)->Unit(benchmark::kMillisecond);

}  // namespace

// Expands to main(), so it has to stand outside the unnamed namespace; the BENCHMARK lines have
// registered their functions during static initialization, before main() runs them.
BENCHMARK_MAIN();
