// The Fat family's vendor command blocks over bulk-only: FF "QEKEY" 04 <length> sends an APDU,
// FF "QEKEY" C0 10 00 reads the answer (u16 length, data, SW), FF "QEKEY" 08 reads the reset bytes.
// While the token works it answers 10-byte status frames.
#include <cstring>

#include "token/usb/scsi/bulk_only.h"
#include "token/usb/transport_clock.h"
#include "token/usb/transport_common.h"

namespace QeUsb {

namespace {

constexpr u32 kTimeoutSec = 5;
constexpr int kTries = 4;
constexpr int kMismatchReads = 3;
constexpr u32 kAnswerRoom = 4096;
constexpr u32 kMismatchPauseMs = 10;

void Cdb(u8 *cdb, u8 op, u16 length) {
  std::memset(cdb, 0, 16);
  cdb[0] = 0xFF;
  std::memcpy(cdb + 1, "QEKEY", 5);
  cdb[6] = op;
  cdb[7] = u8(length >> 8);
  cdb[8] = u8(length);
}

bool IsStatusFrame(const u8 *answer, u32 got) {
  return got == 10 && answer[0] == 0x01 && answer[1] == 0x00 && answer[2] == 0x00;
}

}  // namespace

u32 QeScsiCommand(BlkScsiConnTag &conn, const u8 *apdu, u32 len, u8 *resp, u32 *respLen) {
  if ((apdu != nullptr && len == 0) || (apdu == nullptr && len != 0) || len > 0xFFFF) return DRV_ERR_PARAM;
  bool reset = apdu == nullptr;
  u64 start = NowMs();
  u32 limit = kOrdinaryCommandLimitMs;
  u8 cdb[16];
  if (IsWaitCommand(apdu, len)) {
    limit = WaitCommandLimit(apdu);
  } else if (!reset) {
    Cdb(cdb, 0x04, u16(len));
    u32 rc = DRV_ERR_FRAMING;
    for (int attempt = 0; attempt < kTries; ++attempt) {
      u32 status = 0;
      bool delivered = false;
      rc = conn.set(conn.device, kTimeoutSec, cdb, sizeof cdb, apdu, len, &status, &delivered);
      // Once the APDU reached the token it is not sent again: the token may have run it.
      if (rc == 0 || delivered || rc == DRV_ERR_DEVICE_GONE) break;
    }
    if (rc != 0) return rc == DRV_ERR_DEVICE_GONE ? rc : DRV_ERR_FRAMING;
  }

  Cdb(cdb, reset ? 0x08 : 0xC0, reset ? 0 : 0x1000);
  u8 answer[kAnswerRoom];
  int mismatches = 0;
  for (u32 polls = 0; polls < kMaxPolls; ++polls) {
    u32 got = 0, rc = DRV_ERR_FRAMING;
    for (int attempt = 0; attempt < kTries; ++attempt) {
      std::memset(answer, 0, sizeof answer);
      got = sizeof answer;
      u32 status = 0;
      rc = conn.get(conn.device, kTimeoutSec, cdb, sizeof cdb, answer, &got, &status);
      if (rc == 0 || rc == DRV_ERR_DEVICE_GONE) break;
    }
    if (rc != 0) return rc == DRV_ERR_DEVICE_GONE ? rc : DRV_ERR_FRAMING;
    if (reset) {
      DeliverAnswer(answer, got, resp, respLen);
      return 0;
    }
    if (IsStatusFrame(answer, got)) {
      u8 unit = answer[5], value = answer[6], state = answer[7];
      if (state == 0x00) return DRV_TOKEN_CODE | value;
      if (state != 0x60) return DRV_ERR_FRAMING;  // a state this host does not know is no success
      u32 pause = unit == 3 ? value * 5u : unit == 2 ? value * 1000u + 100u : 0;
      SleepMs(pause < kMinPollIntervalMs ? kMinPollIntervalMs : pause);
      if (ElapsedMs(start) > limit) return DRV_ERR_BUSY_TOO_LONG;
      continue;
    }
    if (got < 2) return DRV_ERR_FRAMING;
    u32 l = u32(answer[0]) << 8 | answer[1];
    if (l == 0x6FFA || l == 0x6FFB) return DRV_CARD_SW | l;
    // The answer must be whole: a length below the status word, or above what arrived, is refused.
    if (l >= 2 && l + 2 <= got && got - (l + 2) < 8) {
      DeliverAnswer(answer + 2, l - 2, resp, respLen);
      return StatusWordResult(u16(answer[l] << 8 | answer[l + 1]));
    }
    // A padded or cut answer is read again, never sent again.
    if (++mismatches > kMismatchReads) return DRV_ERR_FRAMING;
    SleepMs(kMismatchPauseMs);
  }
  return DRV_ERR_BUSY_TOO_LONG;
}

}  // namespace QeUsb
