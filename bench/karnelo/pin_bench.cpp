// The host-side cost of the PIN commands: the retail MAC of an SO-key change, the 3DES-CBC blocks of the
// unlock commands, and wrapping a PIN with challenge under a 1024- and a 2048-bit PIN-protection key.
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <vector>

#include "karnelo/Alg/AlgRSA.h"
#include "karnelo/Bin/ICUDes.h"

namespace {

const Tokra::u8 kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

void RetailMacOfSoKeyChange(benchmark::State& state) {
  const Tokra::u8 input[32] = {0x84, 0xD4, 0x01, 0x01, 0x1C};
  const Tokra::u8 zero[8] = {};
  for (auto _ : state) benchmark::DoNotOptimize(Tokra::RetailMac(kKey, zero, input, sizeof input));
}
BENCHMARK(RetailMacOfSoKeyChange);

void UnlockBlock(benchmark::State& state) {
  const Tokra::u8 input[32] = {0x84, 0xD4, 0x01, 0x11};
  for (auto _ : state) benchmark::DoNotOptimize(Tokra::Des3CbcPadded(kKey, input, sizeof input));
}
BENCHMARK(UnlockBlock);

void PinWrap(benchmark::State& state) {
  EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned>(state.range(0)));
  BIGNUM *n = nullptr, *e = nullptr;
  EVP_PKEY_get_bn_param(key, "n", &n);
  EVP_PKEY_get_bn_param(key, "e", &e);
  std::vector<Tokra::u8> modulus(static_cast<size_t>(BN_num_bytes(n))), exponent(static_cast<size_t>(BN_num_bytes(e)));
  BN_bn2bin(n, modulus.data());
  BN_bn2bin(e, exponent.data());
  BN_free(n);
  BN_free(e);
  EVP_PKEY_free(key);
  const Tokra::u8 pinAndChallenge[16] = {'1', '2', '3', '4', '5', '6', '7', '8'};
  for (auto _ : state) {
    const Tokra::CAlgRSAPub wrapKey(modulus, exponent);  // built per command, as the command layer does
    std::vector<Tokra::u8> cipher;
    benchmark::DoNotOptimize(wrapKey.Encrypt(pinAndChallenge, sizeof pinAndChallenge, cipher));
  }
}
BENCHMARK(PinWrap)->Arg(1024)->Arg(2048);

}  // namespace
