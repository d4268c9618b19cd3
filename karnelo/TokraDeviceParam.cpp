// Device parameters: one id names one read, write or exchange of the token's settings, files and key
// information. Every output is checked against the caller's room before it is written.
#include <cstring>

#include "karnelo/Bin/LGN30/lgnexcept.h"
#include "karnelo/Bin/krn_result.h"
#include "karnelo/TokraSocket.h"

namespace Tokra {

namespace {

constexpr u32 SW_OK = 0x9000;
constexpr u32 SW_MORE = 0x6100;
constexpr u32 kCollectedRoom = 4100;   // ids 13, 14, 15, 17, 19: what the tools reserve for collected answers
constexpr u32 kChainedRoom = 4103;     // id 32: 3 bytes, the total, 4,096 bytes of answers
constexpr u32 kChainedData = 7;
constexpr u32 kKeyUsagePairs = 16;     // id 31: pairs that fit its 52-byte output

void PutU32(u8* p, u32 v) { std::memcpy(p, &v, 4); }

[[noreturn]] void Fail(u32 code) { LGN::ThrowLgnException(code); }

void Need(bool ok, u32 code = TOKRA_ERR_INVALID_PARAM) {
  if (!ok) Fail(code);
}

// Two ASCII digits of a value (tens and units).
void Digits(u8* out, u32 value) {
  out[0] = static_cast<u8>('0' + value / 10);
  out[1] = static_cast<u8>('0' + value % 10);
}

}  // namespace

u32 DeviceParamRoom(u32 id) {
  switch (id) {
    case 1: return 32;
    case 2: case 3: case 4: case 7: case 303: case 100001: case 100303: return 4;
    case 5: return 8;
    case 8: case 21: case 22: case 23: case 24: return 1;
    case 13: case 14: case 15: case 16: case 17: case 19: return kCollectedRoom;
    case 18: return 20;
    case 25: case 26: return 2;
    case 31: return 52;
    case 32: return kChainedRoom;
    case 203: return 256;
    case 302: return 8;
    default: return 0;
  }
}

u32 CTokraSocketIns::Tokra_DeviceParam(S_DEV_CONFIG* config, u32 id, void* buffer, u32 room) {
  auto* out = static_cast<u8*>(buffer);
  if (room == 0) room = DeviceParamRoom(id);
  const bool usesBuffer = DeviceParamRoom(id) != 0;
  if (usesBuffer && out == nullptr) Fail(TOKRA_ERR_INVALID_PARAM);
  // Ids with a fixed layout need all of it; the others check each piece as they fill it.
  const bool variable = id == 1 || id == 5 || id == 13 || id == 14 || id == 15 || id == 16 || id == 17 || id == 19 ||
                        id == 32 || id == 203;
  if (usesBuffer && !variable && room < DeviceParamRoom(id)) Fail(TOKRA_ERR_BUFFER_TOO_SMALL);

  // Collects the answers of several read commands: u32 total, then per answered command u32 length and
  // the answer.
  auto collect = [&](auto commandFor, u32 n) {
    u32 used = 4;
    for (u32 i = 1; i <= n; ++i) {
      u8 command[7];
      const u32 length = commandFor(i, command);
      if (Execute(command, length, ExchangeTrace::Full) != SW_OK) continue;
      Need(used + 4 + GetLength() <= room, TOKRA_ERR_BUFFER_TOO_SMALL);
      PutU32(out + used, GetLength());
      std::memcpy(out + used + 4, GetData(), GetLength());
      used += 4 + GetLength();
    }
    PutU32(out, used - 4);
  };
  auto writeFile = [&](u32 offset, const u8* data, u32 length) {
    Tokra_UpdateBin(FILE_ID_TOKEN_INFO, offset, length, data);
  };
  auto readByte = [&](const u8* command, u32 index) {
    ExecuteExpectOk(command, 5);
    RequireAnswer(index + 1);
    return GetData()[index];
  };

  switch (id) {
    case 1: {  // label: at most 32 bytes of the text, zero-padded
      u8 label[32] = {};
      std::memcpy(label, out, strnlen(reinterpret_cast<const char*>(out), room < 32 ? room : 32));
      writeFile(4, label, sizeof label);
      return 0;
    }
    case 2: writeFile(164, out, 4); return 0;
    case 3: writeFile(172, out, 4); return 0;
    case 7: writeFile(100, out, 4); return 0;
    case 4:
    case 5: {
      const u8 command[] = {0x10, 0xF6, 0x00, 0x10, 0x04};
      ExecuteExpectOk(command, sizeof command);
      RequireAnswer(4);
      if (id == 4) {
        std::memcpy(out, GetData(), 4);
      } else {
        Need(GetLength() <= room, TOKRA_ERR_BUFFER_TOO_SMALL);
        std::memcpy(out, GetData(), GetLength());
      }
      return 0;
    }
    case 8: {
      Need(config != nullptr);
      u32 word = config->U32(devcfg::PIN_ENTRY_WORD);
      word = out[0] != 0 ? word | 0x100 : word & ~0x100u;
      config->SetU32(devcfg::PIN_ENTRY_WORD, word);
      writeFile(168, config->bytes + devcfg::PIN_ENTRY_WORD, 4);
      return 0;
    }
    case 13:
      collect([](u32 n, u8* c) { const u8 x[] = {0xE4, 0xB4, static_cast<u8>(n), 0xF3, 0x00}; std::memcpy(c, x, 5); return 5u; }, 8);
      return 0;
    case 14:
      collect([](u32 n, u8* c) { const u8 x[] = {0xE0, 0xB4, 0x01, static_cast<u8>(n), 0x02, 0x20, 0x00}; std::memcpy(c, x, 7); return 7u; }, 8);
      return 0;
    case 17:
      collect([](u32 n, u8* c) { const u8 x[] = {0xE4, 0xB4, static_cast<u8>(n), 0x00, 0x00}; std::memcpy(c, x, 5); return 5u; }, 6);
      return 0;
    case 15: {
      Need(room >= 19);
      u8 command[5 + 17] = {0xE4, 0xB4, out[17], out[18], 0x11};
      std::memcpy(command + 5, out, 17);
      const u8 challenge[] = {0x00, 0x84, 0x00, 0x00, 0x0F};
      ExecuteExpectOk(challenge, sizeof challenge);
      RequireAnswer(15);
      u8 random[15];
      std::memcpy(random, GetData(), 15);
      ExecuteExpectOk(command, sizeof command);
      Need(15 + 4 + GetLength() <= room, TOKRA_ERR_BUFFER_TOO_SMALL);
      std::memcpy(out, random, 15);
      PutU32(out + 15, GetLength());
      std::memcpy(out + 19, GetData(), GetLength());
      return 0;
    }
    case 16: {
      u32 length;
      std::memcpy(&length, out, 4);
      const u32 lc = length & 0xFF;
      Need(4 + lc <= room);
      u8 command[5 + 255] = {0xE4, 0x26, 0x00, 0x00, static_cast<u8>(lc)};
      std::memcpy(command + 5, out + 4, lc);
      ExecuteExpectOk(command, 5 + lc);
      return 0;
    }
    case 18: {
      const u8 counterX[] = {0x10, 0xF6, 0x01, 0x11, 0x00};
      const u8 counterY[] = {0x10, 0xF6, 0x02, 0x11, 0x00};
      ExecuteExpectOk(counterX, sizeof counterX);
      RequireAnswer(2);
      const u32 x = static_cast<u8>(GetData()[0] * 10 + GetData()[1]);
      ExecuteExpectOk(counterY, sizeof counterY);
      RequireAnswer(23);
      const u8* y = GetData();
      const u32 yValue = static_cast<u8>(y[0] * 10 + y[1]);
      if (static_cast<u8>(yValue - 16) == 0) {
        Digits(out, static_cast<u8>(x - 16));
        std::memset(out + 2, '0', 16);
      } else {
        Digits(out, static_cast<u8>(yValue - 16));
        out[2] = y[2];
        out[3] = y[3];
        if (y[4] == 0) {
          std::memset(out + 4, '0', 14);
        } else {
          std::memcpy(out + 4, y + 4, 14);
        }
      }
      Digits(out + 18, static_cast<u8>(15 - y[22]));
      return 0;
    }
    case 19: {
      const u8 command[] = {0xE4, 0xB4, out[0], 0xF3, 0x00};
      ExecuteExpectOk(command, sizeof command);
      Need(4 + GetLength() <= room, TOKRA_ERR_BUFFER_TOO_SMALL);
      PutU32(out, GetLength());
      std::memcpy(out + 4, GetData(), GetLength());
      return 0;
    }
    case 21:
    case 22: {
      const u8 command[] = {0xF0, 0xFE, 0x00, static_cast<u8>(id == 21 ? 1 : 2), 0x01, out[0]};
      ExecuteExpectOk(command, sizeof command);
      return 0;
    }
    case 23:
    case 24: {
      const u8 command[] = {0xF0, 0xFD, 0x00, 0x00, 0x02};
      out[0] = readByte(command, id == 23 ? 0 : 1);
      return 0;
    }
    case 25:
    case 26: {
      const u8 command[] = {0xF0, 0xFD, static_cast<u8>(id == 25 ? 1 : 2), 0x01, 0x02};
      ExecuteExpectOk(command, sizeof command);
      RequireAnswer(2);
      std::memcpy(out, GetData(), 2);
      return 0;
    }
    case 31: {
      std::memset(out, 0, 52);
      Need(config != nullptr);
      if (!config->ModelIs("4725")) return TOKRA_ERR_NOT_SUPPORTED;
      const u8 command[] = {0xFC, 0xB8, 0x00, 0x00, 0x00};
      if (Execute(command, sizeof command, ExchangeTrace::Full) != SW_OK) return GetLastError();
      u32 pairs = GetLength() / 2;
      if (pairs > kKeyUsagePairs) return TOKRA_ERR_INVALID_DATA;
      for (u32 i = 0; i < pairs; ++i) {
        out[3 * i] = GetData()[2 * i];
        out[3 * i + 1] = GetData()[2 * i + 1];
      }
      PutU32(out + 48, pairs);
      return 0;
    }
    case 32: {
      Need(room >= kChainedData);
      std::memset(out + 3, 0, room - 3);
      u32 total = 0;
      for (u8 p1 = 1;; p1 = 2) {
        const u8 command[] = {0xFC, 0xB8, p1, out[0], 0x00};
        const u32 sw = Execute(command, sizeof command, ExchangeTrace::Full);
        if (sw != SW_OK && sw != SW_MORE) return GetLastError();
        // The chain ends by the room at the latest, also for a daemon that never stops answering 61 00.
        if (GetLength() > room - kChainedData - total || (sw == SW_MORE && GetLength() == 0))
          return TOKRA_ERR_BUFFER_TOO_SMALL;
        std::memcpy(out + kChainedData + total, GetData(), GetLength());
        total += GetLength();
        PutU32(out + 3, total);
        if (sw == SW_OK) return 0;
      }
    }
    case 203: {
      const u32 lc = out[0];
      Need(1 + lc <= room);
      u8 command[5 + 255] = {0xF0, 0xF8, 0x00, 0x02, static_cast<u8>(lc)};
      std::memcpy(command + 5, out + 1, lc);
      ExecuteExpectOk(command, 5 + lc);
      Need(1 + GetLength() <= room, TOKRA_ERR_BUFFER_TOO_SMALL);
      out[0] = static_cast<u8>(GetLength());
      std::memcpy(out + 1, GetData(), GetLength());
      return 0;
    }
    case 302: {
      Need(config != nullptr);
      u8 command[5 + 8] = {0xF0, 0xF2, 0x00, 0x05, 0x08};
      std::memcpy(command + 5, out, 8);
      if (config->bytes[devcfg::KEY_USAGE_MAP] != 0) {
        switch (command[5]) {
          case 0x80: command[5] = 0x41; break;
          case 0x40: command[5] = 0x43; break;
          case 0x00: command[5] = 0x42; break;
          default: break;
        }
      }
      ExecuteExpectOk(command, sizeof command);
      return 0;
    }
    case 303:
      Need(config != nullptr);
      std::memcpy(out, config->bytes + devcfg::PARAM_303, 4);
      return 0;
    case 100001: {
      const u8 command[] = {0x11, 0x11, 0x00};
      ExecuteExpectOk(command, sizeof command);
      RequireAnswer(2);
      PutU32(out, (GetData()[1] & 0x02) ? 3 : 2);
      return 0;
    }
    case 100303:
      Need(config != nullptr);
      PutU32(out, config->ModelIs("4725") ? 1 : 0);
      return 0;
    case 20:
    case 101:
    case 104:
    case 111:
    case 121:
    case 122:
      // Key deletion, PIN entry on the token and unlocking come with the PIN commands.
      Fail(TOKRA_ERR_NOT_SUPPORTED);
    default:
      Fail(TOKRA_ERR_INVALID_PARAM);
  }
}

}  // namespace Tokra
