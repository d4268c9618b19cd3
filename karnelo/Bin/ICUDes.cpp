#include "karnelo/Bin/ICUDes.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>

#include "karnelo/Bin/LGN30/lgnexcept.h"
#include "karnelo/Bin/krn_result.h"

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
  if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key, iv, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), padding ? 1 : 0) != 1 ||
      EVP_CipherUpdate(ctx.get(), out, &written, in, static_cast<int>(length)) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), out + written, &tail) != 1)
    LGN::ThrowLgnException(TOKRA_ERR_GENERAL);
  return static_cast<u32>(written + tail);
}

}  // namespace

void Des3Ecb(bool encrypt, const u8* key16, const u8* in, u32 length, u8* out) {
  if (length % DES_BLOCK != 0) LGN::ThrowLgnException(TOKRA_ERR_INVALID_PARAM);
  if (length == 0) return;
  RunCipher(EVP_des_ede_ecb(), encrypt, false, key16, nullptr, in, length, out);
}

void DesEcb(bool encrypt, const u8* key8, const u8* in, u32 length, u8* out) {
  u8 key[DES3_KEY];
  std::memcpy(key, key8, DES_BLOCK);
  std::memcpy(key + DES_BLOCK, key8, DES_BLOCK);
  Des3Ecb(encrypt, key, in, length, out);
  WipeBytes(key, sizeof key);
}

SecretBytes Des3CbcPadded(const u8* key16, const u8* in, u32 length) {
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
    if (at + DES_BLOCK < length) DesEcb(true, key16, chain.data(), DES_BLOCK, chain.data());
  }
  Des3Ecb(true, key16, chain.data(), DES_BLOCK, chain.data());
  return chain;
}

std::array<u8, PIN_BLOCK> FullPinBuff(const u8* value, u32 length, u8 pad) {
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

namespace {

// One block through the cipher, after the caller's pointers are checked.
void OneBlock(void (*cipher)(bool, const u8*, const u8*, u32, u8*), bool encrypt, const u8* in, u8* out,
              const u8* key) {
  if (in == nullptr || out == nullptr || key == nullptr) LGN::ThrowLgnException(TOKRA_ERR_INVALID_PARAM);
  cipher(encrypt, key, in, DES_BLOCK, out);
}

}  // namespace

void CICUDes::DES_DEA(const u8* in, u8* out, const u8* key8) { OneBlock(DesEcb, true, in, out, key8); }
void CICUDes::DES_UDEA(const u8* in, u8* out, const u8* key8) { OneBlock(DesEcb, false, in, out, key8); }
void CICUDes::DES_3DEA(const u8* in, u8* out, const u8* key16) { OneBlock(Des3Ecb, true, in, out, key16); }
void CICUDes::DES_3UDEA(const u8* in, u8* out, const u8* key16) { OneBlock(Des3Ecb, false, in, out, key16); }

u32 CICUDes::TALV_3DesDec(const u8* key16, const u8* data, u32 length, u8* out, u32* outLength) {
  const u32 whole = length - length % DES_BLOCK;
  if (whole == 0 || key16 == nullptr || data == nullptr || out == nullptr || outLength == nullptr) return 0;
  SecretBytes plain(whole);
  Des3Ecb(false, key16, data, whole, plain.data());
  const u32 padding = plain[whole - 1];
  if (padding == 0 || padding > DES_BLOCK) return 0;
  std::memcpy(out, plain.data(), whole - padding);
  *outLength = whole - padding;
  return 1;
}

}  // namespace Tokra
