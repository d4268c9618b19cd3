// The hot paths of the library's own crypto: the RSA-1024 public operation of the secure channel and the
// PIN blocks, 3DES-ECB of secure messaging, SM3, and the per-call seeded random bytes.
#include <benchmark/benchmark.h>

#include <vector>

#include "vemora/crypto/des.h"
#include "vemora/crypto/random.h"
#include "vemora/crypto/rsa_octets.h"
#include "vemora/crypto/sm3.h"

namespace {

void RsaPublic(benchmark::State &state) {
  uint32_t bytes = static_cast<uint32_t>(state.range(0)) / 8;
  std::vector<uint8_t> modulus(bytes, 0xC3), input(bytes, 0x11), output(bytes);
  modulus[bytes - 1] = 0xFF;  // least significant byte first: the top byte is the last
  const uint8_t exponent[4] = {0x01, 0x00, 0x01, 0x00};
  vemora::RsaKeyBlock key{bytes * 8, modulus.data(), exponent};
  for (auto _ : state) {
    unsigned length = bytes;
    benchmark::DoNotOptimize(vemora::rsaPublicOperation(&key, reinterpret_cast<const char *>(input.data()), bytes,
                                                        reinterpret_cast<char *>(output.data()), &length));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(RsaPublic)->Arg(1024)->Arg(2048);

void TripleDesEcb(benchmark::State &state) {
  std::vector<uint8_t> in(1024, 0x5A), out(1032);
  uint8_t k1[8] = {1, 2, 3, 4, 5, 6, 7, 8}, k2[8] = {8, 7, 6, 5, 4, 3, 2, 1};
  for (auto _ : state) benchmark::DoNotOptimize(vemora::des3Ede2Mode(in.data(), out.data(), 1, 1024, k1, k2, nullptr));
  state.SetBytesProcessed(state.iterations() * 1024);
}
BENCHMARK(TripleDesEcb);

void Sm3(benchmark::State &state) {
  std::vector<uint8_t> in(64 * 1024, 0x61);
  uint8_t digest[32];
  for (auto _ : state) {
    vemora::Sm3Context ctx;
    vemora::sm3Init(&ctx);
    vemora::sm3Update(&ctx, in.data(), in.size());
    vemora::sm3Final(digest, &ctx);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(in.size()));
}
BENCHMARK(Sm3);

void RandomBytes16(benchmark::State &state) {
  vemora::ByteBuffer out(16);
  for (auto _ : state) benchmark::DoNotOptimize(vemora::randomBytes(16, out));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(RandomBytes16);

}  // namespace
