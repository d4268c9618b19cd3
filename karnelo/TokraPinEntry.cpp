// PIN entry on the token's own keys: the token is told to take a PIN from its keypad, the library waits
// (bounded) until the token reports the entry, and the token's verdict decides the result. A PIN never
// passes through the host on this path.
#include "karnelo/Bin/TokraPinpad.h"
#include "karnelo/Bin/krn_result.h"
#include "karnelo/TokraSocket.h"

namespace Tokra {

namespace {

constexpr u32 SW_OK = 0x9000;
constexpr u32 SW_WAIT_BUTTON = 0x9001;
constexpr u8 CONFIRM_COUNT = 6;
const u8 kStatusB[] = {0x10, 0xF6, 0x00, 0x11, 0x04};
const u8 kFirstEntry[] = {0xEB, 0x1E, 0x01, 0xE8, 0x00};
const u8 kSecondEntry[] = {0xEB, 0x1E, 0x02, 0xE8, 0x00};

// Starts one keypad entry and waits for it: 0 when the token took the PIN, else the failing answer.
u32 TypedEntry(CTokraSocketIns& socket, S_DEV_CONFIG* config, const u8* start, u32 entryCode) {
  if (u32 sw = socket.Execute(start, 5, ExchangeTrace::Full); sw != SW_WAIT_BUTTON) return sw;
  return _PressKeyConfirm_HIP(socket.GetSlotID(), socket.GetSocketID(), config, entryCode);
}

}  // namespace

u32 CTokraSocketIns::VerifyUserPin_Hip(S_DEV_CONFIG* config) {
  Execute(kStatusB, sizeof kStatusB, ExchangeTrace::Full);
  const u32 result = TypedEntry(*this, config, kFirstEntry, PIN_ENTRY_VERIFY);
  return result == 0 ? SW_OK : result;
}

u32 CTokraSocketIns::ChangeUserPin_Hip(S_DEV_CONFIG* config) {
  u8 before = 0;
  u32 sw = 0;
  if (!ReadTries(*this, kStatusB, before, sw)) return sw;
  if (u32 result = TypedEntry(*this, config, kFirstEntry, PIN_ENTRY_CHANGE_OLD); result != 0) return result;
  if (u32 result = TypedEntry(*this, config, kSecondEntry, PIN_ENTRY_CHANGE_NEW); result != 0) return result;
  const u8 complete[] = {0x84, 0x24, 0x00, 0x00, 0x00};
  if (u32 sw = Execute(complete, sizeof complete, ExchangeTrace::Full); sw != SW_WAIT_BUTTON) return sw;
  if (u32 confirmed = _PressKeyConfirm(GetSlotID(), GetSocketID(), config, CONFIRM_CHANGE_PIN, CONFIRM_COUNT);
      confirmed != 0)
    return confirmed;
  return TriesReport(*this, kStatusB, before);
}

u32 CTokraSocketIns::InitDevPin_Hip(S_DEV_CONFIG* config) {
  Execute(kStatusB, sizeof kStatusB, ExchangeTrace::Full);
  if (u32 result = TypedEntry(*this, config, kFirstEntry, PIN_ENTRY_INITIAL); result != 0) return result;
  const u8 complete[] = {0xE0, 0xF0, 0x00, 0x00, 0x00};
  if (u32 sw = Execute(complete, sizeof complete, ExchangeTrace::Full); sw != SW_WAIT_BUTTON) return sw;
  const u32 confirmed =
      _PressKeyConfirm(GetSlotID(), GetSocketID(), config, CONFIRM_INITIALISE, CONFIRM_COUNT);
  return confirmed == 0 ? SW_OK : confirmed;
}

}  // namespace Tokra
