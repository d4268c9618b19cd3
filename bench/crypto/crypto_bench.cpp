// Throughput of the library's hashes, ciphers and RSA against OpenSSL EVP in the same run.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <cstring>
#include <vector>

#include "common/crypto/qe_hash.h"
#include "common/crypto/qe_rand.h"
#include "common/crypto/qe_rsa.h"
#include "common/crypto/qe_symm.h"

namespace {

// Repeatable input, the same for both libraries: byte i is (31 * i + 7) mod 256, so 7, 38, 69 and
// so on, with i = 9 wrapping from 286 to 30. The pattern repeats every 256 bytes.
std::vector<u8> Data(size_t n) {
  std::vector<u8> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = u8(i * 31 + 7);
  return v;
}

// 16 bytes shows mostly the fixed cost of a call, 1 MiB mostly the speed per byte.
void Sizes(benchmark::internal::Benchmark *b) { b->Arg(16)->Arg(1024)->Arg(1 << 20); }
// 16 bytes to 1 MB by factors of 4.
void AesSizes(benchmark::internal::Benchmark *b) { b->RangeMultiplier(4)->Range(16, 1 << 20); }

// The algorithm is a template argument, so each hash is its own instance. The 64-byte digest
// buffer has room for hashes of up to 512 bits.
template <u32 Alg>
void OurHash(benchmark::State &state) {
  auto data = Data(size_t(state.range(0)));
  u8 digest[64];
  for (auto _ : state) benchmark::DoNotOptimize(tinyHashData(Alg, data.data(), u32(data.size()), digest));
  state.SetBytesProcessed(i64(state.iterations()) * state.range(0));
}

void EvpHash(benchmark::State &state, const char *name) {
  auto data = Data(size_t(state.range(0)));
  // Fetched once before the loop, so looking up the algorithm by name is not part of the measured
  // time.
  EVP_MD *md = EVP_MD_fetch(nullptr, name, nullptr);
  u8 digest[64];
  unsigned n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(EVP_Digest(data.data(), data.size(), digest, &n, md, nullptr));
  EVP_MD_free(md);
  state.SetBytesProcessed(i64(state.iterations()) * state.range(0));
}

// The ratio table pairs results by the text after "ours/" and "openssl/", and the size is part of
// that text: "ours/sm3/16" needs "openssl/sm3/16". Both lines of a pair must therefore keep the
// same case name and the same sizes, or the ratio is left out.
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
    // Goes in as the capacity of out and is passed by pointer, so each round sets it afresh.
    u32 n = u32(out.size());
    benchmark::DoNotOptimize(_QeSymmEncDec(alg, cbc, 0, key, iv, data.data(), u32(data.size()), out.data(), &n));
  }
  state.SetBytesProcessed(i64(state.iterations()) * state.range(0));
}

void EvpCipher(benchmark::State &state, const char *name) {
  auto data = Data(size_t(state.range(0)));
  // EVP_EncryptUpdate may in general write up to a block more than it is given, hence the spare
  // bytes.
  std::vector<u8> out(data.size() + 32);
  u8 key[32] = {1, 2, 3}, iv[16] = {};
  EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  for (auto _ : state) {
    int n = 0;
    // The key is set inside the loop on purpose: OurCipher's call includes the key schedule, so
    // this side has to pay for it too.
    EVP_EncryptInit_ex(ctx, cipher, nullptr, key, iv);
    // The sizes used are all multiples of 16, so with padding off no partial block is left over
    // and the loop needs no EVP_EncryptFinal_ex.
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
BENCHMARK_CAPTURE(OurCipher, aes_cbc, SYMM_ALG_AES128, true)->Name("ours/aes128-cbc")->Apply(AesSizes);
BENCHMARK_CAPTURE(EvpCipher, aes_cbc, "AES-128-CBC")->Name("openssl/aes128-cbc")->Apply(AesSizes);

// A pool of keys larger than the library's cache of prepared keys: cycling through it, every call meets a
// key it has not prepared.
constexpr size_t kKeyPool = 12;
// Made on the first call and then shared by all RSA benchmarks. The vector is never freed, so
// references to its keys stay valid until the process ends. The first call generates 12 keys and
// is slow, so it has to happen outside a timed loop.
const std::vector<BlkRsaKeyTag> &KeyPool() {
  static const std::vector<BlkRsaKeyTag> *pool = [] {
    auto *keys = new std::vector<BlkRsaKeyTag>(kKeyPool);
    for (auto &k : *keys) tinyRsaGen(256, 65537, &k);
    return keys;
  }();
  return *pool;
}
const BlkRsaKeyTag &Key2048() { return KeyPool()[0]; }

// Raw RSA needs an input that is, as a big-endian number, below the modulus. A zero first byte
// ensures that for a 2048-bit modulus, whose top bit is set.
std::vector<u8> RsaInput() {
  auto in = Data(256);
  in[0] = 0;
  return in;
}

// Private operation with the full key record; the same key every call, or the next key of the pool.
// The pool is made, and the reused key prepared by one call, before the timing starts, as the OpenSSL side
// builds its key object outside the timed loop.
void OurRsaPrivate(benchmark::State &state, bool newKey) {
  auto in = RsaInput();
  u8 out[256];
  tinyRsaPrivateEncrypt3(256, &Key2048(), in.data(), out);
  size_t i = 0;
  for (auto _ : state) {
    // The index runs from 0 to 11 and then starts again at 0, so a key comes back only after the
    // 11 others have been used.
    const BlkRsaKeyTag &k = newKey ? KeyPool()[i++ % kKeyPool] : Key2048();
    benchmark::DoNotOptimize(tinyRsaPrivateEncrypt3(256, &k, in.data(), out));
  }
}
// Works as OurRsaPrivate does, with one call before the timing, but hands over only the modulus
// and the exponent with its length.
void OurRsaPublic(benchmark::State &state, bool newKey) {
  auto in = RsaInput();
  u8 out[256];
  QeRsaEnc(256, Key2048().n, Key2048().e, Key2048().eLen, in.data(), out);
  size_t i = 0;
  for (auto _ : state) {
    const BlkRsaKeyTag &k = newKey ? KeyPool()[i++ % kKeyPool] : Key2048();
    benchmark::DoNotOptimize(QeRsaEnc(256, k.n, k.e, k.eLen, in.data(), out));
  }
}

// The same key records as OpenSSL key objects, built from their numbers as a caller holding key material
// would.
EVP_PKEY *EvpRsaKey(const BlkRsaKeyTag &k, bool priv) {
  struct Field {
    const char *name;
    const u8 *bytes;
    size_t length;
  };
  // The order matters: modulus and exponent come first because a public key stops after two
  // entries. For 2048 bits the modulus and private exponent take 256 bytes, the primes and the CRT
  // values 128 each.
  const Field fields[] = {{OSSL_PKEY_PARAM_RSA_N, k.n, 256},          {OSSL_PKEY_PARAM_RSA_E, k.e, k.eLen},
                          {OSSL_PKEY_PARAM_RSA_D, k.d, 256},          {OSSL_PKEY_PARAM_RSA_FACTOR1, k.p, 128},
                          {OSSL_PKEY_PARAM_RSA_FACTOR2, k.q, 128},    {OSSL_PKEY_PARAM_RSA_EXPONENT1, k.dp, 128},
                          {OSSL_PKEY_PARAM_RSA_EXPONENT2, k.dq, 128}, {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, k.qinv, 128}};
  OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
  std::vector<BIGNUM *> numbers;
  for (const auto &f : fields) {
    if (!priv && numbers.size() == 2) break;
    // The builder keeps only a pointer to the number until OSSL_PARAM_BLD_to_param runs, so the
    // numbers are collected here and freed at the end.
    numbers.push_back(BN_bin2bn(f.bytes, int(f.length), nullptr));
    OSSL_PARAM_BLD_push_BN(bld, f.name, numbers.back());
  }
  OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY *key = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &key, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  // Frees the numbers and wipes them first, since for a private key they are secret. The finished
  // key has its own copies; the caller must free it with EVP_PKEY_free.
  for (BIGNUM *b : numbers) BN_clear_free(b);
  return key;
}

// A context set up for one raw RSA operation: without padding, signing is the bare private
// operation and verify-recover the bare public one. Setup happens once in the constructor, so Run
// can be repeated, but it must get the same priv value as the constructor.
struct EvpRsaOp {
  EVP_PKEY_CTX *ctx = nullptr;
  EvpRsaOp(EVP_PKEY *key, bool priv) : ctx(EVP_PKEY_CTX_new(key, nullptr)) {
    priv ? EVP_PKEY_sign_init(ctx) : EVP_PKEY_verify_recover_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING);
  }
  ~EvpRsaOp() { EVP_PKEY_CTX_free(ctx); }
  int Run(bool priv, const u8 *in, u8 *out) {
    // In: the size of out; on return: the length written. A 2048-bit key always needs 256 bytes.
    size_t n = 256;
    return priv ? EVP_PKEY_sign(ctx, out, &n, in, 256) : EVP_PKEY_verify_recover(ctx, out, &n, in, 256);
  }
};

// One prepared key object used every call (its first operation runs before the timing), or a key object built
// from the next key record of the pool.
void EvpRsa(benchmark::State &state, bool priv, bool newKey) {
  auto in = RsaInput();
  u8 out[256];
  if (!newKey) {
    EVP_PKEY *key = EvpRsaKey(Key2048(), priv);
    EvpRsaOp op(key, priv);
    op.Run(priv, in.data(), out);
    for (auto _ : state) benchmark::DoNotOptimize(op.Run(priv, in.data(), out));
    EVP_PKEY_free(key);
    return;
  }
  size_t i = 0;
  for (auto _ : state) {
    EVP_PKEY *key = EvpRsaKey(KeyPool()[i++ % kKeyPool], priv);
    EvpRsaOp op(key, priv);
    benchmark::DoNotOptimize(op.Run(priv, in.data(), out));
    // The context in op holds its own reference to the key, so the key may be released here; op's
    // destructor drops the last reference at the end of the round.
    EVP_PKEY_free(key);
  }
}

BENCHMARK_CAPTURE(OurRsaPrivate, same, false)->Name("ours/rsa2048-private");
// EvpRsa takes priv and then newKey, while the functions on our side take newKey alone.
BENCHMARK_CAPTURE(EvpRsa, priv, true, false)->Name("openssl/rsa2048-private");
BENCHMARK_CAPTURE(OurRsaPublic, same, false)->Name("ours/rsa2048-public");
BENCHMARK_CAPTURE(EvpRsa, pub, false, false)->Name("openssl/rsa2048-public");
BENCHMARK_CAPTURE(OurRsaPrivate, fresh, true)->Name("ours/rsa2048-private-new-key");
BENCHMARK_CAPTURE(EvpRsa, privFresh, true, true)->Name("openssl/rsa2048-private-new-key");
BENCHMARK_CAPTURE(OurRsaPublic, fresh, true)->Name("ours/rsa2048-public-new-key");
BENCHMARK_CAPTURE(EvpRsa, pubFresh, false, true)->Name("openssl/rsa2048-public-new-key");

void OurRand16(benchmark::State &state) {
  u8 out[16];
  for (auto _ : state) benchmark::DoNotOptimize(QeGetRand(out, 16));
}
// Runs with one thread and with four, each filling its own buffer, to show what concurrent callers
// cost each other. The name lacks the "ours/" prefix, so it gets no ratio.
BENCHMARK(OurRand16)->Name("rand/QeGetRand-16")->Threads(1)->Threads(4);

}  // namespace

// Asymmetric operations: SM2 and ECDSA P-256 against OpenSSL EVP.

#include "common/crypto/qe_ecc.h"
#include "common/crypto/qe_sm2.h"
#include "common/runtime/lib_init.h"

namespace {

// Lets a function-local static run the library's initialisation once, just before the first key is
// made. Sm2Key and P256 each hold their own, so a run that uses both calls QeCommonLibInit twice.
struct Runtime {
  Runtime() { QeCommonLibInit(); }
};

struct Sm2Key {
  u8 d[32], x[32], y[32];
  Sm2Key() {
    static Runtime runtime;
    QeSm2GenKey(d, x, y);
  }
};
// The key pair is generated on first use and shared by the four SM2 benchmarks; each asks for it
// before its timed loop.
const Sm2Key &OurSm2() {
  static Sm2Key key;
  return key;
}

void OurSm2Sign(benchmark::State &state) {
  const auto &k = OurSm2();
  u8 digest[32] = {1, 2, 3}, r[32], s[32];
  for (auto _ : state) benchmark::DoNotOptimize(QeSm2Sign(k.d, digest, r, s));
}
void OurSm2Verify(benchmark::State &state) {
  const auto &k = OurSm2();
  u8 digest[32] = {1, 2, 3}, r[32], s[32];
  // Signed before the timing, so the loop measures verification alone.
  QeSm2Sign(k.d, digest, r, s);
  for (auto _ : state) benchmark::DoNotOptimize(QeSm2Verify(k.x, k.y, digest, r, s));
}
void OurSm2Encrypt(benchmark::State &state) {
  const auto &k = OurSm2();
  u8 msg[32] = {9}, out[128];
  for (auto _ : state) {
    u32 n = sizeof(out);
    benchmark::DoNotOptimize(QeSm2Enc(k.x, k.y, msg, 32, out, &n));
  }
}
void OurSm2Decrypt(benchmark::State &state) {
  const auto &k = OurSm2();
  u8 msg[32] = {9}, ct[128], out[32];
  u32 n = sizeof(ct);
  QeSm2Enc(k.x, k.y, msg, 32, ct, &n);
  for (auto _ : state) {
    u32 m = 32;
    // The ciphertext length follows from the SM2 layout: a 64-byte point, a 32-byte hash and the
    // 32 message bytes make 128.
    benchmark::DoNotOptimize(QeSm2Dec(k.d, ct, 128, out, &m));
  }
}

// Makes a new key that the caller must free. Only "EC" needs a curve name; SM2 has one fixed
// curve, so its callers pass nullptr for the group.
EVP_PKEY *EvpKey(const char *type, const char *group) {
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
  EVP_PKEY *key = nullptr;
  EVP_PKEY_keygen_init(ctx);
  if (std::strcmp(type, "EC") == 0) EVP_PKEY_CTX_set_group_name(ctx, group);
  EVP_PKEY_keygen(ctx, &key);
  EVP_PKEY_CTX_free(ctx);
  return key;
}

// Signs or verifies a 32-byte digest (no hashing), as the library's raw operations do.
void EvpSignVerify(benchmark::State &state, const char *type, const char *group, bool sign) {
  EVP_PKEY *key = EvpKey(type, group);
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
  // OpenSSL writes signatures in DER, at most 72 bytes for a 256-bit curve: two integers of up to
  // 35 bytes and a 2-byte header.
  u8 digest[32] = {1, 2, 3}, sig[160];
  size_t n = sizeof(sig);
  EVP_PKEY_sign_init(ctx);
  EVP_PKEY_sign(ctx, sig, &n, digest, 32);
  // DER signatures vary in length, so the real length is kept apart for verification, because the
  // loop overwrites n.
  size_t sigLen = n;
  // The context was set up for signing above; verification needs it initialised again.
  if (!sign) EVP_PKEY_verify_init(ctx);
  for (auto _ : state) {
    n = sizeof(sig);
    benchmark::DoNotOptimize(sign ? EVP_PKEY_sign(ctx, sig, &n, digest, 32) : EVP_PKEY_verify(ctx, sig, sigLen, digest, 32));
  }
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
}

void EvpSm2Crypt(benchmark::State &state, bool encrypt) {
  EVP_PKEY *key = EvpKey("SM2", nullptr);
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
  // OpenSSL's SM2 ciphertext is DER too, so it is a little longer than the raw 128 bytes: up to
  // 141 for this message.
  u8 msg[32] = {9}, ct[200], out[64];
  size_t n = sizeof(ct);
  EVP_PKEY_encrypt_init(ctx);
  EVP_PKEY_encrypt(ctx, ct, &n, msg, 32);
  size_t ctLen = n;
  if (!encrypt) EVP_PKEY_decrypt_init(ctx);
  for (auto _ : state) {
    // The capacity of whichever buffer this direction writes to, set again each round because the
    // call replaces it with the length written.
    size_t m = encrypt ? sizeof(ct) : sizeof(out);
    benchmark::DoNotOptimize(encrypt ? EVP_PKEY_encrypt(ctx, ct, &m, msg, 32) : EVP_PKEY_decrypt(ctx, out, &m, ct, ctLen));
  }
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
}

// The curve context, key and signature shared by both P-256 benchmarks. The constructor's order is
// fixed: the runtime first, then the context, then the key, then a signature made with that key.
struct P256 {
  tinyEcc_st *ctx = nullptr;
  u8 d[32], point[64], data[32] = {1, 2, 3}, sig[64];
  P256() {
    static Runtime runtime;
    QeEccInit(ECC_CURVE_SECP256R1, &ctx);
    QeEccGenKey(ctx, d, point);
    QeEccSign(ctx, d, data, sig);
  }
};
P256 &OurP256() {
  static P256 p;
  return p;
}
void OurP256Sign(benchmark::State &state) {
  auto &p = OurP256();
  // Every round overwrites the shared signature, so this benchmark must not run with several
  // threads.
  for (auto _ : state) benchmark::DoNotOptimize(QeEccSign(p.ctx, p.d, p.data, p.sig));
}
void OurP256Verify(benchmark::State &state) {
  auto &p = OurP256();
  // Signs again before the timing, so verification does not depend on which benchmarks ran
  // earlier.
  QeEccSign(p.ctx, p.d, p.data, p.sig);
  for (auto _ : state) benchmark::DoNotOptimize(QeEccVerify(p.ctx, p.point, p.data, p.sig));
}

BENCHMARK(OurSm2Sign)->Name("ours/sm2-sign");
BENCHMARK_CAPTURE(EvpSignVerify, sm2s, "SM2", nullptr, true)->Name("openssl/sm2-sign");
BENCHMARK(OurSm2Verify)->Name("ours/sm2-verify");
BENCHMARK_CAPTURE(EvpSignVerify, sm2v, "SM2", nullptr, false)->Name("openssl/sm2-verify");
BENCHMARK(OurSm2Encrypt)->Name("ours/sm2-encrypt-32");
BENCHMARK_CAPTURE(EvpSm2Crypt, enc, true)->Name("openssl/sm2-encrypt-32");
BENCHMARK(OurSm2Decrypt)->Name("ours/sm2-decrypt-32");
BENCHMARK_CAPTURE(EvpSm2Crypt, dec, false)->Name("openssl/sm2-decrypt-32");
BENCHMARK(OurP256Sign)->Name("ours/p256-sign");
BENCHMARK_CAPTURE(EvpSignVerify, p256s, "EC", "P-256", true)->Name("openssl/p256-sign");
BENCHMARK(OurP256Verify)->Name("ours/p256-verify");
BENCHMARK_CAPTURE(EvpSignVerify, p256v, "EC", "P-256", false)->Name("openssl/p256-verify");

}  // namespace

// Secure-messaging shapes: one 255-byte APDU body wrapped (CBC) and MACed, and a PBKDF2-like HMAC loop.
#include "common/crypto/qe_hmac.h"

namespace {

void ApduWrap(benchmark::State &state, u32 alg) {
  // The body is 256 bytes because CBC needs whole blocks, and 256 is a multiple of both 8 (3DES)
  // and 16 (SM4).
  u8 key[24] = {1, 2, 3}, iv[16] = {}, body[256] = {7}, out[256], mac[4];
  for (auto _ : state) {
    u32 n = sizeof(out), m = 4;
    _QeSymmEncDec(alg, 1, 0, key, iv, body, 256, out, &n);
    // The MAC runs over the ciphertext, so encryption has to come first. 255 bytes is not a whole
    // number of blocks, so the MAC also has to deal with a short last block.
    benchmark::DoNotOptimize(QeSymmMac(alg, key, iv, out, 255, mac, &m));
  }
}
BENCHMARK_CAPTURE(ApduWrap, des3, SYMM_ALG_3DES_2KEY)->Name("apdu/3des-cbc+retail-mac-255");
BENCHMARK_CAPTURE(ApduWrap, sm4, SYMM_ALG_SM4)->Name("apdu/sm4-cbc+mac-255");

void HmacLoop(benchmark::State &state) {
  u8 key[32] = {1}, data[32] = {2}, mac[32];
  for (auto _ : state) {
    for (int i = 0; i < 10000; ++i) {
      BlkHmacTag *ctx = nullptr;
      u32 n = 32;
      // A new context each time, so setting up the key and allocating and releasing the context
      // count in the result.
      QeHmacInit(HASH_ALG_SHA256, nullptr, key, 32, &ctx);
      QeHmacOperation(ctx, data, 32, mac, &n);
      QeHmacRelease(ctx);
      // Feeds one byte of the MAC into the next input, so each HMAC depends on the one before, as
      // in PBKDF2.
      data[0] = mac[0];
    }
  }
}
// An iteration is 10000 HMACs: 20 ms reported would be 2 microseconds each.
BENCHMARK(HmacLoop)->Name("hmac/sha256-context-x10000")->Unit(benchmark::kMillisecond);

void RsaKeygen(benchmark::State &state) {
  for (auto _ : state) {
    BlkRsaKeyTag k;
    // The argument is in bits but tinyRsaGen takes bytes: 1024 becomes 128 and 2048 becomes 256.
    benchmark::DoNotOptimize(tinyRsaGen(u16(state.range(0) / 8), 65537, &k));
  }
}
// The search for primes is random and its time varies widely from key to key, so each result is
// the mean of a fixed 10 keys.
BENCHMARK(RsaKeygen)->Name("rsa/keygen")->Arg(1024)->Arg(2048)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
