// DES and two-key triple DES blocks, the MAC and CRC of the PIN commands, MD5, and the initial-PIN decipher.
// The block ciphers run on OpenSSL (single DES as two-key 3DES with equal halves, so no legacy provider is
// needed); nothing here keeps a key schedule between calls, so every routine is safe on any thread.
#pragma once

#include <array>

#include "karnelo/Bin/SecretBuffer.h"
#include "karnelo/Bin/krn_types.h"

namespace Tokra {

inline constexpr u32 DES_BLOCK = 8;
inline constexpr u32 DES3_KEY = 16;
inline constexpr u32 PIN_BLOCK = 16;
inline constexpr u8 PAD_USER_PIN = 0xFF;
inline constexpr u8 PAD_SO_KEY = 0x5A;

// Two-key 3DES (16-byte key) in ECB mode without padding; length must be a multiple of 8. Throws
// TOKRA_ERR_GENERAL when the cipher fails.
void Des3Ecb(bool encrypt, const u8* key16, const u8* in, u32 length, u8* out);
// Single DES (8-byte key) in ECB mode without padding.
void DesEcb(bool encrypt, const u8* key8, const u8* in, u32 length, u8* out);
// Two-key 3DES in CBC mode with a zero initial vector and PKCS#7 padding (enciphering only).
SecretBytes Des3CbcPadded(const u8* key16, const u8* in, u32 length);
// MD5 of the bytes.
std::array<u8, 16> Md5(const u8* data, size_t length);
// CRC-16/ARC (polynomial 0x8005 reflected, initial value 0, no final XOR).
u16 CalcCRC16(const u8* data, size_t length);
// ISO/IEC 9797-1 MAC algorithm 3 over whole 8-byte blocks: single DES chaining under the first key half from
// the initial value, then the last block through two-key 3DES.
std::array<u8, 8> RetailMac(const u8* key16, const u8* initialValue8, const u8* data, u32 length);
// Copies a PIN or key into a 16-byte block padded with pad. Longer values are refused with
// TOKRA_ERR_INVALID_PARAM.
std::array<u8, PIN_BLOCK> FullPinBuff(const u8* value, u32 length, u8 pad);
void XorInto(u8* target, const u8* other, u32 length);
// A fresh 16-byte local key from the crypto library's random generator. Throws TOKRA_ERR_GENERAL when it has
// none to give.
void GenLocalRandKey(u8* key16);

// One-block DES members, exported from KRN_TALV_Dll under their C++ names (karnelo/exports-cxx.txt). The
// block members raise TOKRA_ERR_INVALID_PARAM for a null block or key.
class KRN_CXX_API CICUDes {
 public:
  // Single DES (8-byte key) encipher and decipher of one block.
  static void DES_DEA(const u8* in, u8* out, const u8* key8);
  static void DES_UDEA(const u8* in, u8* out, const u8* key8);
  // Two-key 3DES (16-byte key) encipher and decipher of one block.
  static void DES_3DEA(const u8* in, u8* out, const u8* key16);
  static void DES_3UDEA(const u8* in, u8* out, const u8* key16);
  // Deciphers the whole 8-byte blocks of an initial PIN under key16 and removes the padding count held in
  // the last deciphered byte. A count of 0, above 8 or above the deciphered length, and a null key, data,
  // output or length are refused: 0 answered, nothing written. Otherwise answers 1 with *outLength = the
  // plain length (out needs room for length).
  static u32 TALV_3DesDec(const u8* key16, const u8* data, u32 length, u8* out, u32* outLength);
};

}  // namespace Tokra
