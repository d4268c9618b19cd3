// What the device layer and its transports share: the driver configuration, token types, and the table of
// the nine transport operations with the listing callbacks.
#pragma once

#include "common/runtime/qe_types.h"

// VID << 16 | PID entries; a half of 0xFFFF matches any VID or PID.
struct BlkVidPidTag {
  u32 count;  // 0..32
  u32 entries[32];
};

enum : u32 { DRV_TRANSPORT_HID = 1, DRV_TRANSPORT_CCID = 2, DRV_TRANSPORT_SCSI = 4 };

struct BlkDriverConfigTag {
  u32 configId;
  u8 reserved[64];
  u32 transportFlags;       // bit 0 HID, bit 1 CCID, bit 2 SCSI, ...
  BlkVidPidTag include[3];  // HID, CCID, SCSI
  BlkVidPidTag exclude[3];
};

enum EnTokenType : u32 {
  TOKEN_TYPE_FAT = 1,
  TOKEN_TYPE_GM = 2,
  TOKEN_TYPE_PSEUDO = 4,
  TOKEN_TYPE_SWBOOT = 5,
  TOKEN_TYPE_NONE = 6,
};

// Listing callbacks: check answers 0 to take a device; insert registers it (its result is ignored).
typedef u32 (*PFN_DrvListCheck)(const char *path, u32 vidPid, u32 kind);
typedef u32 (*PFN_DrvListInsert)(const char *path, const char *secondName, u32 vidPid, u32 kind, void *context);

struct BlkDrvProtocolFuncTag {
  u32 (*Init)();
  u32 (*Final)();
  u32 (*List)(PFN_DrvListCheck check, PFN_DrvListInsert insert, void *context);
  u32 (*Connect)(const char *path, u32 tokenType, u64 *connection);
  void *unused;
  u32 (*CheckDev)(u64 connection);
  u32 (*Disconnect)(u64 connection);
  u32 (*SendApdu)(u64 connection, u32 mode, const u8 *apdu, u32 len, u8 *resp, u32 *respLen);
  u32 (*Reset)(u64 connection, u8 *atr, u32 *atrLen);
};

// The most any transport answers in one exchange (the GM mass-storage framing). SendApdu writes at most this
// many bytes into resp, so its resp must have this room. Reset takes the room of atr in *atrLen and follows
// the size-query convention: a longer answer is refused with QE_ERR_BUFFER_TOO_SMALL and its length.
constexpr u32 kDrvTransportAnswerRoom = 65536;

// The wait command: FF FF FF FF and a u32 of milliseconds (host order). It sends nothing and collects the
// pending answer of the previous command within that limit.
inline bool IsWaitCommand(const u8 *apdu, u32 len) {
  return apdu != nullptr && len >= 8 && apdu[0] == 0xFF && apdu[1] == 0xFF && apdu[2] == 0xFF && apdu[3] == 0xFF;
}
inline u32 WaitCommandLimit(const u8 *apdu) {
  u32 ms;
  __builtin_memcpy(&ms, apdu + 4, 4);
  return ms;
}
