// The e-seal extension over the card's answers: the slot stack runs in this process on a scripted HID
// transport with a card family double whose secure channel answers from the input. Input: a byte that picks
// the operation and its options, a byte of data length (16-byte units), then the card's answers, one per
// command (status, length, bytes). Every operation ends with a result code and never hands out more than the
// room it was given.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/support/answer_stream.h"
#include "fuzz/support/family_double_stack.h"
#include "slot/eps/eps.h"
#include "slot/skf/skf_global.h"
#include "slot/skf/skf_handles.h"
#include "slot/xslot/xslot.h"
#include "token/usb/usb_result.h"

namespace {

using fuzz_support::AnswerStream;
using fuzz_support::CurrentAnswers;

const u32 kStatus[] = {0, 0, 0, 0, 0, DRV_CARD_SW | 0x6982, DRV_CARD_SW | 0x6A80, DRV_CARD_SW | 0x6D00,
                       DRV_ERR_DEVICE_GONE};

// The family double: its secure channel answers from the current stream.
u32 SendApdu(u32, u32, const u8 *, u32, u8 *resp, u32 *respLen) {
  AnswerStream *answers = CurrentAnswers();
  if (answers == nullptr) return DRV_ERR_DEVICE_GONE;
  u32 n = 0;
  const u32 rc = answers->Next(resp, *respLen, &n);
  *respLen = n;
  return rc;
}
u32 Fill(BlkTokenFunListTag *list) {
  fuzz_support::FillDoubleBasics(list);
  list->SendApdu = SendApdu;
  return 0;
}

// The slot stack with the double in slot 1, and SKF handles of its application and container.
class Bench {
 public:
  Bench() : stack_("eps-fuzz-token", Fill) {
    const u32 slot = stack_.slot;
    if (qe::skf::SkfGlobalInit() != 0) __builtin_trap();
    u64 magic = 0, dev = 0;
    if (qe::skf::SkfGetDevSlotMagic(slot, &magic) != 0 || qe::skf::SkfNewDevHandle({0, slot, magic}, &dev) != 0)
      __builtin_trap();
    qe::skf::BlkSkfAppNodeTag app;
    app.device = dev;
    app.slot = slot;
    std::strcpy(app.name, "EPS");
    app.slotApp = slot;
    u64 appHandle = 0, cntHandle = 0;
    if (qe::skf::SkfNewAppHandle(app, &appHandle) != 0 ||
        qe::skf::SkfNewCntHandle({0, dev, appHandle, slot, 1, 0x10000 | slot}, &cntHandle) != 0)
      __builtin_trap();
    app_ = qe::skf::SkfHandleOut(appHandle);
    cnt_ = qe::skf::SkfHandleOut(cntHandle);
  }
  void *App() const { return app_; }
  void *Cnt() const { return cnt_; }

 private:
  fuzz_support::FamilyDoubleStack stack_;
  void *app_ = nullptr, *cnt_ = nullptr;
};

// Runs one operation; out has exactly `room` bytes, so a write past it is caught.
void Run(const Bench &bench, u8 pick, u32 dataLen) {
  static const std::vector<u8> data(255 * 16, 0x5A);
  const u8 iv[16] = {1, 2, 3}, key[16] = {4, 5, 6};
  const u32 keyType = pick & 0x08 ? kEpsKeyTypeA6 : kEpsKeyTypeA2;
  const u32 loadKey = (pick >> 4) & 1;
  const u32 room = pick & 0x40 ? dataLen : dataLen + 32;
  std::vector<u8> out(room);
  // No buffer (asked for, or an empty one) is a size query.
  u8 *outp = pick & 0x20 ? nullptr : out.data();
  const bool sizeQuery = outp == nullptr;
  u32 outLen = room;
  u32 rc = 0;
  switch (pick & 7) {
    case 0: {
      // An ECCCIPHERBLOB with a cipher of dataLen bytes (at least one).
      std::vector<u8> blob(164 + (dataLen == 0 ? 1 : dataLen), 0x33);
      const u32 cipherLen = dataLen == 0 ? 1 : dataLen;
      std::memcpy(blob.data() + 160, &cipherLen, 4);
      rc = EPS_ImportSymmKey(bench.Cnt(), keyType, blob.data());
      break;
    }
    case 1: rc = EPS_WriteESealData(bench.App(), data.data(), dataLen > 2048 ? 2048 : dataLen); break;
    case 2: rc = EPS_ReadESealData(bench.App(), keyType, 0, outp, &outLen); break;
    case 3:
    case 4: {
      const bool cbc = pick & 0x80;
      auto op = (pick & 7) == 3 ? EPS_Encrypt : EPS_Decrypt;
      rc = op(bench.App(), keyType, cbc ? kEpsSm4Cbc : kEpsSm4Ecb, cbc ? iv : nullptr, cbc ? 16 : 0, loadKey, key, 16,
              data.data(), dataLen, outp, &outLen);
      break;
    }
    case 5:
      rc = EPS_Mac(bench.App(), keyType, kEpsSm4Cbc, iv, 16, loadKey, key, 16, data.data(), dataLen, outp, &outLen);
      break;
    default: {
      const u8 apdu[] = {0x80, 0xCA, 0x00, 0x00, 0x00};
      rc = XSendApdu(1, apdu, sizeof apdu, outp, &outLen);
      break;
    }
  }
  if (rc == 0 && !sizeQuery && outLen > room && (pick & 7) >= 2) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const Bench bench;
  if (size < 2) return 0;
  AnswerStream answers(data + 2, size - 2, kStatus, sizeof kStatus / sizeof kStatus[0], DRV_ERR_DEVICE_GONE);
  CurrentAnswers() = &answers;
  Run(bench, data[0], u32{data[1]} * 16);
  CurrentAnswers() = nullptr;
  return 0;
}
