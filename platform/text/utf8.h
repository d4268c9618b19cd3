#pragma once
// UTF-8 encoding of one code point, shared by the readers that turn UTF-16 or UCS-2 text (binary property
// lists, certificate names) into UTF-8. The value is encoded as given: which values a text may hold is the
// caller's to check. And the decoding of one, for the writers that must tell characters of outside text apart.
#include <cstddef>
#include <cstdint>
#include <string_view>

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

// The first character of a text: its code point and its length in bytes.
struct DecodedUtf8 {
  uint32_t code = 0;
  size_t length = 0;  // 0: the text is empty or does not start with a well-formed UTF-8 sequence
};

// Decodes the character the text starts with. Overlong forms, surrogates and values past U+10FFFF are not
// well-formed, nor is a lead byte without its continuation bytes.
inline DecodedUtf8 DecodeUtf8(std::string_view text) {
  if (text.empty()) return {};
  auto lead = static_cast<uint8_t>(text[0]);
  size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  if (length == 0 || length > text.size()) return {};
  uint32_t code = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
  for (size_t k = 1; k < length; ++k) {
    auto next = static_cast<uint8_t>(text[k]);
    if ((next & 0xC0) != 0x80) return {};
    code = (code << 6) | (next & 0x3F);
  }
  static constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < kSmallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return {};
  return {code, length};
}

}  // namespace talv::text
