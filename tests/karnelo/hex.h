// Hexadecimal text for byte strings in the crypto tests (lower case both ways).
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace karnelo_test {

// Takes either letter case and drops blanks before pairing, so "0A ff" and "0 aFF" both give 0A
// FF. An odd number of digits or any other character throws std::invalid_argument; empty text
// gives no bytes.
inline std::vector<unsigned char> FromHex(const std::string& hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("hex");
  };
  std::vector<unsigned char> out;
  std::string digits;
  for (char c : hex)
    if (c != ' ') digits += c;
  if (digits.size() % 2) throw std::invalid_argument("hex length");
  for (size_t i = 0; i < digits.size(); i += 2)
    out.push_back(static_cast<unsigned char>(nibble(digits[i]) * 16 + nibble(digits[i + 1])));
  return out;
}

// Writes the high half of each byte first and keeps leading zeros, so 0x0A becomes "0a" and the
// text is always twice the length.
inline std::string ToHex(const unsigned char* data, size_t length) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    out += kHex[data[i] >> 4];
    out += kHex[data[i] & 15];
  }
  return out;
}

inline std::string ToHex(const std::vector<unsigned char>& bytes) { return ToHex(bytes.data(), bytes.size()); }

}  // namespace karnelo_test
