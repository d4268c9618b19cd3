// Device parameters: one id names one read, write or exchange of the token's settings, files and key
// information. Every output is checked against the caller's room before it is written.
#include <cstring>

#include "karnelo/Bin/LGN30/lgnexcept.h"
#include "karnelo/Bin/krn_result.h"
#include "karnelo/KrnSettings.h"
#include "karnelo/TokraSocket.h"

namespace Tokra {

namespace {

constexpr u32 SW_OK = 0x9000;
constexpr u32 SW_MORE = 0x6100;
constexpr u32 kCollectedRoom = 4100;   // ids 13, 14, 15, 17, 19: what the tools reserve for collected answers
constexpr u32 kChainedRoom = 4103;     // id 32: 3 bytes, the total, 4,096 bytes of answers
// The answers of id 32 start after the 3 leading bytes and the u32 total.
constexpr u32 kChainedData = 7;
// Each pair takes 3 output bytes, so 16 pairs fill 48 and leave the last 4 for the count.
constexpr u32 kKeyUsagePairs = 16;     // id 31: pairs that fit its 52-byte output
// Lets a handler say that an id is not its own, which 0 or an error code could not express.
constexpr u32 kNotHandled = 0xFFFFFFFF;
constexpr u32 kUnlockSecretMax = 4096;  // ids 121, 122: an unlock secret longer than this is refused
constexpr u32 kDeleteKeysMax = 15;      // id 20: key numbers 1 to 15

// Copies bytewise because the target may be unaligned, for example at out + 15. The value is
// stored in the machine's byte order.
void PutU32(u8* p, u32 v) { std::memcpy(p, &v, 4); }

[[noreturn]] void Fail(u32 code) { LGN::ThrowLgnException(code); }

void Need(bool ok, u32 code = TOKRA_ERR_INVALID_PARAM) {
  if (!ok) Fail(code);
}

// Two ASCII digits of a value (tens and units).
void Digits(u8* out, u32 value) {
  // The value must be below 100, as a larger one gives a first character beyond '9'.
  out[0] = static_cast<u8>('0' + value / 10);
  out[1] = static_cast<u8>('0' + value % 10);
}

// Ids whose buffer has a fixed layout need all of it; the others check each piece as they fill it.
bool HasFixedLayout(u32 id) {
  // An id missing from this list needs the full room from DeviceParamRoom. A new id whose buffer
  // may be smaller must be added here and must check the room itself.
  switch (id) {
    case 1: case 5: case 13: case 14: case 15: case 16: case 17: case 19: case 32: case 203: return false;
    default: return true;
  }
}

// The buffer, its room and the configuration of one parameter call.
struct ParamCall {
  CTokraSocketIns& socket;
  S_DEV_CONFIG* config;
  u8* out;
  u32 room;

  // The configuration may be null for ids that do not use it, so it is checked only when a handler
  // asks for it.
  S_DEV_CONFIG& Config() const {
    Need(config != nullptr);
    return *config;
  }
  // Raises the last error unless the command answers 90 00.
  void Expect(const u8* command, u32 length) const { socket.ExecuteExpectOk(command, length); }
  void WriteTokenInfo(u32 offset, const u8* data, u32 length) const {
    socket.Tokra_UpdateBin(FILE_ID_TOKEN_INFO, offset, length, data);
  }
  // Collects the answers of n read commands: u32 total, then per answered command u32 length and answer.
  template <class CommandFor>
  void Collect(u32 n, CommandFor commandFor) const {
    // The first 4 bytes are kept for the total, which excludes itself. Answers of 10 and 6 bytes
    // have their lengths at 4 and 18, and the total is 24.
    u32 used = 4;
    for (u32 i = 1; i <= n; ++i) {
      u8 command[7];
      const u32 length = commandFor(static_cast<u8>(i), command);
      // A command that fails is skipped without a trace, so the position of an answer in the
      // buffer does not tell which number it belongs to.
      if (socket.Execute(command, length, ExchangeTrace::Full) != SW_OK) continue;
      Need(used + 4 + socket.GetLength() <= room, TOKRA_ERR_BUFFER_TOO_SMALL);
      PutU32(out + used, socket.GetLength());
      std::memcpy(out + used + 4, socket.GetData(), socket.GetLength());
      used += 4 + socket.GetLength();
    }
    PutU32(out, used - 4);
  }
};

u32 FiveBytes(u8* c, u8 cla, u8 ins, u8 p1, u8 p2, u8 le) {
  const u8 command[] = {cla, ins, p1, p2, le};
  std::memcpy(c, command, 5);
  return 5;
}

// Writes of the token information file and the token's settings.
u32 WriteParam(const ParamCall& p, u32 id) {
  u8* out = p.out;
  switch (id) {
    case 1: {  // label: at most 32 bytes of the text, zero-padded
      u8 label[32] = {};
      // The search for the end stops at the room or at 32 bytes, so the text needs no terminator.
      // All 32 bytes are written, which clears the rest of a longer old label.
      std::memcpy(label, out, strnlen(reinterpret_cast<const char*>(out), p.room < 32 ? p.room : 32));
      p.WriteTokenInfo(4, label, sizeof label);
      return 0;
    }
    case 2: p.WriteTokenInfo(164, out, 4); return 0;
    case 3: p.WriteTokenInfo(172, out, 4); return 0;
    case 7: p.WriteTokenInfo(100, out, 4); return 0;
    // Only bit 0x100 follows the caller's byte. The other bits come from the record, so it must be
    // loaded before this call or stale bits go into the file.
    case 8: {
      S_DEV_CONFIG& config = p.Config();
      u32 word = config.U32(devcfg::PIN_ENTRY_WORD);
      word = out[0] != 0 ? word | 0x100 : word & ~0x100u;
      config.SetU32(devcfg::PIN_ENTRY_WORD, word);
      p.WriteTokenInfo(168, config.bytes + devcfg::PIN_ENTRY_WORD, 4);
      return 0;
    }
    case 16: {
      u32 length;
      std::memcpy(&length, out, 4);
      // The command has a single length byte, so only the low byte of the length counts, and the
      // 255 data bytes reserved below are always enough.
      const u32 lc = length & 0xFF;
      Need(4 + lc <= p.room);
      u8 command[5 + 255] = {0xE4, 0x26, 0x00, 0x00, static_cast<u8>(lc)};
      std::memcpy(command + 5, out + 4, lc);
      p.Expect(command, 5 + lc);
      return 0;
    }
    case 21:
    case 22: {
      const u8 command[] = {0xF0, 0xFE, 0x00, static_cast<u8>(id == 21 ? 1 : 2), 0x01, out[0]};
      p.Expect(command, sizeof command);
      return 0;
    }
    // When the record's map flag is set, the first byte is translated: 0x80 to 0x41, 0x40 to 0x43
    // and 0x00 to 0x42. Other values pass unchanged. The change is made in the command, so the
    // caller's buffer stays as it was.
    case 302: {
      u8 command[5 + 8] = {0xF0, 0xF2, 0x00, 0x05, 0x08};
      std::memcpy(command + 5, out, 8);
      if (p.Config().bytes[devcfg::KEY_USAGE_MAP] != 0) {
        switch (command[5]) {
          case 0x80: command[5] = 0x41; break;
          case 0x40: command[5] = 0x43; break;
          case 0x00: command[5] = 0x42; break;
          default: break;
        }
      }
      p.Expect(command, sizeof command);
      return 0;
    }
    default:
      return kNotHandled;
  }
}

// Reads of status words, counters, settings and values of the configuration record.
u32 ReadParam(const ParamCall& p, u32 id) {
  u8* out = p.out;
  CTokraSocketIns& s = p.socket;
  switch (id) {
    case 4:
    case 5: {
      const u8 command[] = {0x10, 0xF6, 0x00, 0x10, 0x04};
      p.Expect(command, sizeof command);
      s.RequireAnswer(4);
      // Both ids send the same command. Id 4 hands out the first 4 bytes and id 5 the whole
      // answer, whose length is known only here and is therefore checked against the room.
      const u32 length = id == 4 ? 4 : s.GetLength();
      Need(length <= p.room, TOKRA_ERR_BUFFER_TOO_SMALL);
      std::memcpy(out, s.GetData(), length);
      return 0;
    }
    // Fills 20 bytes: two digits, 16 bytes of detail and two more digits. The second counter
    // supplies the first digits and the detail unless it comes to 16, when the first counter
    // supplies the digits and the detail is all '0' characters. Bytes 1 and 9 give 19, less 16,
    // and are written as "03".
    case 18: {
      const u8 counterX[] = {0x10, 0xF6, 0x01, 0x11, 0x00};
      const u8 counterY[] = {0x10, 0xF6, 0x02, 0x11, 0x00};
      p.Expect(counterX, sizeof counterX);
      s.RequireAnswer(2);
      // Worked out before the second command runs, because GetData then refers to that command's
      // answer.
      const u32 x = static_cast<u8>(s.GetData()[0] * 10 + s.GetData()[1]);
      p.Expect(counterY, sizeof counterY);
      // The last byte read below is y[22], so 23 bytes are needed.
      s.RequireAnswer(23);
      const u8* y = s.GetData();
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
      // Counts down from 15: a byte of 5 is written as "10".
      Digits(out + 18, static_cast<u8>(15 - y[22]));
      return 0;
    }
    case 23:
    case 24:
    case 25:
    case 26: {
      // Ids 23 and 24 send 00 00 and take the first or second byte of the answer. Id 25 sends 01
      // 01 and id 26 sends 02 01, and both hand out the two bytes together.
      const u8 p1 = id == 25 ? 1 : id == 26 ? 2 : 0;
      const u8 command[] = {0xF0, 0xFD, p1, static_cast<u8>(p1 == 0 ? 0 : 1), 0x02};
      p.Expect(command, sizeof command);
      s.RequireAnswer(2);
      if (id == 23 || id == 24) {
        out[0] = s.GetData()[id == 23 ? 0 : 1];
      } else {
        std::memcpy(out, s.GetData(), 2);
      }
      return 0;
    }
    case 303:
      std::memcpy(out, p.Config().bytes + devcfg::PARAM_303, 4);
      return 0;
    case 100001: {
      const u8 command[] = {0x11, 0x11, 0x00};
      p.Expect(command, sizeof command);
      s.RequireAnswer(2);
      // Only bit 0x02 of the second answer byte matters: set gives 3, clear gives 2.
      PutU32(out, (s.GetData()[1] & 0x02) ? 3 : 2);
      return 0;
    }
    case 100303:
      PutU32(out, p.Config().ModelIs("4725") ? 1 : 0);
      return 0;
    default:
      return kNotHandled;
  }
}

// Key information and exchanges whose answers are collected into the caller's buffer.
u32 ExchangeParam(const ParamCall& p, u32 id) {
  u8* out = p.out;
  CTokraSocketIns& s = p.socket;
  switch (id) {
    case 13:
      p.Collect(8, [](u8 n, u8* c) { return FiveBytes(c, 0xE4, 0xB4, n, 0xF3, 0x00); });
      return 0;
    case 14:
      p.Collect(8, [](u8 n, u8* c) {
        // At 7 bytes this fills the command buffer that Collect provides; a longer command would
        // need that buffer enlarged.
        const u8 command[] = {0xE0, 0xB4, 0x01, n, 0x02, 0x20, 0x00};
        std::memcpy(c, command, 7);
        return 7u;
      });
      return 0;
    case 17:
      p.Collect(6, [](u8 n, u8* c) { return FiveBytes(c, 0xE4, 0xB4, n, 0x00, 0x00); });
      return 0;
    // The buffer is both input and output. It brings 17 data bytes and then the two parameter
    // bytes, and returns the 15 random bytes, a u32 length and the answer. The command is built
    // first because the output overwrites its input.
    case 15: {
      Need(p.room >= 19);
      u8 command[5 + 17] = {0xE4, 0xB4, out[17], out[18], 0x11};
      std::memcpy(command + 5, out, 17);
      const u8 challenge[] = {0x00, 0x84, 0x00, 0x00, 0x0F};
      p.Expect(challenge, sizeof challenge);
      s.RequireAnswer(15);
      u8 random[15];
      // Copied aside because the next command's answer replaces this one.
      std::memcpy(random, s.GetData(), 15);
      p.Expect(command, sizeof command);
      Need(15 + 4 + s.GetLength() <= p.room, TOKRA_ERR_BUFFER_TOO_SMALL);
      std::memcpy(out, random, 15);
      PutU32(out + 15, s.GetLength());
      std::memcpy(out + 19, s.GetData(), s.GetLength());
      return 0;
    }
    // Byte 0 names the one entry to read and is overwritten by the length on return. The command
    // is the one id 13 sends for each of its eight numbers.
    case 19: {
      const u8 command[] = {0xE4, 0xB4, out[0], 0xF3, 0x00};
      p.Expect(command, sizeof command);
      Need(4 + s.GetLength() <= p.room, TOKRA_ERR_BUFFER_TOO_SMALL);
      PutU32(out, s.GetLength());
      std::memcpy(out + 4, s.GetData(), s.GetLength());
      return 0;
    }
    case 31: {
      // Cleared before the model check, so a token of another model leaves a count of 0. It also
      // sets the third byte of each entry, which is never filled below.
      std::memset(out, 0, 52);
      if (!p.Config().ModelIs("4725")) return TOKRA_ERR_NOT_SUPPORTED;
      const u8 command[] = {0xFC, 0xB8, 0x00, 0x00, 0x00};
      if (s.Execute(command, sizeof command, ExchangeTrace::Full) != SW_OK) return s.GetLastError();
      const u32 pairs = s.GetLength() / 2;
      // A 17th pair would run into the count at offset 48.
      if (pairs > kKeyUsagePairs) return TOKRA_ERR_INVALID_DATA;
      for (u32 i = 0; i < pairs; ++i) {
        out[3 * i] = s.GetData()[2 * i];
        out[3 * i + 1] = s.GetData()[2 * i + 1];
      }
      PutU32(out + 48, pairs);
      return 0;
    }
    case 32: {
      Need(p.room >= kChainedData);
      // The first 3 bytes are left alone because out[0] is an input that every command of the
      // chain sends again.
      std::memset(out + 3, 0, p.room - 3);
      u32 total = 0;
      // The first command carries 1 and each later one 2, until 90 00 ends the chain.
      for (u8 p1 = 1;; p1 = 2) {
        const u8 command[] = {0xFC, 0xB8, p1, out[0], 0x00};
        const u32 sw = s.Execute(command, sizeof command, ExchangeTrace::Full);
        if (sw != SW_OK && sw != SW_MORE) return s.GetLastError();
        // The chain ends by the room at the latest, also for a daemon that never stops answering 61 00.
        if (s.GetLength() > p.room - kChainedData - total || (sw == SW_MORE && s.GetLength() == 0))
          return TOKRA_ERR_BUFFER_TOO_SMALL;
        std::memcpy(out + kChainedData + total, s.GetData(), s.GetLength());
        total += s.GetLength();
        // Updated after each piece, so if a later command fails the total still covers the bytes
        // already stored.
        PutU32(out + 3, total);
        if (sw == SW_OK) return 0;
      }
    }
    case 203: {
      // Byte 0 is the data length on the way in and the answer's length on the way out; the data
      // is copied into the command before the answer replaces it.
      const u32 lc = out[0];
      Need(1 + lc <= p.room);
      u8 command[5 + 255] = {0xF0, 0xF8, 0x00, 0x02, static_cast<u8>(lc)};
      std::memcpy(command + 5, out + 1, lc);
      p.Expect(command, 5 + lc);
      Need(1 + s.GetLength() <= p.room, TOKRA_ERR_BUFFER_TOO_SMALL);
      out[0] = static_cast<u8>(s.GetLength());
      std::memcpy(out + 1, s.GetData(), s.GetLength());
      return 0;
    }
    default:
      return kNotHandled;
  }
}

// The outcome of an on-token PIN entry: 0x9000 is success; a confirmation code or card status passes as it
// is, a bare status word as its card status.
u32 EntryOutcome(u32 result) {
  // Returns only on success, so callers can place follow-up steps straight after it. A bare status
  // word such as 0x6983 is converted by CardStatusCode before it is raised, and larger codes are
  // raised unchanged.
  if (result == SW_OK) return 0;
  if (result <= 0xFFFF) Fail(CardStatusCode(result));
  Fail(result);
}

// Unlock record: u32 length, then the secret.
std::pair<const u8*, u32> UnlockSecret(const void* buffer, u32 room) {
  Need(buffer != nullptr);
  u32 length;
  std::memcpy(&length, buffer, 4);
  // The limit is tested first, so 4 + length cannot overflow. A room of 0 means the caller gave
  // none, and then only the limit applies. The returned pointer refers into the caller's buffer,
  // which must outlive its use.
  Need(length <= kUnlockSecretMax && (room == 0 || 4 + length <= room));
  return {static_cast<const u8*>(buffer) + 4, length};
}

// Key deletion, PIN entry on the token and unlocking: the parameters that run PIN commands.
u32 PinParam(CTokraSocketIns& s, S_DEV_CONFIG* config, u32 id, void* buffer, u32 room) {
  switch (id) {
    case 20: {
      Need(buffer != nullptr && config != nullptr && (room == 0 || room >= sizeof(S_DELETE_KEYS)));
      auto* keys = static_cast<S_DELETE_KEYS*>(buffer);
      Need(keys->count >= 1 && keys->count <= kDeleteKeysMax && keys->keyNumbers != nullptr);
      const u32 result = s.DeletePriKey(config, keys->count, keys->keyNumbers);
      if (result == 0) return 0;
      // These results already say what went wrong and are raised as they are. Anything else is a
      // small code, for which the socket's last error is raised instead.
      if (result == TOKRA_ERR_NO_READERS || result == TOKRA_ERR_CONFIRMATION_FAILED ||
          result == TOKRA_CONFIRM_CANCELLED || result > 0xFFFF)
        Fail(result);
      Fail(s.GetLastError());
    }
    case 101:
      Need(config != nullptr);
      return EntryOutcome(s.ChangeUserPin_Hip(config));
    case 104: {
      Need(config != nullptr);
      const std::vector<u8> key = SettingBytes(CurrentSettings()->deviceAuthKey);
      // A missing or wrongly sized key in the settings stops here, before any command reaches the
      // token.
      Need(key.size() == 16);
      s.VerifyKey(0, key.data(), static_cast<u32>(key.size()));  // the token decides at the entry
      return EntryOutcome(s.InitDevPin_Hip(config));
    }
    case 111: {
      Need(config != nullptr);
      EntryOutcome(s.VerifyUserPin_Hip(config));
      // Sent only after a successful entry, since EntryOutcome raises everything else. The bytes
      // are those of SetPinFlags with 0x00020000.
      const u8 verified[] = {0x11, 0x11, 0x01, 0x00, 0x02, 0x00, 0x00};
      s.ExecuteExpectOk(verified, sizeof verified);
      return 0;
    }
    case 121: {
      Need(config != nullptr);
      const auto [secret, length] = UnlockSecret(buffer, room);
      // The call answers a status word, so success is 90 00 and not 0. The flag from the
      // configuration record goes along with the secret, for unlocking as well as for writing the
      // key.
      if (s.WriteUnlockKey(secret, length, config->bytes[devcfg::UNLOCK_MAC_FLAG]) != SW_OK) Fail(s.GetLastError());
      return 0;
    }
    case 122: {
      Need(config != nullptr);
      const auto [secret, length] = UnlockSecret(buffer, room);
      if (s.UnlockKey(secret, length, config->bytes[devcfg::UNLOCK_MAC_FLAG]) != SW_OK) Fail(s.GetLastError());
      return 0;
    }
    default:
      return kNotHandled;
  }
}

}  // namespace

// The answer 0 stands for an unknown id. The ids of PinParam also give 0 here, but
// Tokra_DeviceParam has dealt with them before it asks. A new id for the other handlers must be
// entered here too, or it is refused before reaching them.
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
  // Runs before the buffer checks because some of these ids, such as 101, take no buffer, and the
  // others check their own.
  if (u32 result = PinParam(*this, config, id, buffer, room); result != kNotHandled) return result;
  const u32 contractRoom = DeviceParamRoom(id);
  if (contractRoom == 0) Fail(TOKRA_ERR_INVALID_PARAM);  // unknown id
  if (buffer == nullptr) Fail(TOKRA_ERR_INVALID_PARAM);
  // A caller that passes 0 must really provide the full room for the id, because every later check
  // relies on this value.
  if (room == 0) room = contractRoom;
  if (HasFixedLayout(id) && room < contractRoom) Fail(TOKRA_ERR_BUFFER_TOO_SMALL);
  const ParamCall call{*this, config, static_cast<u8*>(buffer), room};
  // Each id belongs to one handler, so the order does not matter; the first result other than
  // kNotHandled is the answer, error codes included.
  for (u32 (*handler)(const ParamCall&, u32) : {WriteParam, ReadParam, ExchangeParam}) {
    if (u32 result = handler(call, id); result != kNotHandled) return result;
  }
  Fail(TOKRA_ERR_INVALID_PARAM);
}

}  // namespace Tokra
