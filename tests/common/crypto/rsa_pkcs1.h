// RSA PKCS#1 v1.5 signatures checked on the host with OpenSSL (the emulator's crypto helpers): the DigestInfo a
// signature carries, the type-1 block it must open to, and the check of a signature against a key record.
#pragma once

#include <cstddef>
#include <string>

#include "common/crypto/qe_asym_key.h"
#include "sim/fatcard/crypto.h"

namespace talv::testing {

// DigestInfo(name, digest): the algorithm's DER prefix followed by the digest.
inline sim::fatcard::Bytes Pkcs1DigestInfo(const std::string &name, const sim::fatcard::Bytes &digest) {
  sim::fatcard::Bytes info = sim::fatcard::crypto::digestInfoPrefix(name);
  info.insert(info.end(), digest.begin(), digest.end());
  return info;
}

// 00 01 FF..FF 00 payload, `modulusLength` bytes long (the payload must leave room for eight FF bytes).
inline sim::fatcard::Bytes Pkcs1Type1(size_t modulusLength, const sim::fatcard::Bytes &payload) {
  sim::fatcard::Bytes block{0x00, 0x01};
  block.resize(modulusLength - payload.size() - 1, 0xFF);
  block.push_back(0x00);
  block.insert(block.end(), payload.begin(), payload.end());
  return block;
}

// The signature opens with the record's public key to the type-1 block around `payload`.
inline bool RsaPkcs1Holds(const BlkAsymKeyTag &key, const sim::fatcard::Bytes &payload,
                          const sim::fatcard::Bytes &sig) {
  if (payload.size() + 11 > key.length) return false;
  const sim::fatcard::Bytes n(key.body.rsa.n, key.body.rsa.n + key.length);
  const sim::fatcard::Bytes e(key.body.rsa.e, key.body.rsa.e + key.body.rsa.eLen);
  auto opened = sim::fatcard::crypto::rsaPublicRaw(n, e, sig);
  return opened && *opened == Pkcs1Type1(key.length, payload);
}

}  // namespace talv::testing
