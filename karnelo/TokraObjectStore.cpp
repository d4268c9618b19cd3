/*
 * Stores objects on the token as chains of fixed-size blocks, where the first byte of a block
 * names the next one and 0 ends the chain. The functions share a StoreHeader copy that the caller
 * loads with X_ReadTokenHeader. Writing an object picks free ids, marks them in that copy and then
 * fills the blocks; reading and deleting follow the chain from the entry's first block. Allocation
 * and deletion change only the copy, so the caller must write it back with X_WriteTokenHeader for
 * them to last.
 */
#include "karnelo/TokraObjectStore.h"

#include <algorithm>
#include <cstring>

#include "karnelo/Bin/LGN30/lgnexcept.h"
#include "karnelo/Bin/krn_result.h"
#include "karnelo/TokraSocket.h"

namespace Tokra {

namespace {

// Decodes to 128-byte blocks and 0x60 >> 2 = 24 bitmap bytes for region 0, which leaves 8 for
// region 1.
constexpr u16 OLDER_FORM_LAYOUT = 0x60;
constexpr u32 DEVICE_TYPE = 8;
constexpr u16 FILE_SELECTED = 0;  // file reads and writes on the data file selected once per object  // record offset of the 4-character device type

bool AllBytes(const u8* p, u32 length, u8 value) {
  return std::all_of(p, p + length, [value](u8 b) { return b == value; });
}

// One of these signs is enough. An intact store can show them too, so this is asked only after the
// magic has failed to match.
bool IsBlank(const StoreHeader& header) {
  const u16 map = header.KeyPairMap();
  return map == 0 || map == 0xFFFF || AllBytes(header.Bitmap(), STORE_BITMAP_BYTES, 0) ||
         AllBytes(header.Bitmap(), STORE_BITMAP_BYTES, 0xFF);
}

// Ids count from 1: id 10 is bit 1 of the region's second byte. The caller must have checked id
// against RegionBlocks.
bool BitSet(const StoreHeader& header, u32 flags, u32 id) {
  const u32 bit = id - 1;
  return (header.Bitmap()[header.RegionStart(flags) + bit / 8] >> (bit % 8) & 1) != 0;
}

}  // namespace

u16 StoreLayoutFor(u32 size0, u32 size1) {
  const u64 total = u64{size0} + size1 + 4096;
  const bool small = total < 32769;
  // One bitmap byte covers eight blocks, 1024 or 2048 bytes, hence the shifts. For size0 = size1 =
  // 8192 the store is small, region0 is 9728 >> 10 = 9 and the layout word 0x24.
  u32 region0 = small ? ((u64{size0} + 1536) >> 10) : ((u64{size0} + 3072) >> 11);
  region0 = std::clamp<u32>(region0, 1, STORE_BITMAP_BYTES - 1);
  return static_cast<u16>((region0 << 2) | (small ? 0 : 1));
}

u32 X_ReadTokenHeader(CTokraSocketIns& socket, u32 n, StoreHeader& header, const S_DEV_CONFIG& config) {
  if (n > STORE_ENTRIES) LGN::ThrowLgnException(TOKRA_ERR_INVALID_PARAM);
  // Entries beyond n are not read and stay zero in the copy.
  std::memset(header.bytes, 0, sizeof header.bytes);
  if (u32 result = socket.Tokra_ReadBin(FILE_ID_STORE_HEADER, 0, StoreHeaderLength(n), header.bytes); result != 0)
    return result;
  // Setting bit 0x100 turns the older magic 0x4C5D into 0x4D5D, so one comparison accepts both.
  if ((header.Magic() | 0x100) != STORE_MAGIC) {
    if (!IsBlank(header)) return TOKRA_ERR_GENERAL;
    std::memset(header.bytes, 0, sizeof header.bytes);
    if (std::memcmp(config.bytes + DEVICE_TYPE, "K3QX", 4) == 0) {
      header.SetWord(0, STORE_MAGIC_OLDER);
    } else {
      header.SetWord(0, STORE_MAGIC);
      header.SetLayout(StoreLayoutFor(config.U32(devcfg::TOTAL_PUBLIC_MEMORY),
                                      config.U32(devcfg::TOTAL_PRIVATE_MEMORY)));
    }
    // The whole header is written whatever n is, so that no old bytes remain in the later entries.
    if (u32 result = X_WriteTokenHeader(socket, STORE_ENTRIES, header, true); result != 0) return result;
  }
  if (header.Magic() == STORE_MAGIC_OLDER) header.SetLayout((header.Layout() & 0xFF00) | OLDER_FORM_LAYOUT);
  // The layout field can hold up to 63; above 32, region 1 would start past the bitmap and its
  // size would wrap below zero.
  if (header.Region0Bytes() > STORE_BITMAP_BYTES) LGN::ThrowLgnException(TOKRA_ERR_INVALID_DATA);
  return 0;
}

// n must not exceed the number of entries loaded, nor whole be set on a partly loaded copy: the
// zeros behind them would overwrite entries on the token.
u32 X_WriteTokenHeader(CTokraSocketIns& socket, u32 n, const StoreHeader& header, bool whole) {
  const u32 length = whole ? STORE_HEADER_SIZE : StoreHeaderLength(n);
  return socket.Tokra_UpdateBin(FILE_ID_STORE_HEADER, 0, length, header.bytes);
}

u32 X_GetBlockIDs(u32 flags, u32 length, std::vector<u8>& ids, const StoreHeader& header) {
  ids.clear();
  // With 127 payload bytes per block, 300 bytes need 3 blocks.
  const u32 needed = header.BlocksFor(length);
  // An object of length 0 needs no block, and none is handed out for it.
  if (needed == 0 || needed > header.RegionBlocks(flags)) return TOKRA_ERR_NO_ROOM;
  for (u32 id = 1; id <= header.RegionBlocks(flags); ++id) {
    if (BitSet(header, flags, id)) continue;
    ids.push_back(static_cast<u8>(id));
    if (ids.size() == needed) return 0;
  }
  ids.clear();
  return TOKRA_ERR_NO_ROOM;
}

void X_SetBlockIDs(u32 flags, const std::vector<u8>& ids, StoreHeader& header, bool freeThem) {
  for (u8 id : ids) {
    if (id == 0) break;
    u8& byte = header.Bitmap()[header.RegionStart(flags) + (id - 1u) / 8];
    const u8 bit = static_cast<u8>(1u << ((id - 1u) % 8));
    byte = freeThem ? static_cast<u8>(byte & ~bit) : static_cast<u8>(byte | bit);
  }
}

u32 X_ReadChain(CTokraSocketIns& socket, const StoreHeader& header, u32 n, std::vector<u8>& ids) {
  const StoreEntry entry = header.Entry(n);
  ids.clear();
  if (entry.firstBlock == 0) return 0;
  const u32 blocks = header.BlocksFor(entry.length);
  const u32 size = header.BlockSize();
  std::vector<bool> seen(STORE_MAX_BLOCK_ID + 1, false);
  if (u32 result = socket.Tokra_SelectPath(StoreDataFile(entry.flags)); result != 0) return result;
  u32 id = entry.firstBlock;
  while (true) {
    // The range test must come first, since seen and the bitmap are indexed by id. The size test
    // catches an entry that has a first block but length 0.
    if (id > header.RegionBlocks(entry.flags) || seen[id] || !BitSet(header, entry.flags, id) ||
        ids.size() == blocks)
      return TOKRA_ERR_INVALID_DATA;
    seen[id] = true;
    ids.push_back(static_cast<u8>(id));
    if (ids.size() == blocks) return 0;
    u8 next[2];
    // Block id starts at (id - 1) x size; only the first of the two bytes is the link.
    if (u32 result = socket.Tokra_ReadBin(FILE_SELECTED, (id - 1) * size, 2, next); result != 0) return result;
    if (next[0] == 0) return TOKRA_ERR_INVALID_DATA;  // the chain ends before the length does
    id = next[0];
  }
}

u32 X_ReadObject(CTokraSocketIns& socket, u32 n, u8* out, u32 room, const StoreHeader& header) {
  const StoreEntry entry = header.Entry(n);
  if (entry.firstBlock == 0) return entry.length == 0 ? 0 : TOKRA_ERR_INVALID_DATA;
  if (entry.length > room) return TOKRA_ERR_BUFFER_TOO_SMALL;
  const u32 size = header.BlockSize(), payload = header.Payload();
  const u32 blocks = header.BlocksFor(entry.length);
  std::vector<u8> block(size);
  std::vector<bool> seen(STORE_MAX_BLOCK_ID + 1, false);
  if (u32 result = socket.Tokra_SelectPath(StoreDataFile(entry.flags)); result != 0) return result;
  u32 id = entry.firstBlock, pos = 0;
  for (u32 i = 0; i < blocks; ++i) {
    // Checked again for each link. When a later block fails, out already holds the pieces before
    // it.
    if (id == 0 || id > header.RegionBlocks(entry.flags) || seen[id] || !BitSet(header, entry.flags, id))
      return TOKRA_ERR_INVALID_DATA;
    seen[id] = true;
    if (u32 result = socket.Tokra_ReadBin(FILE_SELECTED, (id - 1) * size, size, block.data()); result != 0)
      return result;
    // 300 bytes in 128-byte blocks are copied as 127, 127 and 46.
    const u32 piece = entry.length - pos < payload ? entry.length - pos : payload;
    std::memcpy(out + pos, block.data() + 1, piece);
    pos += piece;
    id = block[0];
  }
  // The last block must end the chain: a longer chain than the length is a damaged entry.
  return id == 0 ? 0 : TOKRA_ERR_INVALID_DATA;
}

namespace {

// ids must hold exactly BlocksFor(entry.length) ids, because the last piece is all that remains
// and has to fit one block.
u32 WriteChain(CTokraSocketIns& socket, const StoreEntry& entry, const std::vector<u8>& ids, const u8* data,
               const StoreHeader& header) {
  const u32 size = header.BlockSize(), payload = header.Payload();
  std::vector<u8> block(size);
  if (u32 result = socket.Tokra_SelectPath(StoreDataFile(entry.flags)); result != 0) return result;
  u32 pos = 0;
  for (size_t i = 0; i < ids.size(); ++i) {
    const bool last = i + 1 == ids.size();
    const u32 piece = last ? entry.length - pos : payload;
    if (pos + piece > entry.length) return TOKRA_ERR_INVALID_DATA;
    block[0] = last ? 0 : ids[i + 1];
    std::memcpy(block.data() + 1, data + pos, piece);
    // Only the link and the piece are written; the rest of a last block keeps its old bytes.
    if (u32 result = socket.Tokra_UpdateBin(FILE_SELECTED, (ids[i] - 1u) * size, piece + 1, block.data());
        result != 0)
      return result;
    pos += piece;
  }
  return 0;
}

}  // namespace

// The entry's flags and length must be set in the header copy before the call.
u32 X_WriteObject(CTokraSocketIns& socket, u32 n, const u8* data, StoreHeader& header) {
  StoreEntry entry = header.Entry(n);
  std::vector<u8> ids;
  // An existing chain is reused, so a new length that needs more blocks than it has fails with
  // TOKRA_ERR_INVALID_DATA.
  if (entry.firstBlock != 0) {
    if (u32 result = X_ReadChain(socket, header, n, ids); result != 0) return result;
  } else {
    if (u32 result = X_GetBlockIDs(entry.flags, entry.length, ids, header); result != 0) return result;
    X_SetBlockIDs(entry.flags, ids, header, false);
    // ids cannot be empty here, because X_GetBlockIDs refuses length 0.
    entry.firstBlock = ids.front();
    header.SetEntry(n, entry);
  }
  return WriteChain(socket, entry, ids, data, header);
}

// The entry itself is left as it was; clearing it is up to the caller.
u32 X_DeleteObject(CTokraSocketIns& socket, u32 n, StoreHeader& header) {
  std::vector<u8> ids;
  if (u32 result = X_ReadChain(socket, header, n, ids); result != 0) return result;
  X_SetBlockIDs(header.Entry(n).flags, ids, header, true);
  return 0;
}

// Loads no entries, so this copy must go back through WriteKeyPairHeader, which writes just the
// fixed 44 bytes.
void ReadKeyPairHeader(CTokraSocketIns& socket, StoreHeader& header, const S_DEV_CONFIG& config) {
  if (u32 result = X_ReadTokenHeader(socket, 0, header, config); result != 0) LGN::ThrowLgnException(result);
}

void WriteKeyPairHeader(CTokraSocketIns& socket, const StoreHeader& header) {
  if (u32 result = X_WriteTokenHeader(socket, 0, header, false); result != 0) LGN::ThrowLgnException(result);
}

}  // namespace Tokra
