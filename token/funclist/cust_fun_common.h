// The common customer hook table: [1] the product configuration getter, [2] and [3] the fillers of the Fat
// and GM token function lists, [4] empty.
#pragma once

#include "token/funclist/token_funclist.h"

struct BlkCustFunCommonTag {
  u64 size;  // 0x28: the whole table in bytes, size word included
  u32 (*GetProductConfigCfg)(void **record);
  PFN_TokenGetFunList PlatformFatTokenGetFunList;
  PFN_TokenGetFunList PlatformGMTokenGetFunList;
  void *reserved;
};
static_assert(sizeof(void *) != 8 || sizeof(BlkCustFunCommonTag) == 0x28);

QE_API const BlkCustFunCommonTag gc_blkCustFunCommon;  // a declaration: extern "C" without braces

// Entries [2] and [3]: the family's filler, or 0xE0600003 (an empty entry) when the family is not part of
// this build.
QE_API u32 PlatformFatTokenGetFunList(BlkTokenFunListTag *list);
QE_API u32 PlatformGMTokenGetFunList(BlkTokenFunListTag *list);
