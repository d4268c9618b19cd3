/*
 * Supplies the cryptography of the HID link session: an RSA key pair whose private half stays
 * inside the object, and an in-place 3DES pass over commands and answers. The key exchange sends
 * the modulus, decrypts the token's block and then drops the pair.
 */
#include "token/usb/hid/link_cipher.h"

#include <cstring>

#include "common/crypto/qe_rsa.h"
#include "common/crypto/qe_symm.h"

namespace QeUsb {

namespace {

class RsaLinkKeyPair : public LinkKeyPair {
 public:
  ~RsaLinkKeyPair() override {
    // The private parts are secrets of the link session.
    volatile u8 *p = reinterpret_cast<volatile u8 *>(&secret_);
    // Writing through a volatile pointer keeps the compiler from dropping the wipe as dead stores
    // to a dying object.
    for (size_t i = 0; i < sizeof secret_; ++i) p[i] = 0;
  }
  bool Generate() {
    return QeRsaGen(1024, modulus_, exponent_, secret_.d, secret_.p, secret_.q, secret_.dp, secret_.dq,
                    secret_.qinv) == 0;
  }
  const u8 *Modulus() const override { return modulus_; }
  bool Decrypt(const u8 in[128], u8 out[128]) const override {
    return QeRsaDec(128, secret_.p, secret_.q, secret_.dp, secret_.dq, secret_.qinv, in, out) == 0;
  }

 private:
  u8 modulus_[128] = {};
  u8 exponent_[128] = {};
  struct {
    u8 d[128], p[64], q[64], dp[64], dq[64], qinv[64];
  } secret_ = {};
};

}  // namespace

std::unique_ptr<LinkKeyPair> GenerateLinkKeyPair() {
  auto pair = std::make_unique<RsaLinkKeyPair>();
  return pair->Generate() ? std::move(pair) : nullptr;
}

bool LinkCipher(bool encrypt, const u8 key[16], u8 *data, u32 len) {
  // Nothing is padded here: 13 bytes are refused, so the caller must fill them up to 16 first.
  if (len % 8 != 0) return false;
  if (len == 0) return true;
  u32 outLen = len;
  u32 rc = encrypt ? QeSymmEncEcb(SYMM_ALG_3DES_2KEY, key, data, len, data, &outLen)
                   : QeSymmDecEcb(SYMM_ALG_3DES_2KEY, key, data, len, data, &outLen);
  return rc == 0 && outLen == len;
}

}  // namespace QeUsb
