// Token-level entries of other editions: the protected send in other secure-messaging modes, the media id
// with a prefix, the token configuration built from the product, initialisation variants (one writes the
// allocation-table header itself), the remote commands and small helpers outside the table.
#include <algorithm>
#include <cstring>
#include <string>

#include "common/config/helper_settings.h"
#include "common/runtime/qe_memory.h"
#include "common/runtime/qe_result.h"
#include "common/runtime/size_query.h"
#include "token/driver/drv_api.h"
#include "token/fat/apdu_builder.h"
#include "token/fat/cos_commands.h"
#include "token/fat/cos_send.h"
#include "token/fat/fat_connect.h"
#include "token/fat/fat_pin_helpers.h"
#include "token/fat/fat_platform_seam.h"
#include "token/fat/fat_result.h"
#include "token/fat/fat_settings.h"
#include "token/fat/fat_table.h"
#include "token/fat/fat_token.h"
#include "token/fat/fat_token_cfg.h"
#include "token/fat/fat_variants.h"

using namespace qe::fat;

namespace {

constexpr u32 kModeLinkEncrypted = 1, kModeRsaSession = 3, kModeSm2Session = 4;

// answerLen is both input and output: its starting value is the capacity, read out before Exchange
// overwrites it with the received length.
u32 SendInMode(u32 slot, u32 mode, const u8 *apdu, u32 len, u8 *answer, u32 *answerLen) {
  if (answerLen == nullptr) return QE_ERR_INVALID_PARAM;
  const u32 capacity = *answerLen;
  return Exchange(slot, mode, apdu, len, answer, capacity, answerLen);
}

// Goes through the SendApdu entry of the customisation table; an empty entry gives an error
// instead of a call through a null pointer.
u32 Hook1(u32 slot, const u8 *apdu, u32 len, u8 *answer, u32 *answerLen) {
  if (gc_blkCustFunFat.SendApdu == nullptr) return QE_ERR_INVALID_DATA;
  return gc_blkCustFunFat.SendApdu(slot, apdu, len, answer, answerLen);
}

// Writes the lowest byte first whatever the host's byte order: 0x5800 becomes 00 58 00 00.
void PutLe32(u8 *p, u32 v) {
  for (u32 i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}

}  // namespace

// Asks the card for its version before sending and picks the mode from it: 0x0202 still gets the
// link-encrypted mode, 0x0203 the SM2 session. A failed version query stops the call before the
// command goes out.
QE_API u32 PlatformCosSendApduSmRTZ(u32 slot, const u8 *apdu, u32 len, u8 *answer, u32 *answerLen) {
  u16 version = 0;
  if (u32 rc = CosGetVersion(slot, 0x0201, &version); rc != 0) return rc;
  return SendInMode(slot, version > 0x0202 ? kModeSm2Session : kModeLinkEncrypted, apdu, len, answer, answerLen);
}

// The split falls at the same place as in the RTZ send, but the version comes from the token
// feature and older cards get the RSA session.
QE_API u32 PlatformCosSendApduSmV3V4(u32 slot, const u8 *apdu, u32 len, u8 *answer, u32 *answerLen) {
  BlkTokenFeatureTag feature;
  if (u32 rc = PlatformGetTokenFeature(slot, &feature); rc != 0) return rc;
  return SendInMode(slot, feature.version >= 0x0203 ? kModeSm2Session : kModeRsaSession, apdu, len, answer,
                    answerLen);
}

QE_API u32 PlatformCosGetMediaIdPyke(u32 slot, u8 *out, u32 *len) {
  if (len == nullptr) return QE_ERR_INVALID_PARAM;
  u8 id[40];
  u32 idLen = sizeof id;
  if (u32 rc = CosGetMediaIdWithLen(slot, 16, id, &idLen); rc != 0) return rc;
  // Just the 10-byte form takes the prefix, and 6 + 10 fills the 16-byte buffer exactly. An id of
  // another length is returned as the card gave it.
  if (idLen != 10) return QeGetReturnData(id, idLen, out, len);
  u8 prefixed[16];
  std::memcpy(prefixed, "VARNEL", 6);
  std::memcpy(prefixed + 6, id, 10);
  return QeGetReturnData(prefixed, sizeof prefixed, out, len);
}

// The card's own record wins; the product configuration is consulted when the card reports none.
// The 0xFFFF limit exists because the length is narrowed to 16 bits for the card call.
QE_API u32 PlatformGetTokenCfgMerged(u32 slot, u8 *out, u32 len) {
  if (out == nullptr || len > 0xFFFF) return QE_ERR_INVALID_PARAM;
  std::memset(out, 0, len);
  u32 found = 0;
  if (u32 rc = CosGetAppData(slot, kTokenCfgTag, static_cast<u16>(len), &found, out); rc != 0) return rc;
  if (found) return 0;
  // The built record reaches offset 23, hence 24 bytes. A shorter buffer can still receive a
  // record found on the card, so the check stands here and not at the top.
  if (len < 24) return QE_ERR_INVALID_PARAM;
  BlkFatProductCfgTag product;
  if (GetProductConfig(&product) != 0) return FAT_ERR_PARAM;
  std::memset(out, 0, len);
  // The product code goes in with its high byte first, at offsets 15 to 18: 0x01020304 is stored
  // as 01 02 03 04.
  for (u32 i = 0; i < 4; ++i) out[15 + i] = static_cast<u8>(product.productCode >> (24 - 8 * i));
  out[23] = 0;
  QeMemSafeClear(&product, sizeof product);
  return 0;
}

QE_API u32 PlatformFatTokenInitV1Ex(u32 slot, const BlkFatInitRequestTag *request, u8 *answer, u32 *answerLen) {
  if (request == nullptr) return QE_ERR_INVALID_PARAM;
  // The caller must really pass a BlkFatInitRecordExTag behind the plain request type, as the
  // version and both PIN lengths are read through that layout.
  const auto *record = reinterpret_cast<const BlkFatInitRecordExTag *>(request);
  if (record->version != 0) return QE_ERR_INVALID_PARAM;
  // Both lengths set to all ones select initialisation by CosInitApp, without PINs from the
  // request. Neither set means the usual path with the embedded request; one alone is rejected.
  const bool soAll = record->soPinLen == kFatAllOnes, userAll = record->userPinLen == kFatAllOnes;
  if (!soAll && !userAll) return PlatformFatTokenInitV1(slot, &record->request, answer, answerLen);
  if (!soAll || !userAll) return QE_ERR_INVALID_PARAM;
  // A null answerLen is treated as capacity 0. Otherwise the length is handed back even when the
  // card call fails.
  u32 len = answerLen != nullptr ? *answerLen : 0;
  const u32 rc = CosInitApp(slot, 0x3E5F, answer, &len);
  if (answerLen != nullptr) *answerLen = len;
  return rc;
}

namespace {

// The library-written table header and token files of the RTZ edition. The product text, the label and the
// further bytes of the token record are that edition's settings.
struct RtzSettings {
  std::string productText, label;
  u8 further[20];
};

// The size limits protect the fixed layouts in WriteRtzHeader: 16 bytes of product text at offset
// 41 end just before the field at 0x39 (57), and a 32-byte label at offset 4 of the token record
// ends where the further bytes begin at 36.
bool LoadRtzSettings(RtzSettings *s) {
  return qe::config::HelperSetting(kSettingRtzProductText, &s->productText) && !s->productText.empty() &&
         s->productText.size() <= 16 && qe::config::HelperSetting(kSettingRtzLabel, &s->label) && !s->label.empty() &&
         s->label.size() <= 32 && HexSetting(kSettingRtzTokenRecord, s->further, sizeof s->further);
}

// m must not be zero, and v + m - 1 must fit in 32 bits. With m = 64, 50 becomes 64 and 800
// becomes 832.
u32 RoundUp(u32 v, u32 m) { return (v + m - 1) / m * m; }

// Builds the header in memory, writes it straight to the table file, reloads the table and then
// creates the two token files through it. A failure part-way returns at once and leaves the
// earlier writes on the card.
u32 WriteRtzHeader(u32 slot, BlkFatInfoTag *ctx, const RtzSettings &s) {
  constexpr u32 S = 8, E = 64, R1 = 0x5800, R2 = 0x0C00, kCertSlots = 8, kUnits = 32, kUnitSize = 512;
  // R1 + R2 is 25600. For N, 26111 / 64 / 8 gives 50, rounded up to 64; for T, 51200 / 64 gives
  // 800, rounded up to 832 (0x0340), which is why T needs two bytes in the header and N one.
  const u32 N = RoundUp((R1 + R2 + E * 8 - 1) / E / 8, E), T = RoundUp(2 * (R1 + R2) / E, E);
  u8 h[225] = {};
  PutLe32(h, 1);
  // The cap of 33 keeps a long serial from running into the product text at offset 41; a shorter
  // one leaves zeros behind it.
  std::memcpy(h + 8, ctx->serial, std::min<u32>(ctx->serialLen, 33));
  std::memcpy(h + 41, s.productText.data(), s.productText.size());
  std::memcpy(h + 73, s.label.data(), s.label.size());
  h[0x39] = S;
  h[0x3A] = static_cast<u8>(N);
  h[0x3B] = static_cast<u8>(T), h[0x3C] = static_cast<u8>(T >> 8);
  PutLe32(h + 0x3D, R1);
  PutLe32(h + 0x41, R2);
  h[0x45] = static_cast<u8>(E), h[0x46] = static_cast<u8>(E >> 8);
  h[0x97] = 0xAA, h[0x98] = 0x55;
  h[0x99] = kCertSlots, h[0x9A] = kUnits, h[0x9B] = static_cast<u8>(kUnitSize), h[0x9C] = static_cast<u8>(kUnitSize >> 8);
  // The recorded selection is zeroed so that a value left from before the initialisation is not
  // taken as the card's current file.
  u16 current = 0;
  std::memcpy(ctx->block + shm::kSelectedFid, &current, 2);
  if (u32 rc = fatAssureCurrentCosFile(ctx, kFatTableFile); rc != 0) return rc;
  if (u32 rc = CosWriteFile(slot, h, 0, sizeof h); rc != 0) return rc;
  // The header went to the card without passing through the table code, so the context has to be
  // reloaded before the file calls below rely on it.
  if (u32 rc = fatReloadTable(ctx, 1); rc != 0) return rc;
  u8 record[56] = {};
  PutLe32(record, 1);
  std::memcpy(record + 4, s.label.data(), s.label.size());
  std::memcpy(record + 36, s.further, sizeof s.further);
  const u8 zeros[448] = {};
  struct File {
    u16 fid;
    const u8 *content;
    u32 size;
  };
  // A file that already exists is accepted and its content overwritten from offset 0, so a
  // repeated run does not stop at the creation step.
  for (const File &f : {File{0xF001, record, sizeof record}, File{0xF002, zeros, sizeof zeros}}) {
    const u32 rc = fatFileCreate(ctx, f.fid, f.size, 1, nullptr);
    if (rc != 0 && rc != FAT_ERR_EXISTS) return rc;
    if (u32 r = fatFileSelect(ctx, f.fid, nullptr, 1, nullptr); r != 0) return r;
    if (u32 r = fatFileWrite(ctx, 0, f.size, f.content); r != 0) return r;
  }
  // The flags are copied out and back with memcpy because the block is addressed by byte offset.
  // Clearing both bits stops information cached before these writes from counting as current.
  u32 flags;
  std::memcpy(&flags, ctx->block + shm::kCacheFlags, 4);
  flags &= ~(shm::kCacheInfoFile | shm::kCacheContainers);
  std::memcpy(ctx->block + shm::kCacheFlags, &flags, 4);
  return 0;
}

}  // namespace

QE_API u32 PlatformFatTokenInitV1RTZ(u32 slot, const BlkFatInitRequestTag *request, u8 *answer, u32 *answerLen) {
  RtzSettings settings;
  // Checked before the card is touched: an edition without its settings initialises nothing.
  if (!LoadRtzSettings(&settings)) return QE_ERR_INVALID_DATA;
  // The answer buffer belongs to this call; the reply to the later wait command goes to a local
  // buffer and is dropped.
  u32 rc = PlatformFatTokenInitV1(slot, request, answer, answerLen);
  if (rc == (DRV_CARD_SW | 0x9085) || rc == (DRV_CARD_SW | 0x9083)) {
    // The header can be written only once the card has initialised: the button wait happens here.
    const u8 wait[] = {0xFF, 0xFF, 0xFF, 0xFF, 0x14, 0x05, 0x00, 0x00};
    u8 none[64];
    u32 noneLen = sizeof none;
    rc = Hook1(slot, wait, sizeof wait, none, &noneLen);
  }
  if (rc != 0) return rc;
  BlkFatInfoTag *ctx = nullptr;
  if (u32 rc = fatGetInfo(slot, &ctx); rc != 0) return rc;
  // Cards below version 0x0200 are finished here and receive no header from the library.
  if (ctx->version < 0x0200) return 0;
  rc = WriteRtzHeader(slot, ctx, settings);
  if (rc != 0) FatTokenSetEvent(slot, kEventFormatted);
  return rc;
}

// The PIN is verified twice: before the edition's own command, and again after it so that the
// usual initialisation starts from a new verification. The first failure ends the sequence.
QE_API u32 PlatformFatTokenInitV1Tellor(u32 slot, const BlkFatInitRequestTag *request, u8 *answer, u32 *answerLen) {
  if (u32 rc = VerifycKspaPin(slot); rc != 0) return rc;
  const u8 apdu[] = {0x80, 0x33, 0x00, 0x00, 0x04, 0x88, 0x02, 0x3E, 0x5E};
  u8 none[16];
  u32 noneLen = sizeof none;
  if (u32 rc = Hook1(slot, apdu, sizeof apdu, none, &noneLen); rc != 0) return rc;
  if (u32 rc = VerifycKspaPin(slot); rc != 0) return rc;
  return PlatformFatTokenInitV1(slot, request, answer, answerLen);
}

// Note the parameter order: p2 comes before p1, while the command header carries p1 first. The
// function builds the command and sends nothing.
QE_API u32 PlatformGenRemoteUnblockDevApdu(u8 p2, u8 p1, const u8 *first, u32 firstLen, const u8 *second,
                                           u32 secondLen, u8 *out, u32 *outLen) {
  if ((first == nullptr && firstLen != 0) || (second == nullptr && secondLen != 0) || outLen == nullptr)
    return QE_ERR_INVALID_PARAM;
  // The 6 counts a tag byte and a two-byte length for both fields. The sum is taken in 64 bits so
  // that huge lengths cannot wrap past the check; fields of 10 and 2 bytes give 18.
  const u64 l = u64{firstLen} + secondLen + 6;
  if (firstLen > 0xFFFF || secondLen > 0xFFFF || l > 0xFFFF) return COS_ERR_ANSWER;
  ApduBuilder a{0x80, 0x3B, p1, p2};
  // Bodies below 256 bytes use a one-byte length; longer ones use a zero byte and two length
  // bytes, so 300 is written 00 01 2C.
  if (l < 256)
    a.Byte(static_cast<u8>(l));
  else
    a.Byte(0x00).Be16(static_cast<u16>(l));
  // An empty field keeps its tag and a zero length, for example C1 00 00.
  a.Byte(0xC0).Be16(static_cast<u16>(firstLen)).Bytes(first, firstLen);
  a.Byte(0xC1).Be16(static_cast<u16>(secondLen)).Bytes(second, secondLen);
  const u32 rc = QeGetReturnData(a.Data(), a.Size(), out, outLen);
  // The builder's own copy is wiped after the result is handed over, since the fields may hold a
  // PIN change command.
  QeMemSafeClear(a.Raw().data(), a.Size());
  return rc;
}

// The incoming *outLen serves twice, as the buffer capacity and as the length byte of the command.
// A nonzero wrapped sends through the customised SendApdu, zero sends in plain.
QE_API u32 PlatformGetUnblockCode(u32 slot, u32 wrapped, u8 *out, u32 *outLen) {
  if (out == nullptr || outLen == nullptr || *outLen < 8) return FAT_ERR_PARAM;
  const u8 apdu[] = {0x80, 0x3B, 0x00, 0x00, static_cast<u8>(*outLen)};
  if (wrapped) return Hook1(slot, apdu, sizeof apdu, out, outLen);
  const u32 capacity = *outLen;
  return SendPlain(slot, apdu, sizeof apdu, out, capacity, outLen);
}

// Wraps the remote record's data as the first field and 3E 5D as the second, with p1 = 2, then
// sends the command. A user PIN length other than zero is refused.
QE_API u32 PlatformFatTokenInitRemoteV1(u32 slot, u8 p2, const BlkFatRemoteRecordTag *remote,
                                        const BlkFatInitRecordExTag *init, u8 *answer, u32 *answerLen) {
  if (remote == nullptr || init == nullptr) return QE_ERR_INVALID_PARAM;
  if (init->userPinLen != 0 || remote->version != 0 || remote->dataLen > sizeof remote->data) return FAT_ERR_PARAM;
  const u8 second[] = {0x3E, 0x5D};
  u8 apdu[300];
  u32 apduLen = sizeof apdu;
  if (u32 rc = PlatformGenRemoteUnblockDevApdu(p2, 2, remote->data, remote->dataLen, second, sizeof second, apdu,
                                               &apduLen);
      rc != 0)
    return rc;
  return Hook1(slot, apdu, apduLen, answer, answerLen);
}

// Produces a command for the caller to send. The PIN change command, generated with the remote
// record's challenge, becomes the first field under p1 = 1, and the second stays empty.
QE_API u32 PlatformPinGenUnblockRemoteApduV1(u32 slot, u32 pinRef, u8 p2, const BlkFatRemoteRecordTag *remote,
                                             const u8 *oldKey, u32 oldLen, const u8 *newKey, u32 newLen, u8 *apdu,
                                             u32 *apduLen) {
  if (pinRef != 1) return QE_ERR_INVALID_DATA;
  if (remote == nullptr || remote->version != 0 || remote->challengeLen > sizeof remote->challenge)
    return FAT_ERR_PARAM;
  if (gc_blkCustFunFat.GenChangeApduEx == nullptr) return QE_ERR_INVALID_DATA;
  u8 change[80];
  u32 changeLen = sizeof change;
  // Set up before the buffer is filled, so the change command is also cleared on the early error
  // return.
  qe::fat::pin::Wipe<1> wipe{{change}, {sizeof change}};
  if (u32 rc = gc_blkCustFunFat.GenChangeApduEx(slot, pinRef, oldKey, oldLen, newKey, newLen, change, &changeLen,
                                                remote->challenge, remote->challengeLen);
      rc != 0)
    return rc;
  return PlatformGenRemoteUnblockDevApdu(p2, 1, change, changeLen, nullptr, 0, apdu, apduLen);
}

QE_API u32 PlatformGetConfirmUiParamForKOPR(u32 slot, u32 kind, u32 *timeoutSeconds, u32 *enabled) {
  return PlatformGetConfirmUiParamToken(slot, kind, timeoutSeconds, enabled);
}

// Drops the cached-PIN-info flag before reading, so that ReadPinInfo does not find the old record
// marked as current. The three values read are discarded; the caller gets the result code.
QE_API u32 PlatformUpdateUserPinInfo(u32 slot) {
  BlkFatInfoTag *ctx = nullptr;
  if (u32 rc = fatGetInfoWithInit(slot, &ctx); rc != 0) return rc;
  u32 flags;
  std::memcpy(&flags, ctx->block + shm::kCacheFlags, 4);
  flags &= ~shm::kCachePinInfo;
  std::memcpy(ctx->block + shm::kCacheFlags, &flags, 4);
  u32 maximum = 0, remaining = 0, state = 0;
  return ReadPinInfo(ctx, 1, &maximum, &remaining, &state);
}

QE_API u32 PlatformSelectFile(u32 slot, u32 fileId) { return FatTokenSelectFile(slot, fileId); }

// The customer codes of other editions are not part of this system: every product id and media id maps to
// code 0, after the card was asked as those editions ask it.
QE_API u32 GetBankId(u32 slot, u32 *bankId) {
  if (bankId == nullptr) return QE_ERR_INVALID_PARAM;
  *bankId = 0;
  u16 vid = 0, pid = 0;
  // The ids are dropped, but a failed card query still reaches the caller, with the code already
  // set to 0.
  return CosGetVidPid(slot, &vid, &pid);
}

QE_API u32 GetKspaPrePlantFeatures(u32 slot, u32 *features) {
  if (features == nullptr) return QE_ERR_INVALID_PARAM;
  *features = 0;
  u8 mediaId[64];
  u32 len = sizeof mediaId;
  return CosGetMediaId(slot, mediaId, &len);
}
