// Files of an application. On a Fat token the on-card objects that hold the applications themselves (names
// beginning with the configured prefix, while the Fat application mode is 0) cannot be created, written or
// deleted here, and the file list leaves them out; reading them is the card's decision.
#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "common/runtime/size_query.h"
#include "slot/lib/slot_files.h"
#include "slot/lib/slot_hooks.h"
#include "slot/skf/skf_api.h"
#include "slot/skf/skf_call.h"
#include "slot/skf/skf_rights.h"
#include "slot/xslot/xslot.h"
#include "token/common/token_records.h"

using namespace qe::skf;

namespace {

constexpr size_t kFileNameMax = 32;
constexpr u32 kFatListRoom = 16897;
constexpr u32 kTokenTypeFat = 1;
constexpr u32 kFileExists = 0xE060310C;

// Scanning at most 33 characters is enough to see that a name is too long. An empty name fits, so
// QeSKF_CreateFile tests for that itself.
bool NameFits(const char *name) { return name != nullptr && strnlen(name, kFileNameMax + 1) <= kFileNameMax; }

u32 IsFatToken(u32 slot, bool *fat) {
  BlkTokenInfoTag info{};
  if (u32 rc = XSlotGetTokenInfo(slot, &info); rc != 0) return rc;
  *fat = info.tokenType == kTokenTypeFat;
  return 0;
}

// One rule for creating, writing, deleting and listing: a name is an application file while the Fat
// application mode is 0 and the name begins with the (non-empty) prefix.
bool IsAppFile(std::string_view name) {
  const BlkPlatParamTag *cfg = nullptr;
  // Without a readable configuration no name counts as an application file, so nothing is refused
  // or hidden.
  if (qe::slot::GetPlatParam(&cfg) != 0 || cfg == nullptr || cfg->fatAppMode != 0) return false;
  // The bounded length also copes with a prefix that fills its whole array and has no terminator.
  const std::string_view prefix(cfg->appPrefix, strnlen(cfg->appPrefix, sizeof cfg->appPrefix));
  // substr stops at the end of a short name, so with prefix ABC the name ABC1 matches and AB does
  // not.
  return !prefix.empty() && name.substr(0, prefix.size()) == prefix;
}

// SAR_NOTSUPPORTYETERR for an application file on a Fat token.
u32 RefuseAppFile(u32 slot, const char *name) {
  bool fat = false;
  // If the token type cannot be read, the error is returned and the caller's operation stops
  // before it touches the file.
  if (u32 rc = IsFatToken(slot, &fat); rc != 0) return rc;
  return fat && IsAppFile(name) ? SAR_NOTSUPPORTYETERR : 0;
}

// The Fat file list without the application files; still a list that ends in an empty name.
u32 FatFileList(u32 slotApp, std::vector<char> *out) {
  // The extra byte leaves room for the terminator written at list[n], even when the card fills all
  // of kFatListRoom.
  std::vector<char> list(kFatListRoom + 1, '\0');
  u32 n = kFatListRoom;
  if (u32 rc = XSlotFileEnumName(slotApp, list.data(), &n); rc != 0) return rc;
  out->clear();
  if (n == 0) return 0;
  n = std::min(n, kFatListRoom);
  list[n] = '\0';
  // Steps over each name and its zero byte: for A, 0, B, C, 0, 0 the offsets are 0, 2 and 5, where
  // the empty name ends the walk.
  for (size_t at = 0; at < n;) {
    const std::string_view name(list.data() + at);
    if (name.empty()) break;
    // One past name.end() takes the terminator along; it exists because list[n] was set to zero.
    if (!IsAppFile(name)) out->insert(out->end(), name.begin(), name.end() + 1);
    at += name.size() + 1;
  }
  // Closes the list; if every name was left out, the result is this single zero byte.
  out->push_back('\0');
  return 0;
}

}  // namespace

QE_API ULONG QeSKF_CreateFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulFileSize, ULONG ulReadRights,
                              ULONG ulWriteRights) {
  return SkfRun("QeSKF_CreateFile", [&](SkfCall &call) -> u32 {
    std::shared_ptr<BlkSkfAppNodeTag> app;
    if (u32 rc = call.Resolve(hApplication, &app); rc != 0) return rc;
    if (!NameFits(szFileName) || szFileName[0] == '\0') return SAR_INVALIDPARAMERR;
    if (!SkfRightsAccepted(ulReadRights) || !SkfRightsAccepted(ulWriteRights)) return SAR_INVALIDPARAMERR;
    if (u32 rc = RefuseAppFile(app->slot, szFileName); rc != 0) return rc;
    u32 file = 0;
    const u32 rc = XSlotFileCreateViaNameEx(app->slotApp, szFileName, ulFileSize, ulReadRights, ulWriteRights, &file);
    // Callers get the SKF code for a name already in use; other slot results pass through
    // unchanged.
    return rc == kFileExists ? SAR_FILE_ALREADY_EXIST : rc;
  });
}

QE_API ULONG QeSKF_DeleteFile(HAPPLICATION hApplication, LPSTR szFileName) {
  return SkfRun("QeSKF_DeleteFile", [&](SkfCall &call) -> u32 {
    std::shared_ptr<BlkSkfAppNodeTag> app;
    if (u32 rc = call.Resolve(hApplication, &app); rc != 0) return rc;
    if (!NameFits(szFileName)) return SAR_INVALIDPARAMERR;
    // Tested before the lookup, so an application file is refused whether or not it exists.
    if (u32 rc = RefuseAppFile(app->slot, szFileName); rc != 0) return rc;
    u32 file = 0;
    if (u32 rc = XSlotFileFindEx(app->slotApp, szFileName, &file); rc != 0) return rc;
    return XSlotFileDelete(app->slotApp, file);
  });
}

QE_API ULONG QeSKF_EnumFiles(HAPPLICATION hApplication, LPSTR szFileList, ULONG *pulSize) {
  return SkfRun("QeSKF_EnumFiles", [&](SkfCall &call) -> u32 {
    if (pulSize == nullptr) return SAR_INVALIDPARAMERR;
    std::shared_ptr<BlkSkfAppNodeTag> app;
    if (u32 rc = call.Resolve(hApplication, &app); rc != 0) return rc;
    bool fat = false;
    if (u32 rc = IsFatToken(app->slot, &fat); rc != 0) return rc;
    // Other tokens need no filtering, so the slot layer works directly on the caller's buffer and
    // size.
    if (!fat) return XSlotFileEnumName(app->slotApp, szFileList, pulSize);
    std::vector<char> list;
    if (u32 rc = FatFileList(app->slotApp, &list); rc != 0) return rc;
    // Answered from the filtered copy, so the size is that of the names that remain, not of the
    // card's full list.
    return QeGetReturnData(list.data(), static_cast<u32>(list.size()), szFileList, pulSize);
  });
}

QE_API ULONG QeSKF_GetFileInfo(HAPPLICATION hApplication, LPSTR szFileName, FILEATTRIBUTE *pFileInfo) {
  return SkfRun("QeSKF_GetFileInfo", [&](SkfCall &call) -> u32 {
    std::shared_ptr<BlkSkfAppNodeTag> app;
    if (u32 rc = call.Resolve(hApplication, &app); rc != 0) return rc;
    if (!NameFits(szFileName) || pFileInfo == nullptr) return SAR_INVALIDPARAMERR;
    u32 file = 0;
    if (u32 rc = XSlotFileFindEx(app->slotApp, szFileName, &file); rc != 0) return rc;
    BlkFileAttrExTag attr{};
    if (u32 rc = XSlotFileGetAttrEx(app->slotApp, file, &attr); rc != 0) return rc;
    std::memset(pFileInfo, 0, sizeof *pFileInfo);
    // The copy stays within the field, and the memset above supplies the terminator for any
    // shorter name.
    std::memcpy(pFileInfo->FileName, szFileName, strnlen(szFileName, sizeof pFileInfo->FileName));
    pFileInfo->FileSize = attr.size;
    pFileInfo->ReadRights = attr.readRights;
    pFileInfo->WriteRights = attr.writeRights;
    return 0;
  });
}

QE_API ULONG QeSKF_ReadFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, ULONG ulSize,
                            BYTE *pbOutData, ULONG *pulOutLen) {
  return SkfRun("QeSKF_ReadFile", [&](SkfCall &call) -> u32 {
    std::shared_ptr<BlkSkfAppNodeTag> app;
    if (u32 rc = call.Resolve(hApplication, &app); rc != 0) return rc;
    if (szFileName == nullptr || pbOutData == nullptr || pulOutLen == nullptr || ulSize == 0) {
      return SAR_INVALIDPARAMERR;
    }
    // The buffer must hold the full requested size, even if the file turns out to have fewer bytes
    // left.
    if (*pulOutLen < ulSize) return SAR_BUFFER_TOO_SMALL;
    u32 file = 0;
    if (u32 rc = XSlotFileFindEx(app->slotApp, szFileName, &file); rc != 0) return rc;
    // One more level of the slot lock, so that the size cannot change between the query and the read.
    if (u32 rc = XSlotLock(app->slot); rc != 0) return rc;
    BlkFileAttrExTag attr{};
    u32 rc = XSlotFileGetAttrEx(app->slotApp, file, &attr);
    u32 count = ulSize;
    // Shortens a read that runs past the end: size 100, offset 90 and a request for 20 give 10.
    // The first comparison keeps the subtraction from going below zero. With an offset at or
    // beyond the end the count stays as requested, and the slot layer decides the outcome.
    if (rc == 0 && attr.size > ulOffset && attr.size - ulOffset < ulSize) count = attr.size - ulOffset;
    if (rc == 0) rc = XSlotFileRead(app->slotApp, file, pbOutData, ulOffset, count);
    // From the lock to here errors are kept in rc instead of returned, so the extra level is given
    // back on failure too.
    XSlotUnlock(app->slot);
    // The caller's length changes only after a successful read; on failure it keeps the buffer
    // size passed in.
    if (rc == 0) *pulOutLen = count;
    return rc;
  });
}

QE_API ULONG QeSKF_WriteFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, BYTE *pbData,
                             ULONG ulSize) {
  return SkfRun("QeSKF_WriteFile", [&](SkfCall &call) -> u32 {
    std::shared_ptr<BlkSkfAppNodeTag> app;
    if (u32 rc = call.Resolve(hApplication, &app); rc != 0) return rc;
    if (szFileName == nullptr || pbData == nullptr || ulSize == 0) return SAR_INVALIDPARAMERR;
    // Refused before the lookup, as in QeSKF_DeleteFile.
    if (u32 rc = RefuseAppFile(app->slot, szFileName); rc != 0) return rc;
    u32 file = 0;
    // Writing needs an existing file: a failed lookup ends the call, and nothing is created here.
    if (u32 rc = XSlotFileFindEx(app->slotApp, szFileName, &file); rc != 0) return rc;
    return XSlotFileWrite(app->slotApp, file, pbData, ulOffset, ulSize);
  });
}
