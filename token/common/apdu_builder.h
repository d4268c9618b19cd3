// A card command under construction: header bytes, then data, with the short or extended length in front.
// Both card families build their commands with it.
#pragma once

#include <initializer_list>
#include <vector>

#include "common/runtime/gcc_growth_warnings.h"
#include "common/runtime/qe_types.h"

namespace qe::cos {

TALV_GCC_GROWTH_WARNINGS_OFF
class ApduBuilder {
 public:
  ApduBuilder(std::initializer_list<u8> header) : bytes_(header) {}
  ApduBuilder &Byte(u8 b) { return bytes_.push_back(b), *this; }
  ApduBuilder &Be16(u32 v) { return Byte(static_cast<u8>(v >> 8)).Byte(static_cast<u8>(v)); }
  ApduBuilder &Be32(u32 v) { return Be16(v >> 16).Be16(v & 0xFFFF); }
  ApduBuilder &Bytes(const u8 *p, u32 n) {
    if (n != 0) bytes_.insert(bytes_.end(), p, p + n);
    return *this;
  }
  ApduBuilder &Zeros(u32 n) { return bytes_.insert(bytes_.end(), n, 0), *this; }
  // Extended length: a zero byte and the two-byte big-endian length.
  ApduBuilder &ExtLength(u32 n) { return Byte(0).Be16(n); }
  const u8 *Data() const { return bytes_.data(); }
  u32 Size() const { return static_cast<u32>(bytes_.size()); }
  std::vector<u8> &Raw() { return bytes_; }

 private:
  std::vector<u8> bytes_;
};
TALV_GCC_GROWTH_WARNINGS_ON

inline u16 Be16At(const u8 *p) { return static_cast<u16>(p[0] << 8 | p[1]); }
inline u32 Be32At(const u8 *p) { return static_cast<u32>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

}  // namespace qe::cos
