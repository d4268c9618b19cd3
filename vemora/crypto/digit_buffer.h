// Work areas of big-number digits; they may hold key material, so they are wiped when they go.
#pragma once

#include <vector>

#include "vemora/crypto/bignum.h"
#include "vemora/foundation/wipe.h"

namespace vemora {

class DigitBuffer {
 public:
  explicit DigitBuffer(size_t n) : digits_(n ? n : 1, 0) {}
  DigitBuffer(const DigitBuffer &) = delete;
  DigitBuffer &operator=(const DigitBuffer &) = delete;
  ~DigitBuffer() { wipeMemory(digits_.data(), digits_.size() * sizeof(BigNum::Digit)); }
  BigNum::Digit *get() { return digits_.data(); }
  operator BigNum::Digit *() { return digits_.data(); }
  BigNum::Digit &operator[](size_t i) { return digits_[i]; }

 private:
  std::vector<BigNum::Digit> digits_;
};

// Digits needed for a number of bytes.
inline u16 digitsForBytes(u32 bytes) { return static_cast<u16>(bytes == 0 ? 1 : (bytes + 3) / 4); }

}  // namespace vemora
