// The back end's vendor-defined PKCS#11 values (exported as data so that a front end can use them) and the
// table of extended mechanisms it offers beside the standard ones.
#pragma once

#include "common/runtime/qe_types.h"

#define TALV_PKCS_VENDOR_CONSTANTS(X)                                                               \
  X(g_ulCkaSm2CurveName, 0x10001) X(g_ulCkaSm2X, 0x10002) X(g_ulCkaSm2Y, 0x10003)                   \
  X(g_ulCkaSm2D, 0x10004) X(g_ulCkaSm2BitsLen, 0x10005) X(g_ulCkkSm2, 0x10001)                      \
  X(g_ulCkkSm4, 0x10002) X(g_ulCkkScb2, 0x80000002) X(g_ulCkkSsf33, 0x80000001)                     \
  X(g_ulCkmSm4KeyGen, 0x10006) X(g_ulCkmSm4Ecb, 0x10007) X(g_ulCkmSm4Cbc, 0x10008)                  \
  X(g_ulCkmScb2KeyGen, 0x80000010) X(g_ulCkmScb2Ecb, 0x80000011) X(g_ulCkmScb2Cbc, 0x80000012)      \
  X(g_ulCkmScb2CbcPad, 0x80000013) X(g_ulCkmSsf33KeyGen, 0x80000000) X(g_ulCkmSsf33Ecb, 0x80000001) \
  X(g_ulCkmSsf33Cbc, 0x80000002) X(g_ulCkmSsf33EcbPad, 0x80000003)                                  \
  X(g_ulCkmSsf33CbcPad, 0x8FFFFFFF) X(g_ulCkmSm2KeypairGen, 0x10009) X(g_ulCkmSm2Crypt, 0x10001)    \
  X(g_ulCkmSm2SignVerify, 0x10002) X(g_ulCkmSm2Sm3Crypt, 0x10003)                                   \
  X(g_ulCkmSm2Sm3SignVerify, 0x10004) X(g_ulCkmSm3, 0x10005) X(g_ulCkmSm4EcbPad, 0)                 \
  X(g_ulCkmSm4CbcPad, 0) X(g_ulCkmScb2EcbPad, 0)

#define TALV_PKCS_DECLARE_CONSTANT(name, value) QE_API u64 name;
TALV_PKCS_VENDOR_CONSTANTS(TALV_PKCS_DECLARE_CONSTANT)
#undef TALV_PKCS_DECLARE_CONSTANT

// One extended mechanism: the PKCS#11 mechanism information. Mechanism 0 marks an empty entry.
struct BlkPkcsExMechTag {
  u64 mechanism;
  u64 minKeySize;
  u64 maxKeySize;
  u64 flags;
};

QE_API BlkPkcsExMechTag g_pblkExMechList[];
QE_API u64 g_ulExMechListLen;  // entries of g_pblkExMechList
QE_API u64 g_ulExMechCount;    // when not 0, taken as the number of mechanisms instead of counting

QE_API u32 P11IsValidExMechanism(u64 mechanism);
QE_API u64 P11GetExMechanismCount();
// Fills mechanisms with the non-empty entries' mechanisms, packed; room below the count: 0x150.
QE_API u32 P11EnumExMechanism(u64 *mechanisms, u64 *count);
// Minimum key size, maximum key size and flags of a mechanism; unknown: 0x70.
QE_API u32 P11GetExMechanismInfo(u64 mechanism, u64 info[3]);
