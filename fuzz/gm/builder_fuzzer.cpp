// Card answers to the GM card-command builders that gm_answer_fuzzer does not reach: PINs, applications,
// files, containers, key imports, session keys and ciphers, hashes, vendor commands and fingerprints. The
// first input byte picks a builder, the rest are the card's answers, one per command it sends (status,
// length, bytes). A builder ends with a result code and never writes past the outputs it was given.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/crypto/qe_hash.h"
#include "fuzz/support/answer_stream.h"
#include "token/common/cos_exchange.h"
#include "token/driver/drv_api.h"
#include "token/gm/gm_cos.h"

namespace {

using fuzz_support::AnswerStream;
using fuzz_support::CurrentAnswers;

constexpr u32 kSlot = 4;
// Five of the eleven entries are success, which helps inputs get past the first command of
// builders that send several. 0x63C3 is a failed verification with three tries left. The last
// entry is a driver error, not a card status.
const u32 kStatus[] = {0, 0, 0, 0, 0, DRV_CARD_SW | 0x6A88, DRV_CARD_SW | 0x6A94, DRV_CARD_SW | 0x63C3,
                       DRV_CARD_SW | 0x6A86, DRV_CARD_SW | 0x6E02, DRV_ERR_DEVICE_GONE};

// Device information with a largest command length of 2,048, so that requests are bounded.
void CacheDeviceInformation() {
  // Fields not set here stay zero. The record is stored again for each input, because the end of
  // every run removes it.
  BlkGMDevInfoTag info{};
  info.maxCommandData = 2048;
  DrvSet(kSlot, DRV_PARAM_COS_CACHE, &info, sizeof info);
}

// Runs one builder with fixed arguments, so the input varies only the choice of builder and the
// card's answers. Result codes are dropped: a fault shows as a crash or a hang, not as a return
// value.
void Call(u8 pick) {
  // Being static, the buffer keeps bytes from earlier inputs, so its contents must not be taken as
  // output of the current call.
  static u8 out[4096];
  // Starts as the whole 4,096-byte buffer. Cases that set len first offer the builder less room
  // than that.
  u32 len = sizeof out, a = 0, b = 0, c = 0;
  u16 id = 0, vid = 0, pid = 0;
  u8 b1 = 0, b2 = 0, b3 = 0;
  // The longest length passed with this buffer is 512, in case 41. A new case that needs more must
  // enlarge it, or the builder would read past its end.
  const u8 in[512] = {1, 2, 3};
  BlkAsymKeyTag rsa{}, sm2{};
  // The exponent is stored big-endian in four bytes, 00 00 00 03, so only the last one is set. The
  // modulus stays zero: the key has a valid form but is of no cryptographic use.
  rsa.type = ASYM_ALG_RSA, rsa.length = 128, rsa.body.rsa.eLen = 4, rsa.body.rsa.e[3] = 3;
  sm2.type = ASYM_ALG_SM2, sm2.length = 32;
  BlkGMAppCreateTag app{};
  // Copies three letters without a terminator; the zeroed structure supplies the zeros after them.
  // The fingerprint alias below relies on the same.
  std::memcpy(app.name, "APP", 3);
  // Static storage is zeroed only once, but the fields set below are written again on every call.
  static BlkGMEnvelopedKeyTag envelope{};
  envelope.bits = 256, envelope.pubBitLen = 256, envelope.cipherLen = 16, envelope.symmAlgId = 1024;
  // Holds pointers to the local input buffer, so it must not be used after Call returns.
  BlkGMAgreeRequestTag agree{1024, 0, sm2, sm2, in, 16, in, 16};
  BlkGMCipherParamTag cipher{1024, 1, 16, {}, 1, 0};
  BlkGMFpRegisterTag fp{};
  std::memcpy(fp.alias, "finger", 6);
  // Remainders 0 to 74 have their own case and 75 falls to default. A first byte of 230 leaves 2,
  // the label command. Since 256 = 3 × 76 + 28, builders 0 to 27 are reached by four byte values
  // and the others by three. Changing the divisor or renumbering cases gives saved inputs another
  // builder.
  switch (pick % 76) {
    case 0: GMCosTransmit(kSlot, 0, 0, in, 9, out, &len); break;
    case 1: GMCosTransmitSm(kSlot, 0, 0, in, 9, out, &len); break;
    case 2: GMCosSetLabel(kSlot, in, 32); break;
    case 3: GMCosVerifyDevAuth(kSlot, 1024, in, 16, pick & 1); break;
    case 4: GMCosChangeDevAuth(kSlot, 1024, in, 16, pick & 1); break;
    case 5: GMCosChangeDevAuth_Old(kSlot, 1024, in, 16); break;
    case 6: GMCosGenRandomSm(kSlot, out, 300); break;
    case 7: GMCosGetVidPid(kSlot, &vid, &pid); break;
    case 8: GMCosReset(kSlot, out, &len); break;
    case 9: GMCosVerifyPin(kSlot, 1, 1, in, 16); break;
    case 10: GMCosChangePin(kSlot, 1, 1, in, 16, in, 32); break;
    case 11: GMCosUnblockPin(kSlot, 1, in, 48); break;
    case 12: GMCosClearAppSecureState(kSlot, 1); break;
    case 13: GMCosAppCreate(kSlot, &app); break;
    case 14: GMCosAppDelete(kSlot, "APP", 3); break;
    case 15: GMCosAppClose(kSlot, 1); break;
    case 16: GMCosFileCreate(kSlot, 1, 0, "F", 256, 0xFF, 0x10); break;
    case 17: GMCosFileDelete(kSlot, 1, "F", 1); break;
    case 18: GMCosFileEnum(kSlot, 1, out, &len); break;
    // Writes 500 bytes from offset 8, well below the 2,048 bytes the cached device information
    // allows in one command.
    case 19: GMCosFileWrite(kSlot, 1, "F", 1, 8, in, 500); break;
    case 20: GMCosCntOpen(kSlot, 1, "C", 1, &id); break;
    case 21: GMCosCntClose(kSlot, 1, 1); break;
    case 22: GMCosCntEnum(kSlot, 1, out, &len); break;
    case 23: GMCosCntDelete(kSlot, 1, "C", 1); break;
    case 24: GMCosCntWriteCert(kSlot, 1, 1, 1, in, 500); break;
    case 25: GMCosImportRSAKeyPair(kSlot, 1, 1, 1024, 0, in, 128, 1024, in, 400); break;
    case 26: GMCosImportECCKeyPair(kSlot, 1, 1, 0x00020100, &envelope, pick & 1); break;
    // Here and in the other cases that set it, len is assigned before the call by the comma
    // operator, so the builder sees the reduced room.
    case 27: len = 256, GMCosRSASign(kSlot, 1, 1, 1, HASH_ALG_SHA256, in, 128, out, &len); break;
    case 28: GMCosRSAVerify(kSlot, 1, HASH_ALG_SHA256, &rsa, in, 32, in, 128); break;
    case 29: GMCosECCVerify(kSlot, &sm2, in, 32, in); break;
    case 30: len = 256, GMCosRSACreateSessionKey(kSlot, 1, 1, 1024, 0, &rsa, &id, out, &len); break;
    case 31: len = 256, GMCosRSAExportSessionKey(kSlot, 1, 1, 1, &rsa, out, &len); break;
    case 32: len = 256, GMCosECCReadSessionKey(kSlot, 1, 1, 1, &sm2, out, &len); break;
    case 33: GMCosECCGenAgreeDataAndKey(kSlot, 1, 1, &agree, &a, &sm2); break;
    case 34: GMCosECCGenKey(kSlot, 1, 1, 1, &agree, &a); break;
    case 35: GMCosSetSymmKey_Old(kSlot, 1, 1, 1024, 1, in, 16, &id); break;
    case 36: GMCosDestorySession(kSlot, 1, 1, 1); break;
    case 37: GMCosEncryptInit(kSlot, 1, 1, 1, &cipher); break;
    // 500 is 31 × 16 + 4, so the update gets a length that is no multiple of 16, and the final
    // call below gets a short tail of 10. The decrypt cases use multiples of 16: 512, 496 and 16.
    case 38: len = 600, GMCosEncryptUpdate(kSlot, 1, 1, 1, in, 500, out, &len); break;
    case 39: len = 64, GMCosEncryptFinal(kSlot, 1, 1, 1, in, 10, out, &len); break;
    case 40: GMCosDecryptInit(kSlot, 1, 1, 1, &cipher); break;
    case 41: len = 600, GMCosDecrypt(kSlot, 1, 1, 1, in, 512, out, &len); break;
    case 42: len = 600, GMCosDecryptUpdate(kSlot, 1, 1, 1, in, 496, out, &len); break;
    case 43: len = 64, GMCosDecryptFinal(kSlot, 1, 1, 1, in, 16, out, &len); break;
    case 44: GMCosMacInit(kSlot, 1, 1, 1, &cipher); break;
    case 45: len = 32, GMCosMac(kSlot, 1, 1, 1, in, 64, out, &len); break;
    case 46: GMCosMacUpdate(kSlot, 1, 1, 1, in, 64); break;
    case 47: len = 32, GMCosMacFinal(kSlot, 1, 1, 1, in, 16, out, &len); break;
    case 48: GMCosHashInit(kSlot, pick & 1 ? HASH_ALG_SM3 : HASH_ALG_SHA256, pick & 1 ? &sm2 : nullptr, in, 16); break;
    case 49: len = 64, GMCosHash(kSlot, in, 100, out, &len); break;
    case 50: GMCosHashUpdate(kSlot, in, 100); break;
    case 51: len = 64, GMCosHashFinal(kSlot, in, 10, out, &len); break;
    case 52: GMCos_Ex_BlankDev(kSlot); break;
    case 53: GMCos_Ex_InitShareAdminPin(kSlot, in, 16); break;
    case 54: GMCos_Ex_GetShareAdminPinInfo(kSlot, 1, &b1, &b2, &b3); break;
    case 55: GMCos_Ex_AppCreate(kSlot, &app, 1, 2); break;
    case 56: GMCos_Ex_AttrFileCreate(kSlot, 1, 2, 3, 256, 1, 2, 3); break;
    // 300 bytes do not fit a one-byte length, so the builder has to handle a longer write.
    case 57: GMCos_Ex_AttrFileWrite(kSlot, 1, 2, 3, in, 300); break;
    case 58: GMCos_Ex_AttrFileDelete(kSlot, 1, 2, 3, 4); break;
    case 59: GMCos_Ex_DeleteCnt(kSlot, 1, 1, 1, 2); break;
    case 60: GMCos_Ex_Sm2Dec(kSlot, 1, 1, 1, 1, in, 200, out, &len); break;
    case 61: GMCos_Ex_ImportRSAKeyPair(kSlot, 1, 1, 1, 1, 1024, 0, in, 128, 1024, in, 400); break;
    case 62: GMCos_Ex_ImportECCKeyPair(kSlot, 1, 1, 1, 1, &envelope); break;
    case 63: GMCos_Ex_ImportAsymKey(kSlot, 1, 1, 1, in, 300); break;
    case 64: GMCos_Ex_SetSymmKey(kSlot, 1, 1, 1024, 1, in, 16, &id); break;
    case 65: len = 64, GMCos_Ex_GetMediaId(kSlot, out, &len); break;
    case 66: GMCos_Ex_ChangeMediaId(kSlot, in, 32); break;
    case 67: GMCosRegisterFp(kSlot, 1, 1, 2, &fp); break;
    case 68: GMCosCancelFpOperation(kSlot); break;
    case 69: GMCosUnregFp(kSlot, 1, 1, 3); break;
    case 70: GMCosGetFpInfo(kSlot, 1, 1, pick & 1, &a, &b, &c); break;
    case 71: GMCosVerifyFp(kSlot, 1, 2, pick & 1); break;
    case 72: GMCosVerifyFpPINToken(kSlot, 1, 1, HASH_ALG_SM3, in, 64); break;
    case 73: GMCosSetFpAlias(kSlot, 1, 2, 0, "alias", 5); break;
    case 74: GMCos_Ex_UnblockPinRemote(kSlot, 1, HASH_ALG_SM3, in, 32, in, 64); break;
    // Remainder 75. This is the one call in the switch that takes no slot.
    default: GMCosHashCode(pick & 1 ? HASH_ALG_SM3 : HASH_ALG_SHA1); break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The first byte must exist to pick a builder. An input of one byte is accepted and leaves the
  // answer stream empty.
  if (size < 1) return 0;
  AnswerStream answers(data + 1, size - 1, kStatus, sizeof kStatus / sizeof kStatus[0], DRV_ERR_DEVICE_GONE);
  // StreamExchange is a plain function with no argument for the stream, so the stream is published
  // here first. It lives on this stack frame and must stay in place until the exchange is
  // unhooked.
  CurrentAnswers() = &answers;
  qe::cos::SetApduExchangeForTesting(fuzz_support::StreamExchange);
  // Has to come before Call, because the builder runs with the command limit stored here.
  CacheDeviceInformation();
  Call(data[0]);
  // Teardown unhooks the exchange first and then clears the stream pointer, so the hook is never
  // installed without a stream behind it. Removing the device information keeps one input's state
  // from reaching the next.
  qe::cos::SetApduExchangeForTesting(nullptr);
  CurrentAnswers() = nullptr;
  DrvSet(kSlot, DRV_PARAM_COS_CACHE, nullptr, 0);
  return 0;
}
