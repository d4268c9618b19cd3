#include "vemora/exports/text_copy.h"

#include <gtest/gtest.h>

#include <string>

namespace vemora {
namespace {

// Texts are cut by the shared copy (tests/platform/keytool); a label as stored on the token is cut by bytes.
TEST(TextCopy, StoredBytesAreCutByBytes) {
  char raw[4];
  copyBytes(raw, sizeof raw, "\xe9\x93\xb6\xe9");
  EXPECT_EQ(3u, std::string(raw).size()) << "stored bytes are cut by bytes";
}

}  // namespace
}  // namespace vemora
