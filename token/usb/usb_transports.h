// The three USB transports of the device layer: HID (kind 1), CCID (kind 2) and mass storage (kind 4).
// Each fills one BlkDrvProtocolFuncTag; connection handles are opaque and valid from Connect to Disconnect.
#pragma once

#include "token/usb/drv_transport.h"

QE_API u32 DrvHidInit();
QE_API u32 DrvHidFinal();
QE_API u32 DrvHidList(PFN_DrvListCheck check, PFN_DrvListInsert insert, void *context);
QE_API u32 DrvHidConnect(const char *path, u32 tokenType, u64 *connection);
QE_API u32 DrvHidCheckDev(u64 connection);
QE_API u32 DrvHidDisconnect(u64 connection);
QE_API u32 DrvHidSendApdu(u64 connection, u32 mode, const u8 *apdu, u32 len, u8 *resp, u32 *respLen);
QE_API u32 DrvHidReset(u64 connection, u8 *atr, u32 *atrLen);

QE_API u32 DrvPcscInit();
QE_API u32 DrvPcscFinal();
QE_API u32 DrvPcscList(PFN_DrvListCheck check, PFN_DrvListInsert insert, void *context);
QE_API u32 DrvPcscConnect(const char *path, u32 tokenType, u64 *connection);
QE_API u32 DrvPcscCheckDev(u64 connection);
QE_API u32 DrvPcscDisconnect(u64 connection);
QE_API u32 DrvPcscSendApdu(u64 connection, u32 mode, const u8 *apdu, u32 len, u8 *resp, u32 *respLen);
QE_API u32 DrvPcscReset(u64 connection, u8 *atr, u32 *atrLen);

QE_API u32 DrvScsiInit();
QE_API u32 DrvScsiFinal();
QE_API u32 DrvScsiList(PFN_DrvListCheck check, PFN_DrvListInsert insert, void *context);
QE_API u32 DrvScsiConnect(const char *path, u32 tokenType, u64 *connection);
QE_API u32 DrvScsiCheckDev(u64 connection);
QE_API u32 DrvScsiDisconnect(u64 connection);
QE_API u32 DrvScsiSendApdu(u64 connection, u32 mode, const u8 *apdu, u32 len, u8 *resp, u32 *respLen);
QE_API u32 DrvScsiReset(u64 connection, u8 *atr, u32 *atrLen);

namespace QeUsb {
// 0xE0601007 for an interface other than 0 of a composite token (PID 0xFxxx), else 0.
QE_API u32 HidCheckInterface(u32 vidPid, u32 interfaceNumber);
}  // namespace QeUsb
