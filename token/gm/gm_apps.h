// Applications and containers of a GM token as the family keeps them: per-process nodes in the context
// (application node k has index k; container nodes have index 0x8000 | position) and shared records in the
// token's block, found by name. Index 0 is the default application when the product uses one, 255 the
// pseudo application of token-level operations, container index 0xFFFF a dummy container.
#pragma once

#include "common/runtime/qe_types.h"
#include "token/funclist/container_info.h"
#include "token/gm/gm_context.h"

// Resolves an application index; reopen 1 takes or reopens the shared record on the card as needed.
// Without reopen *record may come back null.
QE_API u32 gmGetAppInfo2(BlkGMTokenMngInfoTag *ctx, u32 index, u32 reopen, BlkAppNodeTag **node,
                         BlkAppIdInfoTag **record);
QE_API u32 gmGetAppInfo(BlkGMTokenMngInfoTag *ctx, u32 index, BlkAppIdInfoTag **record);
// A free shared record and a free node for name, taken together and zero-filled (the node's index set; the
// default application's name takes node 0 when it is free): 0xE0603108 when either is missing.
QE_API u32 gmFindFreeAppInfo(BlkGMTokenMngInfoTag *ctx, const char *name, BlkAppNodeTag **node,
                             BlkAppIdInfoTag **record);
// Opens by name: one more open in this process; a card command only when no valid shared record exists.
QE_API u32 gmOpenApp(BlkGMTokenMngInfoTag *ctx, const char *name, BlkAppNodeTag **node, BlkAppIdInfoTag **record);
// One open less (all of this process's with force or noCard); the card application is closed when the last
// process lets go, unless noCard. Never fails.
QE_API u32 gmCloseApp(BlkGMTokenMngInfoTag *ctx, u32 index, u32 noCard, u32 force);
QE_API u32 gmInvalidateAppShmInfo(BlkGMTokenMngInfoTag *ctx);
// The container cache emptied and every shared container record zero-filled.
QE_API u32 gmClearAllShmCntInfo(BlkGMTokenMngInfoTag *ctx);

// Resolves a container index of an application; the record's information is read from the card at first use.
QE_API u32 gmAssertCntInfo2(BlkGMTokenMngInfoTag *ctx, const BlkAppIdInfoTag *app, u32 index, BlkCntNodeTag **node,
                            BlkGMTokenCntInfoTag **record);
QE_API u32 gmAssertCntInfo(BlkGMTokenMngInfoTag *ctx, const BlkAppIdInfoTag *app, u32 index,
                           BlkGMTokenCntInfoTag **record);
// The node and record of a container by name, opening it on the card when neither is known.
QE_API u32 gmAssertOpenCnt(BlkGMTokenMngInfoTag *ctx, const BlkAppIdInfoTag *app, const char *name,
                           BlkCntNodeTag **node, BlkGMTokenCntInfoTag **record);
// The container-information words of one key: its key information and the sizes of its stored attributes.
// 0xE0600007 for a missing argument.
QE_API u32 GMConvertCntInfo(const BlkGMTokenKeyInfoTag *info, const BlkGMTokenKeyAttrTag *attr, BlkCntAttrTag *out);
// Before a key of algorithm (0 RSA, 1 SM2) goes into keySpec: the other side's algorithm must match.
QE_API u32 gmtokenCheckCntAlgType(const BlkGMTokenCntInfoTag *record, u32 algorithm, u32 keySpec);

// The token operations of applications and containers (function-list slots 33 to 46 and 50).
QE_API u32 GMAppCreate(u32 slot, const char *name, const u8 *soPin, u32 soPinLen, u32 soRetries, const u8 *userPin,
                       u32 userPinLen, u32 userRetries, u32 createFileRights, u32 *index);
QE_API u32 GMAppEnum(u32 slot, char *out, u32 *len);
QE_API u32 GMAppDelete(u32 slot, const char *name);
QE_API u32 GMAppOpen(u32 slot, const char *name, u32 *index);
QE_API u32 GMAppGetId(u32 slot, u32 index, u32 *id);
QE_API u32 GMAppClose(u32 slot, u32 index);
QE_API u32 GMAppClearSecureState(u32 slot, u32 index);
QE_API u32 GMAppGetInfo(u32 slot, u32 index, void *out);
QE_API u32 GMCntGetId(u32 slot, u32 app, u32 cnt, u32 *id);
QE_API u32 GMCntList(u32 slot, u32 app, u32 *indices, u32 *count);
QE_API u32 GMCntListName(u32 slot, u32 app, char *names, u32 *len);
QE_API u32 GMCntFind(u32 slot, u32 app, const char *name, u32 *index);
QE_API u32 GMCntCreate(u32 slot, u32 app, const char *name, u32 *index);
QE_API u32 GMCntDelete(u32 slot, u32 app, u32 cnt, u32 what);
QE_API u32 GMCntGetInfo(u32 slot, u32 app, u32 cnt, void *out);

// The application information record of GMAppGetInfo.
#pragma pack(push, 1)
struct BlkGMAppInfoTag {
  u32 zero;
  u32 size;  // 49
  char name[33];
  u32 openExtended;
  u32 openByte11;
};
#pragma pack(pop)
static_assert(sizeof(BlkGMAppInfoTag) == 49);
