// The second-generation signing request the slot layer hands on when the host hashed nothing: SM2 with SM3
// over the whole message, the Za of the key and user id hashed first, no intermediate value.
#pragma once

#include <vector>

#include "common/crypto/qe_hash.h"
#include "token/fat/fat_hooks.h"

namespace talv::fat_testing {

inline BlkSign2GRequestTag Sm2WholeMessageRequest(const std::vector<u8> &message) {
  BlkSign2GRequestTag request{};
  request.keyAlg = 2;
  request.hashAlg = HASH_ALG_SM3;
  request.zaFlag = 1;
  request.count = 0xFFFFFFFF;
  request.data = message.data();
  request.dataLen = static_cast<u32>(message.size());
  return request;
}

}  // namespace talv::fat_testing
