// Answers to reset from the fuzzer's bytes, through every transport's Reset over the virtual bus, into a
// caller's buffer of a room the fuzzer picks. Input: one byte that picks the transport, a u16 room, then
// answers as u16 length + bytes each. Nothing may be written past the declared room.
#include <cstring>

#include "fuzz/usb/virtual_answers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static talv::fuzz::AnswerBench bench;
  if (size < 3) return 0;
  const u32 room = u32(data[1]) << 8 | data[2];
  bench.answers->Load(data + 3, size - 3);
  constexpr u32 kGuard = 64;
  static u8 buffer[65536 + kGuard];
  std::memset(buffer, 0xA5, room + kGuard);
  u32 len = room;
  u32 rc;
  switch (data[0] % 5) {
    case 0: rc = DrvHidReset(bench.fat, buffer, &len); break;
    case 1: rc = DrvHidReset(bench.gm, buffer, &len); break;
    case 2: rc = DrvPcscReset(bench.ccid, buffer, &len); break;
    case 3: rc = DrvScsiReset(bench.scsiFat, buffer, &len); break;
    default: rc = DrvScsiReset(bench.scsiGm, buffer, &len); break;
  }
  if (rc == 0 && len > room) __builtin_trap();
  for (u32 i = room; i < room + kGuard; ++i)
    if (buffer[i] != 0xA5) __builtin_trap();
  return 0;
}
