// Slot mutex, reset, token types and the VID/PID of a device path.
#include <cctype>
#include <initializer_list>
#include <cstring>

#include "common/runtime/named_mutex.h"
#include "token/driver/drv_state.h"

using namespace qe::drv;

// This is the named mutex of one slot, separate from the table lock. DrvSendApdu does not take it,
// so a caller that needs several exchanges undisturbed must hold it around them.
QE_API u32 DrvLock(u32 slot, u32 timeoutMs) {
  BlkDrvSlotTag *s = SlotState(slot);
  if (s == nullptr) return DRV_ERR_BAD_SLOT;
  if (s->mutex == nullptr) return QE_ERR_INVALID_PARAM;
  return QeMutexWait(s->mutex, timeoutMs);
}

QE_API u32 DrvUnlock(u32 slot) {
  BlkDrvSlotTag *s = SlotState(slot);
  if (s == nullptr) return DRV_ERR_BAD_SLOT;
  if (s->mutex == nullptr) return QE_ERR_INVALID_PARAM;
  return QeMutexRelease(s->mutex);
}

QE_API u32 DrvReset(u32 slot, u8 *atr, u32 *atrLen) {
  BlkDrvSlotTag *s = SlotState(slot);
  if (s == nullptr) return DRV_ERR_BAD_SLOT;
  const DeviceRecord *r = SharedRecord(slot);
  // Both parts are needed: the record's kind selects the transport, and the handle belongs to this
  // process.
  if (s->connection == 0 || r == nullptr) return DRV_ERR_DEVICE_GONE;
  if (atrLen == nullptr) return DRV_ERR_PARAM;
  BlkDrvProtocolFuncTag t;
  if (u32 rc = GetProtocolFunc(r->kind, &t); rc != 0) return rc;
  return t.Reset(s->connection, atr, atrLen);
}

QE_API u32 GetTokenTypeViaVidPid(u32 vidPid) {
  // The exact ids are tested before the vendor, otherwise this one would fall under the vendor
  // test and come out as FAT.
  if (vidPid == 0x1234ABCD) return TOKEN_TYPE_PSEUDO;
  if (vidPid == 0) return TOKEN_TYPE_NONE;
  if (vidPid == 0x3C71B00A || vidPid == 0x3C71B00B) return TOKEN_TYPE_SWBOOT;
  if ((vidPid >> 16) != 0x3C71) return TOKEN_TYPE_FAT;
  // The upper product byte decides: 0x3C71C105 has C1 and is GM. B0 is not in the list, so
  // 0x3C71B006 is GM only through the full comparison at the end, and 0x3C71B001 is FAT.
  u32 pidHigh = (vidPid >> 8) & 0xFF;
  for (u32 gm : {0xC1u, 0x21u, 0x31u, 0x71u, 0xFDu, 0x61u, 0x51u})
    if (pidHigh == gm) return TOKEN_TYPE_GM;
  return (vidPid & 0xFFFF) == 0xB006 ? TOKEN_TYPE_GM : TOKEN_TYPE_FAT;
}

namespace {

// Stops at the first character that is not a hex digit, the terminator included, so a string that
// ends early is not read past its end.
bool ReadHex4(const char *p, u32 &value) {
  value = 0;
  for (int i = 0; i < 4; ++i) {
    int c = static_cast<unsigned char>(p[i]);
    if (!std::isxdigit(c)) return false;
    value = value * 16 + static_cast<u32>(std::isdigit(c) ? c - '0' : std::tolower(c) - 'a' + 10);
  }
  return true;
}

}  // namespace

// Finds the ids in any letter case, the product only after the vendor: a path with
// VID_3C71&PID_B006 gives 0x3C71B006. A missing part or fewer than four hex digits gives
// 0xFFFFFFFF.
QE_API u32 GetVidPidViaName(const char *path) {
  if (path == nullptr) return 0xFFFFFFFF;
  char lower[kPathRoom + 1];
  size_t n = strnlen(path, kPathRoom);
  for (size_t i = 0; i < n; ++i) lower[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(path[i])));
  lower[n] = '\0';
  const char *vid = std::strstr(lower, "vid_");
  const char *pid = vid != nullptr ? std::strstr(vid + 4, "pid_") : nullptr;
  u32 v, p;
  if (pid == nullptr || !ReadHex4(vid + 4, v) || !ReadHex4(pid + 4, p)) return 0xFFFFFFFF;
  return v << 16 | p;
}
