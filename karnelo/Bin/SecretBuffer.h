// Bytes that hold a PIN or a key: wiped when released, never copied by accident.
#pragma once

#include <string.h>

#include <vector>

#include "karnelo/Bin/krn_types.h"

namespace Tokra {

inline void WipeBytes(void* data, size_t length) {
  // explicit_bzero is used because a plain memset before a release may be optimised away.
  if (data != nullptr && length > 0) explicit_bzero(data, length);
}

class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(size_t length) : m_bytes(length, 0) {}
  SecretBytes(const u8* data, size_t length) : m_bytes(data, data + length) {}
  SecretBytes(SecretBytes&& other) noexcept : m_bytes(std::move(other.m_bytes)) {}
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      // Wiping comes first, since the move gives up the old storage.
      Clear();
      m_bytes = std::move(other.m_bytes);
    }
    return *this;
  }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { Clear(); }

  void Clear() {
    // Covers the whole capacity, not just the size, so bytes beyond the current end are wiped too.
    WipeBytes(m_bytes.data(), m_bytes.capacity());
    m_bytes.clear();
  }
  // Grows without leaving an unwiped copy behind.
  void Append(const u8* data, size_t length) {
    std::vector<u8> grown;
    // Reserving the full size up front prevents a reallocation that would free a partial copy
    // unwiped. The old buffer is wiped only after both inserts, so data may point into this
    // object.
    grown.reserve(m_bytes.size() + length);
    grown.insert(grown.end(), m_bytes.begin(), m_bytes.end());
    grown.insert(grown.end(), data, data + length);
    Clear();
    m_bytes = std::move(grown);
  }
  u8* data() { return m_bytes.data(); }
  const u8* data() const { return m_bytes.data(); }
  size_t size() const { return m_bytes.size(); }
  bool empty() const { return m_bytes.empty(); }
  u8& operator[](size_t i) { return m_bytes[i]; }
  u8 operator[](size_t i) const { return m_bytes[i]; }

 private:
  std::vector<u8> m_bytes;
};

}  // namespace Tokra
