/*
 * Turns test data into bytes and gets reference answers from OpenSSL's EVP layer. Text fields pass
 * from ReadTable through MessageField to FromHex, while ReadWycheproof returns parsed JSON whose
 * hex strings the caller decodes. A missing file, an unknown algorithm or a failed cipher run is
 * reported by an exception. The ciphers share one pair of OpenSSL providers, loaded on the first
 * EvpCipher call and kept until the process ends.
 */
#include "tests/common/crypto/crypto_test_util.h"

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace cryptotest {

Bytes FromHex(const std::string &hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(u8(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string ToHex(const u8 *p, size_t n) {
  static const char *digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

// The mt19937 sequence is fixed by the C++ standard, so a seed names the same bytes on every
// platform.
Bytes RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  Bytes b(n);
  for (auto &x : b) x = u8(gen());
  return b;
}

std::string DataPath(const std::string &relative) { return std::string(TALV_SOURCE_DIR) + "/tests/data/" + relative; }

nlohmann::json ReadWycheproof(const std::string &name) {
  std::ifstream in(DataPath("wycheproof/" + name));
  if (!in) throw std::runtime_error("missing test data " + name);
  return nlohmann::json::parse(in);
}

std::vector<std::vector<std::string>> ReadTable(const std::string &relative) {
  std::ifstream in(DataPath(relative));
  if (!in) throw std::runtime_error("missing test data " + relative);
  std::vector<std::vector<std::string>> rows;
  std::string line;
  while (std::getline(in, line)) {
    auto hash = line.find('#');
    // The cut ignores quotes and the split below is on whitespace, so a quoted message can hold
    // neither '#' nor a blank.
    if (hash != std::string::npos) line.resize(hash);
    std::istringstream fields(line);
    std::vector<std::string> row;
    std::string f;
    while (fields >> f) row.push_back(f);
    if (!row.empty()) rows.push_back(row);
  }
  return rows;
}

Bytes MessageField(const std::string &field) {
  std::string base = field;
  size_t repeat = 1;
  auto star = field.rfind('*');
  // A star counts as a repeat only with something after it and no closing quote at the end: 61*3
  // gives three bytes 0x61, while "a*b" stays text.
  if (star != std::string::npos && star + 1 < field.size() && field.back() != '"') {
    repeat = std::stoul(field.substr(star + 1));
    base = field.substr(0, star);
  }
  Bytes one;
  if (base == "-") {
  } else if (base.size() >= 2 && base.front() == '"' && base.back() == '"') {
    one.assign(base.begin() + 1, base.end() - 1);
  } else {
    one = FromHex(base);
  }
  Bytes out;
  for (size_t i = 0; i < repeat; ++i) out.insert(out.end(), one.begin(), one.end());
  return out;
}

Bytes EvpDigest(const char *name, const Bytes &data) {
  EVP_MD *md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md == nullptr) throw std::runtime_error(std::string("no digest ") + name);
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr);
  EVP_MD_free(md);
  out.resize(n);
  return out;
}

namespace {
// Single DES and RC2 live in the legacy provider.
struct Providers {
  // Named explicitly because loading any provider, such as legacy, turns off OpenSSL's automatic
  // fallback to the default one.
  OSSL_PROVIDER *base = OSSL_PROVIDER_load(nullptr, "default");
  OSSL_PROVIDER *legacy = OSSL_PROVIDER_load(nullptr, "legacy");
  ~Providers() {
    OSSL_PROVIDER_unload(legacy);
    OSSL_PROVIDER_unload(base);
  }
};
void LoadProviders() { static Providers providers; }
}  // namespace

Bytes EvpCipher(const char *name, bool encrypt, const Bytes &key, const Bytes &iv, const Bytes &in, bool padding,
                int rc2KeyBits) {
  LoadProviders();
  EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
  if (cipher == nullptr) throw std::runtime_error(std::string("no cipher ") + name);
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  // Cipher and direction go in first without a key: the key length and the RC2 effective bits must
  // be in place before the second call expands the key.
  EVP_CipherInit_ex(ctx, cipher, nullptr, nullptr, nullptr, encrypt ? 1 : 0);
  EVP_CIPHER_CTX_set_key_length(ctx, int(key.size()));
  if (rc2KeyBits != 0) EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_SET_RC2_KEY_BITS, rc2KeyBits, nullptr);
  EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), encrypt ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(ctx, padding ? 1 : 0);
  Bytes out(in.size() + 64);
  int n = 0, m = 0;
  // In a block mode without padding, input that is not a whole number of blocks makes the final
  // step fail and ends in the exception below.
  bool ok = EVP_CipherUpdate(ctx, out.data(), &n, in.data(), int(in.size())) == 1 &&
            EVP_CipherFinal_ex(ctx, out.data() + n, &m) == 1;
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  if (!ok) throw std::runtime_error("EVP cipher failed");
  out.resize(size_t(n + m));
  return out;
}

}  // namespace cryptotest
