// Throughput of the library's hashes, ciphers and RSA against OpenSSL EVP in the same run.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <vector>

#include "common/crypto/qe_hash.h"
#include "common/crypto/qe_rand.h"
#include "common/crypto/qe_rsa.h"
#include "common/crypto/qe_symm.h"

namespace {

std::vector<u8> Data(size_t n) {
  std::vector<u8> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = u8(i * 31 + 7);
  return v;
}

void Sizes(benchmark::internal::Benchmark *b) { b->Arg(16)->Arg(1024)->Arg(1 << 20); }

template <u32 Alg>
void OurHash(benchmark::State &state) {
  auto data = Data(size_t(state.range(0)));
  u8 digest[64];
  for (auto _ : state) benchmark::DoNotOptimize(tinyHashData(Alg, data.data(), u32(data.size()), digest));
  state.SetBytesProcessed(i64(state.iterations()) * state.range(0));
}

void EvpHash(benchmark::State &state, const char *name) {
  auto data = Data(size_t(state.range(0)));
  EVP_MD *md = EVP_MD_fetch(nullptr, name, nullptr);
  u8 digest[64];
  unsigned n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(EVP_Digest(data.data(), data.size(), digest, &n, md, nullptr));
  EVP_MD_free(md);
  state.SetBytesProcessed(i64(state.iterations()) * state.range(0));
}

BENCHMARK_TEMPLATE(OurHash, HASH_ALG_SM3)->Name("ours/sm3")->Apply(Sizes);
BENCHMARK_CAPTURE(EvpHash, sm3, "SM3")->Name("openssl/sm3")->Apply(Sizes);
BENCHMARK_TEMPLATE(OurHash, HASH_ALG_SHA256)->Name("ours/sha256")->Apply(Sizes);
BENCHMARK_CAPTURE(EvpHash, sha256, "SHA256")->Name("openssl/sha256")->Apply(Sizes);
BENCHMARK_TEMPLATE(OurHash, HASH_ALG_SHA3_256)->Name("ours/sha3-256")->Apply(Sizes);
BENCHMARK_CAPTURE(EvpHash, sha3, "SHA3-256")->Name("openssl/sha3-256")->Apply(Sizes);

// Whole-call cost as a caller sees it: key schedule and the run over the data.
void OurCipher(benchmark::State &state, u32 alg, bool cbc) {
  auto data = Data(size_t(state.range(0)));
  std::vector<u8> out(data.size());
  u8 key[32] = {1, 2, 3}, iv[16] = {};
  for (auto _ : state) {
    u32 n = u32(out.size());
    benchmark::DoNotOptimize(_QeSymmEncDec(alg, cbc, 0, key, iv, data.data(), u32(data.size()), out.data(), &n));
  }
  state.SetBytesProcessed(i64(state.iterations()) * state.range(0));
}

void EvpCipher(benchmark::State &state, const char *name) {
  auto data = Data(size_t(state.range(0)));
  std::vector<u8> out(data.size() + 32);
  u8 key[32] = {1, 2, 3}, iv[16] = {};
  EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  for (auto _ : state) {
    int n = 0;
    EVP_EncryptInit_ex(ctx, cipher, nullptr, key, iv);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data(), &n, data.data(), int(data.size()));
    benchmark::DoNotOptimize(n);
  }
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  state.SetBytesProcessed(i64(state.iterations()) * state.range(0));
}

BENCHMARK_CAPTURE(OurCipher, sm4_ecb, SYMM_ALG_SM4, false)->Name("ours/sm4-ecb")->Apply(Sizes);
BENCHMARK_CAPTURE(EvpCipher, sm4_ecb, "SM4-ECB")->Name("openssl/sm4-ecb")->Apply(Sizes);
BENCHMARK_CAPTURE(OurCipher, sm4_cbc, SYMM_ALG_SM4, true)->Name("ours/sm4-cbc")->Apply(Sizes);
BENCHMARK_CAPTURE(EvpCipher, sm4_cbc, "SM4-CBC")->Name("openssl/sm4-cbc")->Apply(Sizes);
BENCHMARK_CAPTURE(OurCipher, des3_cbc, SYMM_ALG_3DES_3KEY, true)->Name("ours/3des-cbc")->Apply(Sizes);
BENCHMARK_CAPTURE(EvpCipher, des3_cbc, "DES-EDE3-CBC")->Name("openssl/3des-cbc")->Apply(Sizes);
BENCHMARK_CAPTURE(OurCipher, aes_cbc, SYMM_ALG_AES128, true)->Name("ours/aes128-cbc")->Apply(Sizes);
BENCHMARK_CAPTURE(EvpCipher, aes_cbc, "AES-128-CBC")->Name("openssl/aes128-cbc")->Apply(Sizes);

const BlkRsaKeyTag &Key2048() {
  static BlkRsaKeyTag *key = [] {
    auto *k = new BlkRsaKeyTag();
    tinyRsaGen(256, 65537, k);
    return k;
  }();
  return *key;
}

void OurRsaPrivate(benchmark::State &state) {
  const auto &k = Key2048();
  auto in = Data(256);
  in[0] = 0;
  u8 out[256];
  for (auto _ : state) benchmark::DoNotOptimize(tinyRsaPrivateEncrypt3(256, &k, in.data(), out));
}
void OurRsaPublic(benchmark::State &state) {
  const auto &k = Key2048();
  auto in = Data(256);
  in[0] = 0;
  u8 out[256];
  for (auto _ : state) benchmark::DoNotOptimize(QeRsaEnc(256, k.n, k.e, k.eLen, in.data(), out));
}

EVP_PKEY *EvpRsaKey() {
  static EVP_PKEY *key = EVP_RSA_gen(2048);
  return key;
}
void EvpRsa(benchmark::State &state, bool priv) {
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(EvpRsaKey(), nullptr);
  priv ? EVP_PKEY_sign_init(ctx) : EVP_PKEY_verify_recover_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING);
  auto in = Data(256);
  in[0] = 0;
  u8 out[256];
  for (auto _ : state) {
    size_t n = sizeof(out);
    benchmark::DoNotOptimize(priv ? EVP_PKEY_sign(ctx, out, &n, in.data(), 256)
                                  : EVP_PKEY_verify_recover(ctx, out, &n, in.data(), 256));
  }
  EVP_PKEY_CTX_free(ctx);
}

BENCHMARK(OurRsaPrivate)->Name("ours/rsa2048-private");
BENCHMARK_CAPTURE(EvpRsa, priv, true)->Name("openssl/rsa2048-private");
BENCHMARK(OurRsaPublic)->Name("ours/rsa2048-public");
BENCHMARK_CAPTURE(EvpRsa, pub, false)->Name("openssl/rsa2048-public");

void OurRand16(benchmark::State &state) {
  u8 out[16];
  for (auto _ : state) benchmark::DoNotOptimize(QeGetRand(out, 16));
}
BENCHMARK(OurRand16)->Name("rand/QeGetRand-16")->Threads(1)->Threads(4);

}  // namespace
