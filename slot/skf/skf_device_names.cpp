/*
 * Builds and parses device names, with SkfParseDevName reading back what SkfDevName writes in
 * either digit case.
 */
#include "slot/skf/skf_device_names.h"

#include <cstdio>
#include <cstring>

namespace qe::skf {

namespace {
constexpr char kPrefix[] = "QETOKEN";
constexpr u32 kPrefixLen = sizeof kPrefix - 1;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string SkfDevName(u32 slot, DigitCase digits) {
  char name[kSkfDevNameRoom];
  std::snprintf(name, sizeof name, digits == DigitCase::Lower ? "%s%08x" : "%s%08X", kPrefix, slot);
  return name;
}

bool SkfParseDevName(const char *name, bool exact, u32 *slot) {
  if (name == nullptr || std::strncmp(name, kPrefix, kPrefixLen) != 0) return false;
  // Looking one character past the fifteenth is enough to tell a name of the right length from a
  // longer one.
  const size_t len = strnlen(name, kSkfDevNameLen + 1);
  if (len < kSkfDevNameLen || (exact && len != kSkfDevNameLen)) return false;
  u32 value = 0;
  for (u32 i = kPrefixLen; i < kSkfDevNameLen; ++i) {
    const int digit = HexValue(name[i]);
    if (digit < 0) return false;
    // Eight digits of four bits fill the u32 exactly, so nothing shifts out: 0000001F gives 31.
    value = (value << 4) | static_cast<u32>(digit);
  }
  *slot = value;
  return true;
}

}  // namespace qe::skf
