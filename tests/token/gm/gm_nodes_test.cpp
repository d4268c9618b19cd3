// The GM context's list callbacks and the container-information words of a key.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "token/funclist/container_info.h"
#include "token/gm/gm_apps.h"
#include "token/gm/gm_list_items.h"
#include "token/gm/gm_nodes.h"

namespace {

TEST(GMNodes, CopyInCallbacksCopyTheirRecordAndTheFreeCallbackAnswersZero) {
  BlkGMFileNodeTag file{};
  file.handle = 0x100001;
  std::strcpy(file.name, "f1");
  BlkGMSKeyNodeTag key{};
  key.keyId = 7, key.pending[127] = 0x5A;
  BlkGMSm2CtxNodeTag sm2{};
  sm2.keySpec = 2, sm2.reserved[sizeof sm2.reserved - 1] = 0xA5;
  struct Case {
    void *(*copyIn)(void *);
    void *item;
    size_t size;
  } cases[] = {{GMFileNewNode, &file, sizeof file}, {GMSymmKeyNewNode, &key, sizeof key},
               {GMSm2CtxNewNode, &sm2, sizeof sm2}};
  for (const Case &c : cases) {
    void *copy = c.copyIn(c.item);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, c.item);
    EXPECT_EQ(std::memcmp(copy, c.item, c.size), 0);
    // What the free callback does before the memory goes: the node's key bytes wiped, every one of them.
    qe::gm::WipeNode(copy);
    const u8 *bytes = static_cast<const u8 *>(copy);
    EXPECT_EQ(std::count(bytes, bytes + c.size, 0), static_cast<std::ptrdiff_t>(c.size));
    EXPECT_EQ(GMTokenFreeNode(copy), 0u);
    EXPECT_EQ(c.copyIn(nullptr), nullptr);
  }
  EXPECT_EQ(GMTokenFreeNode(nullptr), 0u);
}

TEST(GMNodes, ApplicationCleanUpMatchesByApplicationNameOrIndexOnly) {
  // Each stored item, a key of the same application that differs in everything else, and one of another.
  BlkGMFileNodeTag file{}, fileSame{}, fileOther{};
  std::strcpy(file.appName, "APP1"), std::strcpy(file.name, "one"), file.handle = 1;
  std::strcpy(fileSame.appName, "APP1"), std::strcpy(fileSame.name, "two"), fileSame.handle = 2;
  std::strcpy(fileOther.appName, "APP2"), std::strcpy(fileOther.name, "one"), fileOther.handle = 1;
  BlkGMSKeyNodeTag key{}, keySame{}, keyOther{};
  key.app = 3, key.cnt = 1, key.keyId = 9;
  keySame.app = 3, keySame.cnt = 4, keySame.keyId = 2;
  keyOther.app = 4, keyOther.cnt = 1, keyOther.keyId = 9;
  BlkGMSm2CtxNodeTag sm2{}, sm2Same{}, sm2Other{};
  sm2.app = 5, sm2.cnt = 1, sm2.keySpec = 1;
  sm2Same.app = 5, sm2Same.cnt = 2, sm2Same.keySpec = 2;
  sm2Other.app = 6, sm2Other.cnt = 1, sm2Other.keySpec = 1;
  struct Case {
    int (*compare)(void *, void *);
    void *stored, *same, *other;
  } cases[] = {{GMFileDeleteNodeCmpAppName, &file, &fileSame, &fileOther},
               {GMSymmKeyDeleteNodeCmpAppIndex, &key, &keySame, &keyOther},
               {GMSm2CtxDeleteNodeCmpAppIndex, &sm2, &sm2Same, &sm2Other}};
  for (const Case &c : cases) {
    EXPECT_EQ(c.compare(c.stored, c.same), 0);
    EXPECT_EQ(c.compare(c.stored, c.other), 1);
  }
}

TEST(GMConvertCntInfo, FillsTheSevenWordsFromKeyInformationAndAttributeSizes) {
  struct Case {
    BlkGMTokenKeyInfoTag info;
    BlkCntAttrTag want;
  } cases[] = {
      {{1, 1, 1, 32, 1, {}, 700}, {7, 1, 256, 700, 30, 20, 10}},
      {{1, 0, 0, 256, 0, {}, 0}, {1, 0, 2048, 0, 30, 20, 10}},
      {{0, 0, 1, 32, 5, {}, 9}, {4, 5, 0, 9, 30, 20, 10}},  // no key length for other algorithms
  };
  const BlkGMTokenKeyAttrTag attr{{10, 30, 20}};  // sizes of object kinds 1, 2, 3
  for (const Case &c : cases) {
    BlkCntAttrTag out{};
    std::memset(&out, 0xFF, sizeof out);
    ASSERT_EQ(GMConvertCntInfo(&c.info, &attr, &out), 0u);
    EXPECT_EQ(std::memcmp(&out, &c.want, sizeof out), 0)
        << out.flags << " " << out.algorithm << " " << out.bits << " " << out.certLen << " " << out.publicAttr;
  }
  BlkCntAttrTag out{};
  EXPECT_EQ(GMConvertCntInfo(nullptr, &attr, &out), QE_ERR_INVALID_PARAM);
  // An attribute size no object can have, of any kind, is the card's failure; the bound itself is a size.
  const BlkGMTokenKeyInfoTag key{1, 1, 0, 32, 1, {}, 0};
  const std::pair<u32, u32> claims[] = {
      {kTokenObjectMax + 1, kTokenBadCardData}, {0x8000000, kTokenBadCardData}, {kTokenObjectMax, 0}};
  for (u32 kind = 0; kind < 3; ++kind)
    for (const auto &[size, rc] : claims) {
      BlkGMTokenKeyAttrTag claimed{{10, 30, 20}};
      claimed.sizes[kind] = size;
      EXPECT_EQ(GMConvertCntInfo(&key, &claimed, &out), rc) << kind << " " << size;
    }
}

}  // namespace
