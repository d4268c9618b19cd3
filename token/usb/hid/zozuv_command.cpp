// One APDU exchange in the variable-length HID framing: send the frame, read answers, follow the token's
// status frames (busy, answer waiting, finished with a code), then unpack the answer. Every wait is
// bounded: by the wait command's own limit, else by the ordinary command limit.
#include <cstring>
#include <vector>

#include "token/usb/hid/hid_connection.h"
#include "token/usb/hid/link_cipher.h"
#include "token/usb/hid/zozuv_frame.h"
#include "token/usb/transport_clock.h"
#include "token/usb/transport_common.h"

namespace QeUsb {

using namespace zozuv;

namespace {

constexpr int kSendTries = 6;
constexpr u32 kSendRetryMs = 30;
constexpr u8 kGetResponse[5] = {0x00, 0xC0, 0x00, 0x00, 0x00};
constexpr u8 kTokenCodeReadAgain = 0x86;

// A command frame being sent: the buffer and the current frame length.
struct Frame {
  u8 bytes[kFrameBuffer] = {};
  u32 length = 0;
  u8 type() const { return bytes[2]; }
  u8 *payload() { return bytes + 3; }
};

// Enciphers an APDU into a link payload: q, session id, 3DES-ECB(APDU || 80 00..). Answers the payload
// length, or 0 when it does not fit or the cipher fails.
u32 HidCommandSm(const BlkHidConnTag &conn, u8 *payload, u32 room, const u8 *apdu, u32 len) {
  u32 q = len % 8 == 0 ? 0 : 8 - len % 8;
  if (room < 5 || len > room - 5 || q > room - 5 - len) return 0;
  payload[0] = u8(q);
  std::memcpy(payload + 1, conn.sessionId, 4);
  u8 *body = payload + 5;
  std::memmove(body, apdu, len);
  if (q != 0) {
    body[len] = 0x80;
    std::memset(body + len + 1, 0, q - 1);
  }
  return LinkCipher(true, conn.linkKey, body, len + q) ? 5 + len + q : 0;
}

// Sends the frame (unless it is the wait command) and reads answers until one is not a status frame.
u32 HidFeatureZOzuvCOS(BlkHidConnTag &conn, std::vector<u8> &answer, u32 &received, Frame &frame) {
  if (conn.setFeature == nullptr || conn.getFeature == nullptr) return DRV_ERR_DEVICE_GONE;
  u64 start = NowMs();
  u32 limit = kOrdinaryCommandLimitMs;
  bool send = true;
  for (u32 polls = 0; polls < kMaxPolls; ++polls) {
    if (send) {
      send = false;
      if (frame.length >= 11 && IsWaitCommand(frame.payload(), frame.length - 3)) {
        limit = WaitCommandLimit(frame.payload());
      } else {
        // A failed SET_REPORT is sent again: the token may then see the command twice when only the status
        // stage was lost; the token defines this behaviour.
        u32 rc = 0;
        for (int attempt = 0; attempt < kSendTries; ++attempt) {
          if (attempt > 0) SleepMs(kSendRetryMs);
          rc = conn.setFeature(conn.device, frame.bytes, frame.length);
          if (rc == 0 || rc == DRV_ERR_PARAM || rc == DRV_ERR_DEVICE_GONE) break;
        }
        if (rc != 0) return rc;
        limit = kOrdinaryCommandLimitMs;
      }
    }
    u8 reportId = conn.receiveReportId != 0 ? u8(conn.receiveReportId) : kReceiveReportId;
    u32 room = FrameLength(reportId);
    answer.assign(room, 0);
    answer[0] = reportId;
    if (u32 rc = conn.getFeature(conn.device, answer.data(), room, &received); rc != 0) return rc;
    conn.receiveReportId = reportId;
    if (received > room) return DRV_ERR_TRANSFER;
    if (answer[2] != kTypeStatus || answer[0] == 0) return 0;
    if (received < 8) return DRV_ERR_MALFORMED;

    u8 unit = answer[5], value = answer[6], state = answer[7];
    u32 pause = kMinPollIntervalMs;
    if (state == kStateDone) {
      if (value != kTokenCodeReadAgain) return DRV_TOKEN_CODE | value;
    } else if (state == kStateBusy) {
      if (unit == 3) pause = value * 5u;
      else if (unit == 2) pause = value * 1000u + 100u;
      if (pause < kMinPollIntervalMs) pause = kMinPollIntervalMs;
    } else if (state == kStateAnswerWaiting) {
      // Fetch the held answer with GET RESPONSE, in the frame type of the command.
      u32 payloadLength;
      if (frame.type() == kTypePlain) {
        std::memcpy(frame.payload(), kGetResponse, sizeof kGetResponse);
        payloadLength = sizeof kGetResponse;
      } else {
        payloadLength = HidCommandSm(conn, frame.payload(), kFrameBuffer - 3, kGetResponse, sizeof kGetResponse);
        if (payloadLength == 0) return DRV_ERR_MALFORMED;
      }
      frame.length = PackFrame(frame.bytes, kFrameBuffer, frame.type(), payloadLength);
      send = true;
      continue;
    }
    SleepMs(pause);
    if (ElapsedMs(start) > limit) return DRV_ERR_BUSY_TOO_LONG;
  }
  return DRV_ERR_BUSY_TOO_LONG;
}

// Splits an answer payload into data and status word.
u32 DataAndStatus(const u8 *message, u32 length, u8 *out, u32 *outLen) {
  if (length < 2) return DRV_ERR_MALFORMED;
  DeliverAnswer(message, length - 2, out, outLen);
  return StatusWordResult(u16(message[length - 2] << 8 | message[length - 1]));
}

u32 HidUnpackResponseZOzuvCOS(const BlkHidConnTag &conn, u8 *out, u32 *outLen, std::vector<u8> &answer,
                              u32 received) {
  i64 p = PayloadLength(answer.data(), received);
  if (p < 0) return DRV_ERR_MALFORMED;
  u32 length = u32(p);
  u8 *payload = answer.data() + 3;
  switch (answer[2]) {
    case kTypePlain: return DataAndStatus(payload, length, out, outLen);
    case kTypeReset: DeliverAnswer(payload, length, out, outLen); return 0;
    case kTypeKeyExchange: return length > 128 ? 0 : DRV_ERR_MALFORMED;
    case kTypeLink: {
      if (length < 13 || std::memcmp(payload + 1, conn.sessionId, 4) != 0) return DRV_ERR_MALFORMED;
      u32 enciphered = length - 5;
      if (enciphered % 8 != 0 || !LinkCipher(false, conn.linkKey, payload + 5, enciphered)) return DRV_ERR_MALFORMED;
      i64 message = i64(enciphered) - payload[0];  // q comes from the token: signed arithmetic
      if (message < 2) return DRV_ERR_MALFORMED;
      return DataAndStatus(payload + 5, u32(message), out, outLen);
    }
    default:
      if (outLen != nullptr) *outLen = length;  // nothing is copied
      return DRV_ERR_UNKNOWN_FRAME;
  }
}

// Host key pair, then the token's session id and link key under it.
u32 HidNegotiateKey(BlkHidConnTag &conn) {
  std::unique_ptr<LinkKeyPair> pair = GenerateLinkKeyPair();
  if (pair == nullptr) return DRV_ERR_MALFORMED;
  Frame frame;
  frame.payload()[0] = 0;
  std::memcpy(frame.payload() + 1, pair->Modulus(), 128);
  frame.length = PackFrame(frame.bytes, kFrameBuffer, kTypeKeyExchange, 129);
  std::vector<u8> answer;
  u32 received = 0;
  if (u32 rc = HidFeatureZOzuvCOS(conn, answer, received, frame); rc != 0) return rc;
  if (answer[2] != kTypeKeyExchange) return DRV_ERR_MALFORMED;
  if (u32 rc = HidUnpackResponseZOzuvCOS(conn, nullptr, nullptr, answer, received); rc != 0) return rc;
  u8 block[128];
  if (!pair->Decrypt(answer.data() + 4, block)) return DRV_ERR_MALFORMED;
  std::memcpy(conn.sessionId, block + 108, 4);
  std::memcpy(conn.linkKey, block + 112, 16);
  std::memset(block, 0, sizeof block);
  return conn.HasLinkSession() ? 0 : DRV_ERR_MALFORMED;
}

}  // namespace

void BlkHidConnTag::ForgetLinkSession() {
  std::memset(sessionId, 0, sizeof sessionId);
  std::memset(linkKey, 0, sizeof linkKey);
}

u32 HidCommandZOzuvCos(BlkHidConnTag &conn, u32 mode, const u8 *apdu, u32 len, u8 *resp, u32 *respLen) {
  if (respLen != nullptr) *respLen = 0;
  if (apdu == nullptr) len = 0;
  if (len > kMaxPlainApdu) return DRV_ERR_PARAM;
  Frame frame;
  u8 type = kTypePlain;
  u32 payloadLength = len;
  if (apdu == nullptr) {
    type = kTypeReset;
  } else if (mode != 0 && conn.linkOff == 0) {
    if (!conn.HasLinkSession() && HidNegotiateKey(conn) != 0) {
      conn.ForgetLinkSession();
      conn.linkOff = 1;  // not tried again on this connection
    }
    if (conn.HasLinkSession()) {
      type = kTypeLink;
      if (IsWaitCommand(apdu, len)) {
        std::memcpy(frame.payload(), apdu, len);
      } else {
        payloadLength = HidCommandSm(conn, frame.payload(), kMaxPlainApdu, apdu, len);
        if (payloadLength == 0) return DRV_ERR_PARAM;
      }
    }
  }
  if (type == kTypePlain && len != 0) std::memcpy(frame.payload(), apdu, len);
  frame.length = PackFrame(frame.bytes, kFrameBuffer, type, payloadLength);
  if (frame.length == 0) return DRV_ERR_PARAM;

  std::vector<u8> answer;
  u32 received = 0;
  u32 rc = HidFeatureZOzuvCOS(conn, answer, received, frame);
  if (rc != 0) return KeepLibraryCode(rc);
  rc = HidUnpackResponseZOzuvCOS(conn, resp, respLen, answer, received);
  if (mode != 0 && (rc & 0xFFFF) == 0x6FFB && conn.HasLinkSession()) conn.ForgetLinkSession();
  return rc;
}

QE_API u32 HidCommandZOzuvCos(BlkHidConnTag *conn, u32 mode, const u8 *apdu, u32 len, u8 *resp, u32 *respLen) {
  return conn == nullptr ? DRV_ERR_PARAM : HidCommandZOzuvCos(*conn, mode, apdu, len, resp, respLen);
}

static_assert(kHidFrameRoom == kFrameBuffer);

QE_API u32 HidFeatureZOzuvCOS(BlkHidConnTag *conn, u8 *answer, u8 *frame, u32 frameLength) {
  if (conn == nullptr || answer == nullptr || frame == nullptr || frameLength < 3 || frameLength > kFrameBuffer)
    return DRV_ERR_PARAM;
  // Answers are read in the class the connection receives with; it must fit the caller's buffer.
  if (conn->receiveReportId != 0 && FrameLength(u8(conn->receiveReportId)) > kFrameBuffer) return DRV_ERR_PARAM;
  Frame sent;
  std::memcpy(sent.bytes, frame, frameLength);
  sent.length = frameLength;
  std::vector<u8> got;
  u32 received = 0;
  u32 rc = HidFeatureZOzuvCOS(*conn, got, received, sent);
  std::memcpy(frame, sent.bytes, sent.length);  // a GET RESPONSE may have replaced the command
  if (!got.empty()) std::memcpy(answer, got.data(), got.size());
  return rc;
}

QE_API u32 HidUnpackResponseZOzuvCOS(const BlkHidConnTag *conn, u8 *out, u32 *outLen, u8 *answer) {
  if (conn == nullptr || answer == nullptr) return DRV_ERR_PARAM;
  u32 length = FrameLength(answer[0]);
  if (length < 3 || length > kFrameBuffer) return DRV_ERR_MALFORMED;
  std::vector<u8> frame(answer, answer + length);
  return HidUnpackResponseZOzuvCOS(*conn, out, outLen, frame, length);
}

QE_API u32 HidPackCommandZOzuvCOS(u8 *frame, u32 payloadLength) {
  if (frame == nullptr || payloadLength > kFrameBuffer - 3) return 0;
  return PackFrame(frame, kFrameBuffer, frame[2], payloadLength);
}

QE_API u32 HidNegotiateKey(BlkHidConnTag *conn) { return conn == nullptr ? DRV_ERR_PARAM : HidNegotiateKey(*conn); }

QE_API u32 HidCommandSm(const BlkHidConnTag *conn, u8 *frame, u32 len) {
  if (conn == nullptr || frame == nullptr) return 0;
  return HidCommandSm(*conn, frame + 3, kFrameBuffer - 3, frame + 3, len);
}

}  // namespace QeUsb
