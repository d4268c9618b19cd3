/*
 * Runs the ciphers, MAC and checksums of PIN handling. RunCipher drives OpenSSL for the ECB and
 * CBC functions and turns a failed call into an exception; DesEcb goes through Des3Ecb, and
 * RetailMac combines the two. The one-block members of CICUDes wrap the same functions but swallow
 * exceptions. DES_SetKey and DES_DES instead work bit by bit from the standard's tables, and the
 * schedule has to be set before a block is run.
 */
#include "karnelo/Bin/ICUDes.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>
#include <vector>

#include "karnelo/Bin/LGN30/lgnexcept.h"
#include "karnelo/Bin/krn_result.h"
#include "karnelo/KrnSettings.h"
#include "platform/crypto/des_standard.h"

namespace Tokra {

namespace {

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// One pass of a cipher over the input; answers the output length.
u32 RunCipher(const EVP_CIPHER* cipher, bool encrypt, bool padding, const u8* key, const u8* iv, const u8* in,
              u32 length, u8* out) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
  int written = 0, tail = 0;
  // The chain stops at the first call that fails. The final call writes behind the update's
  // output, so with padding on, an enciphering caller must leave room for one more block.
  if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key, iv, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), padding ? 1 : 0) != 1 ||
      EVP_CipherUpdate(ctx.get(), out, &written, in, static_cast<int>(length)) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), out + written, &tail) != 1)
    LGN::ThrowLgnException(TOKRA_ERR_GENERAL);
  return static_cast<u32>(written + tail);
}

}  // namespace

void Des3Ecb(bool encrypt, const u8* key16, const u8* in, u32 length, u8* out) {
  // With padding off the final call would reject a partial block, so the length is checked before
  // anything is written.
  if (length % DES_BLOCK != 0) LGN::ThrowLgnException(TOKRA_ERR_INVALID_PARAM);
  if (length == 0) return;
  RunCipher(EVP_des_ede_ecb(), encrypt, false, key16, nullptr, in, length, out);
}

void DesEcb(bool encrypt, const u8* key8, const u8* in, u32 length, u8* out) {
  u8 key[DES3_KEY];
  std::memcpy(key, key8, DES_BLOCK);
  // Two-key 3DES enciphers with K1, deciphers with K2 and enciphers with K1 again. With equal
  // halves the first two steps cancel out and one single DES remains.
  std::memcpy(key + DES_BLOCK, key8, DES_BLOCK);
  Des3Ecb(encrypt, key, in, length, out);
  WipeBytes(key, sizeof key);
}

SecretBytes Des3CbcPadded(const u8* key16, const u8* in, u32 length) {
  // The padding adds 1 to 8 bytes, so one extra block is enough: 13 bytes give 16 and 16 bytes
  // give 24. The result is then cut to the length actually written.
  SecretBytes out(length + DES_BLOCK);
  const u8 iv[DES_BLOCK] = {};
  const u32 written = RunCipher(EVP_des_ede_cbc(), true, true, key16, iv, in, length, out.data());
  SecretBytes result(out.data(), written);
  return result;
}

std::array<u8, 16> Md5(const u8* data, size_t length) {
  std::array<u8, 16> digest{};
  unsigned int size = 0;
  if (EVP_Digest(data, length, digest.data(), &size, EVP_md5(), nullptr) != 1)
    LGN::ThrowLgnException(TOKRA_ERR_GENERAL);
  return digest;
}

u16 CalcCRC16(const u8* data, size_t length) {
  u16 crc = 0;
  for (size_t i = 0; i < length; ++i) {
    crc ^= data[i];
    // Works from the low bit, which is why the polynomial appears bit-reversed as 0xA001. The
    // single byte 0x01 gives 0xA001 after the first step and 0xC0C1 after the eighth.
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<u16>((crc >> 1) ^ 0xA001) : crc >> 1;
  }
  return crc;
}

std::array<u8, 8> RetailMac(const u8* key16, const u8* initialValue8, const u8* data, u32 length) {
  if (length == 0 || length % DES_BLOCK != 0) LGN::ThrowLgnException(TOKRA_ERR_INVALID_PARAM);
  std::array<u8, 8> chain{};
  std::memcpy(chain.data(), initialValue8, DES_BLOCK);
  for (u32 at = 0; at < length; at += DES_BLOCK) {
    XorInto(chain.data(), data + at, DES_BLOCK);
    // The last block is only XORed in here, because the 3DES call after the loop enciphers it. For
    // 16 bytes that makes one single DES over the first block, then 3DES over that result XORed
    // with the second. DesEcb reads just the first 8 bytes of key16.
    if (at + DES_BLOCK < length) DesEcb(true, key16, chain.data(), DES_BLOCK, chain.data());
  }
  Des3Ecb(true, key16, chain.data(), DES_BLOCK, chain.data());
  return chain;
}

std::array<u8, PIN_BLOCK> FullPinBuff(const u8* value, u32 length, u8 pad) {
  // An empty value may be null and gives a block of nothing but pad. Six bytes with pad 0xFF
  // become those six and ten 0xFF; sixteen leave no pad at all.
  if (length > PIN_BLOCK || (value == nullptr && length > 0)) LGN::ThrowLgnException(TOKRA_ERR_INVALID_PARAM);
  std::array<u8, PIN_BLOCK> block;
  block.fill(pad);
  if (length > 0) std::memcpy(block.data(), value, length);
  return block;
}

void XorInto(u8* target, const u8* other, u32 length) {
  for (u32 i = 0; i < length; ++i) target[i] ^= other[i];
}

// Random bytes rather than a value derived from the time of day, which anyone could compute again.
void GenLocalRandKey(u8* key16) {
  if (key16 == nullptr || RAND_bytes(key16, 16) != 1) LGN::ThrowLgnException(TOKRA_ERR_GENERAL);
}

u32 InitialPinDecipher(const u8* key16, const u8* data, u32 length, u8* out, u32* outLength) noexcept {
  // A trailing partial block is ignored: 20 bytes are treated as 16, and fewer than 8 are refused.
  const u32 whole = length - length % DES_BLOCK;
  if (whole == 0 || key16 == nullptr || data == nullptr || out == nullptr || outLength == nullptr) return 0;
  try {
    // Deciphering into a scratch buffer keeps the caller's output untouched until the padding
    // count has been accepted.
    SecretBytes plain(whole);
    Des3Ecb(false, key16, data, whole, plain.data());
    const u32 padding = plain[whole - 1];
    // Since whole is at least 8, a count of at most 8 cannot make the subtraction below wrap. Of
    // 16 deciphered bytes, a last byte of 2 leaves 14, while 10 is refused.
    if (padding == 0 || padding > DES_BLOCK) return 0;
    std::memcpy(out, plain.data(), whole - padding);
    *outLength = whole - padding;
    return 1;
  } catch (...) {
    return 0;
  }
}

}  // namespace Tokra

using Tokra::u32;
using Tokra::u8;

namespace {

// The standard's constants, with 1-based bit positions counted from the most significant bit.
namespace tables = talv::des_standard;

constexpr u32 kRounds = 16, kRoundKeyBits = 48, kBlockBits = 64, kHalfBits = 32;

// The process-wide key schedule of DES_SetKey: 16 round keys of 48 one-bit entries.
u8 g_schedule[kRounds][kRoundKeyBits];

// One block through the cipher into a local block first, so a failure leaves the caller's output as it was.
void OneBlock(void (*cipher)(bool, const u8*, const u8*, u32, u8*), bool encrypt, const u8* in, u8* out,
              const u8* key) noexcept {
  if (in == nullptr || out == nullptr || key == nullptr) return;
  u8 block[Tokra::DES_BLOCK];
  try {
    cipher(encrypt, key, in, Tokra::DES_BLOCK, block);
  } catch (...) {
    return;
  }
  std::memcpy(out, block, sizeof block);
}

// The expansion E of the 32-bit half into 48 bits: eight groups of six, each the four bits of its nibble with
// the neighbouring bit on either side (1-based positions, as the standard numbers them).
constexpr u32 Expansion(u32 i) { return (i / 6 * 4 + i % 6 + kHalfBits - 1) % kHalfBits + 1; }

}  // namespace

void CICUDes::DES_SetKey(u8 /*unused*/, u8 mode, const u8* key8) {
  // A null key leaves the previous schedule in force.
  if (key8 == nullptr) return;
  u8 bits[kBlockBits];
  Unpack8(key8, bits);
  u8 cd[56];  // C and D, 28 bits each
  // PC-1 selects 56 of the 64 key bits; the lowest bit of each key byte is parity and has no
  // effect.
  for (u32 i = 0; i < 56; ++i) cd[i] = bits[tables::kPermutedChoice1[i] - 1];
  for (u32 round = 0; round < kRounds; ++round) {
    // Rotates C and D left one place at a time. The rotations accumulate from round to round, so
    // the rounds must be computed in order even when the keys are stored in reverse.
    for (u32 r = 0; r < tables::kRotations[round]; ++r) {
      const u8 c0 = cd[0], d0 = cd[28];
      std::memmove(cd, cd + 1, 27);
      std::memmove(cd + 28, cd + 29, 27);
      cd[27] = c0;
      cd[55] = d0;
    }
    // In mode 1 the first round's key goes to slot 15 and the last one's to slot 0, so DES_DES can
    // always read the slots upwards.
    u8* key = g_schedule[mode == 1 ? kRounds - 1 - round : round];
    for (u32 i = 0; i < kRoundKeyBits; ++i) key[i] = cd[tables::kPermutedChoice2[i] - 1];
  }
  Tokra::WipeBytes(bits, sizeof bits);
  Tokra::WipeBytes(cd, sizeof cd);
}

void CICUDes::DES_DES(const u8* in, u8* out) {
  if (in == nullptr || out == nullptr) return;
  u8 block[kBlockBits];  // L then R
  // Entries are reduced to 0 or 1 because they are later XORed and shifted into table indices. The
  // whole input is read before out is written, so both may be the same array.
  for (u32 i = 0; i < kBlockBits; ++i) block[i] = in[tables::kInitialPermutation[i] - 1] != 0;
  u8* left = block;
  u8* right = block + kHalfBits;
  for (u32 round = 0; round < kRounds; ++round) {
    u8 f[kHalfBits], mixed[kHalfBits];
    for (u32 box = 0; box < 8; ++box) {
      u8 six[6];
      // The first group takes bits 32, 1, 2, 3, 4, 5 of the right half and the second starts again
      // at bit 4, so neighbouring groups overlap by two bits.
      for (u32 k = 0; k < 6; ++k) six[k] = right[Expansion(box * 6 + k) - 1] ^ g_schedule[round][box * 6 + k];
      // The outer two bits choose the row and the inner four the column: 1 0 1 1 0 1 gives row 3,
      // column 6, so entry 54 of the box.
      const u32 row = static_cast<u32>(six[0] << 1 | six[5]);
      const u32 column = static_cast<u32>(six[1] << 3 | six[2] << 2 | six[3] << 1 | six[4]);
      const u8 value = tables::kSBoxes[box][row * 16 + column];
      for (u32 k = 0; k < 4; ++k) f[box * 4 + k] = (value >> (3 - k)) & 1;
    }
    // The new right half is built in mixed because it needs the old left half, which the next copy
    // overwrites.
    for (u32 i = 0; i < kHalfBits; ++i) mixed[i] = left[i] ^ f[tables::kPermutation[i] - 1];
    std::memcpy(left, right, kHalfBits);
    std::memcpy(right, mixed, kHalfBits);
  }
  // The halves swapped (R16 L16), then the final permutation.
  u8 swapped[kBlockBits];
  // Undoing the last round's exchange is what lets the same loop decipher once the schedule is
  // reversed.
  std::memcpy(swapped, right, kHalfBits);
  std::memcpy(swapped + kHalfBits, left, kHalfBits);
  for (u32 i = 0; i < kBlockBits; ++i) out[i] = swapped[tables::kFinalPermutation[i] - 1];
  Tokra::WipeBytes(block, sizeof block);
  Tokra::WipeBytes(swapped, sizeof swapped);
}

void CICUDes::DES_DEA(const u8* in, u8* out, const u8* key8) { OneBlock(Tokra::DesEcb, true, in, out, key8); }
void CICUDes::DES_UDEA(const u8* in, u8* out, const u8* key8) { OneBlock(Tokra::DesEcb, false, in, out, key8); }
void CICUDes::DES_3DEA(const u8* in, u8* out, const u8* key16) { OneBlock(Tokra::Des3Ecb, true, in, out, key16); }
void CICUDes::DES_3UDEA(const u8* in, u8* out, const u8* key16) {
  OneBlock(Tokra::Des3Ecb, false, in, out, key16);
}

void CICUDes::Pack8(u8* packed, const u8* bits) {
  if (packed == nullptr || bits == nullptr) return;
  for (u32 i = 0; i < 8; ++i) {
    u8 byte = 0;
    // The first entry of each group ends up as the top bit: 1 0 0 0 0 0 0 1 packs to 0x81.
    for (u32 k = 0; k < 8; ++k) byte = static_cast<u8>(byte << 1 | (bits[i * 8 + k] != 0));
    packed[i] = byte;
  }
}

void CICUDes::Unpack8(const u8* packed, u8* bits) {
  if (packed == nullptr || bits == nullptr) return;
  for (u32 i = 0; i < kBlockBits; ++i) bits[i] = (packed[i / 8] >> (7 - i % 8)) & 1;
}

u32 CICUDes::TALV_3DesDec(const u8* data, u32 length, u8* out, u32* outLength) {
  try {
    std::vector<u8> key = Tokra::SettingBytes(Tokra::CurrentSettings()->initPinKey);
    // The size is checked here because InitialPinDecipher takes a bare pointer and reads 16 key
    // bytes.
    const u32 answer =
        key.size() == Tokra::DES3_KEY ? Tokra::InitialPinDecipher(key.data(), data, length, out, outLength) : 0;
    Tokra::WipeBytes(key.data(), key.size());
    return answer;
  } catch (...) {
    return 0;
  }
}
