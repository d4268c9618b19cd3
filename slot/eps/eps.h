// The e-seal extension: key import under a container's SM2 key, seal data of an application, and SM4
// encryption, decryption and MAC with a key the card holds. Handles are those of the SKF interface; every
// command is built here and sent through the slot layer's secure channel (XSlotSendApduPlus, mode 1).
#pragma once

#include "common/runtime/qe_types.h"

// EpsErrorCode: any code whose upper half is 0xE050 passes every mapping unchanged.
enum EpsErrorCode : u32 {
  EPS_ERR_SECURITY = 0xE0500001,        // the card answered 6982 (no PIN verified, for example)
  EPS_ERR_CONTAINER_HANDLE = 0xE0500005,
  EPS_ERR_APP_HANDLE = 0xE0500006,
  EPS_ERR_KEY_TYPE = 0xE0500007,
};
constexpr u32 kEpsFail = 0x0A000001;  // every other failure

constexpr u32 kEpsKeyTypeA2 = 0xA2, kEpsKeyTypeA6 = 0xA6;
constexpr u32 kEpsSm4Ecb = 0x401, kEpsSm4Cbc = 0x402;

// wrappedKey is a GM/T 0016 ECCCIPHERBLOB (X[64], Y[64], HASH[32], u32 CipherLen, Cipher).
extern "C" {
QE_API u32 EPS_ImportSymmKey(void *hContainer, u32 keyType, const void *wrappedKey);
QE_API u32 EPS_WriteESealData(void *hApp, const u8 *data, u32 len);
QE_API u32 EPS_ReadESealData(void *hApp, u32 keyType, u32 unused, u8 *out, u32 *outLen);
QE_API u32 EPS_Encrypt(void *hApp, u32 keyType, u32 algId, const u8 *iv, u32 ivLen, u32 loadKey, const u8 *keyValue,
                       u32 keyValueLen, const u8 *data, u32 dataLen, u8 *out, u32 *outLen);
QE_API u32 EPS_Decrypt(void *hApp, u32 keyType, u32 algId, const u8 *iv, u32 ivLen, u32 loadKey, const u8 *keyValue,
                       u32 keyValueLen, const u8 *data, u32 dataLen, u8 *out, u32 *outLen);
QE_API u32 EPS_Mac(void *hApp, u32 keyType, u32 algId, const u8 *iv, u32 ivLen, u32 loadKey, const u8 *keyValue,
                   u32 keyValueLen, const u8 *data, u32 dataLen, u8 *out, u32 *outLen);
QE_API u32 QeEPS_ImportSymmKey(void *hContainer, u32 keyType, const void *wrappedKey);
QE_API u32 QeEPS_WriteESealData(void *hApp, const u8 *data, u32 len);
QE_API u32 QeEPS_ReadESealData(void *hApp, u32 keyType, u32 unused, u8 *out, u32 *outLen);
QE_API u32 QeEPS_Encrypt(void *hApp, u32 keyType, u32 algId, const u8 *iv, u32 ivLen, u32 loadKey, const u8 *keyValue,
                         u32 keyValueLen, const u8 *data, u32 dataLen, u8 *out, u32 *outLen);
QE_API u32 QeEPS_Decrypt(void *hApp, u32 keyType, u32 algId, const u8 *iv, u32 ivLen, u32 loadKey, const u8 *keyValue,
                         u32 keyValueLen, const u8 *data, u32 dataLen, u8 *out, u32 *outLen);
QE_API u32 QeEPS_Mac(void *hApp, u32 keyType, u32 algId, const u8 *iv, u32 ivLen, u32 loadKey, const u8 *keyValue,
                     u32 keyValueLen, const u8 *data, u32 dataLen, u8 *out, u32 *outLen);
QE_API u32 XSendApdu(u32 slotId, const u8 *apdu, u32 apduLen, u8 *response, u32 *responseLen);
}

namespace qe::eps {

// The mapping every operation ends with: 0xE050xxxx unchanged, card status 6982 to EPS_ERR_SECURITY, an SKF
// invalid handle to the container or application code, anything else kEpsFail.
u32 MapResult(u32 code, bool import);

}  // namespace qe::eps
