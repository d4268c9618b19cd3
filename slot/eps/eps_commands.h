// Builders of the e-seal commands: CLA 80, an extended Lc of three bytes (00, high, low), no Le. Each returns
// the whole command; none holds more than the 4,096-byte command buffer of the card's channel.
#pragma once

#include <span>
#include <vector>

#include "common/runtime/qe_types.h"

namespace qe::eps {

using Bytes = std::vector<u8>;
constexpr u32 kCommandRoom = 4096;
constexpr u32 kHeader = 7;  // CLA INS P1 P2 and the extended Lc
constexpr u32 kImportFixed = 116;
constexpr u32 kStartFixed = 20;  // everything but the IV
constexpr u32 kDataFixed = 6;    // application id, FF FF, key reference
// The largest cipher of a key import, IV of a start command and data of a data command.
constexpr u32 kMaxImportCipher = kCommandRoom - kHeader - kImportFixed;  // 3973
constexpr u32 kMaxIv = kCommandRoom - kHeader - kStartFixed;              // 4069
constexpr u32 kMaxData = (kCommandRoom - kHeader - kDataFixed) / 16 * 16;  // 4080

enum class Ins : u8 {
  Import = 0xA0,
  WriteSeal = 0x3E,
  ReadSeal = 0x3C,
  LoadKey = 0xC3,
  StartEncrypt = 0xA4,
  StartDecrypt = 0xAC,
  StartMac = 0xBC,
  EncryptWhole = 0xA6,
  EncryptPart = 0xA8,
  EncryptLast = 0xAA,
  DecryptWhole = 0xAE,
  DecryptPart = 0xB0,
  DecryptLast = 0xB2,
  MacWhole = 0xBE,
};

// The SM2 ciphertext of an import in the card's fields (32-byte coordinates).
struct ImportCipher {
  std::span<const u8> x, y, hash, cipher;
};

Bytes ImportCommand(u16 app, u16 cnt, u32 keyType, const ImportCipher &c);
Bytes WriteSealCommand(u16 app, std::span<const u8> data);
Bytes ReadSealCommand(u16 app, u32 keyType);
Bytes LoadKeyCommand(u16 app, u32 keyType, u32 algId, std::span<const u8, 16> key);
Bytes StartCommand(Ins ins, u16 app, u16 keyRef, u32 algId, std::span<const u8> iv);
Bytes DataCommand(Ins ins, u16 app, u16 keyRef, std::span<const u8> data);

}  // namespace qe::eps
