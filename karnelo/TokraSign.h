// Signing on the token: the hash flags and their DigestInfo prefixes, the sign request record, RSA signing
// with and without the button, SM2 signing in chunks, verification, the token's elliptic-curve encryption
// and the symmetric calculation with a host key.
#pragma once

#include <vector>

#include "karnelo/Bin/krn_types.h"

namespace Tokra {

inline constexpr u32 HASH_SHA1 = 0x20000;
inline constexpr u32 HASH_MD5 = 0x10000;
inline constexpr u32 HASH_SHA256 = 0x40000;
inline constexpr u32 HASH_SHA384 = 0x80000;
inline constexpr u32 HASH_SHA512 = 0x100000;
inline constexpr u32 HASH_SM3 = 0x400000;
inline constexpr u32 SIGN_RAW_HASH = 0x20000000;  // the algorithm byte goes without 0x20
inline constexpr u32 SIGNATURE_ROOM = 256;

// Sign request, packed, little-endian.
#pragma pack(push, 1)
struct S_DEV_SIGN_HASH {
  u8 reserved0[4];
  u8 keyNumber;
  u8 reserved5[3];
  u32 flags;
  u8 reserved12[4];
  const u8* dataA;
  u32 lengthA;
  u8 reserved28[8];
  u32 lengthB;
  const u8* blockB;  // the digest
  u32 lengthC;
  const u8* blockC;
  u8 reserved60[12];
  u32 lengthD;
  const u8* blockD;
  u32 outputLength;  // in: capacity; out: signature length
  u8* output;
};
#pragma pack(pop)
static_assert(sizeof(S_DEV_SIGN_HASH) == 96);

// Button-signing request of the token layer, packed.
#pragma pack(push, 1)
struct S_TALV_SIGN_REQUEST {
  u8 reserved0[4];
  u32 keyNumber;
  u32 algorithmType;
  u32 keyPairType;
  u32 flags;
  const u8* data;
  u32 length;
  u8 reserved32[12];
  u32 outputLength;
  u8* output;
};
#pragma pack(pop)
static_assert(sizeof(S_TALV_SIGN_REQUEST) == 56);

// The DigestInfo prefix of the first hash flag set (none for SM3); returns the digest id (1 MD5, 2 SHA-1, 4
// SHA-256, 8 SHA-384, 16 SHA-512, 32 SM3), or the flags word itself when no hash flag is set.
u32 X_GetHashHeader(u32 flags, std::vector<u8>& prefix);
// The algorithm code of the first hash flag set (0 when none) and its digest length.
u32 X_GetHashID(u32 flags, u32* digestLength);
// The digest of the data for a digest id of X_GetHashHeader; false for an unknown id.
bool DigestById(u32 id, const u8* data, u32 length, std::vector<u8>& digest);
// Writes the signing prompt "please put ok" and its zero into the buffer of room bytes: 0, or 0xE0110055 when
// it does not fit.
u32 X_GetLabelNotice(char* buffer, size_t room);

}  // namespace Tokra

KRN_API Tokra::u32 TokraT_RsaSign(Tokra::u32 slot, Tokra::u32 keyNo, Tokra::u32 flags, const Tokra::u8* data,
                                  Tokra::u32 length, Tokra::u8* out, Tokra::u32* outLength);
KRN_API Tokra::u32 TokraT_ECCSign(Tokra::u32 slot, Tokra::u32 keyNo, Tokra::u32 ignored, const Tokra::u8* data,
                                  Tokra::u32 length, Tokra::u8* out, Tokra::u32* outLength);
KRN_API Tokra::u32 TokraT_RsaSign_talv(Tokra::u32 slot, Tokra::S_TALV_SIGN_REQUEST* request);
KRN_API Tokra::u32 TokraT_RsaVerify(Tokra::u32 slot, Tokra::u32 keyNo, Tokra::u32 flags, const Tokra::u8* signature,
                                    Tokra::u32 signatureLength, Tokra::u8* data, Tokra::u32* dataLength);
KRN_API Tokra::u32 TokraT_DevAlgCalc(Tokra::u32 slot, Tokra::u32 mode, Tokra::u32 flags, const Tokra::u8* key,
                                     const Tokra::u8* in, Tokra::u32 inLength, Tokra::u8* out, Tokra::u32* outLength);
KRN_API Tokra::u32 TokraT_EccSign(Tokra::u32 slot, Tokra::u32 ignored, Tokra::u32 keyNo, const Tokra::u8* data,
                                  Tokra::u32 length, Tokra::u8* out, Tokra::u32* outLength);
KRN_API Tokra::u32 TokraT_EccVerify(Tokra::u32 slot, Tokra::u32 keyNo, Tokra::u32 flags, const Tokra::u8* signature,
                                    Tokra::u32 signatureLength, Tokra::u8* data, Tokra::u32* dataLength);
KRN_API Tokra::u32 TokraT_EccEncrypt(Tokra::u32 slot, Tokra::u32 keyNo, const Tokra::u8* in, Tokra::u32 inLength,
                                     Tokra::u8* out, Tokra::u32* outLength);
KRN_API Tokra::u32 TokraT_EccDecrypt(Tokra::u32 slot, Tokra::u32 keyNo, const Tokra::u8* in, Tokra::u32 inLength,
                                     Tokra::u8* out, Tokra::u32* outLength);
