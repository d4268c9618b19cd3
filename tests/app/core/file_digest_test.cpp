/*
 * Checks file digests against known MD5 values and across read sizes, and the file lookup, on
 * files written to a temporary folder.
 */
#include "app/core/file_digest.h"

#include <gtest/gtest.h>

#include "tests/support/temp_folder.h"

namespace orvessa {
namespace {

TEST(FileDigestTest, KnownDigestsWhateverTheChunkSize) {
  talv::testing::TempFolder folder;
  talv::testing::writeFile(folder / "empty", "");
  talv::testing::writeFile(folder / "abc", "abc");
  talv::testing::writeFile(folder / "big", std::string(20000, 'a'));
  EXPECT_EQ(fileMd5WithPath(folder / "empty"), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(fileMd5WithPath(folder / "abc"), "900150983cd24fb0d6963f7d28e17f72");
  std::string big = fileMd5WithPath(folder / "big");
  EXPECT_EQ(big.size(), 32u);
  // The 20000 bytes take three reads at 8192 (8192 + 8192 + 3616) and one at 65536; the digest may
  // not depend on that. A chunk size of 0 has to work too.
  for (size_t chunk : {0u, 1u, 7u, 8192u, 65536u}) {
    EXPECT_EQ(fileMd5HashWithPath(folder / "big", chunk), big) << chunk;
  }
}

TEST(FileDigestTest, MissingOrUnreadableHasNoDigest) {
  talv::testing::TempFolder folder;
  EXPECT_EQ(fileMd5HashWithPath(folder / "missing"), std::nullopt);
  // This form turns the missing digest into an empty text, which differs from the digest of an
  // empty file.
  EXPECT_EQ(fileMd5WithPath(folder / "missing"), "");
  EXPECT_EQ(fileMd5HashWithPath(folder.path()), std::nullopt);  // a folder: the read fails
}

TEST(FileDigestTest, FindFile) {
  talv::testing::TempFolder folder;
  talv::testing::writeFile(folder / "f", "x");
  EXPECT_TRUE(findFile(folder / "f"));
  EXPECT_TRUE(findFile(folder.path()));
  EXPECT_FALSE(findFile(folder / "missing"));
  EXPECT_FALSE(findFile(""));
}

}  // namespace
}  // namespace orvessa
