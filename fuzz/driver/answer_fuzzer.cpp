// Token answers as the device layer takes them: a sequence of transport answers (status and data) behind
// chaining, continuation and GET RESPONSE, and wrapped answers of every secure-messaging mode.
#include <cstring>

#include "common/crypto/qe_symm.h"
#include "fuzz/support/answer_stream.h"
#include "token/driver/apdu_exchange.h"
#include "token/driver/secure_messaging.h"

namespace {

using fuzz_support::CurrentAnswers;

const u32 kStatus[] = {0, 0xE0616AA6, 0xE0616100, 0xE0616110, 0xE0616FFA, 0xE0616982, 0xE060100D};

// The request is ignored: each call takes the next answer from the current stream, bounded by the
// fixed transport room.
u32 FuzzedTransport(u64, u32, const u8 *, u32, u8 *resp, u32 *respLen) {
  return CurrentAnswers()->Next(resp, qe::drv::kTransportAnswerRoom, respLen);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size) {
  if (size < 2) return 0;
  u8 which = data[0];
  // The output room goes in steps of 17 bytes from 0 to 4,335, so an answer may well be larger
  // than it.
  u32 room = data[1] * 17u;
  fuzz_support::AnswerStream answers(data + 2, size - 2, kStatus, sizeof kStatus / sizeof kStatus[0], 0);
  CurrentAnswers() = &answers;
  static u8 out[qe::drv::kTransportAnswerRoom];
  u32 outLen = 0;
  if (which & 1) {
    BlkParamSendTag ctx{FuzzedTransport, (which >> 1) & 1u, 1, 0};
    // An extended-length command without data: the last three bytes, 00 01 00, ask for 256 bytes.
    const u8 apdu[] = {0x80, 0xB0, 0x00, 0x00, 0x00, 0x01, 0x00};
    qe::drv::ParamSendApduEx(&ctx, apdu, sizeof apdu, out, room, &outLen);
  } else {
    static const u32 kModes[] = {3, 4, 5, 6};
    // Bit 0 chose this branch, bits 1 and 2 pick the mode: 0x04 gives index 2, mode 5, and so a
    // 3DES session.
    u32 mode = kModes[(which >> 1) & 3];
    BlkSmContextTag sm{};
    const u8 sid[4] = {1, 2, 3, 4}, key[16] = {7, 7, 7, 7, 7, 7, 7, 7, 9, 9, 9, 9, 9, 9, 9, 9};
    // Unwrapping needs a stored session. The key halves differ, since equal halves would reduce
    // two-key 3DES to single DES.
    qe::drv::SmStoreSession(&sm, mode == 4 || mode == 6 ? SYMM_ALG_SM4 : SYMM_ALG_3DES_2KEY, sid, key);
    qe::drv::SmUnpackage(mode, &sm, answers.Rest(), static_cast<u32>(answers.Left()), out, room, &outLen);
  }
  CurrentAnswers() = nullptr;
  return 0;
}
