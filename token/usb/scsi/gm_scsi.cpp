// The GM family's vendor command blocks over bulk-only: FE 01 "GMCAPIDFS" sends 12 L APDU, FE 02
// "GMCAPIDFS" reads 12 L (data, SW), FE FF reads 12 L (reset bytes).
#include <cstring>
#include <vector>

#include "token/usb/scsi/bulk_only.h"
#include "token/usb/transport_common.h"

namespace QeUsb {

namespace {

constexpr u32 kTimeoutSec = 60;
constexpr int kTries = 4;
constexpr u32 kMessageRoom = 65536;

void Cdb(u8 *cdb, u8 op) {
  std::memset(cdb, 0, 16);
  cdb[0] = 0xFE;
  cdb[1] = op;
  // The reset block carries no name; its bytes after the opcode stay zero.
  if (op != 0xFF) std::memcpy(cdb + 2, "GMCAPIDFS", 9);
}

}  // namespace

u32 GmScsiCommand(BlkScsiConnTag &conn, const u8 *apdu, u32 len, u8 *resp, u32 *respLen) {
  // A null apdu with length 0 asks for a reset. The upper limit leaves room for the 3 header bytes
  // and keeps len within its two length bytes.
  if ((apdu != nullptr && len == 0) || (apdu == nullptr && len != 0) || len > kMessageRoom - 3) return DRV_ERR_PARAM;
  bool reset = apdu == nullptr;
  u8 cdb[16];
  // A wait command is not sent; it goes straight to reading the answer.
  if (!reset && !IsWaitCommand(apdu, len)) {
    std::vector<u8> message(3 + len);
    // A 5-byte APDU goes out as 12 00 05 and then its 5 bytes.
    message[0] = 0x12;
    message[1] = u8(len >> 8);
    message[2] = u8(len);
    std::memcpy(message.data() + 3, apdu, len);
    Cdb(cdb, 0x01);
    u32 rc = DRV_ERR_FRAMING;
    for (int attempt = 0; attempt < kTries; ++attempt) {
      u32 status = 0;
      bool delivered = false;
      rc = conn.set(conn.device, kTimeoutSec, cdb, sizeof cdb, message.data(), u32(message.size()), &status,
                    &delivered);
      if (rc == 0 || delivered || rc == DRV_ERR_DEVICE_GONE) break;
    }
    if (rc != 0) return rc == DRV_ERR_DEVICE_GONE ? rc : DRV_ERR_FRAMING;
  }
  Cdb(cdb, reset ? 0xFF : 0x02);
  std::vector<u8> answer(kMessageRoom);
  u32 got = 0, rc = DRV_ERR_FRAMING;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    std::fill(answer.begin(), answer.end(), 0);
    // The previous attempt may have changed got, so the full room is offered again.
    got = kMessageRoom;
    u32 status = 0;
    rc = conn.get(conn.device, kTimeoutSec, cdb, sizeof cdb, answer.data(), &got, &status);
    if (rc == 0 || rc == DRV_ERR_DEVICE_GONE) break;
  }
  if (rc != 0) return rc == DRV_ERR_DEVICE_GONE ? rc : DRV_ERR_FRAMING;
  // For 12 00 04 AA BB 90 00, got is 7 and l is 4, so l + 3 matches; AA BB is the data and 0x9000
  // the status word.
  u32 l = got >= 3 ? u32(answer[1]) << 8 | answer[2] : 0;
  if (got < 3 || answer[0] != 0x12 || l + 3 != got) return DRV_ERR_FRAMING;
  // Reset bytes have no status word, so all l bytes are delivered.
  if (reset) {
    if (l < 1) return DRV_ERR_FRAMING;
    DeliverAnswer(answer.data() + 3, l, resp, respLen);
    return 0;
  }
  if (l < 2) return DRV_ERR_FRAMING;
  // Data is handed over before the status word is judged, so the caller has it even when the
  // result is an error.
  DeliverAnswer(answer.data() + 3, l - 2, resp, respLen);
  return StatusWordResult(u16(answer[got - 2] << 8 | answer[got - 1]));
}

}  // namespace QeUsb
