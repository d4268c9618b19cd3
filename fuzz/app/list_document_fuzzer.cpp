// The component list comes from the bank's server; whatever it holds, reading it and placing its texts in page
// answers must neither crash, nor let a text leave its string literal, nor hand the page bytes that are not
// UTF-8, nor make a text longer than the document (no entity expansion).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/core/js_text.h"
#include "app/core/list_document.h"

namespace {

bool isUtf8(const std::string& text) { return orvessa::toValidUtf8(text) == text; }

// An escaped text is UTF-8 and has no unescaped quote and no raw line break.
void checkEscaped(const std::string& text, size_t documentSize) {
  if (text.size() > documentSize) std::abort();
  std::string escaped = orvessa::escapeJsString(text);
  if (!isUtf8(escaped) || !isUtf8(orvessa::jsQuoted(text))) std::abort();
  for (size_t i = 0; i < escaped.size(); ++i) {
    char c = escaped[i];
    if (c == '\\') {
      ++i;
      continue;
    }
    if (c == '"' || c == '\'' || c == '\n' || c == '\r') std::abort();
  }
  if (!isUtf8(orvessa::jsonObjectOfTexts({{text, text}}))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  orvessa::ComponentListDocument list = orvessa::readComponentListText(text);
  for (const auto& entry : list.data) checkEscaped(entry.text, size);
  for (const auto& detects : list.appinfos) {
    for (const auto& entry : detects) checkEscaped(entry.type, size);
  }
  for (const auto& item : list.items) {
    checkEscaped(item.type, size);
    for (const auto& file : item.installers) checkEscaped(file.local, size);
  }
  checkEscaped(std::string(text), size);
  return 0;
}
