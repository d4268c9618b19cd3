// The token layer's key-pair operations: choose a free key-pair slot from the store header's map, generate
// or import into it, export public parts, and run the token's RSA encryption and decryption.
#include <cstring>
#include <vector>

#include "karnelo/Bin/LGN30/lgnexcept.h"
#include "karnelo/Bin/SecretBuffer.h"
#include "karnelo/Bin/krn_result.h"
#include "karnelo/OsslRsa.h"
#include "karnelo/TokraKeyPair.h"
#include "karnelo/TokraObjectStore.h"
#include "karnelo/TokraOperation.h"

using namespace Tokra;

namespace {

constexpr u32 SW_KEY_PRESENT = 0x6401;  // the card holds a key in that slot

[[noreturn]] void Fail(u32 code) { LGN::ThrowLgnException(code); }

// Key number 1 gives 0x0001, 5 gives 0x0010 and 16 gives 0x8000. Numbers outside 1 to 16 give 0,
// so clearing or setting their bit leaves a map as it was; callers can pass 0 for "no key".
u16 Bit(u32 keyNumber) { return keyNumber >= 1 && keyNumber <= 16 ? static_cast<u16>(1u << (keyNumber - 1)) : 0; }

// The map is a 16-bit word, so a larger count in the configuration is cut to 16.
u32 SlotCount(const S_DEV_CONFIG& config) {
  const u32 count = config.bytes[devcfg::KEY_PAIR_COUNT];
  return count < 16 ? count : 16;
}

// The lowest clear bit of the map below the token's slot count, as a key number; 0 when none.
u32 FreeKeyNumber(u16 map, const S_DEV_CONFIG& config, u32 skip = 0) {
  // Bits count from 0 and key numbers from 1. With map 0x0007 and at least five slots the result
  // is 4; with skip 4 it is 5. The default skip of 0 equals no key number and so excludes nothing.
  for (u32 bit = 0; bit < SlotCount(config); ++bit)
    if ((map & (1u << bit)) == 0 && bit + 1 != skip) return bit + 1;
  return 0;
}

// Only the low 16 bits carry the card's status, so 0x80006401 matches as well as 0x6401.
bool KeyPresent(u32 code) { return (code & 0xFFFF) == SW_KEY_PRESENT; }

void SelectApplication(CTokraSocketIns& socket) { socket.Tokra_SelectPath(FILE_ID_APPLICATION); }

}  // namespace

KRN_API u32 TokraT_GeneratePairKey(u32 slot, u32* keyNo, u32 bits, void* keyData, u32 /*reserved*/) {
  if (keyNo == nullptr) Fail(TOKRA_ERR_INVALID_PARAM);
  return OnSlotWithConfig(slot, [&](CTokraSocketIns& socket, S_DEV_CONFIG& config) -> u32 {
    StoreHeader header;
    ReadKeyPairHeader(socket, header, config);
    u16 map = header.KeyPairMap();
    // On entry *keyNo names a key that may be given up. With map 0x0007 and *keyNo 2 the search
    // sees 0x0005 and offers number 2 first.
    map = static_cast<u16>(map & ~Bit(*keyNo));  // the old key of that number may be replaced
    while (true) {
      const u32 number = FreeKeyNumber(map, config);
      // A full map comes back as a return value, while a card error other than an occupied slot is
      // raised below.
      if (number == 0) return TOKRA_ERR_NO_ROOM;
      const u32 result = socket.Tokra_GeneratePairKey(static_cast<u8>(number), bits);
      if (result == 0) {
        *keyNo = number;
        SelectApplication(socket);
        return 0;
      }
      if (!KeyPresent(result)) Fail(result);
      // The header's map can lag behind the card. Recording the occupied slot corrects it for
      // later calls too, and restores the bit if the number was the one cleared above.
      map = static_cast<u16>(map | Bit(number));
      header.SetKeyPairMap(map);
      WriteKeyPairHeader(socket, header);
      if (keyData == nullptr) {
        SelectApplication(socket);
        return 0;
      }
    }
  });
}

KRN_API u32 TokraT_GeneratePairKeyEx(u32 slot, u32 kind, S_DEV_KEYPAIRINFO* records, u32* keyNo, u32* keyNo2) {
  // records must hold as many elements as kind says; keyNo2 may be null only for kind 1.
  if ((kind != 1 && kind != 2) || records == nullptr || keyNo == nullptr || (kind == 2 && keyNo2 == nullptr))
    Fail(TOKRA_ERR_INVALID_PARAM);
  return OnSlotWithConfig(slot, [&](CTokraSocketIns& socket, S_DEV_CONFIG& config) -> u32 {
    StoreHeader header;
    ReadKeyPairHeader(socket, header, config);
    // For kind 1 the condition keeps keyNo2 from being dereferenced, and ~0 leaves the map alone.
    u16 map = static_cast<u16>(header.KeyPairMap() & ~Bit(*keyNo) & ~(kind == 2 ? Bit(*keyNo2) : 0));
    u32 result = 0;
    while (true) {
      const u32 first = FreeKeyNumber(map, config);
      // The map does not yet show the first number as taken, so it is skipped explicitly to give
      // the second pair a different slot.
      const u32 second = kind == 2 ? FreeKeyNumber(map, config, first) : 0;
      if (first == 0 || (kind == 2 && second == 0)) return TOKRA_ERR_NO_ROOM;
      records[0].keyNumber = first;
      if (kind == 2) records[1].keyNumber = second;
      result = socket.Tokra_GeneratePairKeyEx(kind, records);
      if (!KeyPresent(result)) break;
      // The one code covers the whole request, so both numbers are marked: after a try with 2 and
      // 3 the search goes on past them. For kind 1 second is 0 and adds no bit.
      map = static_cast<u16>(map | Bit(first) | Bit(second));
      header.SetKeyPairMap(map);
      // The loop continues from the local map, so a failed header write need not end the
      // generation. Exceptions of other types still leave the function.
      try {
        WriteKeyPairHeader(socket, header);
      } catch (const LGN::CLgnException&) {
      }
    }
    // The caller's key numbers change only on success. Other codes are returned, not raised as in
    // TokraT_GeneratePairKey.
    if (result == 0) {
      *keyNo = records[0].keyNumber;
      if (kind == 2) *keyNo2 = records[1].keyNumber;
    }
    SelectApplication(socket);
    return result;
  });
}

KRN_API u32 TokraT_ImportPairKey(u32 slot, u32* keyNo, u32 flags, const u8* blob, u32 blobLength) {
  // The minimum length keeps the four-byte read at offset 4 inside the blob.
  if (keyNo == nullptr || blob == nullptr || blobLength < 12) Fail(TOKRA_ERR_INVALID_PARAM);
  return OnSlotWithConfig(slot, [&](CTokraSocketIns& socket, S_DEV_CONFIG& config) -> u32 {
    StoreHeader header;
    ReadKeyPairHeader(socket, header, config);
    u16 map = static_cast<u16>(header.KeyPairMap() & ~Bit(*keyNo));
    // A public key equal to the one imported last is not imported again.
    const u32 last = header.LastImported();
    if ((flags & KEY_FLAG_PRIVATE) == 0 && last != 0) {
      std::vector<u8> exported(KEY_BLOB_PRIVATE_SIZE);
      u32 exportedLength = static_cast<u32>(exported.size());
      u32 n = 0;
      std::memcpy(&n, blob + 4, 4);
      bool same = false;
      // A failed export leaves same false, and the key is then imported in the ordinary way.
      try {
        socket.Tokra_ExportPairKey(static_cast<u8>(last), KEY_FLAG_PUBLIC, exported.data(), &exportedLength);
        // The compared field starts a third of the way into each blob, so each offset comes from
        // that blob's own length: 300 bytes give offset 100.
        const u32 ours = blobLength / 3, theirs = exportedLength / 3;
        same = n > 0 && ours + n <= blobLength && theirs + n <= exportedLength &&
               std::memcmp(blob + ours, exported.data() + theirs, n) == 0;
      } catch (const LGN::CLgnException&) {
      }
      // *keyNo then names the key already on the token, not the number the caller offered for
      // replacement.
      if (same) {
        WriteKeyPairHeader(socket, header);
        *keyNo = last;
        return 0;
      }
    }
    const u32 number = FreeKeyNumber(map, config);
    if (number == 0) return TOKRA_ERR_NO_ROOM;
    // A private import also sets the public flag, even if the caller asked for the private half
    // alone.
    const u32 importFlags = (flags & KEY_FLAG_PRIVATE) != 0 ? flags | KEY_FLAG_PUBLIC : flags;
    // The token takes the larger prime first; the copy holding the reordered key is wiped when done.
    SecretBytes ordered(blob, blobLength);
    // Works in place on the copy, as the caller's blob is const; any answer but 1 ends the call
    // before the import command is sent.
    if (Ossl_CriterionPrivateKey(ordered.data(), blobLength) != 1) Fail(TOKRA_ERR_INVALID_DATA);
    socket.Tokra_ImportPairKey(static_cast<u8>(number), importFlags, ordered.data(), blobLength);
    if ((flags & KEY_FLAG_PUBLIC) == 0) header.SetLastImported(static_cast<u16>(number));
    // The slot's bit is recorded by the object that stores the key (a key-pair mask of TokraT_CreateObject).
    header.SetKeyPairMap(map);
    WriteKeyPairHeader(socket, header);
    *keyNo = number;
    return 0;
  });
}

KRN_API u32 TokraT_ExportPairKey(u32 slot, u32 keyNo, u32 flags, u8* out, u32* outLength) {
  if (outLength == nullptr) Fail(TOKRA_ERR_INVALID_PARAM);
  // A null buffer is a size query answered without a connection. If both flags are set, the
  // private size is given.
  if (out == nullptr) {
    *outLength = (flags & KEY_FLAG_PRIVATE) != 0 ? KEY_BLOB_PRIVATE_SIZE : KEY_BLOB_PUBLIC_SIZE;
    return 0;
  }
  return OnSlot(slot, [&](CTokraSocketIns& socket) {
    return socket.Tokra_ExportPairKey(static_cast<u8>(keyNo), flags, out, outLength);
  });
}

KRN_API u32 TokraT_RsaEncrypt(u32 slot, u32 keyNo, const u8* in, u32 inLength, u8* out, u32* outLength) {
  // No configuration is loaded for this operation, and the method's code is returned, not raised.
  return OnSlot(slot, [&](CTokraSocketIns& socket) {
    return socket.Tokra_RsaEncrypt(static_cast<u8>(keyNo), in, inLength, out, outLength);
  });
}

KRN_API u32 TokraT_RsaDecrypt(u32 slot, u32 keyNo, const u8* in, u32 inLength, u8* out, u32* outLength) {
  return OnSlot(slot, [&](CTokraSocketIns& socket) {
    return socket.Tokra_RsaDecrypt(static_cast<u8>(keyNo), in, inLength, out, outLength);
  });
}

void Tokra::ReserveKeyPairSlot(u32 slot, u32 keyNumber) {
  // Bit gives 0 for numbers outside 1 to 16, which makes it the range check as well.
  if (Bit(keyNumber) == 0) Fail(TOKRA_ERR_INVALID_PARAM);
  OnSlotWithConfig(slot, [&](CTokraSocketIns& socket, S_DEV_CONFIG& config) {
    StoreHeader header;
    ReadKeyPairHeader(socket, header, config);
    // Setting the bit again is harmless: map 0x0003 with key 3 becomes 0x0007 and then stays so.
    header.SetKeyPairMap(static_cast<u16>(header.KeyPairMap() | Bit(keyNumber)));
    WriteKeyPairHeader(socket, header);
    return 0u;
  });
}
