// Transport kind 2: APDUs in CCID messages on the bulk pipes of a smart-card-reader interface.
//
// A command is sent at most once per exchange: when its answer is lost the exchange fails instead of
// sending it again, because the token may already have run it (a second VERIFY costs a PIN try). Only a
// send that failed is tried again, and a receive that timed out is read again.
#include <cstring>

#include "token/usb/transport_clock.h"
#include "token/usb/transport_common.h"
#include "token/usb/transport_shell.h"
#include "token/usb/usb_transports.h"

namespace QeUsb {

namespace {

struct CcidConnection {
  CQeUsbDeviceCcid *device = nullptr;
};

constexpr int kAttempts = 4;
constexpr u32 kTransferTimeoutMs = 5000;
constexpr u8 kGetResponse[5] = {0x00, 0xC0, 0x00, 0x00, 0x00};

u32 SendWithRetries(CQeUsbDeviceCcid &device, const u8 *data, u32 len) {
  u32 rc = 0;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    rc = device.TransmitSet(data, len, kTransferTimeoutMs);
    if (rc == 0 || rc == DRV_ERR_DEVICE_GONE) return rc;
  }
  return DRV_ERR_WRITE;
}

u32 ReceiveWithRetries(CQeUsbDeviceCcid &device, u8 *buf, u32 &len) {
  u32 room = len;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    len = room;
    u32 rc = device.TransmitGet(buf, len, kTransferTimeoutMs);
    if (rc != DRV_ERR_TIMEOUT) return rc;
  }
  return DRV_ERR_READ;
}

u32 Exchange(CQeUsbDeviceCcid &device, const u8 *apdu, u32 len, u8 *resp, u32 *respLen) {
  u32 limit = kOrdinaryCommandLimitMs;
  const u8 *command = apdu;
  u32 commandLength = apdu == nullptr ? 0 : len;
  if (IsWaitCommand(apdu, len)) {
    limit = WaitCommandLimit(apdu);
    command = kGetResponse;
    commandLength = sizeof kGetResponse;
  }
  u64 start = NowMs();
  if (u32 rc = SendWithRetries(device, command, commandLength); rc != 0) return rc;
  u8 answer[CQeUsbDeviceCcid::kMaxAnswer];
  for (u32 polls = 0;; ++polls) {
    u32 got = sizeof answer;
    std::memset(answer, 0, sizeof answer);
    if (u32 rc = ReceiveWithRetries(device, answer, got); rc != 0) return rc;
    if (got < 2) return DRV_ERR_TRANSFER;
    if (commandLength == 0) {  // answer to reset
      DeliverAnswer(answer, got, resp, respLen);
      return 0;
    }
    u16 sw = u16(answer[got - 2] << 8 | answer[got - 1]);
    if (sw != 0x9060) {
      DeliverAnswer(answer, got - 2, resp, respLen);
      return StatusWordResult(sw);
    }
    // The token is busy: ask again for its answer, a little apart, within the limit.
    if (polls >= kMaxPolls) return DRV_ERR_BUSY_TOO_LONG;
    SleepMs(kMinPollIntervalMs);
    if (ElapsedMs(start) > limit) return DRV_ERR_BUSY_TOO_LONG;
    if (u32 rc = SendWithRetries(device, kGetResponse, sizeof kGetResponse); rc != 0) return rc;
  }
}

CcidConnection *MakeCcidConnection(CQeUsbDeviceCcid *device, u32 /*tokenType*/) {
  return new CcidConnection{device};
}

TransportShell<CcidConnection> gs_ccid({
    .deviceClass = USB_CLASS_CCID,
    .kind = DRV_TRANSPORT_CCID,
    .makeConnection = MakeCcidConnection,
});

}  // namespace

}  // namespace QeUsb

using namespace QeUsb;

QE_API u32 DrvPcscInit() { return gs_ccid.Init(); }
QE_API u32 DrvPcscFinal() { return gs_ccid.Final(); }

QE_API u32 DrvPcscList(PFN_DrvListCheck check, PFN_DrvListInsert insert, void *context) {
  return gs_ccid.List(check, insert, context);
}

QE_API u32 DrvPcscConnect(const char *path, u32 tokenType, u64 *connection) {
  return gs_ccid.Connect(path, tokenType, connection);
}

QE_API u32 DrvPcscCheckDev(u64 connection) { return gs_ccid.CheckDev(connection); }
QE_API u32 DrvPcscDisconnect(u64 connection) { return gs_ccid.Disconnect(connection); }

QE_API u32 DrvPcscSendApdu(u64 connection, u32 mode, const u8 *apdu, u32 len, u8 *resp, u32 *respLen) {
  if (respLen != nullptr) *respLen = 0;
  return gs_ccid.WithConnection(connection, [&](CcidConnection &conn) {
    return WithDeviceOpen(*conn.device, [&] { return Exchange(*conn.device, apdu, len, resp, respLen); });
  });
}

QE_API u32 DrvPcscReset(u64 connection, u8 *atr, u32 *atrLen) {
  return ResetInto(DrvPcscSendApdu, connection, atr, atrLen);
}
