#include "vemora/exports/text_copy.h"

#include <cstring>

namespace vemora {

void copyBytes(char *out, size_t capacity, std::string_view bytes) {
  if (!out || capacity == 0) return;
  size_t n = bytes.size() < capacity - 1 ? bytes.size() : capacity - 1;
  std::memcpy(out, bytes.data(), n);
  out[n] = '\0';
}

void copyText(char *out, size_t capacity, std::string_view text) {
  if (!out || capacity == 0) return;
  size_t n = text.size() < capacity - 1 ? text.size() : capacity - 1;
  if (n < text.size()) {
    // Step back over continuation bytes (10xxxxxx) to the start of the character that would be cut.
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  }
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

}  // namespace vemora
