// The back end's object reads over what a token hands out: the slot stack runs in this process on a scripted
// HID transport with a card family double (Fat type) whose container information, certificates, public keys and
// objects come from the input. Input: a byte that picks the read and its room, then the double's answers, one
// per call (status, length, bytes; a certificate or object answer starts with the length the card claims, and
// the bytes behind it are what the card hands out).
// Every read ends with a result code, never writes past its room and never answers more than it was given.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/crypto/qe_asym_key.h"
#include "fuzz/support/answer_stream.h"
#include "common/runtime/qe_result.h"
#include "fuzz/support/family_double_stack.h"
#include "slot/pkcs11/p11_object_items.h"
#include "slot/pkcs11/pkcs_handles.h"
#include "slot/pkcs11/pkcs_types.h"
#include "slot/pkcs11/pklib_api.h"
#include "slot/xslot/xslot.h"
#include "token/common/token_records.h"
#include "token/funclist/container_info.h"
#include "token/usb/usb_result.h"

namespace {

using fuzz_support::AnswerStream;
using fuzz_support::CurrentAnswers;
using qe::pkcs11::kTokenTypeFat;

const u32 kStatus[] = {0, 0, 0, 0, 0, 0, kTokenBadCardData, DRV_CARD_SW | 0x6A82, DRV_ERR_DEVICE_GONE};
constexpr u32 kAnswerRoom = 4096;

// The next answer of the double into `bytes`, with its result code.
u32 NextAnswer(std::vector<u8> *bytes) {
  AnswerStream *answers = CurrentAnswers();
  bytes->assign(kAnswerRoom, 0);
  if (answers == nullptr) return DRV_ERR_DEVICE_GONE;
  u32 n = 0;
  const u32 rc = answers->Next(bytes->data(), kAnswerRoom, &n);
  bytes->resize(n);
  return rc;
}

// A read as a family answers one over what the card claims: the size query hands out the claimed length
// (whatever it is); a read into a smaller room answers short buffer with that length; a read answers the bytes
// the card handed out, never more than the claim or the room (a card may hand out fewer than it claimed).
u32 ClaimedRead(u8 *out, u32 *len) {
  std::vector<u8> answer;
  const u32 rc = NextAnswer(&answer);
  u32 claimed = 0;
  std::memcpy(&claimed, answer.data(), answer.size() < 4 ? answer.size() : 4);
  if (out == nullptr) return *len = claimed, rc;
  if (*len < claimed) return *len = claimed, QE_ERR_BUFFER_TOO_SMALL;
  const size_t content = answer.size() > 4 ? answer.size() - 4 : 0;
  const u32 n = static_cast<u32>(content < claimed ? content : claimed);
  if (n != 0) std::memcpy(out, answer.data() + 4, n);
  *len = n;
  return rc;
}

u32 GetInfo(u32, BlkTokenInfoTag *info) {
  info->tokenType = kTokenTypeFat;
  return 0;
}
u32 CntGetInfo(u32, u32, u32, void *info) {
  std::vector<u8> answer;
  const u32 rc = NextAnswer(&answer);
  BlkCntInfoTag record{};
  std::memcpy(&record, answer.data(), answer.size() < sizeof record ? answer.size() : sizeof record);
  std::memcpy(info, &record, sizeof record);
  return rc;
}
u32 CntReadPubKey(u32, u32, u32, u32, BlkAsymKeyTag *key) {
  std::vector<u8> answer;
  const u32 rc = NextAnswer(&answer);
  *key = BlkAsymKeyTag{};
  // A longer answer is an RSA-1024 modulus, a shorter one an SM2 point.
  if (answer.size() > 64) {
    key->type = ASYM_ALG_RSA;
    key->length = 1024;
    std::memcpy(key->body.rsa.n, answer.data(), answer.size() < 128 ? answer.size() : 128);
    key->body.rsa.eLen = 4;
    key->body.rsa.e[1] = key->body.rsa.e[3] = 1;
  } else {
    key->type = ASYM_ALG_SM2;
    key->length = 256;
    std::memcpy(key->body.sm2.x, answer.data(), answer.size() < 32 ? answer.size() : 32);
  }
  return rc;
}
u32 Fill(BlkTokenFunListTag *list) {
  fuzz_support::FillDoubleBasics(list);
  list->GetInfo = GetInfo;
  list->CntGetInfo = CntGetInfo;
  list->CntReadPubKey = CntReadPubKey;
  list->CntReadCert = [](u32, u32, u32, u32, u8 *out, u32 *len) { return ClaimedRead(out, len); };
  list->ObjectRead = [](u32, u32, u32, u8 *out, u32 *len) { return ClaimedRead(out, len); };
  list->ObjectGetKeyPairId = [](u32, u32, u32 cnt, u32 keySpec, u32 *publicId, u32 *privateId, u32 *certId) -> u32 {
    const u32 low = (keySpec & 0xF) << 8 | ((cnt - 1) & 0xFF);
    if (publicId != nullptr) *publicId = 0x5000 | low;
    if (privateId != nullptr) *privateId = 0x6000 | low;
    if (certId != nullptr) *certId = 0x7000 | low;
    return 0u;
  };
  list->ObjectGetCntIndex = [](u32, u32, u32 id, u32 *cnt, u32 *keySpec) -> u32 {
    if (cnt != nullptr) *cnt = (id & 0xFF) + 1;
    if (keySpec != nullptr) *keySpec = (id >> 8) & 0xF;
    return 0u;
  };
  return 0;
}

// The slot stack with the double in one slot; its application and first container.
struct Bench {
  fuzz_support::FamilyDoubleStack stack{"p11-fuzz-token", Fill};
  u32 slot = stack.slot, app = stack.slot, cnt = 0x10000 | stack.slot;
};

// One read into a room of exactly `room` bytes, so a write past it is caught; success must not answer more.
void Run(const Bench &bench, u8 pick) {
  const u32 room = (pick & 0x38) == 0 ? 0 : u32{1} << ((pick >> 3) & 7) << 6;  // 0, 128 .. 8192 bytes
  std::vector<u8> out(room);
  u8 *outp = pick & 0x40 ? nullptr : out.data();
  const u32 keySpec = pick & 0x80 ? 2 : 1;
  u32 len = room, rc = 0;
  switch (pick & 7) {
    case 0: rc = XSlotObjectRead(bench.app, 0x5000 | keySpec << 8, outp, &len); break;
    case 1: rc = GetCertAttr(0, bench.app, bench.cnt, keySpec, 0, outp, &len); break;
    case 2: {
      BlkAsymKeyTag key{};
      key.type = ASYM_ALG_SM2, key.length = 256;
      rc = GetSm2PubKeyAttr(0, bench.app, bench.cnt, keySpec, 0, &key, outp, &len);
      break;
    }
    case 3: rc = SlotReadCertObject_pkcs(bench.slot, bench.app, bench.cnt, keySpec, outp, &len); break;
    case 4: rc = SlotReadPubKeyObject_pkcs(bench.slot, bench.app, bench.cnt, keySpec, outp, &len); break;
    case 5: rc = XSlotCntReadCert(bench.cnt, keySpec, outp, &len); break;
    default: {
      u32 handle = 0;
      if (MakeCntObjectHandle(kTokenTypeFat, keySpec, bench.cnt, (pick & 7) == 6 ? kItemCertificate : kItemPublicKey,
                              &handle) != 0)
        return;
      u64 length = room;
      rc = PKLib_ReadObject(bench.slot, handle, outp, &length);
      if (rc == 0 && outp != nullptr && length > room) __builtin_trap();
      return;
    }
  }
  if (rc == 0 && outp != nullptr && len > room) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const Bench bench;
  if (size < 1) return 0;
  AnswerStream answers(data + 1, size - 1, kStatus, sizeof kStatus / sizeof kStatus[0], DRV_ERR_DEVICE_GONE);
  CurrentAnswers() = &answers;
  Run(bench, data[0]);
  CurrentAnswers() = nullptr;
  return 0;
}
