// Reference computations with OpenSSL for the cross-checks of the library's own crypto.
#pragma once

#include <openssl/evp.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace vemora::reference {

using Bytes = std::vector<unsigned char>;

// Reads two digits at a time. A last odd digit is dropped, and a pair that does not start with a
// number makes std::stoi throw.
inline Bytes fromHex(const std::string &hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// The digits are lower case, so expected strings compared with the result must be too.
inline std::string toHex(const unsigned char *p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) s += digits[p[i] >> 4], s += digits[p[i] & 15];
  return s;
}
inline std::string toHex(const Bytes &b) { return toHex(b.data(), b.size()); }

// std::rand repeats its sequence from run to run unless something calls srand, so a failing round
// can be met again.
inline Bytes random(size_t n) {
  Bytes b(n);
  for (auto &x : b) x = static_cast<unsigned char>(std::rand());
  return b;
}

// A cipher without padding, by its OpenSSL name ("DES-EDE-ECB", "SM4-CBC", ...).
inline Bytes cipher(const char *name, const Bytes &key, const Bytes &iv, const Bytes &data, bool encrypt) {
  // The fetched cipher and the context are both owned here and freed below.
  EVP_CIPHER *c = EVP_CIPHER_fetch(nullptr, name, nullptr);
  if (!c) throw std::runtime_error(std::string("no cipher ") + name);
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex2(ctx, c, key.data(), iv.empty() ? nullptr : iv.data(), encrypt ? 1 : 0, nullptr);
  // Without padding, ECB and CBC need whole blocks of data, and the output is as long as the
  // input.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  Bytes out(data.size() + 32);
  int n = 0, m = 0;
  EVP_CipherUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size()));
  EVP_CipherFinal_ex(ctx, out.data() + n, &m);
  out.resize(static_cast<size_t>(n + m));
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(c);
  return out;
}

inline Bytes digest(const char *name, const Bytes &data) {
  // Starts at the largest digest size and is cut to the length that EVP_Digest reports.
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned n = 0;
  EVP_MD *md = EVP_MD_fetch(nullptr, name, nullptr);
  if (!md) throw std::runtime_error(std::string("no digest ") + name);
  EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr);
  EVP_MD_free(md);
  out.resize(n);
  return out;
}

}  // namespace vemora::reference
