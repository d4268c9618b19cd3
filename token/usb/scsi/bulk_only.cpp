/*
 * Runs one SCSI command as a bulk-only exchange: command wrapper, data stage, status wrapper.
 * ScsiSetTracked and ScsiGet both draw a fresh tag, send the wrapper and finish in ReadStatus,
 * which accepts only a status carrying that tag. A failed data stage runs reset recovery before
 * the error is returned, while a failed command wrapper returns at once.
 */
#include "token/usb/scsi/bulk_only.h"

#include <sys/random.h>

#include <cstring>

#include "token/usb/usb_result.h"

namespace QeUsb {

namespace {

constexpr u32 kCbwSize = 31, kCswSize = 13, kCdbSize = 16;
constexpr u8 kCswPassed = 0, kCswPhaseError = 2;  // 1: command failed

// Writes the low byte first whatever the host's byte order: 0x1000 becomes 00 10 00 00.
void PutLe32(u8 *p, u32 v) {
  for (int i = 0; i < 4; ++i) p[i] = u8(v >> (8 * i));
}

void BuildCbw(u8 *cbw, const u8 *tag, u32 transferLength, bool toHost, const u8 *cdb) {
  std::memset(cbw, 0, kCbwSize);
  std::memcpy(cbw, "USBC", 4);
  std::memcpy(cbw + 4, tag, 4);
  PutLe32(cbw + 8, transferLength);
  cbw[12] = toHost ? 0x80 : 0x00;
  cbw[13] = 0;  // LUN
  cbw[14] = kCdbSize;
  std::memcpy(cbw + 15, cdb, kCdbSize);
}

void NewTag(u8 *tag) {
  // Without random bytes a counter still gives successive commands different tags, which is what
  // the check in ReadStatus needs.
  if (getrandom(tag, 4, 0) != 4) {
    static u32 counter = 0x51E0;
    PutLe32(tag, ++counter);
  }
}

// Reads and checks the status wrapper. A failed command is an error; a phase error also resets the
// transport so that the next command starts clean.
u32 ReadStatus(CQeUsbDeviceScsi *device, u32 timeoutMs, const u8 *tag, u32 *status) {
  // The spare byte lets an overlong answer show up as 14 bytes and fail the length check, instead
  // of looking like a whole wrapper.
  u8 csw[kCswSize + 1];
  u32 got = sizeof csw;
  if (u32 rc = device->TransmitGet(csw, got, timeoutMs); rc != 0) return rc;
  if (got != kCswSize || std::memcmp(csw, "USBS", 4) != 0 || std::memcmp(csw + 4, tag, 4) != 0)
    return DRV_ERR_TRANSFER;
  // Stored only once signature and tag match. After an earlier failure *status is still the 0 set
  // by the caller, so success must be judged by the return code.
  if (status != nullptr) *status = csw[12];
  if (csw[12] == kCswPassed) return 0;
  if (csw[12] == kCswPhaseError) device->ResetRecovery(timeoutMs);
  return DRV_ERR_TRANSFER;
}

}  // namespace

u32 ScsiSetTracked(CQeUsbDeviceScsi *device, u32 timeoutSec, const u8 *cdb, u32 cdbLen, const u8 *data,
                   u32 dataLen, u32 *status, bool *delivered) {
  // Cleared before the parameter checks, so it is valid on every return. It also stays false when
  // there is no data stage.
  if (delivered != nullptr) *delivered = false;
  if (device == nullptr || cdb == nullptr || cdbLen != kCdbSize) return DRV_ERR_PARAM;
  if (status != nullptr) *status = 0;
  u32 timeoutMs = timeoutSec * 1000;
  u8 tag[4], cbw[kCbwSize];
  NewTag(tag);
  BuildCbw(cbw, tag, dataLen, false, cdb);
  if (u32 rc = device->TransmitSet(cbw, kCbwSize, timeoutMs); rc != 0) return rc;
  if (dataLen != 0) {
    if (u32 rc = device->TransmitSet(data, dataLen, timeoutMs); rc != 0) {
      device->ResetRecovery(timeoutMs);  // the token waits for a data stage that will not come
      return rc;
    }
    // Set before the status is read, so a command that fails in its status still counts as
    // delivered.
    if (delivered != nullptr) *delivered = true;
  }
  return ReadStatus(device, timeoutMs, tag, status);
}

QE_API u32 ScsiSet(CQeUsbDeviceScsi *device, u32 timeoutSec, const u8 *cdb, u32 cdbLen, const u8 *data, u32 dataLen,
                   u32 *status) {
  return ScsiSetTracked(device, timeoutSec, cdb, cdbLen, data, dataLen, status, nullptr);
}

QE_API u32 ScsiGet(CQeUsbDeviceScsi *device, u32 timeoutSec, const u8 *cdb, u32 cdbLen, u8 *buf, u32 *length,
                   u32 *status) {
  if (device == nullptr || cdb == nullptr || cdbLen != kCdbSize || buf == nullptr || length == nullptr)
    return DRV_ERR_PARAM;
  if (status != nullptr) *status = 0;
  u32 timeoutMs = timeoutSec * 1000;
  u8 tag[4], cbw[kCbwSize];
  NewTag(tag);
  BuildCbw(cbw, tag, *length, true, cdb);
  if (u32 rc = device->TransmitSet(cbw, kCbwSize, timeoutMs); rc != 0) return rc;
  if (u32 rc = device->TransmitGet(buf, *length, timeoutMs); rc != 0) {
    device->ResetRecovery(timeoutMs);
    return rc;
  }
  return ReadStatus(device, timeoutMs, tag, status);
}

u32 SwBootScsiCommand(BlkScsiConnTag &, const u8 *, u32, u8 *, u32 *) { return 0xE0600013; }

QE_API u32 QeScsiCommand(BlkScsiConnTag *conn, const u8 *apdu, u32 len, u8 *resp, u32 *respLen) {
  // Dereferencing conn selects the overload that takes a reference, so this does not call itself.
  return conn == nullptr ? DRV_ERR_PARAM : QeScsiCommand(*conn, apdu, len, resp, respLen);
}

QE_API u32 GmScsiCommand(BlkScsiConnTag *conn, const u8 *apdu, u32 len, u8 *resp, u32 *respLen) {
  return conn == nullptr ? DRV_ERR_PARAM : GmScsiCommand(*conn, apdu, len, resp, respLen);
}

QE_API u32 SwBootScsiCommand(BlkScsiConnTag *conn, const u8 *apdu, u32 len, u8 *resp, u32 *respLen) {
  return conn == nullptr ? DRV_ERR_PARAM : SwBootScsiCommand(*conn, apdu, len, resp, respLen);
}

}  // namespace QeUsb
