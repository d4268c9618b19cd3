// Card answers the GM command builders parse: the first input byte picks a builder, the second a status
// word, the rest is the card's answer to every command the builder sends. Whatever lengths the answer
// claims, a builder must end with a result code and never write past the outputs it was given.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "token/common/cos_exchange.h"
#include "token/driver/drv_api.h"
#include "token/gm/gm_cos.h"
#include "token/gm/gm_send.h"

namespace {

constexpr u32 kSlot = 3;
// Points into the fuzzer's input without owning it, so it is valid for one run only and is set
// before Card is installed.
const u8 *g_answer = nullptr;
u32 g_answerLen = 0;
u16 g_status = 0x9000;

// Gives the same answer to every command and ignores the command itself. The bytes are copied even
// when the status is an error, so builders also meet failures that carry data.
u32 Card(u32, u32, const u8 *, u32, u8 *answer, u32 capacity, u32 *answerLen) {
  const u32 n = g_answerLen < capacity ? g_answerLen : capacity;
  if (n != 0) std::memcpy(answer, g_answer, n);
  *answerLen = n;
  // The card status wins over the length error. A 300-byte answer into a room of 256 copies 256
  // bytes and returns 0xE0600005, but with status 6A88 it returns that card error instead.
  if (g_status != 0x9000) return DRV_CARD_SW | g_status;
  return g_answerLen > capacity ? 0xE0600005u : 0u;
}

// Device information with a largest command length of 2,048, so that random requests are bounded.
void CacheDeviceInformation() {
  BlkGMDevInfoTag info{};
  info.maxCommandData = 2048;
  DrvSet(kSlot, DRV_PARAM_COS_CACHE, &info, sizeof info);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  static const u16 kStatuses[] = {0x9000, 0x6A88, 0x6A94, 0x6E02, 0x6A83, 0x6A93, 0x6A86, 0x6300};
  const u8 pick = data[0];
  // The remainder keeps the index in the table: 0x0B is 11, and 11 % 8 = 3 selects 0x6E02.
  g_status = kStatuses[data[1] % (sizeof kStatuses / sizeof kStatuses[0])];
  g_answer = data + 2;
  g_answerLen = static_cast<u32>(size - 2);
  qe::cos::SetApduExchangeForTesting(Card);
  CacheDeviceInformation();

  std::vector<u8> out(600);
  // len tells a builder how much room it has. It starts at the full 600 bytes, and cases with a
  // smaller output lower it first.
  u32 len = static_cast<u32>(out.size()), a = 0, b = 0, c = 0;
  u16 id = 0;
  u8 bytes[4];
  BlkAsymKeyTag key{};
  key.type = ASYM_ALG_SM2, key.length = 32;
  BlkGMAppOpenTag open;
  BlkGMEccCipherBlobTag blob;
  BlkGMFpGroupTag groups[3];
  u32 groupCount = 3;
  u8 info44[44], info19[19], out64[64];
  // No case below passes a length above these 64 bytes.
  const u8 in[64] = {1};
  // Remainders 0 to 26 have their own case and 27 falls to default. A first byte of 200 leaves 4,
  // the file read. Result codes are ignored, since any of them is an acceptable end.
  switch (pick % 28) {
    case 0: GMCosAppEnum(kSlot, out.data(), &len); break;
    case 1: GMCosAppOpen(kSlot, "A", 1, &open); break;
    case 2: GMCosGetPinInfo(kSlot, 1, 1, &a, &b, &c); break;
    case 3: GMCosFileGetInfo(kSlot, 1, "F", 1, info44); break;
    case 4: GMCosFileRead(kSlot, 1, "F", 1, 0, 16, out.data(), &len); break;
    case 5: GMCosCntCreate(kSlot, 1, "C", 1, &id); break;
    case 6: GMCosCntGetInfo(kSlot, 1, "C", 1, info19); break;
    case 7: GMCosCntReadCert(kSlot, 1, 1, 2, out.data(), &len); break;
    case 8: GMCosGenRSAKeyPair(kSlot, 1, 1, 2048, &key); break;
    case 9: GMCosGenECCKeyPair(kSlot, 1, 1, 256, &key); break;
    case 10: GMCosReadPubKey(kSlot, 1, 1, 2, &key); break;
    case 11: len = 64, GMCosECCSign(kSlot, 1, 1, 1, nullptr, 0, in, 32, out.data(), &len); break;
    case 12: GMCosECCCreateSessionKey(kSlot, 1, 1, 1024, 0, &key, &id, &blob); break;
    case 13: len = 165, GMCosECCExtEncrypt(kSlot, &key, in, 16, out.data(), &len); break;
    case 14: GMCosECCGenAgreeData(kSlot, 1, 1, 1024, 0, in, 16, &a, &key); break;
    case 15: GMCosImportSessionKey(kSlot, 1, 1, 1024, 0, in, 16, &id); break;
    case 16: len = 16, GMCosEncrypt(kSlot, 1, 1, 1, in, 16, out.data(), &len); break;
    case 17: GMCos_Ex_GetDefaultPinInfo(kSlot, 1, &bytes[0], &bytes[1], &bytes[2], &bytes[3]); break;
    // The same three variables serve as several outputs because their values are never looked at;
    // only where the builder writes matters.
    case 18: GMCos_Ex_AttrFileGetFileSize(kSlot, 1, 1, &a, &b, &c, &a, &b, &c, &a); break;
    case 19: GMCos_Ex_AttrFileRead(kSlot, 1, 1, 1, 0, out.data(), &len); break;
    case 20: GMCos_Ex_GenKeyPair(kSlot, 1, 1, 2, 4096, &key); break;
    case 21: GMCos_Ex_RsaPriKeyOperation(kSlot, 1, 1, 2, in, 64, out.data(), &len); break;
    case 22: len = 64, GMCos_Ex_ECCPriKeyOperation(kSlot, 1, 1, 2, 0, nullptr, 0, in, 32, out.data(), &len); break;
    case 23: len = 33, GMCos_Ex_GetMediaIdWithLen(kSlot, 33, out.data(), &len); break;
    case 24: GMCosEnumFpIndex(kSlot, 1, pick & 1 ? 255 : 2, pick & 2, groups, &groupCount); break;
    case 25: len = 64, GMCos_Ex_UnblockPinGetRemoteAuthParam(kSlot, 1, in, 8, out.data(), &len, out64); break;
    case 26: GMCosGenRandom(kSlot, out.data(), 300); break;
    default: {
      // Drops the record stored before the switch, so that device information is requested with
      // nothing cached for the slot.
      DrvSet(kSlot, DRV_PARAM_COS_CACHE, nullptr, 0);
      BlkGMDevInfoTag info;
      GMCosGetDevInfo(kSlot, &info);
      break;
    }
  }
  // Card is unhooked before returning because g_answer points into input that is not kept for the
  // next run.
  qe::cos::SetApduExchangeForTesting(nullptr);
  DrvSet(kSlot, DRV_PARAM_COS_CACHE, nullptr, 0);
  return 0;
}
