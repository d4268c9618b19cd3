// The GM context of a slot (per process, DRV_PARAM_GM_CONTEXT) and the per-token block shared between
// processes ("GMTOKEN_630_<serial hex>" in the per-user IPC folder). The block's layout is fixed byte for
// byte; every offset is checked here at compile time, and what a process reads from the block is checked
// before use (see gm_connect.cpp: a block whose header does not fit is rebuilt from the card).
#pragma once

#include <cstddef>

#include "common/runtime/qe_types.h"

struct BlkShmTag;
struct BlkListTag;

#pragma pack(push, 1)
// The token information as the family keeps it (offset 72 of the shared block; numbers little-endian).
struct BlkGMTokenInfoTag {
  u8 firmwareVersion[2];
  u8 hwVersion[2];
  char manufacturer[64];
  u32 manufacturerLen;
  char issuer[64];
  u32 issuerLen;
  char label[32];
  u32 labelLen;
  char serialNumber[32];
  u32 serialNumberLen;
  u8 symmFlags;
  u8 symmFlags2;
  u8 symmFlags3;
  u8 zero215;
  u8 asymFlags;
  u8 zero217[3];
  u8 hashFlags;
  u8 zero221[3];
  u32 devAuthWord;          // bits 8 and up: the device-authentication cipher (0x200 SM1, 0x400 SM4)
  u32 totalSpace;
  u32 freeSpace;
  u32 maxCommandData;       // largest data length of one command
  u32 pinEntryKind;
  u32 deviceClass;          // 5: fingerprint token
  u32 ext1;                 // 0xFFFFFFFF when the card reports 0
  u32 ext2;
  u32 lastWord;
  u8 zero260[64];
  u32 mediaIdLen;
  u8 mediaId[33];
  u8 zero361[3];
};

// One application as every process sees it (256 records from offset 436).
struct BlkAppIdInfoTag {
  u32 appId;                // the card's 16-bit application id
  char name[33];            // free record when empty
  u32 flags;                // kAppFlag*
  u32 openWord0;            // open answer bytes 0-3
  u8 openByte4;
  u8 openByte5;
  u16 openWord6;
  u32 pinMaximum;
  u32 pinRemaining;
  u32 pinDefault;
  u8 cachedPin[72];
  u32 fpMaximum;
  u32 fpRemaining;
  u32 fpFlag;
  u8 cachedFp[72];
  u32 openExtended;         // 1 when the open answer had 11 bytes or more
  u32 openByte11;
  u32 sharedOpenCount;
  u8 zero229[3];
};

struct BlkGMTokenKeyInfoTag {
  u8 present;
  u8 privatePresent;
  u8 certPresent;
  u16 keyBytes;
  u8 algorithm;             // 0 RSA, 1 SM2
  u8 zero6[2];
  u32 certLen;
};

// Sizes of the container's attribute files: word k for object kind k + 1.
struct BlkGMTokenKeyAttrTag {
  u32 sizes[3];
};

constexpr u32 kGMPubKeySize = 1036;

// One container as every process sees it (128 records from offset 59828).
struct BlkGMTokenCntInfoTag {
  u32 appId;
  u32 cntId;
  char name[65];            // free record when empty
  u32 flags;                // kCntFlag*
  BlkGMTokenKeyInfoTag signInfo;
  BlkGMTokenKeyAttrTag signAttr;
  u8 signPubKey[kGMPubKeySize];
  BlkGMTokenKeyInfoTag exchInfo;
  BlkGMTokenKeyAttrTag exchAttr;
  u8 exchPubKey[kGMPubKeySize];
  u8 zero2197[3];
};
#pragma pack(pop)

static_assert(sizeof(BlkGMTokenInfoTag) == 364);
static_assert(offsetof(BlkGMTokenInfoTag, symmFlags) == 212 && offsetof(BlkGMTokenInfoTag, devAuthWord) == 224);
static_assert(offsetof(BlkGMTokenInfoTag, lastWord) == 256 && offsetof(BlkGMTokenInfoTag, mediaIdLen) == 324);
static_assert(sizeof(BlkAppIdInfoTag) == 232);
static_assert(offsetof(BlkAppIdInfoTag, flags) == 37 && offsetof(BlkAppIdInfoTag, pinMaximum) == 49);
static_assert(offsetof(BlkAppIdInfoTag, cachedPin) == 61 && offsetof(BlkAppIdInfoTag, fpMaximum) == 133);
static_assert(offsetof(BlkAppIdInfoTag, cachedFp) == 145 && offsetof(BlkAppIdInfoTag, openExtended) == 217);
static_assert(offsetof(BlkAppIdInfoTag, sharedOpenCount) == 225);
static_assert(sizeof(BlkGMTokenKeyInfoTag) == 12 && offsetof(BlkGMTokenKeyInfoTag, certLen) == 8);
static_assert(sizeof(BlkGMTokenCntInfoTag) == 2200);
static_assert(offsetof(BlkGMTokenCntInfoTag, flags) == 73 && offsetof(BlkGMTokenCntInfoTag, signInfo) == 77);
static_assert(offsetof(BlkGMTokenCntInfoTag, signPubKey) == 101 && offsetof(BlkGMTokenCntInfoTag, exchInfo) == 1137);
static_assert(offsetof(BlkGMTokenCntInfoTag, exchPubKey) == 1161);

constexpr u32 kAppFlagPinInfo = 1, kAppFlagFpInfo = 2, kAppFlagInvalid = 4;
constexpr u32 kCntFlagRead = 1, kCntFlagSignKey = 2, kCntFlagExchKey = 4, kCntFlagSignCert = 8, kCntFlagExchCert = 16;

constexpr u32 kGMAppCount = 256, kGMCntCount = 128, kGMFpListCount = 16, kGMFpListSize = 220;
constexpr u32 kGMPseudoApp = 255;
constexpr u32 kGMCntIndexBase = 0x8000;

namespace qe::gm::shm {
constexpr u32 kBlockSize = 0x78000;
constexpr u32 kSize = 0, kTokenType = 4, kFlags = 8, kSlot = 12, kLastAccess = 16, kPid = 24, kSleepStamp = 32;
constexpr u32 kCounters = 40, kCounterCount = 6, kSecondAreaOffset = 64, kInfoFlags = 68, kTokenInfo = 72;
constexpr u32 kApps = 436, kContainers = 59828, kFpLists = 341428, kSecondArea = 344948;
constexpr u32 kFlagInitialised = 1, kInfoValid = 1;
// Counter positions (index into the six counters) and the event bit each one counts.
constexpr u32 kCounterApp = 0, kCounter08 = 1, kCounterPin = 2, kCounter200 = 3, kCounter400 = 4, kCounterTotal = 5;

static_assert(kTokenInfo + sizeof(BlkGMTokenInfoTag) == kApps);
static_assert(kApps + kGMAppCount * sizeof(BlkAppIdInfoTag) == kContainers);
static_assert(kContainers + kGMCntCount * sizeof(BlkGMTokenCntInfoTag) == kFpLists);
static_assert(kFpLists + kGMFpListCount * kGMFpListSize == kSecondArea);
static_assert(kCounters + 4 * kCounterCount == kSecondAreaOffset);
static_assert(kSecondArea < kBlockSize);
}  // namespace qe::gm::shm

// One application open in this process; node k carries index k.
struct BlkAppNodeTag {
  u32 index;
  char name[33];            // free when empty
  u32 openCount;
  u8 cachedPin[72];
  u8 cachedFp[72];
};

// One container this process knows: index 0x8000 | position.
struct BlkCntNodeTag {
  u32 index;
  char name[65];
  char appName[33];
};

// The per-process context of a GM slot. It lives in the device layer's property memory (zero-filled on
// creation, wiped on disconnect), so it holds plain data and pointers into this process only.
struct BlkGMTokenMngInfoTag {
  u32 slot;
  u32 productCode;
  BlkShmTag *shm;                  // this process's handle of the shared block
  u32 seen[6];                     // this process's copies of the block's six counters
  u32 extApduMode;                 // 1: application creation, key generation and signing use vendor commands
  BlkListTag *fileHandles;         // the file and object operations' open files
  BlkListTag *sessionKeys;         // session keys of the key operations
  BlkListTag *sm2Contexts;         // SM2 multi-part contexts of the key operations
  u32 remoteKeyLen;                // 0, or 64 while a remote-unblock key is held
  u8 remoteKey[64];                // SM2 public key X then Y
  BlkAppNodeTag apps[kGMAppCount];
  BlkCntNodeTag cnts[kGMCntCount];
  u8 *block;                       // this process's mapping of the shared block
  u8 *secondArea;                  // block + the second-area offset: the container cache
  u32 blockSize;                   // the mapped size
};

namespace qe::gm {

// The slot's context with its shared block: the device layer's failure without a context, 0xE0603002
// without a block.
u32 Connected(u32 slot, BlkGMTokenMngInfoTag **ctx);

// Views of the shared block of a connected context; the indices are checked by the callers' loops.
BlkGMTokenInfoTag *TokenInfo(BlkGMTokenMngInfoTag *ctx);
BlkAppIdInfoTag *AppRecord(BlkGMTokenMngInfoTag *ctx, u32 k);
BlkGMTokenCntInfoTag *CntRecord(BlkGMTokenMngInfoTag *ctx, u32 k);
u8 *FpList(BlkGMTokenMngInfoTag *ctx, u32 k);
u32 BlockWord(const BlkGMTokenMngInfoTag *ctx, u32 offset);
void SetBlockWord(BlkGMTokenMngInfoTag *ctx, u32 offset, u32 value);

// A fixed-width name field equals text (shorter than the width; a longer text matches nothing). An empty
// field matches nothing.
bool NameIs(const char *field, u32 width, const char *text);
// Copies text (shorter than the width) into a zero-filled field; false when it does not fit.
bool SetName(char *field, u32 width, const char *text);

// Clears bit 0 of the information flags and drops the card-OS cache, so that the next reader fetches the
// device information again.
void InvalidateTokenInfo(BlkGMTokenMngInfoTag *ctx);
// Makes the block's token information valid: from the card when it is not.
u32 RefreshTokenInfo(BlkGMTokenMngInfoTag *ctx);

// What the key, file and object operations keep per process for an application or a container: dropped
// when the application closes in this process or the container disappears from the card.
void DropAppItems(BlkGMTokenMngInfoTag *ctx, u32 appIndex, const char *appName);
// keySpecMask: bit 0x02 the signing side's SM2 context, 0x01 the exchange side's; sessionKeys: the
// container's session keys too. Not found is no failure.
u32 DropCntItems(BlkGMTokenMngInfoTag *ctx, u32 appIndex, u32 cntIndex, u32 keySpecMask, bool sessionKeys);

// The fingerprint information of an application (user fingerprints when user is true), from the record
// while it holds it; and whether the application's user has fingerprints registered.
u32 FpInfoWithCache(BlkGMTokenMngInfoTag *ctx, BlkAppIdInfoTag *record, bool user, u32 *maximum, u32 *remaining,
                    u32 *flag);
bool HasUserFingerprints(BlkGMTokenMngInfoTag *ctx, BlkAppIdInfoTag *record);

}  // namespace qe::gm

// The slot's context; the device layer's failure when the slot has none.
QE_API u32 gmGetInfo(u32 slot, BlkGMTokenMngInfoTag **ctx);
// Advances the shared counters of the event bits (0x08, 0x10, 0x20, 0x200, 0x400) and the total counter;
// 0x08 and 0x10 also invalidate the token information.
QE_API u32 gmSetEvent(BlkGMTokenMngInfoTag *ctx, u32 bits);
// Builds the token information from the card (device information and media id) into info.
QE_API u32 gmGetTokenInfo(u32 slot, BlkGMTokenInfoTag *info);
// Copies a management image (the block's first 344948 bytes) into the context's block and sets its second-area
// pointer; the block must be attached at full size (else 0xE0603002).
QE_API u32 gmUpdateMngInfo(BlkGMTokenMngInfoTag *ctx, const u8 *image);
