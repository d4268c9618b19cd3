// Transport-key authentication of personalisation. The key is never built in: it comes from the settings.
#include <string>

#include "common/config/helper_settings.h"
#include "common/crypto/qe_symm.h"
#include "common/runtime/qe_memory.h"
#include "common/runtime/qe_result.h"
#include "token/fat/apdu_builder.h"
#include "token/fat/cos_commands.h"
#include "token/fat/cos_send.h"
#include "token/fat/fat_result.h"

namespace {

// The 16-byte key from its hex setting; false when unset or malformed.
bool TransportKey(u8 key[16]) {
  std::string text;
  if (!qe::config::HelperSetting("fat.transport_key", &text)) return false;
  // Exactly 32 hex digits are needed, two for each key byte; separators or a prefix make the
  // setting malformed.
  bool ok = text.size() == 32;
  for (u32 i = 0; ok && i < 16; ++i) {
    auto nibble = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1; };
    const int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
    // The first bad digit ends the loop with the key partly filled, so the array may be used only
    // when the result is true.
    ok = hi >= 0 && lo >= 0;
    if (ok) key[i] = static_cast<u8>(hi << 4 | lo);
  }
  // The setting's text holds the key as well, so it is wiped on success and on failure alike.
  QeMemSafeClear(text.data(), static_cast<u32>(text.size()));
  return ok;
}

}  // namespace

QE_API u32 CosVerifyTransKey(u32 slot) {
  u8 key[16], cryptogram[8];
  if (!TransportKey(key)) return QE_ERR_INVALID_DATA;
  const u8 challengeCommand[] = {0x00, 0x84, 0x00, 0x00, 0x08};
  u8 challenge[8];
  u32 got = 0;
  u32 rc = qe::fat::SendPlain(slot, challengeCommand, sizeof challengeCommand, challenge, sizeof challenge, &got);
  // A short challenge would leave part of the array unset, and that would then be encrypted.
  if (rc == 0 && got != sizeof challenge) rc = COS_ERR_ANSWER;
  u32 len = sizeof cryptogram;
  // The challenge is exactly one 8-byte DES block, so the cryptogram has the same size and no
  // padding is involved.
  if (rc == 0) rc = QeSymmEncEcb(SYMM_ALG_3DES_2KEY, key, challenge, 8, cryptogram, &len);
  // Wiped before the result is looked at, so the error return below does not leave the key on the
  // stack.
  QeMemSafeClear(key, sizeof key);
  if (rc != 0) return rc;
  // The length 0x0A covers the two bytes 86 08 and the eight cryptogram bytes.
  qe::fat::ApduBuilder a{0x80, 0x33, 0x00, 0x00, 0x0A, 0x86, 0x08};
  a.Bytes(cryptogram, 8);
  u8 answer[16];
  return qe::fat::SendPlain(slot, a.Data(), a.Size(), answer, sizeof answer, &got);
}

QE_API u32 CosCreateSecFile(u32 slot) {
  qe::fat::ApduBuilder create{0x80, 0xE0, 0x00, 0x00, 0x0D, 0x00, 0xEF, 0x01, 0x05, 0x01, 0x00, 0x0A,
                              0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  u8 answer[16];
  u32 got = 0;
  // The records are written only after the create command has succeeded.
  if (u32 rc = qe::fat::SendPlain(slot, create.Data(), create.Size(), answer, sizeof answer, &got); rc != 0) return rc;
  static const u8 kRecords[5][4] = {
      {0x41, 0x41, 0x00, 0x00}, {0x41, 0x42, 0x00, 0x00}, {0x41, 0x43, 0x00, 0x00},
      {0x42, 0x41, 0x42, 0x00}, {0x42, 0x42, 0x43, 0x00},
  };
  for (u8 n = 1; n <= 5; ++n) {
    // Records are numbered from 1 in P1, while the table starts at 0. If one update fails, the
    // records before it stay written and the file remains.
    qe::fat::ApduBuilder update{0x00, 0xDC, n, 0x04, 0x04};
    update.Bytes(kRecords[n - 1], 4);
    if (u32 rc = qe::fat::SendPlain(slot, update.Data(), update.Size(), answer, sizeof answer, &got); rc != 0)
      return rc;
  }
  return 0;
}
