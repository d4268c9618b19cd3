// The value of one hexadecimal digit of 8-bit or wide text.
#pragma once

namespace qe {

// 0-15, or -1 for a character that is not a hex digit.
template <typename C>
inline int HexDigitValue(C c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

}  // namespace qe
