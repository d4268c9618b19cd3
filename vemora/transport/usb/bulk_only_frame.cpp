/*
 * Builds and recognises the wrappers that frame a command on the USB bulk pipes, with multi-byte
 * fields in little-endian order whatever the host's own order.
 */
#include "vemora/transport/usb/bulk_only_frame.h"

#include <cstring>

namespace vemora {
namespace {

void putLe32(u8 *out, u32 value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<u8>(value >> (8 * i));
}

}  // namespace

std::optional<VMBulkOnlyFrame::Wrapper> VMBulkOnlyFrame::makeCbw(bool sending, u32 length) {
  if (length > kMaxTransferLength) return std::nullopt;
  // Zero-initialised, so the bytes after the 6-byte block, 21 to 30, go out as zero.
  Wrapper w{};
  std::memcpy(w.data(), "USBC", 4);
  putLe32(w.data() + 4, kTag);
  putLe32(w.data() + 8, length);
  w[12] = sending ? 0x00 : 0x80;
  w[13] = 0;  // LUN
  w[14] = 6;  // command block length
  const u8 block[6] = {0xFF, static_cast<u8>(sending ? 0x01 : 0x02), 0x00, 0x00, 0x1D, 0x04};
  std::memcpy(w.data() + 15, block, sizeof block);
  return w;
}

bool VMBulkOnlyFrame::isCsw(std::span<const u8> bytes) {
  // The size test comes first, which keeps every index below inside the span.
  if (bytes.size() != kStatusSize || std::memcmp(bytes.data(), "USBS", 4) != 0) return false;
  u32 tag = u32(bytes[4]) | u32(bytes[5]) << 8 | u32(bytes[6]) << 16 | u32(bytes[7]) << 24;
  return tag == kTag && bytes[9] == 0 && bytes[10] == 0 && bytes[11] == 0;
}

}  // namespace vemora
