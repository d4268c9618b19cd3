// Locale ids of dialogs and callers against the token families' language codes.
#include <gtest/gtest.h>

#include "slot/lib/slot_language.h"

namespace {

TEST(SlotLanguageTest, LocaleIdsAndTokenCodesMapBothWays) {
  struct Case {
    u32 locale, code;
  } toToken[] = {{1028, 2}, {1033, 1}, {2052, 0}, {1041, 0}, {0, 0}};
  for (const Case &c : toToken) EXPECT_EQ(qe::slot::TransLangID2CosID(c.locale), c.code) << c.locale;
  // Back by the code's low byte; anything unknown is simplified Chinese.
  const Case toLocale[] = {{1028, 2}, {1033, 1}, {2052, 0}, {1033, 0x101}, {2052, 3}};
  for (const Case &c : toLocale) EXPECT_EQ(qe::slot::TransCosID2LangID(c.code), c.locale) << c.code;
}

}  // namespace
