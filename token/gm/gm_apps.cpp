// GM applications: the per-process application nodes, the shared application records with their open
// counts, and the operations that create, list, open, close and delete applications on the card.
#include "token/gm/gm_apps.h"

#include <cstring>
#include <vector>

#include "common/runtime/qe_memory.h"
#include "common/runtime/qe_result.h"
#include "common/runtime/size_query.h"
#include "token/shared/product_config.h"
#include "token/gm/gm_cnt_cache.h"
#include "token/gm/gm_cos.h"
#include "token/gm/gm_hooks.h"
#include "token/gm/gm_pin.h"
#include "token/gm/gm_platform.h"
#include "token/gm/gm_result.h"
#include "token/usb/usb_result.h"

using namespace qe::gm;

namespace {

// 32 name characters and the closing zero. A strnlen bounded by this width that returns 33 means
// the name is too long.
constexpr u32 kNameWidth = 33;
constexpr u32 kAppListRoom = 8449;

// Searches the nodes of this process only. RecordByName does the same for the shared records, and
// an application can be present in one and absent from the other.
BlkAppNodeTag *NodeByName(BlkGMTokenMngInfoTag *ctx, const char *name) {
  for (BlkAppNodeTag &n : ctx->apps)
    if (NameIs(n.name, kNameWidth, name)) return &n;
  return nullptr;
}

BlkAppIdInfoTag *RecordByName(BlkGMTokenMngInfoTag *ctx, const char *name) {
  for (u32 k = 0; k < kGMAppCount; ++k)
    if (NameIs(AppRecord(ctx, k)->name, kNameWidth, name)) return AppRecord(ctx, k);
  return nullptr;
}

// An empty name marks a free record. The record is zero-filled but not claimed: it stays free
// until CardOpen writes a name into it, so two calls in a row return the same one. The loop stops
// before the pseudo application's record, which is never handed out.
BlkAppIdInfoTag *FreeRecord(BlkGMTokenMngInfoTag *ctx) {
  for (u32 k = 0; k < kGMPseudoApp; ++k) {
    BlkAppIdInfoTag *r = AppRecord(ctx, k);
    if (r->name[0] == 0) {
      std::memset(r, 0, sizeof *r);
      return r;
    }
  }
  return nullptr;
}

bool IsDefaultAppName(const BlkPlatParamTag *cfg, const char *name) {
  return cfg->gmDefaultAppFlag == 1 && cfg->appName[0] != 0 && NameIs(cfg->appName, kNameWidth, name);
}

// The default application always takes node 0, unless node 0 is in use; others the first free node of
// 1..254.
BlkAppNodeTag *FreeNode(BlkGMTokenMngInfoTag *ctx, const char *name) {
  const BlkPlatParamTag *cfg = nullptr;
  if (ProductConfig(&cfg) != 0) return nullptr;
  if (IsDefaultAppName(cfg, name)) {
    // With node 0 in use the default application gets no node at all, even when others are free.
    if (ctx->apps[0].name[0] != 0) return nullptr;
    std::memset(&ctx->apps[0], 0, sizeof ctx->apps[0]);
    return &ctx->apps[0];
  }
  for (u32 k = 1; k < kGMPseudoApp; ++k) {
    BlkAppNodeTag &n = ctx->apps[k];
    if (n.name[0] == 0) {
      std::memset(&n, 0, sizeof n);
      // The clear wiped the index, and gmGetAppInfo2 rejects a node whose index differs from its
      // position. Node 0 needs no such step.
      n.index = k;
      return &n;
    }
  }
  return nullptr;
}

// Zeroing the name and the open count is what makes the node free again.
void ClearNode(BlkAppNodeTag *node) { QeMemSafeClear(node, sizeof *node); }

// Opens the application on the card into record: the card id and the open answer's fields; the record's
// PIN and fingerprint information start empty and its shared open count goes up by one.
u32 CardOpen(BlkGMTokenMngInfoTag *ctx, const char *name, BlkAppIdInfoTag *record) {
  // The card is asked first, so a failed open leaves the record as it was. The name must not point
  // into the record, which is cleared before the name is copied.
  BlkGMAppOpenTag open;
  if (u32 rc = GMCosAppOpen(ctx->slot, name, static_cast<u32>(strnlen(name, kNameWidth)), &open); rc != 0)
    return rc;
  const u8 *b = open.bytes;
  // The answer's fields are copied out by byte position: the card id is at bytes 8 and 9, the word
  // at 6 and 7. The last two fields take bytes 10 to 13 and 14 to 17.
  u16 id16, word6;
  std::memcpy(&id16, b + 8, 2);
  std::memcpy(&word6, b + 6, 2);
  // Saved because the clear below wipes it with the rest. The clear also drops the invalid flag,
  // so a reopened record counts as valid again.
  const u32 count = record->sharedOpenCount;
  QeMemSafeClear(record, sizeof *record);
  record->appId = id16;
  SetName(record->name, kNameWidth, name);
  std::memcpy(&record->openWord0, b, 4);
  record->openByte4 = b[4];
  record->openByte5 = b[5];
  record->openWord6 = word6;
  std::memcpy(&record->openExtended, b + 10, 4);
  std::memcpy(&record->openByte11, b + 14, 4);
  record->sharedOpenCount = count + 1;
  return 0;
}

// What this process holds for an application: items of the key and file operations, its container nodes
// and its cached PIN and fingerprint token.
void ClearLocalAppInfo(BlkGMTokenMngInfoTag *ctx, BlkAppNodeTag *node) {
  // Needs the node's index and name intact, so callers run this before ClearNode. It leaves both
  // in place and does not free the node.
  DropAppItems(ctx, node->index, node->name);
  for (BlkCntNodeTag &c : ctx->cnts)
    if (NameIs(c.appName, kNameWidth, node->name)) std::memset(&c, 0, sizeof c);
  QeMemSafeClear(node->cachedPin, sizeof node->cachedPin);
  QeMemSafeClear(node->cachedFp, sizeof node->cachedFp);
}

// What every process holds for an application: its cached certificates and objects, its container records
// and its fingerprint list.
void ClearShmAppInfo(BlkGMTokenMngInfoTag *ctx, BlkAppIdInfoTag *record) {
  // The record's card id and name are the keys for every step here, so the record itself is
  // cleared last.
  gmCntCacheDeleteWithApp(ctx, record->appId);
  // The name test keeps free records out: a zeroed one has appId 0 and would otherwise match an
  // application whose card id is 0.
  for (u32 k = 0; k < kGMCntCount; ++k)
    if (CntRecord(ctx, k)->appId == record->appId && CntRecord(ctx, k)->name[0] != 0)
      QeMemSafeClear(CntRecord(ctx, k), sizeof(BlkGMTokenCntInfoTag));
  for (u32 k = 0; k < kGMFpListCount; ++k)
    if (NameIs(reinterpret_cast<const char *>(FpList(ctx, k) + 4), kNameWidth, record->name)) {  // name at 4
      QeMemSafeClear(FpList(ctx, k), kGMFpListSize);
      break;
    }
  QeMemSafeClear(record, sizeof *record);
}

}  // namespace

// Turns an application index into its node and shared record. With reopen 0 nothing is sent to the
// card and the record may come back null with result 0. With reopen set, a missing or invalid
// record is first restored by opening the application on the card.
QE_API u32 gmGetAppInfo2(BlkGMTokenMngInfoTag *ctx, u32 index, u32 reopen, BlkAppNodeTag **nodeOut,
                         BlkAppIdInfoTag **recordOut) {
  if (index > kGMPseudoApp) return GM_ERR_BAD_INDEX;
  if (ctx == nullptr || ctx->block == nullptr) return GM_ERR_NO_CONTEXT;
  BlkAppNodeTag *node = &ctx->apps[index];
  // The pseudo application has no card state: its node and record are rebuilt on each call with
  // all-ones counts, and no open command is sent for it.
  if (index == kGMPseudoApp) {
    std::memset(node, 0, sizeof *node);
    node->index = kGMPseudoApp;
    node->openCount = 0xFFFFFFFF;
    BlkAppIdInfoTag *r = AppRecord(ctx, kGMPseudoApp);
    std::memset(r, 0, sizeof *r);
    r->appId = 0xFFFF;
    r->flags = 0xFFFFFFFF;
    r->sharedOpenCount = 0xFFFFFFFF;
    if (nodeOut != nullptr) *nodeOut = node;
    if (recordOut != nullptr) *recordOut = r;
    return 0;
  }
  if (node->index != index || node->name[0] == 0 || node->openCount == 0) return GM_ERR_NOT_FOUND;
  BlkAppIdInfoTag *record = RecordByName(ctx, node->name);
  if (reopen) {
    if (record == nullptr) {
      record = FreeRecord(ctx);
      if (record == nullptr) return GM_ERR_NOT_FOUND;
      // On failure the record is cleared, so it stays free for the next application.
      if (u32 rc = CardOpen(ctx, node->name, record); rc != 0) return QeMemSafeClear(record, sizeof *record), rc;
    } else if (record->flags & kAppFlagInvalid) {
      // CardOpen adds one to the shared count, which is taken back below: a count of 2 becomes 3
      // and then 2 again. A count of 0 becomes 1 and stays there, since the application now has an
      // opener.
      if (u32 rc = CardOpen(ctx, node->name, record); rc != 0) return rc;
      // A reopen is not a further opener.
      if (record->sharedOpenCount >= 2) record->sharedOpenCount -= 1;
    }
  }
  if (nodeOut != nullptr) *nodeOut = node;
  if (recordOut != nullptr) *recordOut = record;
  return 0;
}

// Only finds a free pair and claims neither. Both stay free until a name is written into them, so
// the caller must fill them before anything else looks for room.
QE_API u32 gmFindFreeAppInfo(BlkGMTokenMngInfoTag *ctx, const char *name, BlkAppNodeTag **nodeOut,
                             BlkAppIdInfoTag **recordOut) {
  if (ctx == nullptr || ctx->block == nullptr) return GM_ERR_NO_CONTEXT;
  if (name == nullptr || nodeOut == nullptr || recordOut == nullptr) return GM_ERR_PARAM;
  // The record first: a free one stays free when it is zero-filled and no node is found after it.
  BlkAppIdInfoTag *record = FreeRecord(ctx);
  if (record == nullptr) return GM_ERR_NO_ROOM;
  BlkAppNodeTag *node = FreeNode(ctx, name);
  if (node == nullptr) return GM_ERR_NO_ROOM;
  *nodeOut = node;
  *recordOut = record;
  return 0;
}

// The variant for callers that need a usable card id: it asks for a reopen and does not accept a
// null record. On failure the output is left untouched.
QE_API u32 gmGetAppInfo(BlkGMTokenMngInfoTag *ctx, u32 index, BlkAppIdInfoTag **record) {
  BlkAppIdInfoTag *r = nullptr;
  if (u32 rc = gmGetAppInfo2(ctx, index, 1, nullptr, &r); rc != 0) return rc;
  if (r == nullptr) return GM_ERR_NOT_FOUND;
  *record = r;
  return 0;
}

// Two counts work together here. The node's openCount counts the opens of this process, while the
// record's sharedOpenCount goes up once for a process that newly takes a node. The card is
// contacted only when no valid shared record exists.
QE_API u32 gmOpenApp(BlkGMTokenMngInfoTag *ctx, const char *name, BlkAppNodeTag **nodeOut,
                     BlkAppIdInfoTag **recordOut) {
  if (ctx == nullptr || ctx->block == nullptr) return GM_ERR_NO_CONTEXT;
  // Names the card cannot carry are refused before any node or record is taken.
  if (name == nullptr || name[0] == 0 || strnlen(name, kNameWidth) >= kNameWidth) return GM_ERR_PARAM;
  BlkAppNodeTag *node = NodeByName(ctx, name);
  BlkAppIdInfoTag *record = RecordByName(ctx, name);
  const bool valid = record != nullptr && (record->flags & kAppFlagInvalid) == 0;
  bool takenNode = false, takenRecord = false, cardOpen = false;
  u32 before = 0;
  // This process is already counted in the shared record, so only its own count rises.
  if (node != nullptr && valid) {
    node->openCount += 1;
  } else {
    if (node == nullptr) {
      node = FreeNode(ctx, name);
      if (node == nullptr) return GM_ERR_NO_ROOM;
      takenNode = true;
    }
    // 0 for a fresh node. A node whose record became invalid keeps its earlier opens: with 2
    // before, the open ends at 3.
    before = node->openCount;
    if (record == nullptr) {
      record = FreeRecord(ctx);
      if (record == nullptr) {
        // Only a node taken in this call is given back; one that was already open keeps its opens.
        if (takenNode) ClearNode(node);
        return GM_ERR_NO_ROOM;
      }
      takenRecord = true;
      cardOpen = true;
    } else if (!valid) {
      cardOpen = true;
    } else {
      // Recorded valid by another process: one more opener, no card command.
      record->sharedOpenCount += 1;
    }
    if (cardOpen) {
      // True when an existing but invalid record is opened again, false for a record taken just
      // now.
      const bool reopen = !takenRecord;
      // Taken before CardOpen raises it. If this process already had a node, a shared count of 2
      // goes to 3 and is set back to 2. If the node is new, 3 stands, because this process is a
      // further opener.
      const u32 count = record->sharedOpenCount;
      if (u32 rc = CardOpen(ctx, name, record); rc != 0) {
        if (takenNode) ClearNode(node);
        if (takenRecord) QeMemSafeClear(record, sizeof *record);
        return rc;
      }
      // A reopen of a record this process already counted is not a further opener.
      if (reopen && !takenNode) record->sharedOpenCount = count;
    }
    // A new node gets its name only after everything that can fail, and with the name it stops
    // being free.
    SetName(node->name, kNameWidth, name);
    node->openCount = before + 1;
  }
  if (nodeOut != nullptr) *nodeOut = node;
  if (recordOut != nullptr) *recordOut = record;
  return 0;
}

// Undoes one open, or all opens of this process when noCard or force is set. Local data goes with
// the last local open; the card's application and the shared data go with the last process. An
// index that is not open answers 0, so closing twice does no harm.
QE_API u32 gmCloseApp(BlkGMTokenMngInfoTag *ctx, u32 index, u32 noCard, u32 force) {
  BlkAppNodeTag *node = nullptr;
  BlkAppIdInfoTag *record = nullptr;
  if (gmGetAppInfo2(ctx, index, 0, &node, &record) != 0 || node == nullptr) return 0;
  if (index == kGMPseudoApp) return 0;
  if (node->openCount == 0) return ClearNode(node), 0u;
  // With 3 opens a plain close leaves 2 and returns just below. With force or noCard the count
  // drops to 0 at once and the full cleanup runs.
  const u32 count = force || noCard ? 0 : node->openCount - 1;
  if (count != 0) {
    node->openCount = count;
    return 0;
  }
  ClearLocalAppInfo(ctx, node);
  if (record != nullptr) {
    // Tested first because decrementing 0 would wrap to a huge count and the record would never be
    // released.
    if (record->sharedOpenCount == 0) {
      QeMemSafeClear(record, sizeof *record);
    } else if (--record->sharedOpenCount == 0) {
      // The result of the card's close is ignored, so the shared data is cleared even when the
      // command fails. With noCard the command is not sent.
      if (!noCard) GMCosAppClose(ctx->slot, static_cast<u16>(record->appId));
      ClearShmAppInfo(ctx, record);
    }
  }
  ClearNode(node);
  return 0;
}

// Creates the application on the card and then opens it through gmOpenApp, so a successful caller
// holds one open and has to close it. The index is written only on success.
QE_API u32 GMAppCreate(u32 slot, const char *name, const u8 *soPin, u32 soPinLen, u32 soRetries, const u8 *userPin,
                       u32 userPinLen, u32 userRetries, u32 createFileRights, u32 *index) {
  BlkGMTokenMngInfoTag *ctx = nullptr;
  if (u32 rc = Connected(slot, &ctx); rc != 0) return rc;
  if (u32 rc = RefreshTokenInfo(ctx); rc != 0) return rc;
  // The card keeps names in 32 bytes and PINs in 16: longer ones are refused, never cut (a cut PIN could
  // never be verified again).
  if (name == nullptr || name[0] == 0 || strnlen(name, kNameWidth) > 32) return GM_ERR_PARAM;
  if (soPinLen > 16 || userPinLen > 16 || (soPin == nullptr && soPinLen != 0) ||
      (userPin == nullptr && userPinLen != 0))
    return GM_ERR_PARAM;
  // Looks at this process's nodes only; a name that exists on the card but is not open here is
  // left for the card to judge.
  if (NodeByName(ctx, name) != nullptr) return GM_ERR_APP_OPEN;
  const BlkPlatParamTag *cfg = nullptr;
  if (u32 rc = ProductConfig(&cfg); rc != 0) return rc;
  const BlkGMTokenInfoTag *info = TokenInfo(ctx);
  // Zero-filled, so a name or PIN shorter than its field is padded with zeros.
  BlkGMAppCreateTag data{};
  std::memcpy(data.name, name, strnlen(name, 32));
  if (soPinLen != 0) std::memcpy(data.adminPin, soPin, soPinLen);
  data.adminPinRetry = soRetries;
  if (userPinLen != 0) std::memcpy(data.userPin, userPin, userPinLen);
  data.userPinRetry = userRetries;
  data.createFileRights = createFileRights;
  // All ones in the token information is sent as 0. Other values are cut to the field's width, so
  // 0x102 would go out as 0x02 in these one-byte fields.
  data.reserved[0] = static_cast<u8>(info->ext1 == 0xFFFFFFFF ? 0 : info->ext1);
  data.reserved[1] = static_cast<u8>(info->ext2 == 0xFFFFFFFF ? 0 : info->ext2);
  data.lastWord = static_cast<u16>(info->lastWord == 0xFFFFFFFF ? 0 : info->lastWord);
  u32 rc = 0;
  // The default application, or any application in extended APDU mode, is created with the
  // extended command, whose two extra parameters come from a hook. An empty hook ends in an error
  // with nothing sent to the card.
  if (IsDefaultAppName(cfg, name) || ctx->extApduMode == 1) {
    u32 a = 0, b = 0;
    rc = Hooks().ExAppCreateParam == nullptr ? QE_ERR_INVALID_DATA : Hooks().ExAppCreateParam(slot, name, &a, &b);
    if (rc == 0) rc = GMCos_Ex_AppCreate(slot, &data, a, b);
  } else {
    rc = GMCosAppCreate(slot, &data);
  }
  // The structure holds both PINs, so it is wiped before the result is examined, on success and
  // failure alike.
  QeMemSafeClear(&data, sizeof data);
  if (rc != 0) return rc;
  BlkAppNodeTag *node = nullptr;
  if (u32 r = gmOpenApp(ctx, name, &node, nullptr); r != 0) return r;
  if (index != nullptr) *index = node->index;
  // The token information held so far was read before the application existed.
  InvalidateTokenInfo(ctx);
  return 0;
}

QE_API u32 GMAppEnum(u32 slot, char *out, u32 *len) {
  BlkGMTokenMngInfoTag *ctx = nullptr;
  if (u32 rc = Connected(slot, &ctx); rc != 0) return rc;
  // The whole list is read from the card into this buffer on each call, and QeGetReturnData then
  // deals with the caller's buffer and length.
  std::vector<u8> names(kAppListRoom);
  u32 n = kAppListRoom;
  if (u32 rc = GMCosAppEnum(slot, names.data(), &n); rc != 0) return rc;
  return QeGetReturnData(names.data(), n, out, len);
}

QE_API u32 GMAppDelete(u32 slot, const char *name) {
  BlkGMTokenMngInfoTag *ctx = nullptr;
  if (u32 rc = Connected(slot, &ctx); rc != 0) return rc;
  if (name == nullptr || name[0] == 0 || strnlen(name, kNameWidth) > 32) return GM_ERR_PARAM;
  // The card goes first: if it refuses, no local or shared state has been touched. The application
  // need not be open in this process. The strlen is bounded by the length check above.
  if (u32 rc = GMCosAppDelete(slot, name, static_cast<u32>(strlen(name))); rc != 0) return rc;
  if (BlkAppNodeTag *node = NodeByName(ctx, name); node != nullptr) {
    ClearLocalAppInfo(ctx, node);
    // An all-zero record overwrites the cached entries of PIN types 1 and 6. This needs
    // node->index, so it comes before ClearNode.
    static const u8 kZero[72] = {};
    GMTokenCachePinSet(slot, node->index, 1, kZero);
    GMTokenCachePinSet(slot, node->index, 6, kZero);
    ClearNode(node);
  }
  // Every process's view of the deleted application goes, not only this one's: a record left valid would
  // hand another process a card id that no longer exists.
  if (BlkAppIdInfoTag *record = RecordByName(ctx, name); record != nullptr) ClearShmAppInfo(ctx, record);
  // Raised only after the shared record is cleared, so a process that reacts to the event no
  // longer finds the application there.
  gmSetEvent(ctx, 0x10);
  InvalidateTokenInfo(ctx);
  return 0;
}

// Each successful open adds to the node's count and needs its own GMAppClose.
QE_API u32 GMAppOpen(u32 slot, const char *name, u32 *index) {
  BlkGMTokenMngInfoTag *ctx = nullptr;
  if (u32 rc = Connected(slot, &ctx); rc != 0) return rc;
  BlkAppNodeTag *node = nullptr;
  if (u32 rc = gmOpenApp(ctx, name, &node, nullptr); rc != 0) return rc;
  if (index != nullptr) *index = node->index;
  return 0;
}

// Gives the card's id, not the index. The lookup may reopen the application on the card first; the
// pseudo application answers 0xFFFF.
QE_API u32 GMAppGetId(u32 slot, u32 index, u32 *id) {
  BlkGMTokenMngInfoTag *ctx = nullptr;
  if (u32 rc = Connected(slot, &ctx); rc != 0) return rc;
  if (id == nullptr) return GM_ERR_PARAM;
  BlkAppIdInfoTag *record = nullptr;
  if (u32 rc = gmGetAppInfo(ctx, index, &record); rc != 0) return rc;
  *id = record->appId;
  return 0;
}

QE_API u32 GMAppClose(u32 slot, u32 index) {
  BlkGMTokenMngInfoTag *ctx = nullptr;
  if (u32 rc = Connected(slot, &ctx); rc != 0) return rc;
  // Neither noCard nor force: one open is undone, and the card hears of it only when the last
  // process lets go.
  return gmCloseApp(ctx, index, 0, 0);
}

QE_API u32 GMAppClearSecureState(u32 slot, u32 index) {
  BlkGMTokenMngInfoTag *ctx = nullptr;
  if (u32 rc = Connected(slot, &ctx); rc != 0) return rc;
  if (u32 rc = RefreshTokenInfo(ctx); rc != 0) return rc;
  BlkAppIdInfoTag *record = nullptr;
  if (u32 rc = gmGetAppInfo(ctx, index, &record); rc != 0) return rc;
  // The card's state is cleared before the cached PIN data, and a card failure returns with the
  // cache unchanged. The cast loses nothing, since CardOpen stores a 16-bit id and the pseudo
  // application's is 0xFFFF.
  if (u32 rc = GMCosClearAppSecureState(slot, static_cast<u16>(record->appId)); rc != 0) return rc;
  static const u8 kZero[72] = {};
  // The fingerprint entry, type 6, is reset only for device class 5 with user fingerprints. In
  // other cases only the type 1 entry below is overwritten.
  if (TokenInfo(ctx)->deviceClass == 5 && HasUserFingerprints(ctx, record)) {
    if (u32 rc = GMCosGetFpInfo(slot, static_cast<u16>(record->appId), 1, 1, nullptr, nullptr, nullptr); rc != 0)
      return rc;
    if (u32 rc = GMTokenCachePinSet(slot, index, 6, kZero); rc != 0) return rc;
  }
  return GMTokenCachePinSet(slot, index, 1, kZero);
}

QE_API u32 GMAppGetInfo(u32 slot, u32 index, void *out) {
  BlkGMTokenMngInfoTag *ctx = nullptr;
  if (u32 rc = Connected(slot, &ctx); rc != 0) return rc;
  if (out == nullptr) return GM_ERR_PARAM;
  BlkAppIdInfoTag *record = nullptr;
  if (u32 rc = gmGetAppInfo(ctx, index, &record); rc != 0) return rc;
  BlkGMAppInfoTag info{};
  // The caller passes no length, so out must have room for a whole BlkGMAppInfoTag.
  info.size = sizeof info;
  std::memcpy(info.name, record->name, sizeof info.name);
  // Ends the name even if the copied bytes fill the field without a zero.
  info.name[sizeof info.name - 1] = 0;
  info.openExtended = record->openExtended;
  info.openByte11 = record->openByte11;
  std::memcpy(out, &info, sizeof info);
  return 0;
}
