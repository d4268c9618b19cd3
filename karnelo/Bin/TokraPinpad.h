// Button confirmation through the outside PIN-pad library: the token answers a command with 90 01, the
// library's wait entry shows the indication and calls back here; each call-back polls the token on the
// waiting operation's own connection and says whether to go on. Every wait is bounded by the
// button_timeout_ms setting, counted on a clock that tests replace.
#pragma once

#include <cstdint>
#include <string>

#include "karnelo/Bin/krn_types.h"
#include "karnelo/TokraRecords.h"

namespace Tokra {

// The PIN-pad library's binary interface.
extern "C" {
typedef u32 (*PinpadCallback)(intptr_t context, const u8* state);
typedef u32 (*PinpadCreateKeyExFn)(intptr_t socket, PinpadCallback callback, intptr_t zero, u8* params,
                                   u32 waitCode);
typedef u32 (*PinpadIndicatorFn)(intptr_t handle, PinpadCallback callback, intptr_t zero, u8* params);
typedef u32 (*PinpadShowDialogFn)(u32 dialog, u32 zero);
}

inline constexpr u32 PINPAD_PARAM_SIZE = 272;
inline constexpr u32 PINPAD_WAIT_CONFIRM = 999;
inline constexpr u32 PINPAD_WAIT_SIGN = 204;
inline constexpr u32 PINPAD_DIALOG_REFUSED = 14;

// Operation numbers of the confirmations.
inline constexpr u32 CONFIRM_VERIFY_PIN = 4;
inline constexpr u32 CONFIRM_CHANGE_PIN = 5;
inline constexpr u32 CONFIRM_DELETE_KEY = 10;
inline constexpr u32 CONFIRM_INITIALISE = 11;
inline constexpr u32 CONFIRM_SET_PIN = 12;

// Call-back codes.
inline constexpr u32 CALLBACK_CONFIRMED = 0;
inline constexpr u32 CALLBACK_REFUSED_OTHER = 0xE011F001;  // token answer 90 0C
inline constexpr u32 CALLBACK_REFUSED = 0xE011F002;        // token answer 90 0F
inline constexpr u32 CALLBACK_CARD_STATUS = 0xA0120000;    // + the token's status word
inline constexpr u32 CALLBACK_TIMED_OUT = 0xA011F0FF;      // our bound passed; never seen outside this layer

// The PIN-pad library, opened for one wait and closed at its end. It is opened only when the file and its
// folder can be changed by no one but root or the user; otherwise its entries stay null.
class CTokraPinpad {
 public:
  explicit CTokraPinpad(const std::string& path);
  ~CTokraPinpad();
  CTokraPinpad(const CTokraPinpad&) = delete;
  CTokraPinpad& operator=(const CTokraPinpad&) = delete;

  PinpadIndicatorFn Pinpad_Indicator = nullptr;
  PinpadCreateKeyExFn Pinpad_CreateKeyEx = nullptr;
  void* Pinpad_Param = nullptr;
  void* Pinpad_VerifyData = nullptr;
  u8 params[PINPAD_PARAM_SIZE] = {};
  void* handle = nullptr;

  PinpadShowDialogFn ShowDialog() const;
  void SetU32(u32 offset, u32 value);
  void SetU16(u32 offset, u16 value);
  void SetByteIfZero(u32 offset, u8 value);
};

// Milliseconds of a monotonic clock; SetButtonClock(nullptr) restores the steady clock.
using ButtonClock = u64 (*)();
void SetButtonClock(ButtonClock clock);

// The poll's status word (or 0xFFFFFFFF for a transport failure) as a call-back code: 90 00 and 90 0A
// confirm, 90 01 keeps waiting, 90 0C and 90 0F are the refusals, a wrong or blocked PIN (63 Cx, 69 83)
// ends the wait with that card status; anything else fails.
u32 PollMapping(u32 statusWord);

extern "C" {
u32 X_CoordinateButs(intptr_t socket, const u8* state);
u32 X_ButtonCoordinate_Z6_7_Series(intptr_t socket, const u8* state);
// States 1 and 7 confirm, any other goes on waiting; nothing is sent.
u32 X_CoordinateButsSign(intptr_t socket, const u8* state);
// Always goes on waiting; nothing is sent.
u32 X_ButtonCoordinate_PIN_HIP(intptr_t socket, const u8* state);
// The call-back of an on-key PIN entry; the context is the entry's S_PIN_ENTRY_HANDLE. State 2 records the
// entry's result byte (state byte 3), state 1 goes on waiting until one is recorded and then confirms, state 3
// goes on waiting; any other state fails. Waiting ends when the wait's bound has passed.
u32 X_PinCoordinate(intptr_t handle, const u8* state);
}

// The device handle of an on-key PIN entry: the result byte the PIN-pad library reports through
// X_PinCoordinate, PIN_ENTRY_PENDING until it does.
inline constexpr u8 PIN_ENTRY_PENDING = 0xFF;
struct S_PIN_ENTRY_HANDLE {
  u8 result = PIN_ENTRY_PENDING;
};

// One on-key PIN entry through the PIN-pad library's indicator entry, bounded like every wait: 0 when the
// entry completed, -100 for the token's other refusal, 0xE0E0xxxx for a card status, 0xE011000F when the wait
// passed its bound, 0xE011FFFF without the entry or for anything else.
u32 X_HipInputPin(S_PIN_ENTRY_HANDLE* handle);

// One operation confirmation on the connected socket after a command answered 90 01: 0 when the user
// confirmed, 0x8010002E when the daemon went away, 0xE011000F when the token refused (dialog 14 shown) or the
// wait passed its bound, -100 for the other refusal, 0xE0E0xxxx for a card status, 0xE011FFFF otherwise.
u32 _PressKeyConfirm(u32 slot, int socket, const S_DEV_CONFIG* config, u32 operation, u8 parameter);

// PIN-pad data block of signing (56 bytes).
#pragma pack(push, 1)
struct S_TALV_PINPADDATA {
  u32 magic;          // 900000
  u32 parameter23;
  u32 parameter24;
  u8 reserved12[4];
  const char* prompt;  // "please put ok"
  u32 zero24;
  u8 reserved28[4];
  u64 zero32;
  u32 zero40;
  u8 reserved44[4];
  const S_DEV_CONFIG* config;
};
#pragma pack(pop)
static_assert(sizeof(S_TALV_PINPADDATA) == 56);
inline constexpr u32 PINPAD_DATA_MAGIC = 900000;
inline constexpr char PINPAD_PROMPT[] = "please put ok";

// The critical-sign confirmation on the connected socket (wait code 204, byte 28 = 1, word 37 = 0x1408),
// polling the token; results as _PressKeyConfirm.
u32 _CriticalSignConfirm(u32 slot, int socket);

// The button wait of signing (wait code 204, series call-back), bounded like every wait; results as
// _PressKeyConfirm.
u32 X_ButtonSign_TALV(u32 slot, int socket, S_TALV_PINPADDATA* data, u32 length);

// PIN-entry codes of the on-token entry waits.
inline constexpr u32 PIN_ENTRY_VERIFY = 0x100010;
inline constexpr u32 PIN_ENTRY_CHANGE_OLD = 0x100020;
inline constexpr u32 PIN_ENTRY_CHANGE_NEW = 0x100040;
inline constexpr u32 PIN_ENTRY_INITIAL = 0x100080;

// Waits, bounded like a confirmation, until the user has typed a PIN on the token: 0 when the token reports
// the entry complete, otherwise the codes of _PressKeyConfirm (a wrong PIN as 0xE0E063Cx or 0xE0E06983).
u32 _PressKeyConfirm_HIP(u32 slot, int socket, const S_DEV_CONFIG* config, u32 entryCode);

}  // namespace Tokra
