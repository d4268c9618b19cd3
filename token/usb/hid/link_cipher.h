// Link encryption of the variable-length HID framing: the host makes an RSA-1024 key pair per link session,
// the token sends a session id and a 3DES link key under it, and commands and answers then travel
// enciphered with 3DES-ECB.
//
// The scheme carries no integrity protection and the key transport is unauthenticated raw RSA; the token
// defines it, so it is kept for the tokens that use it. Sensitive commands are protected by secure
// messaging above this layer.
#pragma once

#include <memory>

#include "common/runtime/qe_types.h"

namespace QeUsb {

class LinkKeyPair {
 public:
  virtual ~LinkKeyPair() = default;
  virtual const u8 *Modulus() const = 0;  // 128 bytes, big-endian; e = 65537
  // Raw private operation on a 128-byte block.
  virtual bool Decrypt(const u8 in[128], u8 out[128]) const = 0;
};

// Null when no key pair can be made (the link then stays plain).
std::unique_ptr<LinkKeyPair> GenerateLinkKeyPair();
// Two-key 3DES-ECB in place; len a multiple of 8.
bool LinkCipher(bool encrypt, const u8 key[16], u8 *data, u32 len);

}  // namespace QeUsb
