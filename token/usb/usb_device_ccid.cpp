// CCID messages on the bulk pipes of a smart-card-reader interface.
#include <cstring>

#include "common/runtime/qe_result.h"
#include "common/runtime/size_query.h"
#include "token/usb/transport_clock.h"
#include "token/usb/usb_device.h"
#include "token/usb/usb_result.h"

namespace QeUsb {

using talv::usb::UsbStatus;

namespace {

enum : u8 { kPowerOn = 0x62, kXfrBlock = 0x6F, kDataBlock = 0x80 };
// Type, four length bytes, slot, sequence number and three bytes whose meaning depends on the
// message type.
constexpr u32 kHeader = 10;
// A reader may ask for more time, but not for ever: the caller holds the token's lock meanwhile.
constexpr int kMaxTimeExtensions = 100;
constexpr u64 kMaxExtendedWaitMs = 60000;
constexpr int kMaxStaleMessages = 8;
constexpr int kMaxChainedParts = 64;

// The length goes out lowest byte first: 300 (0x12C) becomes 2C 01 00 00.
void Header(u8 *out, u8 type, u32 length, u8 seq, u8 param7, u16 level) {
  out[0] = type;
  for (int i = 0; i < 4; ++i) out[1 + i] = u8(length >> (8 * i));
  out[5] = 0;  // slot
  out[6] = seq;
  out[7] = param7;
  out[8] = u8(level);
  out[9] = u8(level >> 8);
}

u32 Le32(const u8 *p) { return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24; }

}  // namespace

u32 CQeUsbDeviceCcid::Open() { return IsValid(m_blkDevice) ? ClaimInterface(m_blkDevice) : DRV_ERR_DEVICE_GONE; }
u32 CQeUsbDeviceCcid::Close() { return ReleaseInterface(); }

// Data makes a transfer block, whatever `more` says; no data with `more` makes an empty block
// asking for the next part of a chained answer; neither makes a power-on. outLen enters as the
// room of out and leaves as the message size, so 5 data bytes give 15.
u32 CQeUsbDeviceCcid::PackCmd(u8 seq, const u8 *data, u32 len, bool more, u8 *out, u32 &outLen) {
  if (out == nullptr || outLen < len + kHeader) return DRV_ERR_PARAM;
  if (data != nullptr && len > 0) {
    Header(out, kXfrBlock, len, seq, 0, 0);
    std::memcpy(out + kHeader, data, len);
  } else if (more) {
    Header(out, kXfrBlock, 0, seq, 0, 0x0010);
    len = 0;
  } else {
    Header(out, kPowerOn, 0, seq, 0x01, 0);
    len = 0;
  }
  outLen = len + kHeader;
  return 0;
}

u32 CQeUsbDeviceCcid::WriteMessage(const u8 *message, u32 len, u32 timeoutMs) {
  int moved = 0;
  UsbStatus s = m_blkDevice.device->Bulk(m_blkDevice.bulkOut, const_cast<u8 *>(message), int(len), timeoutMs, &moved);
  // Neither of these statuses sets `stalled`, so the halt is cleared at most once per write.
  if (s == UsbStatus::NoDevice || s == UsbStatus::Timeout) m_blkDevice.device->ClearHalt(m_blkDevice.bulkOut);
  bool stalled = false;
  u32 rc = ConvertResult(s, true, stalled);
  if (stalled) m_blkDevice.device->ClearHalt(m_blkDevice.bulkOut);
  return rc;
}

u32 CQeUsbDeviceCcid::ReadMessage(u8 *message, u32 &len, u32 timeoutMs) {
  u32 got = 0;
  u32 rc = BulkTransfer(m_blkDevice.bulkIn, message, len, timeoutMs, &got, false);
  len = got;
  return rc;
}

u32 CQeUsbDeviceCcid::TransmitSet(const u8 *data, u32 len, u32 timeoutMs) {
  if (!IsValid(m_blkDevice)) return DRV_ERR_DEVICE_GONE;
  if (len > 0xFFFF) return DRV_ERR_PARAM;
  // The command itself carries sequence number 0, so the continuation requests that TransmitGet
  // sends start from 1.
  m_u1Seq = 1;
  if (len > kMaxCommand) return DRV_ERR_PARAM;
  u8 message[kHeader + kMaxCommand];
  u32 size = sizeof message;
  PackCmd(0, data, len, false, message, size);
  return WriteMessage(message, size, timeoutMs);
}

// Parts gather in a local buffer, and the caller's buf and len stay untouched until the whole
// answer is in. An error on the way returns without delivering the parts already read.
u32 CQeUsbDeviceCcid::TransmitGet(u8 *buf, u32 &len, u32 timeoutMs) {
  if (!IsValid(m_blkDevice)) return DRV_ERR_DEVICE_GONE;
  u8 assembled[kMaxAnswer];
  u8 message[kMaxAnswer];
  u32 total = 0;
  u8 expectedSeq = 0;  // commands go out with bSeq 0, continuations with the counter
  int extensions = 0, stale = 0, parts = 0;
  u64 start = NowMs();
  for (;;) {
    u32 n = sizeof message;
    if (u32 rc = ReadMessage(message, n, timeoutMs); rc != 0) return rc;
    // The declared length must account for exactly the bytes received: a 12-byte message has to
    // declare 2. A length so large that the sum wraps ends up below 10 and cannot equal n.
    if (n < kHeader || message[0] != kDataBlock || Le32(message + 1) + kHeader != n) return DRV_ERR_TRANSFER;
    if (message[6] != expectedSeq) {  // left over from an earlier, abandoned exchange
      if (++stale > kMaxStaleMessages) return DRV_ERR_TRANSFER;
      continue;
    }
    u32 dataLength = n - kHeader;
    // The top two bits of the status byte carry the command state, so 0x80 gives 2 and 0x40 gives
    // 1, a failure.
    switch (message[7] >> 6) {
      case 2:  // time extension: the answer follows without a new request
        // Count and elapsed time are both limited, since each further read may itself wait up to
        // timeoutMs.
        if (++extensions > kMaxTimeExtensions || ElapsedMs(start) > kMaxExtendedWaitMs) return DRV_ERR_TIMEOUT;
        continue;
      case 0: break;
      default: return DRV_ERR_TRANSFER;  // the reader reports the command failed (or an undefined state)
    }
    // total never exceeds kMaxAnswer, so the subtraction cannot wrap.
    if (dataLength > kMaxAnswer - total) return DRV_ERR_TRANSFER;
    std::memcpy(assembled + total, message + kHeader, dataLength);
    total += dataLength;
    u8 chain = message[9];
    // 1 opens a chained answer and 3 continues it; any other value makes this the last part and
    // leaves the loop.
    if (chain != 1 && chain != 3) break;
    if (++parts > kMaxChainedParts) return DRV_ERR_TRANSFER;
    u8 request[kHeader];
    u32 size = sizeof request;
    // The next answer must echo the number of this request: the first continuation uses 1, the
    // second 2. An answer with another number counts as stale.
    expectedSeq = m_u1Seq++;
    PackCmd(expectedSeq, nullptr, 0, true, request, size);
    if (u32 rc = WriteMessage(request, size, timeoutMs); rc != 0) return rc;
  }
  u32 rc = QeGetReturnData(assembled, total, buf, &len);
  // An answer larger than the caller's room is reported in the transports' own error codes, as a
  // read error.
  return rc == QE_ERR_BUFFER_TOO_SMALL ? DRV_ERR_READ : rc;
}

}  // namespace QeUsb
