// The asymmetric key record shared by every layer: RSA keys, SM2 keys and keys on the other named curves.
#pragma once

#include <cstddef>

#include "common/runtime/qe_types.h"

enum EnAsymAlgId : u32 {
  ASYM_ALG_RSA = 1,
  ASYM_ALG_SM2 = 2,
  ASYM_ALG_ECC = 0x100,
  ECC_CURVE_SECP192R1 = 257,
  ECC_CURVE_SECP224R1 = 258,
  ECC_CURVE_SECP256R1 = 259,
  ECC_CURVE_SECP384R1 = 260,
  ECC_CURVE_SECP521R1 = 261,
  ECC_CURVE_SECP192K1 = 273,
  ECC_CURVE_SECP224K1 = 274,
  ECC_CURVE_SECP256K1 = 275,
  ECC_CURVE_EXPLICIT = 511,  // an explicit curve that matches no table row
};

// RSA key block: every value big-endian from the first byte of its field.
struct BlkRsaKeyTag {
  u32 eLen;     // bytes of e used (at least 4)
  u8 e[512];
  u8 n[512];    // modulus-length bytes used
  u8 d[512];    // padded to the modulus length
  u8 p[256];    // p, q, dp, dq, qinv: padded to half the modulus length
  u8 q[256];
  u8 dp[256];
  u8 dq[256];
  u8 qinv[256];
};
static_assert(sizeof(BlkRsaKeyTag) == 2820);

struct BlkSm2KeyBody {
  u8 x[32];
  u8 y[32];
  u8 d[32];
};

struct BlkEccKeyBody {
  u8 x[256];
  u8 y[256];
  u8 d[256];
};

struct BlkAsymKeyTag {
  u32 type;    // EnAsymAlgId; 0 = empty record
  u32 length;  // RSA modulus bytes, or the curve's order bytes
  union {
    BlkRsaKeyTag rsa;
    BlkSm2KeyBody sm2;
    BlkEccKeyBody ecc;
  } body;
};
static_assert(sizeof(BlkAsymKeyTag) == 2828);
// The public form of a record is the part up to the end of the RSA modulus field.
constexpr size_t kAsymKeyPublicPrefix = offsetof(BlkAsymKeyTag, body) + offsetof(BlkRsaKeyTag, d);
static_assert(kAsymKeyPublicPrefix == 1036);
