// The user-interface language, read from the locale environment (LANGUAGE, LC_ALL, LC_MESSAGES, LANG,
// first set one wins). No command is run for it.
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/runtime/qe_os.h"
#include "common/runtime/qe_result.h"

namespace {

std::string PreferredLanguage() {
  for (const char *name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char *value = std::getenv(name);
    if (value == nullptr || value[0] == 0) continue;
    std::string text(value);
    return text.substr(0, text.find(':'));  // LANGUAGE is a list; its first entry is preferred
  }
  return {};
}

bool StartsWith(const std::string &text, const char *prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

}  // namespace

QE_API u32 GetOSCurrentLangeId() {
  std::string language = PreferredLanguage();
  for (const char *simplified : {"zh-Hans", "zh_CN"}) {
    if (StartsWith(language, simplified)) return QE_LANG_ZH_CN;
  }
  for (const char *traditional : {"zh-Hant", "zh_TW", "zh_HK", "zh_MO"}) {
    if (StartsWith(language, traditional)) return QE_LANG_ZH_TW;
  }
  return QE_LANG_EN;
}

QE_API u32 QeOsGetLanguage(u32 *lang) {
  if (lang == nullptr) return QE_ERR_INVALID_PARAM;
  *lang = GetOSCurrentLangeId();
  return QE_OK;
}
