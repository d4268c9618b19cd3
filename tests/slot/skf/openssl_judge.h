// OpenSSL as the judge of the SKF tests' results: SM2 signatures through OpenSSL's own SM2 verification of the
// message under the signer's identity, RSA signatures opened with the public key. Blob fields are read from
// their right-aligned places.
#pragma once

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <string>

#include "sim/fatcard/crypto.h"
#include "slot/skf/skf_types.h"
#include "tests/common/crypto/rsa_pkcs1.h"
#include "tests/slot/lib/openssl_verify.h"

namespace talv::skf_testing {

namespace judge {

namespace fc = sim::fatcard;

inline fc::Bytes Tail(const BYTE *field, size_t fieldSize, size_t n) {
  return fc::Bytes(field + fieldSize - n, field + fieldSize);
}
inline fc::Bytes X(const ECCPUBLICKEYBLOB &k) { return Tail(k.XCoordinate, 64, 32); }
inline fc::Bytes Y(const ECCPUBLICKEYBLOB &k) { return Tail(k.YCoordinate, 64, 32); }
inline fc::Bytes Rs(const ECCSIGNATUREBLOB &s) {
  fc::Bytes rs = Tail(s.r, 64, 32), tail = Tail(s.s, 64, 32);
  rs.insert(rs.end(), tail.begin(), tail.end());
  return rs;
}

inline bool Sm2Verifies(const ECCPUBLICKEYBLOB &pub, const std::string &id, const fc::Bytes &message,
                        const fc::Bytes &rs) {
  return slot_testing::Sm2VerifiesWithId(X(pub), Y(pub), id, message, rs);
}

// The block inside an RSA signature, opened with the public key.
inline fc::Bytes RsaOpen(const RSAPUBLICKEYBLOB &pub, const fc::Bytes &sig) {
  const size_t L = pub.BitLen / 8;
  auto opened = fc::crypto::rsaPublicRaw(Tail(pub.Modulus, 256, L), Tail(pub.PublicExponent, 4, 3), sig);
  return opened.value_or(fc::Bytes{});
}
using talv::testing::Pkcs1Type1;
// DigestInfo(name, digest of the message).
inline fc::Bytes DigestInfo(const char *name, const fc::Bytes &message) {
  return talv::testing::Pkcs1DigestInfo(name, fc::crypto::digest(name, message));
}

}  // namespace judge

}  // namespace talv::skf_testing
