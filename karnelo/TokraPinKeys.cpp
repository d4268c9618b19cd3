// Private-key deletion (confirmed with the token's button) and the unlock key that resets a blocked user
// PIN to the default PIN. The unlock secret and the default PIN travel only enciphered and never in a trace.
#include <cstring>

#include "karnelo/Bin/ICUDes.h"
#include "karnelo/Bin/LGN30/lgnexcept.h"
#include "karnelo/Bin/TokraPinpad.h"
#include "karnelo/Bin/krn_result.h"
#include "karnelo/KrnSettings.h"
#include "karnelo/TokraSocket.h"

namespace Tokra {

namespace {

constexpr u32 SW_OK = 0x9000;
constexpr u32 SW_WAIT_BUTTON = 0x9001;
constexpr u32 SW_CONFIRMED_10 = 0x900A;  // a confirmation that also counts as done
constexpr u8 CONFIRM_COUNT = 6;
constexpr u32 UNLOCK_INFO_KEPT = 60;
constexpr u32 UNLOCK_BUILT_IN_FLAG = 6;  // byte of the unlock information: 1 = the built-in key is in force

u32 ConfirmDeletion(CTokraSocketIns& socket, S_DEV_CONFIG* config) {
  return _PressKeyConfirm(socket.GetSlotID(), socket.GetSocketID(), config, CONFIRM_DELETE_KEY, CONFIRM_COUNT);
}

// The value followed by its CRC-16, high byte first, with the challenge folded into the first 8 bytes.
SecretBytes WithCrcAndChallenge(const u8* value, u32 length, const u8* challenge) {
  SecretBytes block(value, length);
  const u16 crc = CalcCRC16(value, length);
  const u8 crcBytes[] = {static_cast<u8>(crc >> 8), static_cast<u8>(crc)};
  block.Append(crcBytes, 2);
  XorInto(block.data(), challenge, DES_BLOCK);
  return block;
}

// Secure-messaging command of the unlock family: header, cipher and a 4-byte MAC taken from block macBlock of
// the 3DES-CBC encipherment of header || cipher || 80 (challenge folded into its first 8 bytes when asked).
SecretBytes UnlockCommand(const u8* header, u32 headerLength, const SecretBytes& cipher, const u8* key,
                          const u8* challenge, u8 macFlag, u32 macBlock) {
  SecretBytes macInput(header, headerLength);
  macInput.Append(cipher.data(), cipher.size());
  const u8 end = 0x80;
  macInput.Append(&end, 1);
  if (macFlag != 0) XorInto(macInput.data(), challenge, DES_BLOCK);
  const SecretBytes macCipher = Des3CbcPadded(key, macInput.data(), static_cast<u32>(macInput.size()));
  SecretBytes command(header, headerLength);
  command.Append(cipher.data(), cipher.size());
  command.Append(macCipher.data() + DES_BLOCK * macBlock, 4);
  return command;
}

}  // namespace

u32 CTokraSocketIns::DeletePriKey(S_DEV_CONFIG* config, u32 count, u32* keyNumbers) {
  if (count == 0 || keyNumbers == nullptr) LGN::ThrowLgnException(TOKRA_ERR_INVALID_PARAM);
  if (config->ModelIs("4725")) return X_DeleteCOSPriKey(config, count, keyNumbers);
  const u32 result = X_DeleteCOSPriKey(config, keyNumbers[0]);
  return result == SW_OK ? 0 : result;
}

u32 CTokraSocketIns::X_DeleteCOSPriKey(S_DEV_CONFIG* config, u32 count, u32* keyNumbers) {
  u8 low = 0, high = 0;  // bit (8 - n) for keys 1 to 8, bit (16 - n) for keys 9 to 15
  for (u32 i = 0; i < count; ++i) {
    keyNumbers[i] &= 0x0F;
    const u32 n = keyNumbers[i];
    if (n >= 1 && n <= 8) low |= static_cast<u8>(1u << (8 - n));
    if (n >= 9) high |= static_cast<u8>(1u << (16 - n));
  }
  const u8 command[] = {0xE0, 0x44, low, high, 0x00};
  if (u32 sw = Execute(command, sizeof command, ExchangeTrace::Full); sw != SW_WAIT_BUTTON) return sw;
  return ConfirmDeletion(*this, config);
}

u32 CTokraSocketIns::X_DeleteCOSPriKey(S_DEV_CONFIG* config, u32 keyNumber) {
  const u8 command[] = {0xE0, 0x22, 0x81, 0xBA, 0x03, static_cast<u8>(keyNumber), 0x00, 0x00};
  if (u32 sw = Execute(command, sizeof command, ExchangeTrace::Full); sw != SW_WAIT_BUTTON) return sw;
  if (u32 confirmed = ConfirmDeletion(*this, config); confirmed != 0) return confirmed;
  const u8 finish[] = {0xE0, 0x2A, 0xE0, 0x4B, 0x00};
  return Execute(finish, sizeof finish, ExchangeTrace::Full);
}

u32 CTokraSocketIns::DeleteCOSPriKey(S_DEV_CONFIG* config, u32 keyNumber) {
  const u8 command[] = {0xE0, 0x44, 0x00, static_cast<u8>(keyNumber), 0x00};
  if (u32 sw = Execute(command, sizeof command, ExchangeTrace::Full); sw != SW_WAIT_BUTTON) return sw;
  const u32 confirmed = ConfirmDeletion(*this, config);
  return confirmed == SW_OK || confirmed == SW_CONFIRMED_10 ? 0 : confirmed;
}

u32 CTokraSocketIns::WriteUnlockKey(const u8* secret, u32 length, u8 macFlag) {
  const u8 info[] = {0x10, 0xF6, 0x01, 0x11, 0x04};
  if (u32 sw = Execute(info, sizeof info, ExchangeTrace::Full); sw != SW_OK) return sw;
  // An answer too short to carry the flag means the built-in key is not in force.
  const u32 kept = GetLength() < UNLOCK_INFO_KEPT ? GetLength() : UNLOCK_INFO_KEPT;
  const bool builtIn = kept > UNLOCK_BUILT_IN_FLAG && GetData()[UNLOCK_BUILT_IN_FLAG] == 1;
  u8 challenge[8];
  if (u32 sw = GetChallenge(sizeof challenge, challenge); sw != SW_OK) return sw;
  std::array<u8, 16> digest = Md5(secret, length);
  SecretBytes key(digest.data(), digest.size());
  if (builtIn) {
    const std::vector<u8> configured = SettingBytes(CurrentSettings()->unlockKey);
    if (configured.size() != DES3_KEY) LGN::ThrowLgnException(TOKRA_ERR_INVALID_PARAM);
    key = SecretBytes(configured.data(), configured.size());
  }
  const SecretBytes plain = WithCrcAndChallenge(digest.data(), static_cast<u32>(digest.size()), challenge);
  WipeBytes(digest.data(), digest.size());
  const SecretBytes cipher = Des3CbcPadded(key.data(), plain.data(), static_cast<u32>(plain.size()));
  const u8 header[] = {0x84, 0xD4, 0x01, 0x11, 0x00, 0x00, 0x1C};
  const SecretBytes command = UnlockCommand(header, sizeof header, cipher, key.data(), challenge, macFlag, 3);
  return Execute(command.data(), static_cast<u32>(command.size()));
}

u32 CTokraSocketIns::UnlockKey(const u8* secret, u32 length, u8 macFlag) {
  u8 challenge[8];
  if (u32 sw = GetChallenge(sizeof challenge, challenge); sw != SW_OK) return sw;
  std::array<u8, 16> digest = Md5(secret, length);
  const SecretBytes key(digest.data(), digest.size());
  WipeBytes(digest.data(), digest.size());
  const std::vector<u8> pin = SettingBytes(CurrentSettings()->defaultUserPin);
  if (pin.size() != 8) LGN::ThrowLgnException(TOKRA_ERR_INVALID_PARAM);
  const SecretBytes plain = WithCrcAndChallenge(pin.data(), static_cast<u32>(pin.size()), challenge);
  const SecretBytes cipher = Des3CbcPadded(key.data(), plain.data(), static_cast<u32>(plain.size()));
  const u8 header[] = {0x84, 0xD4, 0x10, 0x00, 0x00, 0x00, 0x14};
  const SecretBytes command = UnlockCommand(header, sizeof header, cipher, key.data(), challenge, macFlag, 2);
  return Execute(command.data(), static_cast<u32>(command.size()));
}

}  // namespace Tokra
