// The token vendor's factory public keys, read from the library's settings. They anchor secure messaging, so
// the file must pass the rule of every settings file: a regular file of this user that no one else can write.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <sstream>
#include <string>

#include "common/runtime/hex_digit.h"
#include "common/runtime/qe_result.h"
#include "common/runtime/size_query.h"
#include "platform/files/trusted_file.h"
#include "token/driver/secure_messaging.h"

namespace qe::drv {

namespace {

// Looks up a named public key in a text file whose lines hold a name and a hex value. SettingsPath
// picks the file from the first non-empty environment variable, FactoryKey reads it afresh on each
// call and scans for the name, and ParseHex converts the value. GetFactoryPubKeyV3 turns an
// algorithm and version into such a name and hands the key out through QeGetReturnData.
std::string SettingsPath() {
  if (const char *p = std::getenv("TALV_FACTORY_KEYS"); p != nullptr && *p != '\0') return p;
  if (const char *x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && *x != '\0')
    return std::string(x) + "/talv/factory_keys";
  if (const char *h = std::getenv("HOME"); h != nullptr && *h != '\0') return std::string(h) + "/.config/talv/factory_keys";
  return {};
}

bool ParseHex(const std::string &text, u8 *out, u32 expectedLen) {
  // A 128-byte key needs exactly 256 digits; a bad digit further on leaves out partly written.
  if (text.size() != 2ull * expectedLen) return false;
  for (u32 i = 0; i < expectedLen; ++i) {
    int hi = HexDigitValue(text[2 * i]), lo = HexDigitValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<u8>(hi << 4 | lo);
  }
  return true;
}

}  // namespace

u32 FactoryKey(const char *name, u8 *out, u32 expectedLen) try {
  const std::string path = SettingsPath();
  std::string content;
  if (path.empty() ||
      talv::files::ReadTrustedFile(path, &content) != talv::files::TrustedRead::Read)
    return DRV_ERR_PARAM;
  std::istringstream in(content);
  std::string line;
  while (std::getline(in, line)) {
    if (size_t hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    // The widths leave room for the terminating zero, and 1099 holds the 512 digits of a 256-byte
    // key.
    char key[32], value[1100];
    if (std::sscanf(line.c_str(), "%31s %1099s", key, value) != 2 || std::strcmp(key, name) != 0) continue;
    // The first line with the name decides, even when its value is malformed; later duplicates are
    // not tried.
    return ParseHex(value, out, expectedLen) ? 0 : DRV_ERR_PARAM;
  }
  return DRV_ERR_PARAM;
} catch (const std::exception &) {
  return QE_ERR_NO_MEMORY;
}

}  // namespace qe::drv

QE_API u32 GetFactoryPubKeyV3(u32 algorithm, u32 keyVersion, u8 *out, u32 *len) {
  if (keyVersion > 2 || algorithm > 1) return DRV_ERR_PARAM;
  char name[16];
  // Algorithm 1 with version 2 gives "sm2.2".
  std::snprintf(name, sizeof name, "%s.%u", algorithm == 0 ? "rsa" : "sm2", keyVersion);
  u8 key[128];
  u32 keyLen = algorithm == 0 ? 128 : 64;
  if (u32 rc = qe::drv::FactoryKey(name, key, keyLen); rc != 0) return rc;
  return QeGetReturnData(key, keyLen, out, len);
}
