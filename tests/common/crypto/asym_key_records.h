// Key records (the library's asymmetric key type) made from keys OpenSSL generated (the emulator's crypto
// helpers): RSA values from the first byte with the private exponent padded to the modulus length and the CRT
// values to half of it, or the public values alone; SM2 with X, Y and, when asked, the private value.
#pragma once

#include <cstring>
#include <utility>

#include "common/crypto/qe_asym_key.h"
#include "sim/fatcard/crypto.h"

namespace talv::testing {

// `leadingZeros`: zero bytes put before the exponent (a record whose exponent is not trimmed).
inline BlkAsymKeyTag RsaPublicRecord(const sim::fatcard::crypto::RsaKey &k, size_t leadingZeros = 0) {
  BlkAsymKeyTag key{};
  key.type = ASYM_ALG_RSA;
  key.length = static_cast<u32>(k.n.size());
  BlkRsaKeyTag &r = key.body.rsa;
  r.eLen = static_cast<u32>(k.e.size() + leadingZeros);
  std::memcpy(r.e + leadingZeros, k.e.data(), k.e.size());
  std::memcpy(r.n, k.n.data(), k.n.size());
  return key;
}

inline BlkAsymKeyTag RsaRecord(const sim::fatcard::crypto::RsaKey &k) {
  BlkAsymKeyTag key = RsaPublicRecord(k);
  BlkRsaKeyTag &r = key.body.rsa;
  auto put = [](u8 *field, size_t width, sim::fatcard::ByteView v) {
    std::memcpy(field + width - v.size(), v.data(), v.size());
  };
  put(r.d, key.length, k.d.view());
  for (auto [field, value] : {std::pair<u8 *, const sim::fatcard::SecretBytes *>{r.p, &k.p}, {r.q, &k.q},
                              {r.dp, &k.dp}, {r.dq, &k.dq}, {r.qinv, &k.qinv}})
    put(field, key.length / 2, value->view());
  return key;
}

// Record: the key record, or any record of the same SM2 fields (the slot layer's compact one).
template <class Record = BlkAsymKeyTag>
inline Record Sm2Record(const sim::fatcard::crypto::Sm2KeyPair &k, bool withPrivate = true) {
  Record key{};
  key.type = ASYM_ALG_SM2;
  key.length = 32;
  std::memcpy(key.body.sm2.x, k.x.data(), 32);
  std::memcpy(key.body.sm2.y, k.y.data(), 32);
  if (withPrivate) std::memcpy(key.body.sm2.d, k.d.view().data(), 32);
  return key;
}

}  // namespace talv::testing
