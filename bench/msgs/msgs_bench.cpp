// Password-based key derivation with the iteration counts of current tools: PBKDF2-HMAC-SHA256 and the
// PKCS #12 derivation with SHA-1, 100,000 iterations each, against OpenSSL.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>

#include "common/crypto/qe_hash.h"
#include "common/crypto/qe_pbkdf.h"

namespace {

// Shared by all four functions, so each pair of results differs only in the implementation.
constexpr u32 kIterations = 100000;
const char kPassword[] = "correct horse battery staple";
const u8 kSalt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

void OurPbkdf2(benchmark::State &state) {
  u8 key[32];
  for (auto _ : state) {
    // sizeof(kPassword) counts the terminating zero, so 29 - 1 passes the 28 characters alone. The
    // 32-byte key is exactly one SHA-256 output block, so the iterations run once per derivation.
    qecrypto::Pbkdf2Hmac(HASH_ALG_SHA256, reinterpret_cast<const u8 *>(kPassword), sizeof(kPassword) - 1, kSalt,
                         sizeof(kSalt), kIterations, key, sizeof(key));
    benchmark::DoNotOptimize(key);
  }
}

void EvpPbkdf2(benchmark::State &state) {
  u8 key[32];
  for (auto _ : state) {
    PKCS5_PBKDF2_HMAC(kPassword, sizeof(kPassword) - 1, kSalt, sizeof(kSalt), kIterations, EVP_sha256(), sizeof(key),
                      key);
    benchmark::DoNotOptimize(key);
  }
}

void OurPkcs12Kdf(benchmark::State &state) {
  u8 key[24];
  for (auto _ : state) {
    // A 24-byte key is longer than one 20-byte SHA-1 output, so the derivation needs two blocks
    // and runs the full iteration count for each. Only the first 8 bytes of kSalt are used.
    qecrypto::PKCS12_gen_key(kPassword, 0xFFFFFFFFu, kSalt, 8, 1, kIterations, HASH_ALG_SHA1, key, sizeof(key));
    benchmark::DoNotOptimize(key);
  }
}

void EvpPkcs12Kdf(benchmark::State &state) {
  u8 key[24];
  // Two bytes per character including the terminator: 2 * 29 = 58 bytes.
  u8 bmp[2 * sizeof(kPassword)];
  u32 bmpLen = 0;
  // PKCS12_key_gen_uni takes a password already in BMP form, so it is converted once here, outside
  // the timed loop.
  qecrypto::Pkcs12BmpPassword(kPassword, 0xFFFFFFFFu, bmp, &bmpLen);
  for (auto _ : state) {
    PKCS12_key_gen_uni(bmp, int(bmpLen), const_cast<u8 *>(kSalt), 8, 1, int(kIterations), sizeof(key), key,
                       EVP_sha1());
    benchmark::DoNotOptimize(key);
  }
}

}  // namespace

BENCHMARK(OurPbkdf2)->Name("ours/pbkdf2-sha256-100k")->Unit(benchmark::kMillisecond);
BENCHMARK(EvpPbkdf2)->Name("openssl/pbkdf2-sha256-100k")->Unit(benchmark::kMillisecond);
BENCHMARK(OurPkcs12Kdf)->Name("ours/pkcs12-kdf-sha1-100k")->Unit(benchmark::kMillisecond);
BENCHMARK(EvpPkcs12Kdf)->Name("openssl/pkcs12-kdf-sha1-100k")->Unit(benchmark::kMillisecond);
