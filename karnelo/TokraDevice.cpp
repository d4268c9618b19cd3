// Members of the command object that read the token's configuration and files, draw its random bytes and
// keep the daemon's per-token state.
#include <cstring>

#include "karnelo/Bin/LGN30/lgnexcept.h"
#include "karnelo/Bin/krn_result.h"
#include "karnelo/TokraSocket.h"

namespace Tokra {

namespace {

constexpr u32 SW_OK = 0x9000;

// Offset u16 and the length in the short form (one byte) below 256, else the extended form 00 Lh Ll.
u32 BuildFileCommand(u8* command, u8 ins, u32 offset, u32 length) {
  // At offset 0x0100 a length of 16 ends the header in 01 00 10, and a length of 256 ends it in 01
  // 00 00 01 00. Callers need room for 7 bytes and must put any data after the returned header
  // length.
  command[0] = 0x00;
  command[1] = ins;
  command[2] = static_cast<u8>(offset >> 8);
  command[3] = static_cast<u8>(offset);
  if (length < 256) {
    command[4] = static_cast<u8>(length);
    return 5;
  }
  command[4] = 0x00;
  command[5] = static_cast<u8>(length >> 8);
  command[6] = static_cast<u8>(length);
  return 7;
}

// The offset is tested first, so the subtraction cannot wrap, and offset + length is never formed,
// so it cannot overflow. Offset 0xFFFF still allows a length of 1.
void RequireFileRange(u32 offset, u32 length) {
  // File offsets travel as 16 bits.
  if (offset > 0xFFFF || length > 0x10000 - offset) LGN::ThrowLgnException(TOKRA_ERR_INVALID_PARAM);
}

}  // namespace

void CTokraSocketIns::ExecuteExpectOk(const u8* command, u32 length, ExchangeTrace trace) {
  if (Execute(command, length, trace) != SW_OK) LGN::ThrowLgnException(GetLastError());
}

// Call this before reading fixed positions of an answer, since a 90 00 status alone says nothing
// about how many bytes came back.
void CTokraSocketIns::RequireAnswer(u32 length) const {
  if (GetLength() < length) LGN::ThrowLgnException(TOKRA_ERR_INVALID_DATA);
}

// Failures leave by exception, and the record may then be partly filled. It is not cleared first,
// so bytes that no step writes keep their earlier values.
u32 CTokraSocketIns::Tokra_LoadConfig(S_DEV_CONFIG* config) {
  if (config == nullptr) LGN::ThrowLgnException(TOKRA_ERR_INVALID_PARAM);
  u8* record = config->bytes;

  const u8 deviceInfo[] = {0xF0, 0xF6, 0x00, 0x00, 0x00};
  ExecuteExpectOk(deviceInfo, sizeof deviceInfo);
  // A longer answer is cut to the room in the record; a shorter one leaves the rest of that room
  // as it was.
  const u32 infoLength = GetLength() < devcfg::DEVICE_INFO_ROOM ? GetLength() : devcfg::DEVICE_INFO_ROOM;
  std::memcpy(record + devcfg::DEVICE_INFO, GetData(), infoLength);
  std::memcpy(record + devcfg::SERIAL_COPY, record + devcfg::SERIAL, 16);
  // Fills with the character '0', not with zero bytes.
  std::memset(record + devcfg::ZERO_TEXT, '0', 16);

  const u8 statusA[] = {0x10, 0xF6, 0x00, 0x10, 0x04};
  const u8 statusB[] = {0x10, 0xF6, 0x00, 0x11, 0x04};
  ExecuteExpectOk(statusA, sizeof statusA);
  RequireAnswer(4);
  std::memcpy(record + devcfg::STATUS_A, GetData(), 4);
  ExecuteExpectOk(statusB, sizeof statusB);
  RequireAnswer(4);
  std::memcpy(record + devcfg::STATUS_B, GetData(), 4);

  Tokra_ReadBin(FILE_ID_DEVICE, 0, devcfg::FILE_A310_SIZE, record + devcfg::FILE_A310);
  if (config->U16(devcfg::FEATURE_SWITCH) == 0x0100)
    config->SetU32(devcfg::FEATURES, config->U32(devcfg::FEATURES) | 0x6000);
  Tokra_ReadBin(FILE_ID_TOKEN_INFO, 0, devcfg::FILE_A311_SIZE, record + devcfg::FILE_A311);
  // Done after both file reads, so the serial from the device information wins over anything they
  // put here.
  std::memcpy(record + devcfg::TOKEN_SERIAL, record + devcfg::SERIAL_COPY, 16);
  return 0;
}

// Two ids are replaced before the command is built: 0 selects the store header, and
// FILE_ID_APPLICATION becomes its real id. The raw status word is returned, so callers compare it
// with 90 00 themselves.
u32 CTokraSocketIns::SelectICFile(u8 p2, u16 fileId) {
  if (fileId == 0) fileId = FILE_ID_STORE_HEADER;
  if (fileId == FILE_ID_APPLICATION) fileId = FILE_ID_APPLICATION_REAL;
  const u8 command[] = {0x00, 0xA4, 0x00, p2, 0x02, static_cast<u8>(fileId >> 8), static_cast<u8>(fileId)};
  return Execute(command, sizeof command, ExchangeTrace::Full);
}

u32 CTokraSocketIns::Tokra_SelectPath(u16 fileId) {
  return SelectICFile(0, fileId) == SW_OK ? 0 : GetLastError();
}

// File id 0 skips the selection and reads whichever file is already selected, unlike
// Tokra_SelectPath, where 0 means the store header. A length of 0 with a file id only selects the
// file. If a later piece fails, the earlier pieces are already in the output.
u32 CTokraSocketIns::Tokra_ReadBin(u16 fileId, u32 offset, u32 length, u8* output) {
  if (output == nullptr && length > 0) LGN::ThrowLgnException(TOKRA_ERR_INVALID_PARAM);
  RequireFileRange(offset, length);
  if (fileId != 0 && SelectICFile(0, fileId) != SW_OK) LGN::ThrowLgnException(GetLastError());
  for (u32 done = 0; done < length;) {
    const u32 piece = length - done < TOKRA_FILE_PIECE ? length - done : TOKRA_FILE_PIECE;
    u8 command[7];
    const u32 commandLength = BuildFileCommand(command, 0xB0, offset + done, piece);
    ExecuteExpectOk(command, commandLength, ExchangeTrace::HeaderOnly);
    // A shorter answer would leave the rest of the output stale; a longer one is not what was asked for.
    if (GetLength() != piece) LGN::ThrowLgnException(TOKRA_ERR_INVALID_DATA);
    std::memcpy(output + done, GetData(), piece);
    done += piece;
  }
  return 0;
}

// Takes file id 0 and splits the range as Tokra_ReadBin does. Each piece is its own command, so
// when one fails, those before it have already been written to the token.
u32 CTokraSocketIns::Tokra_UpdateBin(u16 fileId, u32 offset, u32 length, const u8* data) {
  if (data == nullptr && length > 0) LGN::ThrowLgnException(TOKRA_ERR_INVALID_PARAM);
  RequireFileRange(offset, length);
  if (fileId != 0 && SelectICFile(0, fileId) != SW_OK) LGN::ThrowLgnException(GetLastError());
  // Sized for the longer 7-byte header plus a full piece, so either header form fits.
  u8 command[7 + TOKRA_FILE_PIECE];
  for (u32 done = 0; done < length;) {
    const u32 piece = length - done < TOKRA_FILE_PIECE ? length - done : TOKRA_FILE_PIECE;
    const u32 header = BuildFileCommand(command, 0xD6, offset + done, piece);
    std::memcpy(command + header, data + done, piece);
    ExecuteExpectOk(command, header + piece, ExchangeTrace::HeaderOnly);
    done += piece;
  }
  std::memset(command, 0, sizeof command);
  return 0;
}

// Unlike the file functions, it returns a bad status or a short answer as a code instead of
// raising it. Each challenge gives 8 bytes and the surplus of the last is dropped: 20 bytes take
// three challenges, used as 8, 8 and 4.
u32 CTokraSocketIns::Tokra_GetRandBytes(u8* output, u32 length) {
  if (output == nullptr && length > 0) return TOKRA_ERR_INVALID_PARAM;
  const u8 challenge[] = {0x00, 0x84, 0x00, 0x00, 0x08};
  for (u32 done = 0; done < length;) {
    if (Execute(challenge, sizeof challenge) != SW_OK) return GetLastError();
    if (GetLength() < 8) return TOKRA_ERR_INVALID_DATA;
    const u32 piece = length - done < 8 ? length - done : 8;
    std::memcpy(output + done, GetData(), piece);
    done += piece;
  }
  return 0;
}

// The flags go out high byte first, so 0x00020000 is sent as 00 02 00 00. Tokra_DeviceParam sends
// exactly these bytes itself after a PIN entry with id 111.
u32 CTokraSocketIns::SetPinFlags(u32 flags) {
  const u8 command[] = {0x11, 0x11, 0x01, static_cast<u8>(flags >> 24), static_cast<u8>(flags >> 16),
                        static_cast<u8>(flags >> 8), static_cast<u8>(flags)};
  ExecuteExpectOk(command, sizeof command);
  return 0;
}

// Shares the 11 11 prefix with SetPinFlags; the third byte tells the two commands apart.
u32 CTokraSocketIns::CleanCacheInServer() {
  const u8 command[] = {0x11, 0x11, 0x04, 0x00};
  ExecuteExpectOk(command, sizeof command);
  return 0;
}

}  // namespace Tokra
