// The product configuration record: every product-specific setting of the library in one process-wide
// record, built once from the embedded configuration. Its layout is part of the library's binary interface
// (an exported function and hook table hand it out), so every field sits at a fixed offset, some of them
// unaligned.
#pragma once

#include <cstddef>

#include "common/runtime/qe_types.h"
#include "token/usb/drv_transport.h"

#pragma pack(push, 1)
struct BlkPinPolicyTag {
  u32 requirement;  // 0 no PIN, 1 a cached PIN is accepted, 2 the PIN is entered
  u32 checkFlag;
  u32 third;
};

struct BlkConfirmParamTag {
  u32 timeoutSeconds;
  u32 enabled;
};

struct BlkPlatParamTag {
  u32 productCode;
  u32 userPinMin;
  u32 userPinMax;
  u8 defaultUserPin[64];
  u32 defaultUserPinLen;
  u32 adminPinMin;
  u32 adminPinMax;
  u8 defaultAdminPin[64];
  u32 defaultAdminPinLen;
  u32 devAuthKeyMin;
  u32 devAuthKeyMax;
  u8 defaultDevAuthKey[64];
  u32 defaultDevAuthKeyLen;
  u32 labelMin;
  u32 labelMax;
  char defaultLabel[32];
  u32 initWithPinChange;
  u32 singleKeySlot;
  u32 serialForm;
  u32 pinCacheType;
  BlkPinPolicyTag pinPolicy[7];
  BlkDriverConfigTag driverConfig;
  u8 reserved1[1040];
  u32 noUi;
  u32 uiMode;
  BlkConfirmParamTag confirm[7];
  char cspName[64];
  u32 productWord[7];  // 0x00140022, 23, 24, 21, 25, 20, 26
  u32 capabilityWord;
  char appName[33];
  char caName[64];
  char companyName[64];
  u8 reserved2[3];
  u32 fatAppMode;
  char appPrefix[16];
  char vendorShortName[33];
  char p11LibraryDescription[33];
  char p11SlotDescription[33];
  u8 magicPin[64];
  u8 reserved3;
  u32 magicPinLen;
  u32 keyGenWaitTip;
  u32 remoteAuthHash;
  u32 pinCacheLifetime;
  u32 gmDefaultAppFlag;
  u32 productSwitch1;  // 0x0012003F
  u32 productSwitch2;  // 0x00120040
  u32 gmPinStateTypes;
  u32 productSwitch3[3];  // 0x00120042..44
  u32 fpRegisterParam1;
  u32 fpRegisterParam2;
  BlkConfirmParamTag fpConfirm[2];  // kinds 15 and 16
  u32 fpVerifyAttempts;
  u32 detectThrottle;
};
#pragma pack(pop)

static_assert(sizeof(BlkDriverConfigTag) == 864);
static_assert(sizeof(BlkPlatParamTag) == 2860);
static_assert(offsetof(BlkPlatParamTag, defaultUserPin) == 12 && offsetof(BlkPlatParamTag, defaultUserPinLen) == 76);
static_assert(offsetof(BlkPlatParamTag, defaultAdminPin) == 88 && offsetof(BlkPlatParamTag, defaultAdminPinLen) == 152);
static_assert(offsetof(BlkPlatParamTag, defaultDevAuthKey) == 164 && offsetof(BlkPlatParamTag, labelMin) == 232);
static_assert(offsetof(BlkPlatParamTag, defaultLabel) == 240 && offsetof(BlkPlatParamTag, initWithPinChange) == 272);
static_assert(offsetof(BlkPlatParamTag, pinCacheType) == 284 && offsetof(BlkPlatParamTag, pinPolicy) == 288);
static_assert(offsetof(BlkPlatParamTag, driverConfig) == 372 && offsetof(BlkPlatParamTag, reserved1) == 1236);
static_assert(offsetof(BlkPlatParamTag, noUi) == 2276 && offsetof(BlkPlatParamTag, confirm) == 2284);
static_assert(offsetof(BlkPlatParamTag, cspName) == 2340 && offsetof(BlkPlatParamTag, productWord) == 2404);
static_assert(offsetof(BlkPlatParamTag, capabilityWord) == 2432 && offsetof(BlkPlatParamTag, appName) == 2436);
static_assert(offsetof(BlkPlatParamTag, caName) == 2469 && offsetof(BlkPlatParamTag, companyName) == 2533);
static_assert(offsetof(BlkPlatParamTag, fatAppMode) == 2600 && offsetof(BlkPlatParamTag, appPrefix) == 2604);
static_assert(offsetof(BlkPlatParamTag, vendorShortName) == 2620 && offsetof(BlkPlatParamTag, p11LibraryDescription) == 2653);
static_assert(offsetof(BlkPlatParamTag, p11SlotDescription) == 2686 && offsetof(BlkPlatParamTag, magicPin) == 2719);
static_assert(offsetof(BlkPlatParamTag, magicPinLen) == 2784 && offsetof(BlkPlatParamTag, keyGenWaitTip) == 2788);
static_assert(offsetof(BlkPlatParamTag, gmDefaultAppFlag) == 2800 && offsetof(BlkPlatParamTag, gmPinStateTypes) == 2812);
static_assert(offsetof(BlkPlatParamTag, fpRegisterParam1) == 2828 && offsetof(BlkPlatParamTag, fpConfirm) == 2836);
static_assert(offsetof(BlkPlatParamTag, fpVerifyAttempts) == 2852 && offsetof(BlkPlatParamTag, detectThrottle) == 2856);

// Hands out the process's record (built on the first successful call); a reader's failure gives its code
// and a null pointer, and the next call builds again.
QE_API u32 GetProductConfigCfg(void **record);
// Parses "|"-separated hexadecimal numbers; *count: room in, numbers out. A part that is not hexadecimal
// counts with the value 0.
QE_API void ParseArrayU4(const char *text, u32 *values, u32 *count);
struct BlkCfgHandleTag;
// One include (which = 1) or exclude (which = 0) set of device lists read from an open configuration; counts
// go in as the room of each array and come back as the number of values.
QE_API void GetCfgVidPid(BlkCfgHandleTag *cfg, u32 which, u32 *hid, u32 *hidCount, u32 *pcsc, u32 *pcscCount,
                         u32 *scsi, u32 *scsiCount);

namespace qe::slot {

// What the record is read from: the typed getters of the embedded configuration.
class ConfigSource {
 public:
  virtual ~ConfigSource() = default;
  virtual u32 GetU4(u32 id, u32 *value) = 0;
  // Text with its references expanded; *len: room in (NUL included), length with NUL out.
  virtual u32 GetString(u32 id, char *out, u32 *len) = 0;
  // Raw bytes; *len: room in, length out.
  virtual u32 GetValue(u32 id, u8 *out, u32 *len) = 0;
  // Selects the language of texts by the runtime's language code.
  virtual u32 SetLangId(u32 langId) = 0;
};

// Builds a record from a source; the record is written only on success.
u32 BuildProductConfig(ConfigSource &source, BlkPlatParamTag &record);

// One include (which = 1) or exclude (which = 0) set of device lists. Counts go in as the room (at most 32)
// and come back as the number of values; missing texts or sections leave lists empty.
void GetCfgVidPid(ConfigSource &source, u32 which, BlkVidPidTag &hid, BlkVidPidTag &pcsc, BlkVidPidTag &scsi);

// The source GetProductConfigCfg opens on its first call; null when the product has no configuration.
using ConfigSourceFactory = ConfigSource *(*)();
// nullptr restores the default: the configuration embedded in the library.
void SetConfigSourceFactory(ConfigSourceFactory factory);
// The embedded configuration as a source (null when it cannot be opened); the caller owns it.
ConfigSource *OpenEmbeddedConfigSource();
// Tests: forget the built record so that the next call builds again.
void ResetProductConfigForTesting();

}  // namespace qe::slot
