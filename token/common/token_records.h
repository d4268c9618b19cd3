// Records the card families and the slot layer hand each other through the token function list: the token
// information (slot 10), the UI configuration of a confirming operation (slot 32) and the initialisation block
// (slot 7). All are read at fixed positions, so their layouts are fixed here with every offset checked.
#pragma once

#include <cstddef>

#include "common/runtime/qe_types.h"

constexpr u32 kTokenInfoSizeV2 = 588, kTokenInfoSizeV0 = 392;

#pragma pack(push, 1)
struct BlkTokenInfoTag {
  u32 size;                 // 588 (version 2) or 392 (version 0), set by the caller
  u32 version;
  char label[32];
  u32 labelLen;
  char serial[32];          // serial text
  u32 serialLen;
  u32 cardVersion;          // capability bytes 1, 3 and 2 in bits 0-7, 8-15 and 16-23
  u32 infoByte53;
  u32 infoByte52;
  u32 userPinMaximum;
  u32 userPinRemaining;
  u32 b3Word2;
  u32 freeTotal;            // free bytes of both regions
  u32 region1Total;         // region 1 and the certificate units
  u32 region2Total;
  u32 region1Free;
  u32 region2Free;
  u32 containerCount;
  u32 flags;                // 0x80000: the user PIN is still to be changed
  char devicePath[260];
  // Version 2 only.
  u32 one;
  char manufacturer[64];
  u32 manufacturerLen;
  char caName[64];
  u32 caNameLen;
  u32 cosVersion;
  u32 cosVersionAgain;
  u32 constant540;          // 0x00073605
  u32 constant544;          // 0x0000000F
  u32 constant548;          // 38
  u32 algorithms;           // algorithm capability bits
  u32 constant556;          // 0x797
  u32 constant560;          // 0x80000000
  u16 vid;
  u16 pid;
  u32 form;                 // 4 for tokens of form 5, else 1
  u32 confirmKind;          // 3 when the token confirms nothing itself, else 2
  u32 certSlots;            // 0xFFFFFFFF when none
  u32 constant580;          // 0xFFFFFFFF
  u32 tokenType;
};

// The UI configuration of one confirming operation.
struct BlkUiConfigTag {
  u32 slot;
  u32 uiMode;
  u32 confirmFlag;          // 1 when the card's software setting is not 0 or cannot be read
  char deviceText[512];
  u16 deviceTextLen;
  u32 userPinMin, userPinMax;
  u32 adminPinMin, adminPinMax;
  u32 labelMin, labelMax;
};
#pragma pack(pop)

static_assert(sizeof(BlkTokenInfoTag) == kTokenInfoSizeV2);
static_assert(offsetof(BlkTokenInfoTag, flags) == 128 && offsetof(BlkTokenInfoTag, one) == kTokenInfoSizeV0);
static_assert(offsetof(BlkTokenInfoTag, cosVersion) == 532 && offsetof(BlkTokenInfoTag, vid) == 564);
static_assert(offsetof(BlkTokenInfoTag, tokenType) == 584);
static_assert(sizeof(BlkUiConfigTag) == 550);

// The 392-byte initialisation block, handed unchanged to the family's Init; the family owns the fields the
// slot layer does not read.
struct BlkTokenInitTag {
  u32 type;             // 0..3
  u8 family0[4];
  char label[64];
  u32 labelLen;         // type 0: 0..64, or 0xFFFFFFFF for none
  u8 userPin[64];
  u32 userPinLen;       // type 0: 0..64 or 0xFFFFFFFF; type 1: at most 64
  u8 userPinRetries;
  u8 family1[3];
  u32 cacheUserPin;     // type 1: not 0 caches the user PIN afterwards
  u8 family2[16];
  u32 furtherLen;       // type 1: at most 32
  u8 family3[220];
};
static_assert(sizeof(BlkTokenInitTag) == 392);
static_assert(offsetof(BlkTokenInitTag, userPin) == 76 && offsetof(BlkTokenInitTag, cacheUserPin) == 148);
static_assert(offsetof(BlkTokenInitTag, furtherLen) == 168);

constexpr u32 kTokenInitNone = 0xFFFFFFFF;
