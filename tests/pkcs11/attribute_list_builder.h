// Builds flat attribute lists for tests: records {u32 type, u32 length, value} little-endian.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace talv::pkcs11_testing {

using Bytes = std::vector<uint8_t>;

class AttrBuilder {
 public:
  AttrBuilder &Add(uint32_t type, const Bytes &value) {
    Le32(type);
    Le32(static_cast<uint32_t>(value.size()));
    bytes_.insert(bytes_.end(), value.begin(), value.end());
    return *this;
  }
  AttrBuilder &Text(uint32_t type, const std::string &text) { return Add(type, Bytes(text.begin(), text.end())); }
  AttrBuilder &U32(uint32_t type, uint32_t value) {
    return Add(type, {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
                      static_cast<uint8_t>(value >> 24)});
  }
  AttrBuilder &Bool(uint32_t type, bool value) { return Add(type, {static_cast<uint8_t>(value ? 1 : 0)}); }
  // A record header whose length says more than follows (a malformed list).
  AttrBuilder &Header(uint32_t type, uint32_t length) {
    Le32(type);
    Le32(length);
    return *this;
  }
  const Bytes &bytes() const { return bytes_; }
  uint32_t size() const { return static_cast<uint32_t>(bytes_.size()); }
  const uint8_t *data() const { return bytes_.data(); }

 private:
  void Le32(uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  Bytes bytes_;
};

// The records of a flat list, in order, as (type, value) pairs; empty when malformed.
inline std::vector<std::pair<uint32_t, Bytes>> Records(const uint8_t *p, size_t n) {
  std::vector<std::pair<uint32_t, Bytes>> out;
  size_t offset = 0;
  const auto le32 = [&](size_t at) {
    return static_cast<uint32_t>(p[at] | p[at + 1] << 8 | p[at + 2] << 16 | static_cast<uint32_t>(p[at + 3]) << 24);
  };
  while (offset < n) {
    if (n - offset < 8) return {};
    const uint32_t type = le32(offset), length = le32(offset + 4);
    if (length > n - offset - 8) return {};
    out.emplace_back(type, Bytes(p + offset + 8, p + offset + 8 + length));
    offset += 8 + length;
  }
  return out;
}

}  // namespace talv::pkcs11_testing
