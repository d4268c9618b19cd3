// The key tool's property list, which any local installer may have written.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/keytool/key_tool.h"
#include "vemora/exports/text_copy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string xml(reinterpret_cast<const char *>(data), size);
  auto version = talv::keytool::PlistStringFromXml(xml, talv::keytool::kVersionKey);
  if (version) {
    char out[vemora::kVersionBuffer];
    vemora::copyText(out, sizeof out, *version);
  }
  return 0;
}
