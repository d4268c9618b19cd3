// What a sign-data parse hook of the tests reports: the whole message with a transaction text for the token
// to show (type 2), the default signer identity for SM2, and how many leading bytes the host may hash.
#pragma once

#include <cstring>

#include "slot/platform/sign_data.h"

namespace talv::slot_testing {

inline BlkSignDataParseTag SignTextRecord(u32 hashAlg, const u8 *data, u32 len, u32 hostHashable) {
  BlkSignDataParseTag r{};
  r.hashId = hashAlg;
  r.message = data;
  r.messageLen = len;
  r.type = 2;
  r.charset = 0xFFFFFFFF;
  r.hostHashableLen = hostHashable;
  r.zaFlag = 1;
  std::memcpy(r.signerId, "1234567812345678", 16);
  r.signerIdLen = 16;
  std::strcpy(r.text, "Pay 100.00<BR>to Tessel Ltd");
  return r;
}

}  // namespace talv::slot_testing
