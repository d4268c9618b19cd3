// The token families' language codes (0 simplified Chinese, 1 English, 2 traditional Chinese, as the
// operating system's) and the locale ids of dialogs and callers.
#pragma once

#include "common/runtime/qe_types.h"

namespace qe::slot {

constexpr u32 kLocaleTraditionalChinese = 1028, kLocaleEnglish = 1033, kLocaleSimplifiedChinese = 2052;

// 1028 -> 2, 1033 -> 1, any other locale -> 0.
constexpr u32 TransLangID2CosID(u32 localeId) {
  return localeId == kLocaleTraditionalChinese ? 2 : localeId == kLocaleEnglish ? 1 : 0;
}
// By the code's low byte: 2 -> 1028, 1 -> 1033, any other -> 2052.
constexpr u32 TransCosID2LangID(u32 cosId) {
  const u32 code = cosId & 0xFF;
  return code == 2 ? kLocaleTraditionalChinese : code == 1 ? kLocaleEnglish : kLocaleSimplifiedChinese;
}

}  // namespace qe::slot
