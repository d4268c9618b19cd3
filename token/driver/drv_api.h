// The device access API: up to 32 token slots over the HID, CCID and mass-storage transports. A slot's
// identity lives in a device table shared by every process of the same driver configuration; connections,
// secure-messaging state and property blobs are per process.
#pragma once

#include "common/runtime/qe_result.h"
#include "common/runtime/qe_types.h"
#include "token/usb/drv_transport.h"
#include "token/usb/usb_result.h"

struct BlkShmTag;
struct BlkMutexTag;
namespace qe::drv {
struct DeviceRecord;
}

constexpr u32 kDrvSlotCount = 32;
constexpr u32 kDrvPropertyBlobCount = 8;

// Property ids of DrvSet and DrvGet.
enum EnDrvParam : u32 {
  DRV_PARAM_PATH = 3,
  DRV_PARAM_FLAGS = 4,
  DRV_PARAM_VIDPID = 5,
  DRV_PARAM_EXT_APDU = 6,
  DRV_PARAM_TOKEN_TYPE = 7,
  DRV_PARAM_COS_CACHE = 0x100,
  DRV_PARAM_FAT_CONTEXT = 0x101,
  DRV_PARAM_SLOT_RECORD = 0x102,
  DRV_PARAM_TOKEN_CFG = 0x103,
  DRV_PARAM_WARNING_MSG = 0x104,
  DRV_PARAM_GM_CONTEXT = 0x105,
};

// Secure-messaging state of one slot in this process. The session key is kept only enciphered under a
// random wrapping key drawn at each agreement.
struct BlkSmContextTag {
  u32 flags;  // bit 0: negotiated; the device layer clears the whole word to force a new agreement
  u32 algorithm;
  u32 blockSize;
  u8 sessionId[4];
  u8 wrappedKey[16];
  u8 wrappingKey[16];
  u8 timeStamp[6];
  u8 reserved[2];
};

struct BlkDrvSlotTag {
  u32 slot;       // 1..32, 0 = unused
  u32 tokenType;  // EnTokenType
  u64 connection; // the transport's handle; 0 = not connected in this process
  BlkMutexTag *mutex;
  BlkSmContextTag sm;
  void *blob[kDrvPropertyBlobCount];
  u32 blobLength[kDrvPropertyBlobCount];
  u32 blobCapacity[kDrvPropertyBlobCount];
  u64 wakeStamp;
};

// Per-process state of the device layer.
struct BlkDrvGlobalTag {
  u32 flags;  // bit 0: initialised
  BlkDriverConfigTag config;
  BlkShmTag *table;
  BlkDrvSlotTag slots[kDrvSlotCount];
};

// Slots connected during one listing.
struct BlkDrvSlotListTag {
  u32 ids[kDrvSlotCount];
  u32 count;
};

QE_API BlkDrvGlobalTag g_blkDrvGlobal;  // a declaration: extern "C" without braces

QE_API u32 DrvInit(const BlkDriverConfigTag *cfg);
QE_API u32 DrvFinal();
// ids must have room for 32 slot numbers.
QE_API u32 DrvList(u32 mode, u32 *ids, u32 *count);
QE_API u32 DrvDetectChange(u32 *removed, u32 *removedCount, u32 *added, u32 *addedCount);
QE_API u32 DrvCheckDevice(u32 slot, u32 *state);
QE_API u32 DrvDisconnect(u32 slot);
// *atrLen is the room of atr on input; a longer answer is refused by the size-query convention.
QE_API u32 DrvReset(u32 slot, u8 *atr, u32 *atrLen);
// resp must have room for the whole answer (up to 65,536 bytes); our own callers use DrvSendApduEx.
QE_API u32 DrvSendApdu(u32 slot, u32 mode, const u8 *apdu, u32 len, u8 *resp, u32 *respLen);
QE_API u32 DrvLock(u32 slot, u32 timeoutMs);
QE_API u32 DrvUnlock(u32 slot);
QE_API u32 DrvSet(u32 slot, u32 id, const void *data, u32 len);
// Blob properties 0x100..0x107: `out` receives the stored POINTER (out is a void ** in disguise, not a
// buffer); the bytes stay owned by the device layer until DrvSet with length 0 or DrvFinal.
QE_API u32 DrvGet(u32 slot, u32 id, void *out, u32 *len);
QE_API u32 GetTokenTypeViaVidPid(u32 vidPid);
QE_API u32 GetProtocolFunc(u32 kind, BlkDrvProtocolFuncTag *table);
QE_API u32 GetVidPidViaName(const char *path);
QE_API u32 ListCallbackCheckDevice(const char *path, u32 vidPid, u32 kind);
QE_API u32 ListCallbackInsertDevice(const char *path, const char *secondName, u32 vidPid, u32 kind, void *context);
// This process's state of a slot numbered 1..32 and its record in the device table (null without a table);
// either output may be NULL. 0xE0601002 outside 1..32.
QE_API u32 GetTokenViaSlotId(u32 slot, BlkDrvSlotTag **token, qe::drv::DeviceRecord **record);
// The device table's record of a 0-based index; null without a table or outside 0..31.
QE_API qe::drv::DeviceRecord *GetShmViaIndex(u32 index);
// Lists every enabled transport through the two callbacks and hands out the slots connected on the way
// (size-query convention, 4-byte elements).
QE_API u32 ListAndConnectDevices(u32 *added, u32 *count);
// The system's last wake time; 1 means unknown (this platform cannot tell).
QE_API u64 OsGetLastWakeTime();
// 1 when the system slept since the stamp was taken (the stamp differs from now, is not 0, and now is not 1);
// the stamp always takes now.
QE_API u32 OsCheckSleepResume(u64 now, u64 *stamp);

// The answer room our callers declare: the exchange never writes more than respCapacity bytes into resp and
// answers QE_ERR_BUFFER_TOO_SMALL (with the data that fitted) when the token has more to say.
u32 DrvSendApduEx(u32 slot, u32 mode, const u8 *apdu, u32 len, u8 *resp, u32 respCapacity, u32 *respLen);

namespace qe::drv {

// Tests replace a transport kind's operations (null puts the real transport back).
void OverrideProtocolForTesting(u32 kind, const BlkDrvProtocolFuncTag *table);

}  // namespace qe::drv
