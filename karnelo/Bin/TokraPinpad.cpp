/*
 * Waits for the user's press or PIN entry by handing a call-back and a parameter block to a
 * dynamically loaded library, then turns the outcome into the caller's error codes. The token
 * waits fill the params of their own CTokraPinpad and go on to ButtonWait, whose call-backs poll
 * the token through Exchange and PollMapping. X_HipInputPin calls the indicator entry itself and
 * sends nothing to the token. The time limit travels in the thread-local t_bound, which must be
 * set before the library call and read before it is cleared.
 */
#include "karnelo/Bin/TokraPinpad.h"

#include <dlfcn.h>

#include <chrono>
#include <cstring>

#include "karnelo/Bin/LGN30/lgnexcept.h"
#include "karnelo/Bin/LGN30/lgntrace.h"
#include "karnelo/Bin/krn_result.h"
#include "karnelo/KrnSettings.h"
#include "karnelo/P11Inter.h"
#include "karnelo/TokraSocket.h"

namespace Tokra {

namespace {

constexpr u8 kPoll[] = {0xFD, 0x00, 0x00, 0x00, 0x00};
constexpr u8 kSeriesNotice[] = {0xFD, 0x00, 0x00, 0xDA, 0x00};
constexpr u8 kEndWait[] = {0xFD, 0x09, 0x1B, 0x00, 0x00};

u64 SteadyMs() {
  return static_cast<u64>(std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count());
}

ButtonClock g_clock = SteadyMs;

// The bound of the wait running on this thread (the call-backs run on the waiting thread).
struct WaitBound {
  bool active = false;
  u64 start = 0;
  u64 limitMs = 0;
  bool passed = false;
};
// One bound per thread, so waits on different threads don't disturb each other. Outside a wait
// `active` is false and BoundPassed returns false.
thread_local WaitBound t_bound;

bool BoundPassed() {
  if (!t_bound.active) return false;
  // `passed` stays set once reached, so the waiting function still sees the time-out if the
  // library returns some other code. With start 1000 and limit 30000 it is set from 31000 on; a
  // limit of 0 ends the wait at the first check.
  if (g_clock() - t_bound.start >= t_bound.limitMs) t_bound.passed = true;
  return t_bound.passed;
}

// Sends one command on the waiting connection and maps its answer like a poll.
u32 Exchange(intptr_t socket, const u8* command, u32 length) {
  // The call-backs return into the library through a C interface, so a CLgnException becomes a
  // transport-failure code here instead of passing through it.
  try {
    CTokraSocketIns borrowed(static_cast<int>(socket));
    return PollMapping(borrowed.Execute(command, length));
  } catch (const LGN::CLgnException&) {
    return PollMapping(TOKRA_TRANSPORT_ERROR);
  }
}

void SendIgnoringAnswer(int socket, const u8* command, u32 length) {
  try {
    CTokraSocketIns borrowed(socket);
    borrowed.Execute(command, length);
  } catch (const LGN::CLgnException&) {
  }
}

u32 PollWithBound(intptr_t socket) {
  // Checked before sending, so no poll goes out once the limit is reached.
  if (BoundPassed()) return CALLBACK_TIMED_OUT;
  return Exchange(socket, kPoll, sizeof kPoll);
}

}  // namespace

CTokraPinpad::CTokraPinpad(const std::string& path) {
  SetU32(0, 258);
  SetU16(14, 0x0701);
  // The waits replace this with 10 or 50, except X_ButtonSign_TALV without a data block, which
  // keeps 500.
  SetU32(20, 500);
  handle = LoadOutsideLibrary(OUTSIDE_PINPAD_LIBRARY, path, RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) return;
  Pinpad_Indicator = reinterpret_cast<PinpadIndicatorFn>(dlsym(handle, "Pinpad_Indicator"));
  Pinpad_CreateKeyEx = reinterpret_cast<PinpadCreateKeyExFn>(dlsym(handle, "Pinpad_CreateKeyEx"));
  Pinpad_Param = dlsym(handle, "Pinpad_Param");
  Pinpad_VerifyData = dlsym(handle, "Pinpad_VerifyData");
  if (Pinpad_CreateKeyEx == nullptr) TraceUnusableLibrary(OUTSIDE_PINPAD_LIBRARY, path, "Pinpad_CreateKeyEx");
}

CTokraPinpad::~CTokraPinpad() {
  if (handle != nullptr) dlclose(handle);
}

PinpadShowDialogFn CTokraPinpad::ShowDialog() const {
  return handle == nullptr ? nullptr : reinterpret_cast<PinpadShowDialogFn>(dlsym(handle, "Pinpad_ShowDialog"));
}

void CTokraPinpad::SetU32(u32 offset, u32 value) {
  // Stored lowest byte first, one byte at a time, as offsets such as 33 are not aligned:
  // SetU32(20, 500) stores F4 01 00 00. The caller must keep offset + 3 below PINPAD_PARAM_SIZE.
  for (int i = 0; i < 4; ++i) params[offset + i] = static_cast<u8>(value >> (8 * i));
}

void CTokraPinpad::SetU16(u32 offset, u16 value) {
  params[offset] = static_cast<u8>(value);
  params[offset + 1] = static_cast<u8>(value >> 8);
}

void CTokraPinpad::SetByteIfZero(u32 offset, u8 value) {
  if (params[offset] == 0) params[offset] = value;
}

void SetButtonClock(ButtonClock clock) { g_clock = clock != nullptr ? clock : SteadyMs; }

u32 PollMapping(u32 sw) {
  if (sw == TOKRA_TRANSPORT_ERROR) return TOKRA_CONFIRM_TRANSPORT_FAILED;
  if (sw == 0x9000 || sw == 0x900A) return CALLBACK_CONFIRMED;
  if (sw == 0x9001) return TOKRA_CONFIRM_KEEP_WAITING;
  if (sw == 0x900C) return CALLBACK_REFUSED_OTHER;
  if (sw == 0x900F) return CALLBACK_REFUSED;
  // 0x63C2 masks to 0x63C0 and becomes 0xA01263C2, which keeps the last digit for the caller.
  if ((sw & 0xFFF0) == 0x63C0 || sw == 0x6983) return CALLBACK_CARD_STATUS | sw;
  return TOKRA_ERR_GENERAL;
}

extern "C" u32 X_CoordinateButs(intptr_t socket, const u8* state) {
  if (state == nullptr || state[0] != 1) return TOKRA_CONFIRM_KEEP_WAITING;
  return PollWithBound(socket);
}

extern "C" u32 X_ButtonCoordinate_Z6_7_Series(intptr_t socket, const u8* state) {
  if (state == nullptr) return TOKRA_CONFIRM_KEEP_WAITING;
  switch (state[0]) {
    case 0x81:
      SendIgnoringAnswer(static_cast<int>(socket), kSeriesNotice, sizeof kSeriesNotice);
      return TOKRA_CONFIRM_KEEP_WAITING;
    case 1:
      return PollWithBound(socket);
    case 7: {
      if (BoundPassed()) return CALLBACK_TIMED_OUT;
      // State bytes 1 and 2 are passed on to the token, so this state needs a block of at least
      // three bytes.
      const u8 command[] = {0xEB, 0x1E, 0x01, 0xE4, 0x04, 0x00, state[1], state[2], 0x00};
      return Exchange(socket, command, sizeof command);
    }
    default:
      return TOKRA_CONFIRM_KEEP_WAITING;
  }
}

namespace {

// The wait shared by the confirmations: runs the PIN-pad library's wait entry under the bound, ends the
// token's wait when it did not end with a confirmation, and maps the outcome.
u32 ButtonWait(int socket, CTokraPinpad& pinpad, PinpadCallback callback, u32 waitCode) {
  u32 outcome = TOKRA_ERR_GENERAL;
  if (pinpad.Pinpad_CreateKeyEx != nullptr) {
    t_bound = {true, g_clock(), CurrentSettings()->buttonTimeoutMs, false};
    outcome = pinpad.Pinpad_CreateKeyEx(socket, callback, 0, pinpad.params, waitCode);
    // Must be read before the reset below. A passed bound overrides the library's own outcome.
    const bool passed = t_bound.passed;
    t_bound = {};
    if (passed) outcome = CALLBACK_TIMED_OUT;
    // The connection has failed, so the end command isn't sent.
    if (outcome == TOKRA_CONFIRM_TRANSPORT_FAILED) return TOKRA_ERR_NO_READERS;
    if (outcome == CALLBACK_CONFIRMED) return 0;
  }
  // Also reached when the library or its entry is missing: the token is still waiting and has to
  // be told to stop.
  SendIgnoringAnswer(socket, kEndWait, sizeof kEndWait);
  if (outcome == CALLBACK_REFUSED) {
    if (PinpadShowDialogFn show = pinpad.ShowDialog()) show(PINPAD_DIALOG_REFUSED, 0);
    return TOKRA_ERR_CONFIRMATION_FAILED;
  }
  if (outcome == CALLBACK_TIMED_OUT) return TOKRA_ERR_CONFIRMATION_FAILED;
  if (outcome == CALLBACK_REFUSED_OTHER) return TOKRA_CONFIRM_CANCELLED;
  // The upper half marks a card status, the lower half is the status word: 0xA01263C2 is returned
  // as TOKRA_CARD_STATUS_BASE | 0x63C2.
  if ((outcome >> 16) == (CALLBACK_CARD_STATUS >> 16)) return TOKRA_CARD_STATUS_BASE | (outcome & 0xFFFF);
  if (outcome == TOKRA_ERR_NO_READERS) return outcome;
  return TOKRA_ERR_GENERAL;
}

}  // namespace

extern "C" u32 X_CoordinateButsSign(intptr_t /*socket*/, const u8* state) {
  if (state != nullptr && (state[0] == 1 || state[0] == 7)) return CALLBACK_CONFIRMED;
  return TOKRA_CONFIRM_KEEP_WAITING;
}

extern "C" u32 X_ButtonCoordinate_PIN_HIP(intptr_t /*socket*/, const u8* /*state*/) {
  return TOKRA_CONFIRM_KEEP_WAITING;
}

extern "C" u32 X_PinCoordinate(intptr_t handle, const u8* state) {
  auto* entry = reinterpret_cast<S_PIN_ENTRY_HANDLE*>(handle);
  if (entry == nullptr || state == nullptr) return TOKRA_ERR_GENERAL;
  switch (state[0]) {
    case 3:
      return BoundPassed() ? CALLBACK_TIMED_OUT : TOKRA_CONFIRM_KEEP_WAITING;
    case 2:
      // The block must hold four bytes here. A reported 0xFF equals PIN_ENTRY_PENDING and leaves
      // the entry waiting.
      entry->result = state[3];
      return TOKRA_CONFIRM_KEEP_WAITING;
    case 1:
      // Any other recorded byte confirms, whatever its value, and stays in the handle for the
      // caller to read. The result is looked at before the bound, so an entry already reported
      // isn't timed out here.
      if (entry->result != PIN_ENTRY_PENDING) return CALLBACK_CONFIRMED;
      return BoundPassed() ? CALLBACK_TIMED_OUT : TOKRA_CONFIRM_KEEP_WAITING;
    default:
      return TOKRA_ERR_GENERAL;
  }
}

u32 X_HipInputPin(S_PIN_ENTRY_HANDLE* handle) {
  if (handle == nullptr) return TOKRA_ERR_INVALID_PARAM;
  // Clears the byte of an earlier entry, which would otherwise confirm at the first state 1.
  handle->result = PIN_ENTRY_PENDING;
  CTokraPinpad pinpad(CurrentSettings()->pinpadLibrary);
  pinpad.SetByteIfZero(12, 0x20);
  pinpad.SetByteIfZero(13, 0x1C);
  pinpad.SetU32(20, 10);
  if (pinpad.Pinpad_Indicator == nullptr) return TOKRA_ERR_GENERAL;
  t_bound = {true, g_clock(), CurrentSettings()->buttonTimeoutMs, false};
  const u32 outcome =
      pinpad.Pinpad_Indicator(reinterpret_cast<intptr_t>(handle), X_PinCoordinate, 0, pinpad.params);
  const bool passed = t_bound.passed;
  t_bound = {};
  // A passed bound wins over the outcome, as in ButtonWait; no end command follows, since this
  // wait has no socket.
  if (passed) return TOKRA_ERR_CONFIRMATION_FAILED;
  if (outcome == CALLBACK_CONFIRMED) return 0;
  if (outcome == CALLBACK_REFUSED_OTHER) return TOKRA_CONFIRM_CANCELLED;
  if ((outcome >> 16) == (CALLBACK_CARD_STATUS >> 16)) return TOKRA_CARD_STATUS_BASE | (outcome & 0xFFFF);
  return TOKRA_ERR_GENERAL;
}

u32 _PressKeyConfirm(u32 slot, int socket, const S_DEV_CONFIG* config, u32 operation, u8 parameter) {
  CTokraPinpad pinpad(CurrentSettings()->pinpadLibrary);
  pinpad.SetByteIfZero(12, 0x6C);
  pinpad.SetByteIfZero(13, 0x20);
  pinpad.SetU32(16, 0x200);
  pinpad.SetU32(20, 50);
  pinpad.SetU32(24, operation);
  if (operation == 13 || operation == CONFIRM_VERIFY_PIN) pinpad.params[28] = 1;
  pinpad.SetU32(33, slot);
  // Byte 170 follows bit 0x80000 of TOKEN_FLAGS and is 0 without a config.
  const bool mustChange = config != nullptr && (config->U32(devcfg::TOKEN_FLAGS) & 0x80000) != 0;
  pinpad.params[170] = mustChange ? 1 : 0;
  pinpad.params[171] = parameter;
  return ButtonWait(socket, pinpad, X_CoordinateButs, PINPAD_WAIT_CONFIRM);
}

// The user types the PIN on the token: the same bounded wait as a confirmation, with the PIN-entry
// parameters, ending when the token's poll reports the entry complete (or refused, or a wrong PIN).
u32 _PressKeyConfirm_HIP(u32 slot, int socket, const S_DEV_CONFIG* /*config*/, u32 entryCode) {
  CTokraPinpad pinpad(CurrentSettings()->pinpadLibrary);
  pinpad.SetByteIfZero(12, 0x20);
  pinpad.SetByteIfZero(13, 0x1C);
  pinpad.SetU32(16, 0);
  pinpad.SetU32(20, 10);
  pinpad.SetU32(24, entryCode);
  pinpad.SetU32(33, slot);
  // The token's status words end this wait, unlike in X_HipInputPin, which relies on the states
  // the library reports.
  return ButtonWait(socket, pinpad, X_CoordinateButs, PINPAD_WAIT_CONFIRM);
}

// The critical-sign confirmation: the sign wait with the critical-sign parameters. Its call-back polls the
// token, so only the user's press on the token confirms.
u32 _CriticalSignConfirm(u32 slot, int socket) {
  CTokraPinpad pinpad(CurrentSettings()->pinpadLibrary);
  pinpad.SetByteIfZero(12, 0x6C);
  pinpad.SetByteIfZero(13, 0x20);
  pinpad.SetU32(20, 50);
  pinpad.SetU32(24, PINPAD_WAIT_SIGN);
  pinpad.params[28] = 1;
  pinpad.SetU32(33, slot);
  pinpad.SetU16(37, 0x1408);
  return ButtonWait(socket, pinpad, X_CoordinateButs, PINPAD_WAIT_SIGN);
}

// The button wait of signing, with the series call-back; the PIN-pad data block tells the PIN-pad library
// what is being signed.
u32 X_ButtonSign_TALV(u32 slot, int socket, S_TALV_PINPADDATA* data, u32 length) {
  CTokraPinpad pinpad(CurrentSettings()->pinpadLibrary);
  pinpad.SetByteIfZero(12, 0x6C);
  pinpad.SetByteIfZero(13, 0x20);
  // Without a data block the slot, length and address stay 0, and the library gets only the
  // constructor's values and bytes 12 and 13.
  if (data != nullptr) {
    pinpad.SetU32(20, 50);
    pinpad.SetU32(24, PINPAD_WAIT_SIGN);
    pinpad.SetU32(33, slot);
    pinpad.SetU32(188, length);
    const u64 address = reinterpret_cast<uintptr_t>(data);
    // The library receives the block's address, lowest byte first, in bytes 192 to 199, so the
    // block must live until ButtonWait returns. The length sits just before it in 188 to 191.
    for (int i = 0; i < 8; ++i) pinpad.params[192 + i] = static_cast<u8>(address >> (8 * i));
  }
  return ButtonWait(socket, pinpad, X_ButtonCoordinate_Z6_7_Series, PINPAD_WAIT_SIGN);
}

}  // namespace Tokra
