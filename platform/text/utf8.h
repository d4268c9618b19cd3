#pragma once
// UTF-8 encoding of one code point, shared by the readers that turn UTF-16 or UCS-2 text (binary property
// lists, certificate names) into UTF-8. The value is encoded as given: which values a text may hold is the
// caller's to check.
#include <cstdint>

namespace talv::text {

// Hands the one to four bytes of the code point to put, in order.
template <typename Put>
void EncodeUtf8(uint32_t code, Put &&put) {
  if (code < 0x80) {
    put(static_cast<uint8_t>(code));
  } else if (code < 0x800) {
    put(static_cast<uint8_t>(0xC0 | (code >> 6)));
    put(static_cast<uint8_t>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    put(static_cast<uint8_t>(0xE0 | (code >> 12)));
    put(static_cast<uint8_t>(0x80 | ((code >> 6) & 0x3F)));
    put(static_cast<uint8_t>(0x80 | (code & 0x3F)));
  } else {
    put(static_cast<uint8_t>(0xF0 | (code >> 18)));
    put(static_cast<uint8_t>(0x80 | ((code >> 12) & 0x3F)));
    put(static_cast<uint8_t>(0x80 | ((code >> 6) & 0x3F)));
    put(static_cast<uint8_t>(0x80 | (code & 0x3F)));
  }
}

}  // namespace talv::text
