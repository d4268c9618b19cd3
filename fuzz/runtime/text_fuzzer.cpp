// Text that reaches the runtime from outside: hex, glob patterns and names, device names, code-page text
// and time patterns. The input is split at its first NUL into two texts.
#include <cstring>
#include <string>
#include <vector>

#include "common/runtime/qe_codepage.h"
#include "common/runtime/qe_hex.h"
#include "common/runtime/qe_text.h"
#include "common/runtime/qe_time.h"

// Cuts the input into two NUL-free texts and runs the runtime's text helpers over them, ignoring
// most results. The first text serves as hex, pattern, device name, code-page text and time
// format; the second is only the other side of the matches.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string input(reinterpret_cast<const char *>(data), size);
  // With no NUL, split is npos: first takes the whole input and second stays empty. The bytes
  // "ab\0cd\0ef" give "ab" and "cd", and the tail is dropped.
  size_t split = input.find('\0');
  std::string first = input.substr(0, split);
  std::string second = split == std::string::npos ? std::string() : input.substr(split + 1);
  second = second.substr(0, second.find('\0'));

  // Two hex digits make a byte, and the extra one keeps the buffer non-empty: 5 characters give 3
  // bytes.
  std::vector<u8> bytes(first.size() / 2 + 1);
  u32 len = static_cast<u32>(bytes.size());
  QeAscToHexA(first.c_str(), 0xFFFFFFFF, bytes.data(), &len);
  QeIsHexrStringA(first.c_str(), -1);

  QeStrMatch(first.c_str(), second.c_str(), 0);
  QeStrMatchLen(first.data(), static_cast<u32>(first.size()), second.data(), static_cast<u32>(second.size()), 1);

  u32 vidPid = 0;
  QeGetVidPidFromName(first.c_str(), &vidPid);
  QeStrTrimLeftA(first.c_str());

  for (u32 page : {54936u, 950u, 65001u}) {
    std::vector<wchar_t> wide(first.size() + 1);
    u32 chars = static_cast<u32>(wide.size());
    if (QeMultiByteToWideChar(first.c_str(), page, wide.data(), &chars) == 0) {
      std::vector<char> back(4 * chars + 4);
      u32 backLen = static_cast<u32>(back.size());
      QeWideCharToMultiByte(wide.data(), page, back.data(), &backLen);
    }
    // Eight bytes is deliberately tight, so longer texts meet the short-room path.
    char small[8];
    u32 smallLen = sizeof small;
    QeMultiByteToMultiByte(first.c_str(), page, 65001, small, &smallLen);
  }

  BlkSysTimeTag record{};
  QeTimeToSysTime(0x0123456789ABCDEFull, &record);
  char text[64];
  u32 textLen = sizeof text;
  QeSysTimeFormat(&record, first.c_str(), text, &textLen);
  return 0;
}
