// Configuration records from a caller: parse them, then read every id that the records name, texts with
// their references expanded.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  BlkCfgHandleTag *cfg = nullptr;
  if (QeCfgInit(data, static_cast<u32>(size), &cfg) != 0) return 0;
  for (size_t pos = 0; pos + 8 <= size;) {
    u32 id, len;
    std::memcpy(&id, data + pos, 4);
    std::memcpy(&len, data + pos + 4, 4);
    char out[4096];
    u32 outLen = sizeof out;
    for (u32 lang = 0; lang < 3; ++lang) {
      QeCfgSetLangId(cfg, lang);
      QeCfgGetString(cfg, id, out, &outLen);
      outLen = sizeof out;
      QeCfgGetValue(cfg, id, out, &outLen);
      outLen = sizeof out;
    }
    u32 number = 0;
    QeCfgGetU4(cfg, id, &number);
    pos += 8 + static_cast<size_t>(len);
  }
  QeCfgRelease(cfg);
  return 0;
}
