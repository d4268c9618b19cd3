// Throughput of the RezaZad crypto layer next to the crypto library's own calls on the same data: SM3 and
// SM4, the digest handles (own block code, for the chaining value) and the AES mode layer behind ALG_Encrypt.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include "karnelo/Alg/AlgCipher.h"
#include "karnelo/OsslDigest.h"
#include "karnelo/sm/sm3.h"
#include "karnelo/sm/sm4.h"

namespace {

// Runs hashes and ciphers over the same one-megabyte pattern, so that the throughput figures can
// be compared pair by pair. The helpers Library, DigestHandle and LibraryCbc hold the shared
// loops, and the small benchmark functions choose the algorithm. Input is prepared before timing
// starts, but what is set up inside a loop differs between the variants, and that belongs to the
// comparison.
constexpr size_t kMegabyte = 1 << 20;

// Gives the same bytes on each run. Only the low byte of i * 131 + 7 is kept, so the data starts
// 7, 138, 13 and repeats after 256 bytes.
std::vector<unsigned char> Data(size_t size) {
  std::vector<unsigned char> data(size);
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<unsigned char>(i * 131 + 7);
  return data;
}

void Library(benchmark::State& state, const EVP_MD* md) {
  const std::vector<unsigned char> data = Data(kMegabyte);
  // Large enough for the longest standard digest, SHA-512 with 64 bytes.
  unsigned char out[64];
  unsigned int n = 0;
  for (auto _ : state) {
    EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void DigestHandle(benchmark::State& state, Tokra::u32 hashId) {
  const std::vector<unsigned char> data = Data(kMegabyte);
  unsigned char out[64];
  Tokra::u32 n = 0;
  for (auto _ : state) {
    // Each iteration starts a new handle, so the cost of Init and Final is measured along with the
    // hashing.
    void* handle = nullptr;
    Ossl_DigestInit(&handle, hashId);
    Ossl_DigestUpdate(handle, data.data(), static_cast<Tokra::u32>(data.size()));
    Ossl_DigestFinal(handle, out, &n);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void BM_Sm3_Wrapper(benchmark::State& state) {
  const std::vector<unsigned char> data = Data(kMegabyte);
  unsigned char out[32];
  for (auto _ : state) {
    Tokra::SM3(data.data(), data.size(), out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Sm3_Wrapper);
// The number must name the same hash as the EVP_sm3 run below, or the two figures are not
// comparable.
void BM_Sm3_DigestHandle(benchmark::State& state) { DigestHandle(state, 8); }
BENCHMARK(BM_Sm3_DigestHandle);
void BM_Sm3_Library(benchmark::State& state) { Library(state, EVP_sm3()); }
BENCHMARK(BM_Sm3_Library);
void BM_Sha256_DigestHandle(benchmark::State& state) { DigestHandle(state, 4); }
BENCHMARK(BM_Sha256_DigestHandle);
void BM_Sha256_Library(benchmark::State& state) { Library(state, EVP_sha256()); }
BENCHMARK(BM_Sha256_Library);

void BM_Sm4Cbc_Functions(benchmark::State& state) {
  const std::vector<unsigned char> data = Data(kMegabyte);
  // Needs no room for padding: one megabyte is exactly 65536 blocks of 16 bytes.
  std::vector<unsigned char> out(data.size());
  const unsigned char key[16] = {1, 2, 3};
  Tokra::SM4_KEY schedule;
  // The key schedule is made once, outside the timed loop, whereas LibraryCbc sets its key in
  // every iteration.
  Tokra::SM4_set_key(key, 128, &schedule);
  for (auto _ : state) {
    // Set to zero again each time, so every iteration encrypts from the same start whatever the
    // call leaves in it.
    unsigned char iv[16] = {};
    Tokra::SM4_cbc_encrypt(data.data(), out.data(), data.size(), schedule, iv, true);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Sm4Cbc_Functions);

void LibraryCbc(benchmark::State& state, const EVP_CIPHER* cipher) {
  const std::vector<unsigned char> data = Data(kMegabyte);
  // EVP pads by default and adds a full block to input that is already aligned, so 1048576 bytes
  // become 1048592.
  std::vector<unsigned char> out(data.size() + 16);
  const unsigned char key[16] = {1, 2, 3}, iv[16] = {};
  for (auto _ : state) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0, m = 0;
    EVP_EncryptInit_ex(ctx, cipher, nullptr, key, iv);
    EVP_EncryptUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size()));
    // Writes the padding block behind the n bytes already produced.
    EVP_EncryptFinal_ex(ctx, out.data() + n, &m);
    EVP_CIPHER_CTX_free(ctx);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
void BM_Sm4Cbc_Library(benchmark::State& state) { LibraryCbc(state, EVP_sm4_cbc()); }
BENCHMARK(BM_Sm4Cbc_Library);

void BM_AlgEncrypt22(benchmark::State& state) {
  const std::vector<unsigned char> data = Data(kMegabyte);
  std::vector<unsigned char> buffer(data.size() + 16);
  const unsigned char key[16] = {1, 2, 3};
  for (auto _ : state) {
    // ALG_Encrypt is given only this one data buffer, so the plaintext is restored before each
    // call; the copy counts in the measured time.
    std::memcpy(buffer.data(), data.data(), data.size());
    benchmark::DoNotOptimize(ALG_Encrypt(buffer.data(), static_cast<int>(data.size()), key, 22));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_AlgEncrypt22);
void BM_Aes128Cbc_Library(benchmark::State& state) { LibraryCbc(state, EVP_aes_128_cbc()); }
BENCHMARK(BM_Aes128Cbc_Library);

}  // namespace
