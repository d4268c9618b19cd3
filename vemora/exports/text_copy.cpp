/*
 * Fills fixed caller buffers, ending each with a NUL; copyBytes with capacity 256 keeps 255 of 300
 * bytes, and a null buffer stays untouched.
 */
#include "vemora/exports/text_copy.h"

#include <cstring>

#include "platform/keytool/key_tool.h"

namespace vemora {

void copyBytes(char *out, size_t capacity, std::string_view bytes) {
  if (!out || capacity == 0) return;
  size_t n = bytes.size() < capacity - 1 ? bytes.size() : capacity - 1;
  std::memcpy(out, bytes.data(), n);
  out[n] = '\0';
}

void copyText(char *out, size_t capacity, std::string_view text) { talv::keytool::CopyTextCut(out, capacity, text); }

}  // namespace vemora
