// The library's own object store on the token: a 228-byte header file (0xA312) with a block bitmap, the
// key-pair map and 46 object entries, and two data files of fixed-size blocks chained into objects (region 0
// in 0xA314, region 1 in 0xA313). Every number read from the token is checked against the store's bounds
// before it is used; a damaged store is reported (0xE0110002), never rewritten.
#pragma once

#include <vector>

#include "karnelo/Bin/krn_types.h"
#include "karnelo/TokraRecords.h"

namespace Tokra {

class CTokraSocketIns;

inline constexpr u32 STORE_ENTRIES = 46;
inline constexpr u32 STORE_FIXED_PART = 44;
inline constexpr u32 STORE_BITMAP_BYTES = 32;
inline constexpr u32 STORE_MAX_BLOCK_ID = 255;  // ids are 8 bits; id 0 ends a chain
inline constexpr u16 STORE_MAGIC = 0x4D5D;
inline constexpr u16 STORE_MAGIC_OLDER = 0x4C5D;
inline constexpr u32 STORE_FLAG_PRIVATE = 1;      // entry flag bit 0: region 1
inline constexpr u32 STORE_FLAG_PUBLIC = 2;
inline constexpr u32 STORE_RELEASE_KEY_PAIRS = 0x10000;  // delete: also clear the mask in the key-pair map
inline constexpr u16 FILE_ID_STORE_REGION0 = 0xA314;
inline constexpr u16 FILE_ID_STORE_REGION1 = 0xA313;

// Header read or written up to entry n: 44 + 4 x n bytes.
inline constexpr u32 StoreHeaderLength(u32 n) { return STORE_FIXED_PART + 4 * n; }

struct StoreEntry {
  u8 flags;
  u8 firstBlock;
  u16 length;
};

// A copy of the store header. Numbers are little-endian on the token.
struct StoreHeader {
  u8 bytes[STORE_HEADER_SIZE] = {};

  u16 Word(u32 offset) const { return static_cast<u16>(bytes[offset] | (bytes[offset + 1] << 8)); }
  void SetWord(u32 offset, u16 value) {
    bytes[offset] = static_cast<u8>(value);
    bytes[offset + 1] = static_cast<u8>(value >> 8);
  }
  u16 Magic() const { return Word(0); }
  u16 KeyPairMap() const { return Word(2); }
  void SetKeyPairMap(u16 map) { SetWord(2, map); }
  u16 LastImported() const { return Word(4); }
  void SetLastImported(u16 number) { SetWord(4, number); }
  u16 CreatedLast() const { return Word(6); }
  void SetCreatedLast(u16 index) { SetWord(6, index); }
  u8* Bitmap() { return bytes + 8; }
  const u8* Bitmap() const { return bytes + 8; }
  u16 Layout() const { return Word(40); }
  void SetLayout(u16 layout) { SetWord(40, layout); }

  // Entry n, 1 to 46.
  StoreEntry Entry(u32 n) const {
    const u8* e = bytes + STORE_FIXED_PART + 4 * (n - 1);
    return {e[0], e[1], static_cast<u16>(e[2] | (e[3] << 8))};
  }
  void SetEntry(u32 n, StoreEntry entry) {
    u8* e = bytes + STORE_FIXED_PART + 4 * (n - 1);
    e[0] = entry.flags;
    e[1] = entry.firstBlock;
    e[2] = static_cast<u8>(entry.length);
    e[3] = static_cast<u8>(entry.length >> 8);
  }

  // Block size S (128 or 256) and the bitmap bytes of a region (region 1 when bit 0 of flags is set).
  u32 BlockSize() const { return (Layout() & 3) == 1 ? 256 : 128; }
  u32 Payload() const { return BlockSize() - 1; }
  u32 RegionStart(u32 flags) const { return (flags & 1) != 0 ? Region0Bytes() : 0; }
  u32 RegionBytes(u32 flags) const { return (flags & 1) != 0 ? STORE_BITMAP_BYTES - Region0Bytes() : Region0Bytes(); }
  // The ids the region can hand out: 8 per bitmap byte, at most 255.
  u32 RegionBlocks(u32 flags) const {
    const u32 blocks = RegionBytes(flags) * 8;
    return blocks < STORE_MAX_BLOCK_ID ? blocks : STORE_MAX_BLOCK_ID;
  }
  u32 Region0Bytes() const { return (Layout() >> 2) & 0x3F; }
  // Blocks an object of length bytes occupies.
  u32 BlocksFor(u32 length) const { return (length + Payload() - 1) / Payload(); }
};

inline u16 StoreDataFile(u32 entryFlags) {
  return (entryFlags & 1) != 0 ? FILE_ID_STORE_REGION1 : FILE_ID_STORE_REGION0;
}

// Layout word of a newly formatted store for the two region sizes: 128-byte blocks when everything fits
// 32 KiB, else 256-byte blocks, with region 0's share of the bitmap kept between 1 and 31 bytes so that no
// region hands out more ids than 8 bits can name.
u16 StoreLayoutFor(u32 size0, u32 size1);

// Reads the header up to entry n and formats a blank store (0xE011FFFF for a header file that is neither a
// store nor blank). An older-form store always works with layout 0x60. A layout whose region 0 exceeds the
// bitmap raises 0xE0110002.
u32 X_ReadTokenHeader(CTokraSocketIns& socket, u32 n, StoreHeader& header, const S_DEV_CONFIG& config);
u32 X_WriteTokenHeader(CTokraSocketIns& socket, u32 n, const StoreHeader& header, bool whole);
// Free block ids for an object of length bytes in the region of flags, ascending: 0 or 0xE0110004 (also for
// length 0). The ids are only listed.
u32 X_GetBlockIDs(u32 flags, u32 length, std::vector<u8>& ids, const StoreHeader& header);
// Marks the ids used, or free.
void X_SetBlockIDs(u32 flags, const std::vector<u8>& ids, StoreHeader& header, bool freeThem);
// The chain of entry n, checked: every id inside the region, no id twice, exactly as many blocks as the
// length needs; 0xE0110002 otherwise.
u32 X_ReadChain(CTokraSocketIns& socket, const StoreHeader& header, u32 n, std::vector<u8>& ids);
// Reads entry n's bytes into out (room bytes): 0, 0xE0110002 for a damaged chain, 0xE0110055 for no room.
u32 X_ReadObject(CTokraSocketIns& socket, u32 n, u8* out, u32 room, const StoreHeader& header);
// Writes data (the entry's length) into entry n's chain, allocating one when the entry has none.
u32 X_WriteObject(CTokraSocketIns& socket, u32 n, const u8* data, StoreHeader& header);
// Frees entry n's blocks in the header copy (the blocks are not overwritten).
u32 X_DeleteObject(CTokraSocketIns& socket, u32 n, StoreHeader& header);

// Reads the fixed part of the header (key-pair map, last imported key) and writes it back.
void ReadKeyPairHeader(CTokraSocketIns& socket, StoreHeader& header, const S_DEV_CONFIG& config);
void WriteKeyPairHeader(CTokraSocketIns& socket, const StoreHeader& header);

}  // namespace Tokra

KRN_API Tokra::u32 TokraT_GetObjectList(Tokra::u32 slot, Tokra::u32 filter, Tokra::u32* indices,
                                        Tokra::u32* count);
KRN_API Tokra::u32 TokraT_CreateObject(Tokra::u32 slot, Tokra::u32 flags, Tokra::u32* index, const Tokra::u8* data,
                                       Tokra::u32 length, Tokra::u32 keyPairMask);
// *length: the room of data (in, when data is given) and the object's length (out).
KRN_API Tokra::u32 TokraT_ReadObject(Tokra::u32 slot, Tokra::u32 filter, Tokra::u32 index, Tokra::u8* data,
                                     Tokra::u32* length);
// Records [u16 index][u16 flags][u32 length][bytes] of every matching object. *total: the room of buffer (in,
// when buffer is given) and the bytes all records need (out). Returns its result.
KRN_API Tokra::u32 TokraT_ReadObjectEx(Tokra::u32 slot, Tokra::u32 filter, Tokra::u8* buffer, Tokra::u32* total);
KRN_API Tokra::u32 TokraT_UpdateObject(Tokra::u32 slot, Tokra::u32 flags, Tokra::u32 index, const Tokra::u8* data,
                                       Tokra::u32 length);
KRN_API Tokra::u32 TokraT_DeleteObject(Tokra::u32 slot, Tokra::u32 flags, Tokra::u32 index, Tokra::u32 keyPairMask);
