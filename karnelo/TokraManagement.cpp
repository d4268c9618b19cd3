// Members of the command object that talk to the daemon's management socket: context, reader list, device
// test, events. Frames are [type][payload length u16 big-endian][payload]; answers repeat the 3-byte header.
#include <cstring>

#include "karnelo/Bin/krn_result.h"
#include "karnelo/TokraSocket.h"

namespace Tokra {

namespace {

constexpr u32 kFrameHeader = 3;

u32 ReadU32Be(const u8* p) { return (static_cast<u32>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3]; }

void PutU32Be(u8* p, u32 v) {
  p[0] = static_cast<u8>(v >> 24);
  p[1] = static_cast<u8>(v >> 16);
  p[2] = static_cast<u8>(v >> 8);
  p[3] = static_cast<u8>(v);
}

}  // namespace

TOKRA_EVENT_INFO MakeEventInfo(u32 code, u32 slot) {
  TOKRA_EVENT_INFO record{};
  std::memcpy(record.bytes + eventinfo::CODE, &code, 4);
  std::memcpy(record.bytes + eventinfo::SLOT, &slot, 4);
  return record;
}

u32 CTokraSocketIns::Tokra_ContextInit(u32* context) {
  const u8 frame[] = {FRAME_CONTEXT, 0x00, 0x02, 0xFF, 0xFF};
  ExecuteExpectOk(frame, sizeof frame);
  RequireAnswer(kFrameHeader + 4);
  if (context != nullptr) *context = ReadU32Be(GetData() + kFrameHeader);
  return 0;
}

u32 CTokraSocketIns::Tokra_GetReaderList(u32* ids, u32* count) {
  if (count == nullptr) LGN::ThrowLgnException(TOKRA_ERR_INVALID_PARAM);
  const u8 frame[] = {FRAME_READER_LIST, 0x00, 0x02, 0xFF, 0xFF};
  ExecuteExpectOk(frame, sizeof frame);
  RequireAnswer(kFrameHeader);
  const u32 listed = (GetLength() - kFrameHeader) / 4;
  if (ids != nullptr) {
    const u32 copied = listed < *count ? listed : *count;
    // The daemon writes the ids in its own (the host's) byte order.
    std::memcpy(ids, GetData() + kFrameHeader, static_cast<size_t>(copied) * 4);
  }
  *count = listed;
  return 0;
}

u32 CTokraSocketIns::Tokra_DeviceExists(u32 slot) {
  u8 frame[7] = {FRAME_DEVICE_TEST, 0x00, 0x04};
  PutU32Be(frame + 3, slot);
  ExecuteExpectOk(frame, sizeof frame);
  RequireAnswer(kFrameHeader + 1);
  return GetData()[kFrameHeader] != 0 ? 0 : TOKRA_ERR_NO_READERS;
}

u32 CTokraSocketIns::Tokra_WaitForEvent(u8 flag, u32 value, TOKRA_EVENT_INFO* record, u32* offset) {
  if (record == nullptr || offset == nullptr) LGN::ThrowLgnException(TOKRA_ERR_INVALID_PARAM);
  u8 frame[12] = {FRAME_WAIT_EVENT, 0x00, 0x09};
  PutU32Be(frame + 3, value);
  frame[7] = flag;
  PutU32Be(frame + 8, *offset);
  ExecuteExpectOk(frame, sizeof frame);
  RequireAnswer(1);
  if (GetData()[0] == ANSWER_NO_EVENT) return TOKRA_ERR_GENERAL;
  // Exactly one record: a longer answer would run past the caller's record.
  if (GetLength() != kFrameHeader + EVENT_INFO_SIZE) LGN::ThrowLgnException(TOKRA_ERR_INVALID_DATA);
  std::memcpy(record->bytes, GetData() + kFrameHeader, EVENT_INFO_SIZE);
  std::memcpy(offset, record->bytes + eventinfo::NEXT_OFFSET, 4);
  return 0;
}

u32 CTokraSocketIns::Tokra_AppendEventInfo(u32 /*slot*/, const TOKRA_EVENT_INFO* record) {
  u8 frame[kFrameHeader + EVENT_INFO_SIZE] = {FRAME_APPEND_EVENT, 0x01, 0x4C};
  if (record != nullptr) std::memcpy(frame + kFrameHeader, record->bytes, EVENT_INFO_SIZE);
  Execute(frame, sizeof frame, ExchangeTrace::Full);
  return 0;
}

}  // namespace Tokra
