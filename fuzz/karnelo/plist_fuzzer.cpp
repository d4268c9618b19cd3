// The key tool's property list, which any local installer may have written. No value may be longer than the
// list itself (no entity expansion).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "karnelo/KeyToolPlist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string xml(reinterpret_cast<const char*>(data), size);
  auto version = Tokra::PlistStringFromXml(xml, Tokra::KEY_TOOL_VERSION_KEY);
  if (version) {
    if (version->size() > size) std::abort();
    char out[64];
    Tokra::CopyTextCut(out, sizeof out, *version);
  }
  return 0;
}
