// Algorithm numbers of the crypto layer that the ASN.1 mappings name.
#pragma once

#include "common/runtime/qe_types.h"

namespace asn1 {

constexpr u32 kHashMd5 = 0x80000001;
constexpr u32 kHashSha1 = 0x80000002;
constexpr u32 kHashSha256 = 0x80000003;
constexpr u32 kHashSha384 = 0x80000004;
constexpr u32 kHashSha512 = 0x80000005;
constexpr u32 kHashSm3 = 0x80000006;

constexpr u32 kAsymRsa = 1;
constexpr u32 kAsymSm2 = 2;
constexpr u32 kAsymEccBit = 0x100;

}  // namespace asn1
