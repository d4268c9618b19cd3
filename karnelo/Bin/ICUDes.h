// DES and two-key triple DES blocks, the MAC and CRC of the PIN commands, MD5, and the initial-PIN decipher.
// The block ciphers run on OpenSSL (single DES as two-key 3DES with equal halves, so no legacy provider is
// needed) and keep no key schedule between calls, so they are safe on any thread; only the exported
// CICUDes::DES_SetKey and DES_DES share one process-wide schedule.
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

// Deciphers the whole 8-byte blocks of an initial PIN under key16 (two-key 3DES, ECB) and removes the
// padding count held in the last deciphered byte. A count of 0, above 8 or above the deciphered length, and
// a null key, data, output or length are refused: 0 answered, nothing written. Otherwise answers 1 with
// *outLength = the plain length (out needs room for length). Throws nothing.
u32 InitialPinDecipher(const u8* key16, const u8* data, u32 length, u8* out, u32* outLength) noexcept;

}  // namespace Tokra

// The DES members exported from KRN_TALV_Dll under their C++ names (karnelo/exports-cxx.txt); the library
// itself uses only TALV_3DesDec. None throws: a null block, key or bit array gives no output.
class KRN_CXX_API CICUDes {
 public:
  // Fills the process-wide key schedule from the 8-byte key (PC-1, the rotations, PC-2): mode 1 keeps the
  // round keys in reverse order, for deciphering; any other mode in order. The first argument is not read.
  // The schedule has no lock: DES_SetKey and DES_DES are for one thread at a time.
  static void DES_SetKey(Tokra::u8 unused, Tokra::u8 mode, const Tokra::u8* key8);
  // One DES block with the current schedule; in and out are 64 one-bit bytes (0 or 1), the most significant
  // bit of each byte first. Enciphers or deciphers as the schedule's mode says.
  static void DES_DES(const Tokra::u8* in, Tokra::u8* out);
  // Single DES (8-byte key) encipher and decipher of one 8-byte block.
  static void DES_DEA(const Tokra::u8* in, Tokra::u8* out, const Tokra::u8* key8);
  static void DES_UDEA(const Tokra::u8* in, Tokra::u8* out, const Tokra::u8* key8);
  // Two-key 3DES (16-byte key) encipher and decipher of one 8-byte block.
  static void DES_3DEA(const Tokra::u8* in, Tokra::u8* out, const Tokra::u8* key16);
  static void DES_3UDEA(const Tokra::u8* in, Tokra::u8* out, const Tokra::u8* key16);
  // 8 bytes from 64 one-bit bytes (each taken as 0 or not), and back.
  static void Pack8(Tokra::u8* packed, const Tokra::u8* bits);
  static void Unpack8(const Tokra::u8* packed, Tokra::u8* bits);
  // The initial-PIN decipher (Tokra::InitialPinDecipher) under the built-in key of the settings
  // (init_pin_key); 0 also when that setting is not a 16-byte key.
  static Tokra::u32 TALV_3DesDec(const Tokra::u8* data, Tokra::u32 length, Tokra::u8* out, Tokra::u32* outLength);
};
