// Byte strings written as hexadecimal in the tests.
#pragma once

#include <string>

#include "vemora/foundation/byte_string.h"

namespace vemora::testing {

inline ByteString hex(const std::string &text) {
  std::string digits;
  for (char c : text)
    if (c != ' ') digits += c;
  return ByteString(digits.c_str()).fromHex();
}

inline std::string toHex(const ByteString &bytes) {
  ByteString h = bytes.toHex();
  return std::string(reinterpret_cast<const char *>(h.data()), h.length());
}

}  // namespace vemora::testing
