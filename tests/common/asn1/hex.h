// Hex text to bytes and back for the ASN.1 tests (spaces ignored).
#pragma once

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

namespace asn1_test {

using Bytes = std::vector<uint8_t>;

// Takes two digits per byte in either case, with high at -1 between bytes, so white space may
// stand anywhere. Text must be hex digits and white space, with an even number of digits.
inline Bytes Hex(const std::string &text) {
  Bytes out;
  int high = -1;
  for (char ch : text) {
    if (std::isspace(static_cast<unsigned char>(ch))) continue;
    int v = std::isdigit(static_cast<unsigned char>(ch)) ? ch - '0' : std::tolower(ch) - 'a' + 10;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  return out;
}

inline std::string ToHex(const uint8_t *p, size_t n) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    // Goes before each byte but the first: 2A 81 gives "2A 81" with no trailing space.
    if (i) s += ' ';
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

inline std::string ToHex(const Bytes &b) { return ToHex(b.data(), b.size()); }

}  // namespace asn1_test
