// The records the command layer shares with the token layer, the provider and the key-library exports: the
// device configuration record, the event record, and the layout of the management frames.
#pragma once

#include <cstring>

#include "karnelo/Bin/krn_types.h"

namespace Tokra {

// Device configuration record, filled by Tokra_LoadConfig. Numbers stored by the token are little-endian.
inline constexpr u32 DEV_CONFIG_SIZE = 396;
namespace devcfg {
inline constexpr u32 DEVICE_INFO = 4;         // the device-information answer, at most 128 bytes
inline constexpr u32 DEVICE_INFO_ROOM = 128;
inline constexpr u32 SERIAL_COPY = 24;        // 16 bytes: copy of the serial
inline constexpr u32 ZERO_TEXT = 40;          // 16 ASCII "0"
inline constexpr u32 SERIAL = 56;             // 16 bytes: the serial (device information bytes 52 to 67)
inline constexpr u32 RSA_PIN_FLAGS = 81;      // bit 0: PINs travel under the token's RSA key
inline constexpr u32 KEY_USAGE_MAP = 82;
inline constexpr u32 PARAM_303 = 84;
inline constexpr u32 FILE_A310 = 132;         // 18 bytes of file 0xA310
inline constexpr u32 FILE_A310_SIZE = 18;
inline constexpr u32 FEATURE_SWITCH = 134;    // u16 0x0100 adds 0x6000 to the feature word
inline constexpr u32 MODEL = 136;             // 4 ASCII digits
inline constexpr u32 KEY_PAIR_COUNT = 140;
inline constexpr u32 UNLOCK_MAC_FLAG = 147;  // nonzero: the unlock commands fold the challenge into the MAC
inline constexpr u32 FEATURES = 142;          // u32 feature word
inline constexpr u32 FILE_A311 = 164;         // 184 bytes of file 0xA311
inline constexpr u32 FILE_A311_SIZE = 184;
inline constexpr u32 TOKEN_INFO = 168;        // 160-byte token information, PKCS#11 layout with 32-bit numbers
inline constexpr u32 LABEL = 168;             // 32 bytes, blank-padded
inline constexpr u32 LABEL_SIZE = 32;
inline constexpr u32 TOKEN_SERIAL = 248;      // 16 bytes
inline constexpr u32 TOKEN_FLAGS = 264;
inline constexpr u32 TOTAL_PUBLIC_MEMORY = 292;
inline constexpr u32 TOTAL_PRIVATE_MEMORY = 300;
inline constexpr u32 PARAM_2 = 328;
inline constexpr u32 PIN_ENTRY_WORD = 332;
inline constexpr u32 PARAM_3 = 336;
inline constexpr u32 STATUS_A = 388;          // user PIN: flag, maximum, tries left, x
inline constexpr u32 STATUS_B = 392;          // SO PIN, same layout
}  // namespace devcfg

struct S_DEV_CONFIG {
  u8 bytes[DEV_CONFIG_SIZE];

  void Clear() { std::memset(bytes, 0, sizeof bytes); }
  u32 U32(u32 offset) const {
    return bytes[offset] | (bytes[offset + 1] << 8) | (bytes[offset + 2] << 16) |
           (static_cast<u32>(bytes[offset + 3]) << 24);
  }
  void SetU32(u32 offset, u32 value) {
    for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<u8>(value >> (8 * i));
  }
  u16 U16(u32 offset) const { return static_cast<u16>(bytes[offset] | (bytes[offset + 1] << 8)); }
  bool ModelIs(const char* model) const { return std::memcmp(bytes + devcfg::MODEL, model, 4) == 0; }
};
static_assert(sizeof(S_DEV_CONFIG) == DEV_CONFIG_SIZE);

// Event record: u32 event code at 0, the daemon's next event offset at 8, the slot at 12; the rest passes
// through unread.
inline constexpr u32 EVENT_INFO_SIZE = 332;
struct TOKRA_EVENT_INFO {
  u8 bytes[EVENT_INFO_SIZE];
};
static_assert(sizeof(TOKRA_EVENT_INFO) == EVENT_INFO_SIZE);
namespace eventinfo {
inline constexpr u32 CODE = 0;
inline constexpr u32 NEXT_OFFSET = 8;
inline constexpr u32 SLOT = 12;
inline constexpr u32 CODE_INITIALISED = 5;
inline constexpr u32 CODE_CHANGED = 101;
}  // namespace eventinfo

// A zeroed event record carrying only the code and the slot (host byte order, as the daemon reads it).
TOKRA_EVENT_INFO MakeEventInfo(u32 code, u32 slot);

// Initialisation record, packed, as the provider's callers pass it.
#pragma pack(push, 1)
struct S_DEV_INITINFO {
  u32 size;
  u32 reserved4;
  u32 soKeyLength;              // at most 16
  const u8* soKey;
  u32 reserved20;
  u32 userPinLength;
  const u8* userPin;
  u32 labelLength;              // 0: the label stays
  const char* label;
  u32 initWord;                 // top nibble 0xF: the user PIN is enciphered; 0xE: PINs are masked
  const u8* deviceAuthKey;      // 16 bytes, or null
  u32 reserved60;
  u8 matrixKey[8];
};
#pragma pack(pop)
static_assert(sizeof(S_DEV_INITINFO) == 72);
inline constexpr u32 INIT_FORM_ENCIPHERED = 0xF0000000;
inline constexpr u32 INIT_FORM_MASKED = 0xE0000000;
inline constexpr u32 INIT_SKIP_SO_CHECK = 0x10000;

// Delete-keys record of device parameter 20: count key numbers (the bitmap form rewrites them in place).
struct S_DELETE_KEYS {
  u32 count;
  u32* keyNumbers;
};

// Feature-word bits (record offset 142).
inline constexpr u32 FEATURE_PIN_ENTRY_ON_TOKEN = 0x2;
inline constexpr u32 FEATURE_VERIFY_SO_BEFORE_INIT = 0x800;
inline constexpr u32 FEATURE_AUTH_KEY_REFERENCE_1 = 0x1000;
inline constexpr u32 FEATURE_USER_PIN_DIGEST = 0x2000;
inline constexpr u32 FEATURE_SO_PIN_DIGEST = 0x4000;
// Token-flags bit (record offset 264): the user PIN must be changed.
inline constexpr u32 TOKEN_FLAG_MUST_CHANGE_PIN = 0x80000;

// PIN types of the token layer: 2 the user PIN, anything else the administrator PIN.
inline constexpr u32 PIN_TYPE_SO = 1;
inline constexpr u32 PIN_TYPE_USER = 2;

// PIN flags the daemon keeps for a session.
inline constexpr u32 PIN_FLAGS_NONE = 0;
inline constexpr u32 PIN_FLAGS_SO = 0x10000;
inline constexpr u32 PIN_FLAGS_USER = 0x20000;

// Token files.
inline constexpr u16 FILE_ID_DEVICE = 0xA310;
inline constexpr u16 FILE_ID_TOKEN_INFO = 0xA311;
inline constexpr u16 FILE_ID_STORE_HEADER = 0xA312;
inline constexpr u16 FILE_ID_APPLICATION = 0xDDFF;
inline constexpr u16 FILE_ID_APPLICATION_REAL = 0xDF20;
inline constexpr u32 STORE_HEADER_SIZE = 228;

// Management frame types.
inline constexpr u8 FRAME_READER_LIST = 0x00;
inline constexpr u8 FRAME_DEVICE_TEST = 0x01;
inline constexpr u8 FRAME_WAIT_EVENT = 0x04;
inline constexpr u8 FRAME_APPEND_EVENT = 0x06;
inline constexpr u8 FRAME_CONTEXT = 0x07;
inline constexpr u8 ANSWER_NO_EVENT = 0x08;

}  // namespace Tokra
