// The token layer's object-store operations: list, create, read, update and delete objects, each on its own
// connection with the configuration loaded and the header read, changed in a copy and written back.
#include <cstring>

#include "karnelo/Bin/LGN30/lgnexcept.h"
#include "karnelo/Bin/krn_result.h"
#include "karnelo/TokraObjectStore.h"
#include "karnelo/TokraOperation.h"

using namespace Tokra;

namespace {

[[noreturn]] void Fail(u32 code) { LGN::ThrowLgnException(code); }

void Check(u32 result) {
  if (result != 0) Fail(result);
}

// One shared bit is enough, and filter 0 stands for bit 2: flags 3 match filter 0, flags 1 do not.
// A free entry has flags 0 and matches no filter.
bool Matches(const StoreEntry& entry, u32 filter) { return (entry.flags & (filter != 0 ? filter : 2)) != 0; }

template <class Operation>
u32 OnStore(u32 slot, u32 n, Operation operation) {
  // The header lives only for this call, so an operation that changes it must write it back. n is
  // STORE_ENTRIES for operations that walk the list and the object's index for those that touch
  // one entry.
  return OnSlotWithConfig(slot, [&](CTokraSocketIns& socket, S_DEV_CONFIG& config) {
    StoreHeader header;
    Check(X_ReadTokenHeader(socket, n, header, config));
    return operation(socket, header);
  });
}

// Copies bytes because a record can start at an odd address, where a direct u16 or u32 store would
// be misaligned.
void PutU16(u8* p, u16 v) { std::memcpy(p, &v, 2); }
void PutU32(u8* p, u32 v) { std::memcpy(p, &v, 4); }

}  // namespace

KRN_API u32 TokraT_GetObjectList(u32 slot, u32 filter, u32* indices, u32* count) {
  if (count == nullptr) Fail(TOKRA_ERR_INVALID_PARAM);
  return OnStore(slot, STORE_ENTRIES, [&](CTokraSocketIns&, StoreHeader& header) {
    // *count is output only, so indices needs room for every match, at most STORE_ENTRIES numbers.
    // With indices null the matches are just counted.
    u32 found = 0;
    for (u32 n = 1; n <= STORE_ENTRIES; ++n) {
      if (!Matches(header.Entry(n), filter)) continue;
      if (indices != nullptr) indices[found] = n;
      ++found;
    }
    *count = found;
    return 0u;
  });
}

KRN_API u32 TokraT_CreateObject(u32 slot, u32 flags, u32* index, const u8* data, u32 length, u32 keyPairMask) {
  // An entry keeps its length in 16 bits, hence the upper limit.
  if (index == nullptr || (data == nullptr && length > 0) || length > 0xFFFF) Fail(TOKRA_ERR_INVALID_PARAM);
  return OnStore(slot, STORE_ENTRIES, [&](CTokraSocketIns& socket, StoreHeader& header) -> u32 {
    const u16 mask = static_cast<u16>(keyPairMask);
    // One key pair already taken refuses the object: map 0x0003 with mask 0x0002 overlaps. This is
    // returned, while a full entry list is raised.
    if (mask != 0 && (header.KeyPairMap() & mask) != 0) return TOKRA_ERR_NO_ROOM;
    header.SetKeyPairMap(header.KeyPairMap() | mask);
    // The search begins behind the entry created last and wraps round. After entry 5 it tries 6 to
    // 46, then 1 to 5; after 46 it starts at 1.
    const u32 start = header.CreatedLast() < STORE_ENTRIES ? header.CreatedLast() : 0;
    u32 n = 0;
    for (u32 i = start; i < STORE_ENTRIES && n == 0; ++i)
      if (header.Entry(i + 1).flags == 0) n = i + 1;
    for (u32 i = 0; i < start && n == 0; ++i)
      if (header.Entry(i + 1).flags == 0) n = i + 1;
    if (n == 0) Fail(TOKRA_ERR_NO_ROOM);
    // Flags of 0 would mark the entry as free, so they become STORE_FLAG_PUBLIC.
    header.SetEntry(n, {static_cast<u8>(flags != 0 ? flags : STORE_FLAG_PUBLIC), 0, static_cast<u16>(length)});
    // The data goes out before the final header write; if it fails, that write and the caller's
    // index are skipped.
    Check(X_WriteObject(socket, n, data, header));
    header.SetCreatedLast(static_cast<u16>(n));
    Check(X_WriteTokenHeader(socket, n, header, false));
    *index = n;
    return 0;
  });
}

KRN_API u32 TokraT_ReadObject(u32 slot, u32 filter, u32 index, u8* data, u32* length) {
  // Only the 46 entries exist; any other index (also the one an older caller used) is refused.
  if (length == nullptr || index < 1 || index > STORE_ENTRIES) Fail(TOKRA_ERR_INVALID_PARAM);
  return OnStore(slot, index, [&](CTokraSocketIns& socket, StoreHeader& header) {
    const StoreEntry entry = header.Entry(index);
    if (!Matches(entry, filter)) Fail(TOKRA_ERR_INVALID_DATA);
    if (data != nullptr) {
      // The capacity is saved before *length takes the object's size, so the caller learns the
      // size even if the read fails.
      const u32 room = *length;
      *length = entry.length;
      Check(X_ReadObject(socket, index, data, room, header));
    }
    *length = entry.length;
    return 0u;
  });
}

KRN_API u32 TokraT_ReadObjectEx(u32 slot, u32 filter, u8* buffer, u32* total) {
  if (total == nullptr) return TOKRA_ERR_INVALID_PARAM;
  // Without a buffer *total is not read, and the call only adds up the sizes.
  const u32 room = buffer != nullptr ? *total : 0;
  return OnStore(slot, STORE_ENTRIES, [&](CTokraSocketIns& socket, StoreHeader& header) {
    u32 used = 0, result = 0;
    for (u32 n = 1; n <= STORE_ENTRIES; ++n) {
      const StoreEntry entry = header.Entry(n);
      if (!Matches(entry, filter)) continue;
      // A record is index (2 bytes), flags (2), length (4) and data, without padding: 10 data
      // bytes take 18.
      const u32 record = 8 + entry.length;
      if (buffer != nullptr && result == 0) {
        // used cannot exceed room here, since each earlier record passed this test. With room 20
        // and records of 18 and 12, the first is written and *total becomes 30.
        if (record > room - used) {
          result = TOKRA_ERR_BUFFER_TOO_SMALL;  // keep summing: the caller learns the room it needs
        } else {
          u8* at = buffer + used;
          PutU16(at, static_cast<u16>(n));
          PutU16(at + 2, entry.flags);
          PutU32(at + 4, entry.length);
          result = X_ReadObject(socket, n, at + 8, entry.length, header);
          // A read error ends the walk, and *total covers only the records completed before it.
          if (result != 0) {
            *total = used;
            return result;
          }
        }
      }
      used += record;
    }
    *total = used;
    return result;
  });
}

KRN_API u32 TokraT_UpdateObject(u32 slot, u32 flags, u32 index, const u8* data, u32 length) {
  if (index < 1 || index > STORE_ENTRIES) return TOKRA_ERR_INVALID_PARAM;
  if ((data == nullptr && length > 0) || length > 0xFFFF) Fail(TOKRA_ERR_INVALID_PARAM);
  return OnStore(slot, index, [&](CTokraSocketIns& socket, StoreHeader& header) {
    const StoreEntry old = header.Entry(index);
    if (old.flags == 0) Fail(TOKRA_ERR_INVALID_DATA);
    const u8 newFlags = static_cast<u8>(flags != 0 ? flags : old.flags);
    // Bit 0 chooses the region: going from flags 1 to 3 stays in it, 2 to 3 leaves it and needs a
    // new chain.
    const bool sameRegion = ((newFlags ^ old.flags) & 1) == 0;
    if (sameRegion && header.BlocksFor(old.length) == header.BlocksFor(length)) {
      // The block count is unchanged, so the object keeps its first block and is overwritten in
      // place.
      header.SetEntry(index, {newFlags, old.firstBlock, static_cast<u16>(length)});
      Check(X_WriteObject(socket, index, data, header));
    } else {
      // The new chain is written while the old one is still in place; the entry switches to it in one
      // header write, and only then are the old blocks free. A failure leaves the object as it was.
      std::vector<u8> oldChain;
      // The chain must be read before SetEntry replaces the first block with 0.
      Check(X_ReadChain(socket, header, index, oldChain));
      header.SetEntry(index, {newFlags, 0, static_cast<u16>(length)});
      Check(X_WriteObject(socket, index, data, header));
      // Takes the old flags because the old blocks lie in the region those name.
      X_SetBlockIDs(old.flags, oldChain, header, true);
    }
    Check(X_WriteTokenHeader(socket, index, header, false));
    return 0u;
  });
}

KRN_API u32 TokraT_DeleteObject(u32 slot, u32 flags, u32 index, u32 keyPairMask) {
  // Index 0 is allowed: it deletes no object and can still release key pairs.
  if (index > STORE_ENTRIES) Fail(TOKRA_ERR_INVALID_PARAM);
  return OnStore(slot, index, [&](CTokraSocketIns& socket, StoreHeader& header) {
    // Both the flag and a mask are needed; map 0x0007 with mask 0x0002 becomes 0x0005.
    if ((flags & STORE_RELEASE_KEY_PAIRS) != 0 && keyPairMask != 0)
      header.SetKeyPairMap(static_cast<u16>(header.KeyPairMap() & ~keyPairMask));
    if (index != 0) {
      // Runs while the entry still holds the object's first block; clearing it first would lose
      // the chain.
      Check(X_DeleteObject(socket, index, header));
      header.SetEntry(index, {0, 0, 0});
    }
    Check(X_WriteTokenHeader(socket, index, header, false));
    return 0u;
  });
}
