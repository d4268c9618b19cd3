// What the slot key tests check with OpenSSL itself: the signature checks of openssl_verify.h (SM2 over the
// message with the default identity's Za, RSA PKCS#1 v1.5 over the DigestInfo of the message) and SM4
// session-key operations.
#pragma once

#include <gtest/gtest.h>

#include <cstring>

#include "common/crypto/qe_asym_key.h"
#include "slot/lib/slot_functions.h"
#include "token/shared/slot_key_records.h"
#include "sim/fatcard/crypto.h"
#include "tests/slot/lib/openssl_verify.h"

namespace talv::slot_testing {

inline fc::Bytes X(const BlkAsymKeyTag &k) { return fc::Bytes(k.body.sm2.x, k.body.sm2.x + 32); }
inline fc::Bytes Y(const BlkAsymKeyTag &k) { return fc::Bytes(k.body.sm2.y, k.body.sm2.y + 32); }

// OpenSSL's SM4 in the mode of a session-key operation (0 ECB, 1 CBC, 4 MAC: the last CBC block).
inline fc::Bytes Sm4Expected(const fc::Bytes &key, const fc::Bytes &iv, u32 mode, u32 padding, fc::Bytes data) {
  if (padding == 1 && mode != 4) data.insert(data.end(), 16 - data.size() % 16, static_cast<u8>(16 - data.size() % 16));
  auto out = fc::crypto::encrypt(fc::crypto::Cipher::Sm4, mode != 0, key, iv, data);
  if (!out) return {};
  if (mode == 4) out->erase(out->begin(), out->end() - 16);
  return *out;
}

// Runs one cipher operation in two updates and the final part.
inline fc::Bytes RunCipher(u64 key, const BlkSKeyOpParamTag &param, const fc::Bytes &data) {
  EXPECT_EQ(SlotSKeyOperationInit(key, &param), 0u);
  fc::Bytes out;
  u8 buffer[128];
  for (auto [at, n] : {std::pair<size_t, size_t>{0, 16}, {16, data.size() - 16}}) {
    u32 len = sizeof buffer;
    EXPECT_EQ(SlotSKeyOperationUpdate(key, data.data() + at, static_cast<u32>(n), buffer, &len), 0u);
    out.insert(out.end(), buffer, buffer + len);
  }
  u32 len = 0;
  EXPECT_EQ(SlotSKeyOperationFinal(key, nullptr, &len), 0u);
  len = sizeof buffer;
  EXPECT_EQ(SlotSKeyOperationFinal(key, buffer, &len), 0u);
  out.insert(out.end(), buffer, buffer + len);
  return out;
}

// The session key encrypts `data` as OpenSSL's SM4 under `value` and `iv` does, in ECB, CBC and CBC with
// PKCS#5 padding (and as the MAC when `withMac`), and decrypts OpenSSL's CBC ciphertext of `data` (PKCS#5-
// padded when `decryptPadding` is 1) back to `data`.
inline void ExpectSm4LikeOpenSsl(u64 key, const fc::Bytes &value, const fc::Bytes &iv, const fc::Bytes &data,
                                 bool withMac, u32 decryptPadding) {
  struct Case {
    const char *name;
    u32 mode, padding;
  } cases[] = {{"ECB", 0, 0}, {"CBC", 1, 0}, {"CBC with PKCS#5", 1, 1}, {"MAC", 4, 0}};
  for (const Case &c : cases) {
    if (c.mode == 4 && !withMac) continue;
    SCOPED_TRACE(c.name);
    BlkSKeyOpParamTag param{1024, 1, c.mode, c.padding, 16, {}};
    std::memcpy(param.iv, iv.data(), 16);
    EXPECT_EQ(RunCipher(key, param, data), Sm4Expected(value, iv, c.mode, c.padding, data));
  }
  SCOPED_TRACE("CBC decryption");
  BlkSKeyOpParamTag param{1024, 0, 1, decryptPadding, 16, {}};
  std::memcpy(param.iv, iv.data(), 16);
  EXPECT_EQ(RunCipher(key, param, Sm4Expected(value, iv, 1, decryptPadding, data)), data);
}

}  // namespace talv::slot_testing
