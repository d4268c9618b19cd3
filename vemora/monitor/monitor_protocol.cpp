/*
 * Converts numbers and masks payloads without keeping state. A key made by deriveKey holds no zero
 * byte, so applyMask with it changes every payload byte.
 */
#include "vemora/monitor/monitor_protocol.h"

#include <cstdio>

namespace vemora::monitor {

void applyMask(Bytes &payload, const u8 key[16]) {
  for (size_t j = 0; j < payload.size(); ++j) payload[j] ^= key[j % kKeyLength];
}

void deriveKey(const u8 r[16], const u8 x[16], u8 key[16]) {
  for (size_t i = 0; i < kKeyLength; ++i) {
    key[i] = r[i] ^ x[i];
    if (key[i] == 0) key[i] = 0x01;
  }
}

std::optional<long> readNumber(const Bytes &data, size_t offset, size_t width) {
  // Testing offset first keeps the subtraction from wrapping below zero.
  if (offset > data.size() || width > data.size() - offset) return std::nullopt;
  size_t i = offset, end = offset + width;
  while (i < end && data[i] == ' ') ++i;
  bool negative = false;
  if (i < end && (data[i] == '+' || data[i] == '-')) negative = data[i++] == '-';
  long value = 0;
  bool digits = false;
  for (; i < end && data[i] >= '0' && data[i] <= '9'; ++i) {
    value = value * 10 + (data[i] - '0');
    digits = true;
  }
  if (!digits) return std::nullopt;
  return negative ? -value : value;
}

// The width is a minimum: 42 at width 8 gives 00000042, but a longer number would shift the fields
// behind it.
std::string fixedWidth(unsigned long value, int width) {
  char text[32];
  std::snprintf(text, sizeof text, "%0*lu", width, value);
  return text;
}

}  // namespace vemora::monitor
