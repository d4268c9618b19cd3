// The digests of the RezaZad hash ids computed here, block by block, because callers may ask for the running
// chaining value, which the crypto library keeps to itself: MD5, SHA-1, SHA-256, SHA-384, SHA-512 and SM3.
#pragma once

#include <array>
#include <vector>

#include "karnelo/Bin/krn_types.h"

namespace Tokra {

class ChainedDigest {
 public:
  enum class Kind { Md5, Sha1, Sha256, Sha384, Sha512, Sm3 };

  explicit ChainedDigest(Kind kind);
  ~ChainedDigest();
  ChainedDigest(const ChainedDigest&) = delete;
  ChainedDigest& operator=(const ChainedDigest&) = delete;

  Kind kind() const { return m_kind; }
  size_t DigestSize() const;
  void Update(const u8* data, size_t length);
  // Pads and finishes; the object is spent afterwards.
  std::vector<u8> Final();
  // The chaining value over the whole blocks fed so far, word by word, most significant byte first: the
  // digest size in bytes, 64 for SHA-384 (its state is wider than its digest).
  std::vector<u8> ChainingValue() const;

 private:
  size_t BlockSize() const;
  void Compress(const u8* block);

  Kind m_kind;
  std::array<u64, 8> m_state{};
  u8 m_buffer[128] = {};
  size_t m_buffered = 0;
  u64 m_totalBytes = 0;
};

}  // namespace Tokra
