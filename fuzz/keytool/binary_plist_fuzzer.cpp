// A key tool's binary property list, which any local installer may have written. A value is never longer
// than the list could hold (UTF-16 turns two bytes into at most three).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/keytool/key_tool.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char *>(data), size);
  auto version = talv::keytool::PlistStringFromBinary(bytes, talv::keytool::kVersionKey);
  if (version && version->size() > size * 3 / 2) std::abort();
  return 0;
}
