// Helpers for the crypto tests: hex, data files, Wycheproof files and OpenSSL EVP as the independent oracle.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "common/runtime/qe_types.h"

namespace cryptotest {

using Bytes = std::vector<u8>;

Bytes FromHex(const std::string &hex);
std::string ToHex(const u8 *p, size_t n);
inline std::string ToHex(const Bytes &b) { return ToHex(b.data(), b.size()); }
Bytes RandomBytes(size_t n, unsigned seed);

std::string DataPath(const std::string &relative);
nlohmann::json ReadWycheproof(const std::string &name);

// Lines of a known-answer table: fields separated by blanks, '#' starts a comment.
std::vector<std::vector<std::string>> ReadTable(const std::string &relative);
// A message field of a table: "text" in quotes, hex, or "-" for empty; "*N" after it repeats it N times.
Bytes MessageField(const std::string &field);

// OpenSSL EVP oracles.
Bytes EvpDigest(const char *name, const Bytes &data);
Bytes EvpCipher(const char *name, bool encrypt, const Bytes &key, const Bytes &iv, const Bytes &in, bool padding,
                int rc2KeyBits = 0);

}  // namespace cryptotest
