// One APDU exchange in the 64-byte HID framing: the message goes out in reports of 61 data bytes with a
// sequence nibble and a "more" flag; the answer comes back the same way, or as control reports C3 (busy:
// poll again, or finished with a code) and C4 (busy for a while).
#include <cstring>

#include "token/usb/hid/hid_connection.h"
#include "token/usb/transport_clock.h"
#include "token/usb/transport_common.h"

namespace QeUsb {

namespace {

constexpr u8 kReportId = 0x21;
constexpr u32 kReportSize = 64, kChunk = 61;
constexpr u32 kMaxMessage = 4112;  // command buffer
constexpr u32 kMaxAnswer = 4110;   // answer buffer
constexpr int kSendRetries = 3;
constexpr int kReadRetries = 11;
constexpr u32 kRetryMs = 10, kPollMs = 50, kLongBusyMs = 1000;

// Sends the message; an empty message is the bare report (reset, or the poll after C4). A failed report
// sends the whole message again from its first report, so the token never sees a message with a hole.
u32 SendMessage(BlkHidConnTag &conn, const u8 *message, u32 len) {
  u32 rc = 0;
  for (int attempt = 0; attempt <= kSendRetries; ++attempt) {
    if (attempt > 0) SleepMs(kRetryMs);
    u32 offset = 0, sequence = 0;
    do {
      u8 report[kReportSize] = {kReportId};
      u32 size = len - offset < kChunk ? len - offset : kChunk;
      bool more = offset + size < len;
      if (len != 0) {
        report[1] = u8((sequence & 0x0F) | (more ? 0x20 : 0));
        report[2] = u8(size);
        std::memcpy(report + 3, message + offset, size);
      }
      rc = conn.setFeature(conn.device, report, kReportSize);
      if (rc != 0) break;
      offset += size;
      ++sequence;
    } while (offset < len);
    if (rc == 0 || rc == DRV_ERR_DEVICE_GONE) break;
  }
  return rc;
}

u32 ReadReport(BlkHidConnTag &conn, u8 *report) {
  for (int attempt = 0; attempt <= kReadRetries; ++attempt) {
    if (attempt > 0) SleepMs(kRetryMs);
    std::memset(report, 0, kReportSize);
    report[0] = kReportId;
    u32 received = 0;
    u32 rc = conn.getFeature(conn.device, report, kReportSize, &received);
    if (rc == DRV_ERR_DEVICE_GONE) return rc;
    if (rc == 0) return received >= 3 && received >= 3u + report[2] ? 0 : DRV_ERR_MALFORMED;
  }
  return DRV_ERR_TIMEOUT;
}

}  // namespace

u32 HidCommandGMCos(BlkHidConnTag &conn, u32 mode, const u8 *apdu, u32 len, u8 *resp, u32 *respLen) {
  if (respLen != nullptr) *respLen = 0;
  if (conn.setFeature == nullptr || conn.getFeature == nullptr) return DRV_ERR_DEVICE_GONE;
  if (apdu == nullptr) len = 0;
  if (len > kMaxMessage) return DRV_ERR_PARAM;
  u64 start = NowMs();
  u32 limit = kOrdinaryCommandLimitMs;
  if (IsWaitCommand(apdu, len)) {
    limit = WaitCommandLimit(apdu);
  } else if (u32 rc = SendMessage(conn, apdu, len); rc != 0) {
    return KeepLibraryCode(rc);
  }
  u8 answer[kMaxAnswer];
  u32 total = 0;
  int previous = -1;  // sequence nibble of the last data report
  for (u32 polls = 0;; ++polls) {
    if (polls >= kMaxPolls) return DRV_ERR_BUSY_TOO_LONG;
    u8 report[kReportSize];
    if (u32 rc = ReadReport(conn, report); rc != 0) return KeepLibraryCode(rc);
    u8 control = report[1], length = report[2];
    if (report[0] != kReportId) return DRV_ERR_MALFORMED;
    if (control == 0xC4 && length == 0) {
      SleepMs(kLongBusyMs);
      if (ElapsedMs(start) > limit) return DRV_ERR_BUSY_TOO_LONG;
      if (!IsWaitCommand(apdu, len)) {
        if (u32 rc = SendMessage(conn, nullptr, 0); rc != 0) return KeepLibraryCode(rc);
      }
      continue;
    }
    if (length > kChunk) return DRV_ERR_MALFORMED;
    if (control == 0xC3) {
      if (length == 1) return DRV_TOKEN_CODE | report[3];
      SleepMs(kPollMs);
      if (ElapsedMs(start) > limit) return DRV_ERR_BUSY_TOO_LONG;
      continue;
    }
    if (previous >= 0 && (control & 0x0F) != ((previous + 1) & 0x0F)) return DRV_ERR_MALFORMED;
    previous = control & 0x0F;
    if (length > kMaxAnswer - total) return DRV_ERR_MALFORMED;
    std::memcpy(answer + total, report + 3, length);
    total += length;
    if ((control >> 4) == 2) continue;
    if ((control >> 4) != 0) return DRV_ERR_MALFORMED;
    break;
  }
  if (total < 2) return DRV_ERR_MALFORMED;
  if (len == 0) {  // reset: every byte is data
    DeliverAnswer(answer, total, resp, respLen);
    return 0;
  }
  DeliverAnswer(answer, total - 2, resp, respLen);
  return StatusWordResult(u16(answer[total - 2] << 8 | answer[total - 1]));
}

QE_API u32 HidCommandGMCos(BlkHidConnTag *conn, u32 mode, const u8 *apdu, u32 len, u8 *resp, u32 *respLen) {
  return conn == nullptr ? DRV_ERR_PARAM : HidCommandGMCos(*conn, mode, apdu, len, resp, respLen);
}

}  // namespace QeUsb
