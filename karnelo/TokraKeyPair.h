// Key pairs on the token: generation (with the 2048-bit self-test), import and export of RSA key blobs, and
// the token's RSA encryption and decryption.
#pragma once

#include "karnelo/Bin/krn_types.h"

namespace Tokra {

// Key-pair generation record, packed; the two-key form passes two records back to back. The length fields
// hold the room of their output on entry and the bytes written on return.
#pragma pack(push, 1)
struct S_DEV_KEYPAIRINFO {
  u8 reserved0[4];
  u32 keyNumber;        // low byte used
  u8 p1Base;            // P1 base byte of the generate command
  u8 reserved9[3];
  u32 bits;             // 256, 1024 or 2048
  u32 algorithmFlags;   // 0x20000, 0x40000, 0x80000, 0x100000 or 0x400000 (required for 256 bits)
  u32 publicLength;
  u8* publicKey;
  u8 noP1Bit40;         // 0: the generate command gets P1 bit 0x40
  u32 extraLength;
  const u8* extra;
  u32 answerLength;
  u8* answer;
};
#pragma pack(pop)
static_assert(sizeof(S_DEV_KEYPAIRINFO) == 57);

inline constexpr u32 KEY_FLAG_PRIVATE = 0x10000;
inline constexpr u32 KEY_FLAG_PUBLIC = 0x20000;
inline constexpr u32 KEY_FLAG_TOKEN_FORM = 0x40000;
inline constexpr u32 KEY_FLAG_MODULUS_ONLY = 0x80000;
inline constexpr u32 KEY_BLOB_PRIVATE_SIZE = 2304;
inline constexpr u32 KEY_BLOB_PUBLIC_SIZE = 768;
inline constexpr u32 RSA_ENCRYPT_MAX = 245;
inline constexpr u32 RSA_BLOCK_MAX = 256;

// Marks the key number taken in the store header's key-pair map.
void ReserveKeyPairSlot(u32 slot, u32 keyNumber);

}  // namespace Tokra

// Key-pair slots and the token's RSA operations (token layer). keyNo is in/out: the slot to replace (0 for
// any) and the slot used.
KRN_API Tokra::u32 TokraT_GeneratePairKey(Tokra::u32 slot, Tokra::u32* keyNo, Tokra::u32 bits, void* keyData,
                                          Tokra::u32 reserved);
KRN_API Tokra::u32 TokraT_GeneratePairKeyEx(Tokra::u32 slot, Tokra::u32 kind, Tokra::S_DEV_KEYPAIRINFO* records,
                                            Tokra::u32* keyNo, Tokra::u32* keyNo2);
KRN_API Tokra::u32 TokraT_ImportPairKey(Tokra::u32 slot, Tokra::u32* keyNo, Tokra::u32 flags, const Tokra::u8* blob,
                                        Tokra::u32 blobLength);
// *outLength: the room of out (in) and the bytes written (out); out null gives the size to reserve.
KRN_API Tokra::u32 TokraT_ExportPairKey(Tokra::u32 slot, Tokra::u32 keyNo, Tokra::u32 flags, Tokra::u8* out,
                                        Tokra::u32* outLength);
KRN_API Tokra::u32 TokraT_RsaEncrypt(Tokra::u32 slot, Tokra::u32 keyNo, const Tokra::u8* in, Tokra::u32 inLength,
                                     Tokra::u8* out, Tokra::u32* outLength);
KRN_API Tokra::u32 TokraT_RsaDecrypt(Tokra::u32 slot, Tokra::u32 keyNo, const Tokra::u8* in, Tokra::u32 inLength,
                                     Tokra::u8* out, Tokra::u32* outLength);
