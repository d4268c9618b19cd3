// Applications and containers by name. GM tokens hold applications on the card; the Fat card holds one, and
// the slot layer offers named applications on it either as the single configured application (mode 2) or as
// marker files "<prefix><name>" whose flags byte marks a deleted application (mode 0).
#include <cstring>
#include <string>

#include "common/runtime/size_query.h"
#include "slot/lib/slot_call.h"
#include "slot/lib/slot_files.h"
#include "slot/lib/slot_functions.h"
#include "slot/lib/slot_hooks.h"
#include "token/shared/slot_init_records.h"
#include "token/common/token_records.h"
#include "token/shared/slot_result.h"
#include "token/usb/drv_transport.h"

namespace {

using namespace qe::slot;

constexpr u32 kAppNameMax = 32;
constexpr u32 kCntNameMax = 64;
// Equals 256 names of 32 characters, each with a NUL, and the final NUL: 256 * 33 + 1.
constexpr u32 kAppListRoom = 8449;
constexpr u32 kMarkerSize = 32;
// Offset of the flags byte in a marker. WriteMarker fills it as the third byte, and FindMarker and
// SlotAppDelete access that byte alone.
constexpr u32 kMarkerFlags = 2;
constexpr u8 kMarkerDeleted = 0x1;
constexpr u32 kCntListRoom = 512;
// Fits 512 names of 64 characters, each with a NUL, and the final NUL: 512 * 65 + 1.
constexpr u32 kCntNameListRoom = 33281;

// Looks at no more than most + 1 bytes, which is enough to tell a name that is too long. With a
// limit of 32, a longer name stops the scan at 33 and is refused, as are null and empty names.
bool NameWithin(const char *name, u32 most) {
  if (name == nullptr) return false;
  const size_t len = strnlen(name, static_cast<size_t>(most) + 1);
  return len >= 1 && len <= most;
}

// The configured texts may fill their arrays without a NUL, so the array size bounds the length
// here and in Prefix.
std::string BankAppName(const BlkPlatParamTag &cfg) { return std::string(cfg.appName, strnlen(cfg.appName, sizeof cfg.appName)); }
std::string Prefix(const BlkPlatParamTag &cfg) { return std::string(cfg.appPrefix, strnlen(cfg.appPrefix, sizeof cfg.appPrefix)); }

// The marker file's name, or an empty text when prefix and name exceed a file name.
std::string MarkerName(const BlkPlatParamTag &cfg, const char *name) {
  std::string marker = Prefix(cfg) + name;
  return marker.size() > kFileNameMax ? std::string() : marker;
}

// The marker file of an application and its flags byte: 0xE060310A when there is no marker; a failed read of
// an existing one is returned, never taken for "deleted".
u32 FindMarker(u32 slot, const BlkPlatParamTag &cfg, const char *name, u32 *file, u8 *flags) {
  const std::string marker = MarkerName(cfg, name);
  // The empty text stands for a name that is too long. It has to become an argument error here,
  // because callers treat SLOT_ERR_NOT_FOUND as "no marker yet" and may go on to write one.
  if (marker.empty()) return SLOT_ERR_INVALID_ARG;
  if (u32 rc = slotFileOpenViaName(slot, marker.c_str(), file); rc != 0) return rc;
  return SlotFileRead(slot, *file, flags, kMarkerFlags, 1);
}

u32 WriteMarker(u32 slot, const std::string &marker, u8 retries, u8 flags) {
  u32 file = 0;
  if (u32 rc = SlotFileCreateViaName(slot, marker.c_str(), kMarkerSize, 1, &file); rc != 0) return rc;
  // The first three bytes are the retry count, a 1 and the flags; the other 29 are zero.
  u8 content[kMarkerSize] = {retries, 1, flags};
  return SlotFileWrite(slot, file, content, 0, sizeof content);
}

// The application list of a Fat token in mode 0: the names of the markers that are not deleted, each with
// a NUL; the bank application alone on a token without markers. *len is the list length with its final NUL.
u32 EnumMarkers(u32 slot, const BlkPlatParamTag &cfg, std::string *list) {
  u32 files[512];
  u32 count = 512;
  if (u32 rc = SlotFileEnum(slot, 1, files, &count); rc != 0) return rc;
  const std::string prefix = Prefix(cfg);
  bool deletedSeen = false, overflow = false;
  for (u32 i = 0; i < count; ++i) {
    char name[1024];
    u32 nameLen = sizeof name;
    // A file that cannot be named or read is passed over, so one bad file does not end the
    // listing.
    if (SlotFileGetName(slot, files[i], name, &nameLen) != 0) continue;
    const std::string text(name, strnlen(name, nameLen));
    if (text.empty() || text.compare(0, prefix.size(), prefix) != 0) continue;
    u8 marker[kMarkerSize];
    if (SlotFileRead(slot, files[i], marker, 0, sizeof marker) != 0) continue;
    if ((marker[kMarkerFlags] & kMarkerDeleted) != 0) {
      deletedSeen = true;
      continue;
    }
    const std::string app = text.substr(prefix.size());
    // The 2 covers this name's NUL and the final NUL that SlotAppEnum adds. With 8,420 bytes
    // listed, a 32-character name would need 8,454 and is left out. The loop goes on, as a shorter
    // name may still fit, but the result is then SLOT_ERR_NO_ROOM.
    if (list->size() + app.size() + 2 > kAppListRoom) {
      overflow = true;
      continue;
    }
    list->append(app).push_back('\0');
  }
  // A deleted marker also counts as a sign that the token has been managed by name. Without the
  // deletedSeen test, the bank application would show up again right after it was deleted.
  if (list->empty() && !deletedSeen) list->append(BankAppName(cfg)).push_back('\0');
  return overflow ? SLOT_ERR_NO_ROOM : 0;
}

// The application list of any token: GM from the card, Fat by its mode.
u32 AppList(BlkSlotRecordTag &record, const BlkPlatParamTag &cfg, std::string *list) {
  const u32 slot = record.slot;
  if (record.tokenType == TOKEN_TYPE_GM) {
    std::string buffer(kAppListRoom, '\0');
    u32 n = kAppListRoom;
    if (u32 rc = CallFamily(record.funList.AppEnum, slot, buffer.data(), &n); rc != 0) return rc;
    // The length comes back from the token's function table. It is checked before resize, which
    // would otherwise stretch the text with zero bytes to whatever length was reported.
    if (n > kAppListRoom) return static_cast<u32>(QE_ERR_INVALID_DATA);
    buffer.resize(n);
    while (!buffer.empty() && buffer.back() == '\0') buffer.pop_back();
    // Brings the end of the list to one form, however many NULs the card sent: "A\0B\0\0" is
    // stripped to "A\0B" and becomes "A\0B\0". An answer of NULs alone leaves *list empty.
    if (!buffer.empty()) *list = buffer + '\0';
    return 0;
  }
  if (cfg.fatAppMode == 2) {
    list->append(BankAppName(cfg)).push_back('\0');
    return 0;
  }
  if (cfg.fatAppMode == 0) return EnumMarkers(slot, cfg, list);
  return SLOT_ERR_INVALID_ARG;
}

}  // namespace

QE_API u32 SlotAppEnum(u32 slot, char *names, u32 *len) {
  if (len == nullptr) return SLOT_ERR_INVALID_ARG;
  const BlkPlatParamTag *cfg = nullptr;
  if (u32 rc = GetPlatParam(&cfg); rc != 0) return rc;
  return InTransaction(slot, [&](BlkSlotRecordTag &record) -> u32 {
    std::string list;
    if (u32 rc = AppList(record, *cfg, &list); rc != 0) {
      if (rc == SLOT_ERR_NO_ROOM) *len = static_cast<u32>(list.size()) + 1;
      return rc;
    }
    // Adds the NUL that closes the whole list, so one application "A" gives "A\0\0", three bytes.
    // An empty list is now one byte long, which the next test reports as success with length 0 and
    // names untouched.
    list.push_back('\0');
    if (list.size() < 2) {
      *len = 0;
      return 0u;
    }
    return QeGetReturnData(list.data(), static_cast<u32>(list.size()), names, len);
  });
}

QE_API u32 SlotAppOpen(u32 slot, const char *name, u32 *app) {
  if (!NameWithin(name, kAppNameMax) || app == nullptr) return SLOT_ERR_INVALID_ARG;
  const BlkPlatParamTag *cfg = nullptr;
  if (u32 rc = GetPlatParam(&cfg); rc != 0) return rc;
  return InTransaction(slot, [&](BlkSlotRecordTag &record) -> u32 {
    if (record.tokenType == TOKEN_TYPE_GM) {
      // An application handle keeps the slot in its low byte and the card's application index
      // above it: slot 1 with index 2 gives 0x0201. On a Fat token the handle is the slot id
      // itself, so its index is 0.
      u32 index = 0;
      if (u32 rc = CallFamily(record.funList.AppOpen, slot, name, &index); rc != 0) return rc;
      *app = slot | index << 8;
      return 0u;
    }
    if (cfg->fatAppMode == 2) {
      if (BankAppName(*cfg) != name) return SLOT_ERR_NOT_FOUND;
    } else if (cfg->fatAppMode == 0) {
      u32 file = 0;
      u8 flags = 0;
      // Three outcomes matter: a live marker opens, a deleted one counts as not found, and a
      // missing one leaves only the bank application as a candidate. A read error is passed on and
      // not mistaken for a missing marker.
      const u32 found = FindMarker(slot, *cfg, name, &file, &flags);
      if (found == 0) {
        if ((flags & kMarkerDeleted) != 0) return SLOT_ERR_NOT_FOUND;
      } else if (found == SLOT_ERR_NOT_FOUND) {
        std::string list;
        // c_str() ends at the first NUL, so this compares the first listed name only. Without a
        // marker of its own, the bank application opens only while EnumMarkers offers it as the
        // default. Once another application has a live marker, that name is listed instead and the
        // open is refused.
        if (BankAppName(*cfg) != name || AppList(record, *cfg, &list) != 0 || list.c_str() != BankAppName(*cfg))
          return SLOT_ERR_NOT_FOUND;
      } else {
        return found;
      }
    } else {
      return SLOT_ERR_INVALID_ARG;
    }
    *app = slot;
    return 0u;
  });
}

QE_API u32 SlotAppDelete(u32 slot, const char *name) {
  if (!NameWithin(name, kAppNameMax)) return SLOT_ERR_INVALID_ARG;
  const BlkPlatParamTag *cfg = nullptr;
  if (u32 rc = GetPlatParam(&cfg); rc != 0) return rc;
  return InTransaction(slot, [&](BlkSlotRecordTag &record) -> u32 {
    if (record.tokenType == TOKEN_TYPE_GM) {
      u32 index = 0;
      // The index is not used afterwards. The open has to succeed before the delete is sent, so a
      // name the card cannot open ends the call here.
      if (u32 rc = CallFamily(record.funList.AppOpen, slot, name, &index); rc != 0) return rc;
      if (u32 rc = CallFamily(record.funList.AppDelete, slot, name); rc != 0) return rc;
      // Raised only once the card has deleted the application; its result becomes the result of
      // the call.
      return CallFamily(record.funList.SetEvent, slot, 0x400u);
    }
    if (cfg->fatAppMode == 2) return 0u;
    if (cfg->fatAppMode != 0) return SLOT_ERR_INVALID_ARG;
    u32 file = 0;
    u8 flags = 0;
    const u32 found = FindMarker(slot, *cfg, name, &file, &flags);
    if (found == SLOT_ERR_NOT_FOUND) {
      if (BankAppName(*cfg) != name) return SLOT_ERR_NOT_FOUND;
      // The bank application can exist without a marker, so deleting it means creating one that is
      // already marked deleted. That marker keeps EnumMarkers from offering the default again.
      // MarkerName cannot be empty here, since FindMarker would have answered with an argument
      // error.
      if (u32 rc = WriteMarker(slot, MarkerName(*cfg, name), 0, kMarkerDeleted); rc != 0) return rc;
    } else if (found != 0) {
      return found;
    } else {
      if ((flags & kMarkerDeleted) != 0) return SLOT_ERR_NOT_FOUND;
      // Only the flags byte is written back, with its other bits kept, so the retry count and the
      // rest of the marker stay as they were.
      flags |= kMarkerDeleted;
      if (u32 rc = SlotFileWrite(slot, file, &flags, kMarkerFlags, 1); rc != 0) return rc;
    }
    // The Fat card has one application: deleting a named one removes every container on the token.
    u32 cnts[32];
    u32 count = 32;
    // SlotCntList and SlotCntDelete open transactions of their own on the same slot, so
    // InTransaction has to allow nesting. The slot id serves as the application handle, because
    // the index is 0 on a Fat token.
    if (u32 rc = SlotCntList(slot, cnts, &count); rc != 0) return rc;
    for (u32 i = 0; i < count; ++i)
      if (u32 rc = SlotCntDelete(cnts[i], 0x33); rc != 0) return rc;
    return 0u;
  });
}

QE_API u32 SlotAppClose(u32 app) {
  return InTransaction(SlotOf(app), [&](BlkSlotRecordTag &record) {
    return CallFamily(record.funList.AppClose, SlotOf(app), AppOf(app));
  });
}

QE_API u32 SlotClearSecureState(u32 app) {
  // The guard runs before the transaction is opened, and a nonzero answer ends the call without
  // reaching the token's function table.
  if (u32 rc = RemoteGuard(app); rc != 0) return rc;
  return InTransaction(SlotOf(app), [&](BlkSlotRecordTag &record) {
    return CallFamily(record.funList.AppClearSecureState, SlotOf(app), AppOf(app));
  });
}

QE_API u32 SlotAppGetInfo(u32 app, void *info) {
  if (info == nullptr) return SLOT_ERR_INVALID_ARG;
  return InTransaction(SlotOf(app), [&](BlkSlotRecordTag &record) {
    return CallFamily(record.funList.AppGetInfo, SlotOf(app), AppOf(app), info);
  });
}

// Looks a container up by name and builds its handle: the low 16 bits of app, with the container
// index above them. Application 0x0201 and index 3 give 0x00030201. The output is zeroed once the
// arguments pass, so a failed lookup leaves 0 there and not an old handle.
QE_API u32 SlotCntFind(u32 app, const char *name, u32 *cnt) {
  if (!NameWithin(name, kCntNameMax) || cnt == nullptr) return SLOT_ERR_INVALID_ARG;
  *cnt = 0;
  return InTransaction(SlotOf(app), [&](BlkSlotRecordTag &record) -> u32 {
    u32 index = 0;
    if (u32 rc = CallFamily(record.funList.CntFind, SlotOf(app), AppOf(app), name, &index); rc != 0) return rc;
    *cnt = (app & 0xFFFF) | index << 16;
    return 0u;
  });
}

QE_API u32 SlotCntCreate(u32 app, const char *name, u32 *cnt) {
  if (!NameWithin(name, kCntNameMax) || cnt == nullptr) return SLOT_ERR_INVALID_ARG;
  *cnt = 0;
  return InTransaction(SlotOf(app), [&](BlkSlotRecordTag &record) -> u32 {
    // This hook can veto the creation: a nonzero result is returned before the token is asked to
    // do anything.
    if (PFN_SlotCntCreateBefore before = SlotHooks().CntCreateBefore; before != nullptr)
      if (u32 rc = before(app, name); rc != 0) return rc;
    u32 index = 0;
    if (u32 rc = CallFamily(record.funList.CntCreate, SlotOf(app), AppOf(app), name, &index); rc != 0) return rc;
    *cnt = (app & 0xFFFF) | index << 16;
    // The hook is stored under a general type and called as (app, name, container handle), so
    // whatever is registered must have exactly that signature. It runs when the container already
    // exists, and its result becomes the result of the call.
    if (PFN_SlotHook after = SlotHooks().CntCreateAfter; after != nullptr)
      return reinterpret_cast<u32 (*)(u32, const char *, u32)>(reinterpret_cast<void (*)()>(after))(app, name, *cnt);
    return 0u;
  });
}

QE_API u32 SlotCntDelete(u32 cnt, u32 flags) {
  // Bits 0x01, 0x02, 0x10 and 0x20 may be combined freely, but at least one must be set. Larger
  // values pass only as one of the four listed: 0x33 and 0x1001 are accepted, while 0, 0x04 and
  // 0x1003 are refused.
  const u32 parts = flags & ~0x33u;
  const bool combination = parts == 0 && flags != 0;
  if (!combination && flags != 0x1001 && flags != 0x1002 && flags != 0x2001 && flags != 0x2002)
    return SLOT_ERR_INVALID_ARG;
  return InTransaction(SlotOf(cnt), [&](BlkSlotRecordTag &record) -> u32 {
    // As with creation, a nonzero answer stops the call before the token is touched. The
    // registered function must take (container handle, flags).
    if (PFN_SlotHook before = SlotHooks().CntDeleteBefore; before != nullptr)
      if (u32 rc = reinterpret_cast<u32 (*)(u32, u32)>(reinterpret_cast<void (*)()>(before))(cnt, flags); rc != 0)
        return rc;
    return CallFamily(record.funList.CntDelete, SlotOf(cnt), AppOf(cnt), CntOf(cnt), flags);
  });
}

QE_API u32 SlotCntList(u32 app, u32 *cnts, u32 *count) {
  if (count == nullptr) return SLOT_ERR_INVALID_ARG;
  return InTransaction(SlotOf(app), [&](BlkSlotRecordTag &record) -> u32 {
    u32 list[kCntListRoom];
    u32 n = kCntListRoom;
    if (u32 rc = CallFamily(record.funList.CntList, SlotOf(app), AppOf(app), +list, &n); rc != 0) return rc;
    // Must come before the loop, which would run past the end of list if the reported count were
    // larger than the array.
    if (n > kCntListRoom) return static_cast<u32>(QE_ERR_INVALID_DATA);
    // Turns each index into a full container handle in place, in the layout SlotCntFind uses, so
    // the entries can go straight to SlotCntDelete or SlotCntGetInfo.
    for (u32 i = 0; i < n; ++i) list[i] = list[i] << 16 | (app & 0xFFFF);
    return QeGetReturnCount(list, n, cnts, count, sizeof(u32));
  });
}

QE_API u32 SlotCntListName(u32 app, char *names, u32 *len) {
  if (len == nullptr) return SLOT_ERR_INVALID_ARG;
  return InTransaction(SlotOf(app), [&](BlkSlotRecordTag &record) -> u32 {
    std::string buffer(kCntNameListRoom, '\0');
    u32 n = kCntNameListRoom;
    if (u32 rc = CallFamily(record.funList.CntListName, SlotOf(app), AppOf(app), buffer.data(), &n); rc != 0) return rc;
    if (n > kCntNameListRoom) return static_cast<u32>(QE_ERR_INVALID_DATA);
    // One byte is only the closing NUL of an empty list. It is reported as success with length 0,
    // the same way SlotAppEnum does it.
    if (n <= 1) {
      *len = 0;
      return 0u;
    }
    return QeGetReturnData(buffer.data(), n, names, len);
  });
}

QE_API u32 SlotGetIdViaHandle(u32 handle, u32 kind, u32 what, u32 *id) {
  // The limit on what depends on kind: with kind 0 it may be 0 or 1, with kind 1 also 2. The
  // container id can therefore be asked for only with kind 1.
  if (id == nullptr || kind > 1 || what > kind + 1) return QE_ERR_INVALID_PARAM;
  return InTransaction(SlotOf(handle), [&](BlkSlotRecordTag &record) -> u32 {
    // The slot id is taken from the handle itself; the other two come from the token's function
    // table.
    if (what == 0) {
      *id = SlotOf(handle);
      return 0u;
    }
    if (what == 1) return CallFamily(record.funList.AppGetId, SlotOf(handle), AppOf(handle), id);
    return CallFamily(record.funList.CntGetId, SlotOf(handle), AppOf(handle), CntOf(handle), id);
  });
}

// Creating an application. On a Fat token in mode 0 this re-initialises the whole token (the card holds one
// application): every key and certificate on it is gone afterwards.
QE_API u32 SlotAppCreate(u32 slot, const char *name, const u8 *soPin, u32 soPinLen, u32 soRetry, const u8 *userPin,
                         u32 userPinLen, u32 userRetry, u32 createRights, u32 *app) {
  if (u32 rc = RemoteGuard(slot, name, soPin, soPinLen, soRetry, userPin, userPinLen, userRetry, createRights, app);
      rc != 0)
    return rc;
  return InTransaction(slot, [&](BlkSlotRecordTag &record) -> u32 {
    const BlkPlatParamTag *cfg = nullptr;
    const bool gm = record.tokenType == TOKEN_TYPE_GM;
    if (u32 rc = GetPlatParam(&cfg); rc != 0) return rc;
    // Only a Fat token in mode 0 may do without a name (the token is set up without a marker).
    const bool nameless = name == nullptr && !gm && cfg->fatAppMode == 0;
    if (!nameless && !NameWithin(name, kAppNameMax)) return SLOT_ERR_INVALID_ARG;
    // These limits hold for every token type. The GM branch then narrows them to the configured
    // PIN lengths and also demands an administrator PIN.
    if (userPinLen < 1 || userPinLen > 64 || userPin == nullptr || app == nullptr) return SLOT_ERR_INVALID_ARG;
    if (gm) {
      if (soPin == nullptr || soPinLen < cfg->adminPinMin || soPinLen > cfg->adminPinMax ||
          userPinLen < cfg->userPinMin || userPinLen > cfg->userPinMax)
        return SLOT_ERR_INVALID_ARG;
      u32 index = 0;
      if (u32 rc = CallFamily(record.funList.AppCreate, slot, name, soPin, soPinLen, soRetry, userPin, userPinLen,
                              userRetry, createRights, &index);
          rc != 0)
        return rc;
      *app = slot | index << 8;
      return 0u;
    }
    if (cfg->fatAppMode == 2) {
      // In this mode the application always exists, so creating it by its configured name just
      // returns the handle. The PINs and retry counts are not applied.
      if (name == nullptr || BankAppName(*cfg) != name) return SLOT_ERR_NOT_SUPPORTED;
      *app = slot;
      return 0u;
    }
    if (cfg->fatAppMode != 0) return SLOT_ERR_INVALID_ARG;
    std::string marker;
    if (name != nullptr) {
      marker = MarkerName(*cfg, name);
      if (marker.empty()) return SLOT_ERR_INVALID_ARG;
      u32 file = 0;
      u8 flags = 0;
      // Only a marker whose deleted bit was read may be written again; a failed read is returned, for the
      // next step wipes the token.
      const u32 found = FindMarker(slot, *cfg, name, &file, &flags);
      if (found == 0 && (flags & kMarkerDeleted) == 0) return SLOT_ERR_EXISTS;
      if (found != 0 && found != SLOT_ERR_NOT_FOUND) return found;
    }
    // The label must be read before the token is initialised, because it is passed on in the new
    // record to carry the token's name over.
    BlkTokenInfoTag info{};
    info.size = kTokenInfoSizeV2;
    info.version = 2;
    if (u32 rc = CallFamily(record.funList.GetInfo, slot, &info); rc != 0) return rc;
    BlkTokenInitTag init{};
    init.type = 0;
    // The length reported by the token is capped at the size of the label field, which bounds the
    // copy below.
    init.labelLen = info.labelLen <= sizeof info.label ? info.labelLen : static_cast<u32>(sizeof info.label);
    std::memcpy(init.label, info.label, init.labelLen);
    init.userPinRetries = static_cast<u8>(userRetry);
    // This is the point of no return: the refusals for a bad name, an existing application or a
    // failed read all have to come earlier. A failure after it leaves a token that is initialised
    // but only partly set up.
    if (u32 rc = SlotInitToken(slot, &init); rc != 0) return rc;
    // The fresh token has the configured default PINs; the caller's PINs replace them.
    if (soPin != nullptr)
      if (u32 rc = SlotChangePin(slot, 2, cfg->defaultAdminPin, cfg->defaultAdminPinLen, soPin, soPinLen); rc != 0)
        return rc;
    if (u32 rc = SlotChangePin(slot, 1, cfg->defaultUserPin, cfg->defaultUserPinLen, userPin, userPinLen); rc != 0)
      return rc;
    if (name != nullptr) {
      u32 old = 0;
      // If a marker of this name is still there, it is removed first, so that WriteMarker creates
      // the file anew. A failed open is taken to mean there is nothing to remove.
      if (slotFileOpenViaName(slot, marker.c_str(), &old) == 0)
        if (u32 rc = SlotFileDelete(slot, old); rc != 0) return rc;
      // Written last, with flags 0 for a live application, so the name is recorded only after the
      // PINs have been set.
      if (u32 rc = WriteMarker(slot, marker, static_cast<u8>(soRetry), 0); rc != 0) return rc;
    }
    *app = slot;
    return 0u;
  });
}
