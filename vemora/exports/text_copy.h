// Copies of texts into the caller's fixed buffers (256 bytes for texts, 64 for a version): at most
// capacity - 1 bytes and a NUL, cut at a UTF-8 character boundary so that no character is split.
#pragma once

#include <string_view>

namespace vemora {

void copyText(char *out, size_t capacity, std::string_view text);
// Raw bytes (the label as stored on the token), cut at capacity - 1 bytes, then a NUL.
void copyBytes(char *out, size_t capacity, std::string_view bytes);

constexpr size_t kTextBuffer = 256;
constexpr size_t kVersionBuffer = 64;

}  // namespace vemora
