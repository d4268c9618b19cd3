// The Fat context of a slot (per process, DRV_PARAM_FAT_CONTEXT) and the layout of the per-token block shared
// between processes. The shared block holds offsets and counts only; every value read from it is checked
// against the block's size before use, and the context keeps the checked layout.
#pragma once

#include <cstddef>

#include "common/crypto/qe_sm2.h"
#include "common/runtime/qe_types.h"
#include "token/fat/cos_cache.h"
#include "token/fat/cos_commands.h"

struct BlkShmTag;

namespace qe::fat::shm {
// Control block (host byte order).
constexpr u32 kTotalSize = 0, kTokenType = 4, kFlags = 8, kSlot = 12, kLastAccess = 16, kPid = 24;
constexpr u32 kSleepWord = 32, kEvents = 40, kEventCount = 6;
constexpr u32 kOffHeader = 148, kOffBitmap1 = 152, kOffBitmap2 = 156, kOffChain = 160, kOffRegion1 = 164;
constexpr u32 kOffRegion2 = 168, kOffCert = 172, kOffEnd = 176, kBlocks1 = 180, kBlocks2 = 184;
constexpr u32 kCurrentFile = 188, kSelectedFid = 192, kCacheFlags = 194, kLoadedCerts = 198;
// Fields of the token operations: the user PIN's information (maximum, remaining, state), the shared PIN
// cache, and the cache of the token information file (first 56 bytes).
constexpr u32 kPinMaximum = 64, kPinRemaining = 68, kPinState = 72, kPinCache = 76, kPinCacheSize = 72;
constexpr u32 kInfoFileCache = 202, kInfoFileCacheSize = 56, kContainerCache = 258;
constexpr u32 kCacheInfoFile = 1u << 0, kCacheContainers = 1u << 1, kCachePinInfo = 1u << 2;
constexpr u32 kLoadedBlocks = 1154, kLoadedBlocksSize = 150, kMaxBlocks = 1200;
constexpr u32 kControlSize = 1304;
constexpr u32 kHeaderCopy = 1304, kHeaderSize = 225, kRecordArea = 1529, kAreasStart = 1785;
constexpr u32 kFlagTable = 1u << 0, kFlagClass4 = 1u << 1;
constexpr u32 kKeyRecordSize = 2828;
}  // namespace qe::fat::shm

// Header values of the allocation table and where each area lies in the shared block, checked together.
struct BlkFatLayoutTag {
  u32 n, t, r1, r2, e, s, b1, b2;
  u32 certSlots, units, unitSize;
  u32 bitmap1, bitmap2, chain, region1, region2, cert, end;
  u32 total;  // the size the block needs
};

// A session key of the slot (key ids 1..16, record 1 for keys the card holds by reference). Process-local:
// the context is wiped when the slot disconnects.
struct BlkFatSKeyTag {
  u32 flags;        // bit 0 in use, bit 1 an operation is running
  u32 app;
  u32 cnt;
  u32 alg;          // symmetric algorithm id
  u32 keyLen;       // 0 for keys held by the card
  u8 key[32];
  u32 macMode;      // 1 for an operation of mode 4
  u32 direction;    // 1 encrypt, 0 decrypt
  u32 padding;      // 1 PKCS#5, 0 none
  u32 cardMode;     // ECB 0/1, CBC 2/3, MAC 4
  u32 heldLen;      // bytes held back for the final step (below one block, or one block)
  u8 held[16];
  u32 cardRef;      // 0 for keys sent as bytes, 255 for keys agreed on the card, else the card's reference
  u8 chain[16];     // the running chaining value of an operation run on the host
};
constexpr u32 kFatSessionKeys = 16;

struct BlkFatInfoTag {
  u32 unused;
  u32 slot;
  u32 productCode;
  BlkShmTag *shm;           // this process's handle of the shared block
  u8 *block;                // this process's mapping (never stored in the block)
  u32 blockSize;            // mapped size
  u32 events[6];            // snapshot of the block's counters
  BlkCosAbilityTag ability;
  u16 version;
  u8 serial[32];
  u32 serialLen;
  u8 mediaId[64];
  u32 mediaIdLen;
  u8 lastRandom[32];        // the first bytes of the last random number drawn
  u32 lastRandomLen;
  u32 keyUsage;             // bit 7 of capability byte 4
  u8 pinCache[72];          // the user PIN cache of this process (the slot layer's record)
  u32 param9;               // parameter 9 of SetParamEx / GetParamEx
  u32 cfgByte5;             // byte 5 of the card's token configuration record
  // Multi-part SM2 encryption and decryption of a container's key, one state per (container, key spec):
  // index 2 x (container - 1) + (key spec - 1), containers 1 to 8.
  BlkSm2EncStateTag sm2Enc[16];
  BlkCosSm2DecStateTag sm2Dec[16];
  u32 hasTable;             // layout below is valid
  BlkFatLayoutTag layout;
  BlkFatSKeyTag sessionKeys[kFatSessionKeys];
  // 1 while this process holds the user's rights: the user PIN was verified and has not been cleared or
  // refused since. Files of region 2 (the private files) are found, listed, read and written only then.
  u32 userRights;
};
constexpr u32 kFatContextSize = 9666;
static_assert(sizeof(BlkFatInfoTag) <= kFatContextSize);

// Files of the allocation table and the enumeration record.
constexpr u16 kFatTableFile = 0x3C71, kFatRegion2File = 0x1000, kFatCertFile = 0x5555;
constexpr u32 kFatEntrySize = 17;
constexpr u32 kFatMaxName = 239;

#pragma pack(push, 1)
struct BlkFatEnumTag {
  u32 firstBlock;
  u16 fid;
  u8 nameLen;
  const u8 *name;  // into this process's mapping of the cached entry
};
#pragma pack(pop)

namespace qe::fat {

// Checks the header values against each other and the library's limits and lays the areas out.
// FAT_ERR_BAD_HEADER when they do not fit; format mark not checked here.
u32 LayoutFromHeader(const u8 *header, BlkFatLayoutTag *layout);

}  // namespace qe::fat
