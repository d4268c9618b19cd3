/*
 * Turns a hex text from the helper settings into a fixed number of bytes and refuses any other
 * length.
 */
#include "token/fat/fat_settings.h"

#include <string>

#include "common/config/helper_settings.h"
#include "common/runtime/qe_hex.h"
#include "common/runtime/qe_memory.h"

namespace qe::fat {

bool HexSetting(const char *name, u8 *out, u32 len) {
  std::string text;
  if (!qe::config::HelperSetting(name, &text)) return false;
  u32 got = len;
  const bool ok = text.size() == 2 * len && QeIsHexrStringA(text.c_str(), static_cast<int>(text.size())) == 1 &&
                  QeAscToHexA(text.c_str(), static_cast<u32>(text.size()), out, &got) == 0 && got == len;
  // Wiped on the failure path too, before the string releases its memory.
  QeMemSafeClear(text.data(), static_cast<u32>(text.size()));
  return ok;
}

}  // namespace qe::fat
