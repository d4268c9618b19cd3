// The component list comes from the bank's server; whatever it holds, reading it and placing its texts in page
// answers must neither crash nor let a text leave its string literal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/core/js_text.h"
#include "app/core/list_document.h"

namespace {

// An escaped text has no unescaped quote and no raw line break.
void checkEscaped(const std::string& text) {
  std::string escaped = orvessa::escapeJsString(orvessa::toValidUtf8(text));
  for (size_t i = 0; i < escaped.size(); ++i) {
    char c = escaped[i];
    if (c == '\\') {
      ++i;
      continue;
    }
    if (c == '"' || c == '\'' || c == '\n' || c == '\r') std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  orvessa::ComponentListDocument list = orvessa::readComponentListText(text);
  for (const auto& entry : list.data) checkEscaped(entry.text);
  for (const auto& detects : list.appinfos) {
    for (const auto& entry : detects) checkEscaped(entry.type);
  }
  for (const auto& item : list.items) checkEscaped(item.type);
  checkEscaped(std::string(text));
  return 0;
}
