// The provider's cipher engine: turns a mechanism and a key object of the object cache into software
// ciphering through the crypto interface, the token's RSA and ECC keys, or the token's symmetric families
// (ciphered in pieces while the engine chains and pads).
#pragma once

#include <cstddef>

#include "karnelo/Bin/krn_types.h"
#include "karnelo/P11ObjectList.h"

namespace Tokra {

// One operation's state; the caller owns it and writes the token slot after Init for the token paths.
struct CK_DEVALG_DATA {
  u8 direction;  // 1 encryption, 2 decryption
  u8 pad0[7];
  u64 mechanism;
  void* parameter;
  u64 parameterLength;
  u64 keyHandle;
  u64 reserved0;
  u8 keyIndex;  // number of the key on the token; 0 = none
  u8 pad1[7];
  u8* softKey;  // software RSA key block, or null
  u8 key[256];
  u64 keyLength;
  u8 chain[16];  // IV, then the last cipher block of the token's chained modes
  u8 reserved1[248];
  u8 pending[256];
  u64 pendingLength;
  u64 initialised;
  u64 finished;
  void* cipher;  // crypto-interface cipher handle
  u32 cipherId;
  u32 pad2;
  u32 slot;
  u32 pad3;
  u8 onToken;
  u8 chained;
  u8 padded;
  u8 pad4[5];
  u64 blockSize;
};
static_assert(sizeof(CK_DEVALG_DATA) == 912);
static_assert(offsetof(CK_DEVALG_DATA, keyIndex) == 48 && offsetof(CK_DEVALG_DATA, key) == 64 &&
              offsetof(CK_DEVALG_DATA, chain) == 328 && offsetof(CK_DEVALG_DATA, pending) == 592 &&
              offsetof(CK_DEVALG_DATA, cipher) == 872 && offsetof(CK_DEVALG_DATA, slot) == 888 &&
              offsetof(CK_DEVALG_DATA, onToken) == 896 && offsetof(CK_DEVALG_DATA, blockSize) == 904);

inline constexpr u32 SOFT_KEY_SIZE = 1024;
inline constexpr u32 TOKEN_PIECE = 400;

class CAlgCipher {
 public:
  explicit CAlgCipher(CP11ObjectList* objects = nullptr) : m_objects(objects) {}
  void SetObjectList(CP11ObjectList* objects) { m_objects = objects; }

  u32 ALG_EncryptInit(CK_DEVALG_DATA* context, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key);
  u32 ALG_DecryptInit(CK_DEVALG_DATA* context, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key);
  u32 ALG_EncryptUpdate(CK_DEVALG_DATA* context, const u8* input, u32 length, u8* output, u32* outputLength);
  u32 ALG_DecryptUpdate(CK_DEVALG_DATA* context, const u8* input, u32 length, u8* output, u32* outputLength);
  u32 ALG_EncrypFinal(CK_DEVALG_DATA* context, u8* output, u32* outputLength);
  u32 ALG_DecrypFinal(CK_DEVALG_DATA* context, u8* output, u32* outputLength);
  // A new 1,024-byte block with the object's modulus, public and (on request) private exponent.
  u32 SoftKey_Init(CK_OBJECT_HANDLE key, u8 withPrivate, u8** block);
  static void SoftKey_Final(u8** block);
  // The digest of a hash-and-sign mechanism; raw: the digest, otherwise its DER DigestInfo.
  static u32 X_CalcDigest(CK_MECHANISM_TYPE mechanism, const u8* data, u32 length, u8* output, u32* outputLength,
                          u8 raw);

 private:
  u32 Init(CK_DEVALG_DATA* context, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key, u8 direction);
  std::vector<u8> Attribute(CK_OBJECT_HANDLE key, CK_ATTRIBUTE_TYPE type, u32 capacity);

  CP11ObjectList* m_objects;
};

// The token's symmetric families in pieces of at most 400 bytes, the chaining done here.
u32 TokenMuitBLockCipher(CK_DEVALG_DATA* context, const u8* input, u32 length, u8* output, u32* outputLength);

extern CAlgCipher g_AlgCipher;

}  // namespace Tokra
