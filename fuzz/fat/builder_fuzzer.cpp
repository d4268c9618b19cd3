// Card answers to every Fat card-command builder: the first input byte picks a builder, the rest are the
// card's answers, one per command it sends (status, length, bytes). The card's version and global
// information are answered well first, so that the builders get past their cache. Whatever the answers
// claim, a builder ends with a result code and never writes past the outputs it was given.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "fuzz/support/answer_stream.h"
#include "token/driver/drv_api.h"
#include "token/fat/cos_commands.h"
#include "token/fat/cos_send.h"

namespace {

using fuzz_support::AnswerStream;
using fuzz_support::CurrentAnswers;

constexpr u32 kSlot = 2;
// Five of the eleven entries are success, so that a builder which sends several commands often
// gets beyond its first one.
const u32 kStatus[] = {0, 0, 0, 0, 0, DRV_CARD_SW | 0x6A82, DRV_CARD_SW | 0x6FFA, DRV_CARD_SW | 0x6983,
                       DRV_CARD_SW | 0x63C2, DRV_CARD_SW | 0x6A80, DRV_ERR_DEVICE_GONE};

// Version 2.05 and a card that takes 1,024 bytes each way, as the exchange stream writes them.
const u8 kGoodCard[] = {
    0, 0x00, 0x4, 0xBD, 0x02, 0x02, 0x05,                                                          // version
    0, 0x00, 0xD, 0xBB, 0x0B, 0x04, 0x00, 0x04, 0x00, 0x00, 0x01, 0x00, 0x00, 0x82, 0x03, 0x05,  // global 1
    0, 0x00, 0xA, 0xB3, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,                    // global 2
};

// Plays kGoodCard through the two calls whose results the other builders rely on. The order is
// fixed by the stream: the version answer is consumed first, then the two global-information
// answers. The status table is cut to one entry, so success is the only status it can yield. The
// stream exchange must already be installed, and the stream pointer is cleared at the end because
// good is a local.
void LoadCache() {
  AnswerStream good(kGoodCard, sizeof kGoodCard, kStatus, 1, DRV_ERR_DEVICE_GONE);
  CurrentAnswers() = &good;
  u16 version = 0;
  CosGetVersion(kSlot, 0x0201, &version);
  CosGetGlobalInfo(kSlot, nullptr);
  CurrentAnswers() = nullptr;
}

// Runs one builder with fixed inputs and lets its result code go, since an error is a valid
// outcome for a hostile answer. The remainder of pick by 63 selects the builder, while some cases
// also read the raw bits of pick as options. As 63 is odd, adding it flips the lowest bit: 22 and
// 85 both reach CosGenKey, the first with 0x01 and the second with 0x03.
void Call(u8 pick) {
  static u8 out[4096];
  u32 len = sizeof out, a = 0, b = 0, c = 0, list[16];
  u16 v16 = 0, w16 = 0;
  u8 b1 = 0, b2 = 0;
  const u8 in[256] = {1, 2, 3};
  const u16 fids[4] = {0x11, 0x12, 0x13, 0x14};
  BlkAsymKeyTag key{}, peer{}, peerTemp{};
  // Both peer keys are described as 32-byte SM2 keys, but their coordinates stay zero from the
  // initialisation.
  peer.type = peerTemp.type = ASYM_ALG_SM2;
  peer.length = peerTemp.length = 32;
  BlkCosAbilityTag ability;
  BlkCosSm2DecStateTag sm2{};
  BlkCosProtectKeyInfoTag protect;
  u8 x[8], y[16], z[4];
  u32 xl = sizeof x, yl = sizeof y, zl = sizeof z;
  // The three outputs hold only 8, 16 and 4 bytes, and their lengths go in as capacities, so a
  // card answer can easily claim more than fits.
  BlkCosDevSigOutTag devSig{{x, y, z}, {&xl, &yl, &zl}};
  const BlkCosEnvelopeTag envelope{0x02, 128, in, 16, in, 96};
  const u8 request[3] = {1, 2, 3};
  switch (pick % 63) {
    case 0: CosReset(kSlot, out, &len); break;
    case 1: CosFmtCallBack(kSlot); break;
    case 2: CosGetAbility(kSlot, &ability); break;
    case 3: CosGetSn(kSlot, out, &len); break;
    case 4: CosGetVidPid(kSlot, &v16, &w16); break;
    case 5: CosGetAppData(kSlot, 0x0102, 64, &a, out); break;
    case 6: CosGetMediaId(kSlot, out, &len); break;
    case 7: CosGet2GSignTimeOut(kSlot, &a); break;
    case 8: CosSelectFile(kSlot, 0x3F00); break;
    // 3,000 bytes are more than two answers of the 1,024 bytes that kGoodCard announces, so the
    // read cannot be done in one exchange.
    case 9: CosReadFile(kSlot, 16, 3000, out); break;
    case 10: CosWriteFile(kSlot, in, 8, sizeof in); break;
    case 11: CosGetPinInfo(kSlot, pick & 4 ? 4 : 1, &a, &b, &c); break;
    // Here and in the cases below that set len first, the builder is told of a smaller room than
    // the 4,096 bytes of out, which brings its own length check into play.
    case 12: len = 256, CosRsaPriOp(kSlot, 0x21, in, 128, out, &len); break;
    case 13: len = 512, CosSign1G(kSlot, 0x21, 0x01, in, 32, out, &len); break;
    case 14: len = 512, CosSign1GCombined(kSlot, 0x21, 0x01, in, 32, in, 16, out, &len); break;
    case 15: CosWriteKey(kSlot, 0, 0, 1, 2, 3, 5, in, 16); break;
    case 16: len = 512, CosSign2G(kSlot, 0x21, 0x01, 0x02, in, 104, 64, 0, in, 200, out, &len); break;
    case 17: len = 512, CosSign2GGetResult(kSlot, out, &len); break;
    case 18: CosOperationCancel(kSlot); break;
    case 19: CosSign2GPoll(kSlot, pick & 1 ? 300 : 30); break;
    case 20: CosInitApp(kSlot, 0x10, out, &len); break;
    case 21: CosSendApdu(kSlot, in, 9, out, &len); break;
    case 22: CosGenKey(kSlot, 0x31, 0x32, pick & 1 ? 0x03 : 0x01, 1024, &key); break;
    case 23: CosCheckKeyPairMatch(kSlot, 0x31, 0x32); break;
    case 24: CosReadKeyAttr(kSlot, 0x31, &b1, &b2); break;
    case 25: CosDeleteFile(kSlot, 0x31); break;
    case 26: CosSymmInit(kSlot, 1, 0, in, 16, 0x02, in, 16); break;
    case 27: len = 300, CosSymmUpdate(kSlot, 1, in, 256, out, &len); break;
    case 28: len = 300, CosSymmFinal(kSlot, 1, in, 32, out, &len); break;
    case 29: CosHashInit(kSlot, 1, in, 64); break;
    case 30: len = 64, CosHashUpdate(kSlot, 1, in, 200, out, &len); break;
    case 31: len = 64, CosHashFinal(kSlot, 1, in, 10, out, &len); break;
    case 32: CosSm2Dec(kSlot, 0x21, pick & 1, &sm2, in, 200, out, &len); break;
    case 33: CosReadPubKey(kSlot, pick & 1 ? 32 : 256, &key); break;
    // The key is all zeros until here; type and length are set so that the builder has a key
    // format to encode.
    case 34: key.type = ASYM_ALG_SM2, key.length = 32, CosWritePubKey(kSlot, 0x31, &key); break;
    case 35: key.type = ASYM_ALG_RSA, key.length = 128, CosWritePriKey(kSlot, 0x32, &key); break;
    case 36: CosSm2KAGenData(kSlot, 0x21, 0x01, in, 32, &key); break;
    case 37: CosSm2KAGenDataAndKey(kSlot, 0x21, 0x01, in, 16, in, 16, &peer, &peerTemp, &key); break;
    case 38: CosSm2KAGenKey(kSlot, in, 16, &peer, &peerTemp); break;
    case 39: len = 100, CosEraseCert(kSlot, 1, 2, fids, 2, out, &len); break;
    case 40: CosReadEncryptedPubKey(kSlot, 2, fids, in, 8, out, &len); break;
    // The capacity passed in is 16, the number of entries in list.
    case 41: a = 16, CosGetCharSetList(kSlot, list, &a); break;
    case 42: a = 16, CosGetLangIdList(kSlot, list, &a); break;
    case 43: CosGetCharSet(kSlot, &a); break;
    case 44: CosGetLangId(kSlot, &a); break;
    case 45: CosSetCharSet(kSlot, 2); break;
    case 46: CosSetLangId(kSlot, 2); break;
    case 47: CosGetSoftwareSetting(kSlot, &a); break;
    case 48: CosChangeSoftwareSetting(kSlot, 1); break;
    case 49: CosCreateMF(kSlot); break;
    case 50: CosDeleteMF(kSlot); break;
    case 51: CosCreateFile(kSlot, 0x31, 1, 256, 0x11, 0x11, 0); break;
    case 52: CosActiveFile(kSlot, 0x31); break;
    case 53: CosCreateSecFile(kSlot); break;
    case 54: CosUnregPin(kSlot, 1); break;
    case 55: CosSignP10PlusDevSig(kSlot, 1, request, 2, in, 100, in, 20, &devSig); break;
    case 56: CosSm2Verify(kSlot, 0x21, in, 64, in, 32); break;
    case 57: CosEnvImportAsymKey(kSlot, 1, 2, 3, &envelope, &peer); break;
    case 58: CosGetProtectKeyInfo(kSlot, &protect); break;
    case 59: CosUpdateProtectKey(kSlot, in, 16, in, 20); break;
    case 60: CosVerifyTransKey(kSlot); break;
    // All four option values are reached: pick 124 gives 0, 61 gives 1, 250 gives 2 and 187 gives
    // 3.
    case 61: len = 300, Sm2Dec(kSlot, 0x21, pick & 3, in, 200, out, &len); break;
    default: {
      BlkCosCacheTag *cache = nullptr;
      // The cache filled by LoadCache is dropped first; otherwise the global information would
      // come from there and the fuzzed answers would not be parsed.
      DrvSet(kSlot, DRV_PARAM_COS_CACHE, nullptr, 0);
      CosGetGlobalInfo(kSlot, &cache);
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  // This has to come before LoadCache, whose commands must already be answered from a stream and
  // not go to a device.
  qe::fat::SetApduExchangeForTesting(fuzz_support::StreamExchange);
  LoadCache();
  AnswerStream answers(data + 1, size - 1, kStatus, sizeof kStatus / sizeof kStatus[0], DRV_ERR_DEVICE_GONE);
  CurrentAnswers() = &answers;
  Call(data[0]);
  // answers lives on this stack frame, so the shared pointer must not outlast the run.
  CurrentAnswers() = nullptr;
  qe::fat::SetApduExchangeForTesting(nullptr);
  // What the card's answers left in the slot is removed, so that the next input starts from the
  // same state and a finding can be reproduced from its input alone.
  for (u32 id : {DRV_PARAM_COS_CACHE, DRV_PARAM_TOKEN_CFG}) DrvSet(kSlot, id, nullptr, 0);
  return 0;
}
