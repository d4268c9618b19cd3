// GM PIN operations: conversion, verification, change, local and remote unblock, PIN information with its
// shared cache, the device-authentication key and the shared administrator PIN.
#include "token/gm/gm_pin.h"

#include <cstring>
#include <vector>

#include "common/crypto/qe_hash.h"
#include "common/crypto/qe_sm2.h"
#include "common/crypto/qe_symm.h"
#include "common/runtime/qe_memory.h"
#include "common/runtime/qe_result.h"
#include "common/runtime/size_query.h"
#include "token/shared/slot_init_records.h"
#include "token/shared/product_config.h"
#include "token/gm/gm_apps.h"
#include "token/gm/gm_cnt_cache.h"
#include "token/gm/gm_cos.h"
#include "token/gm/gm_hooks.h"
#include "token/gm/gm_platform.h"
#include "token/gm/gm_result.h"
#include "token/usb/usb_result.h"

using namespace qe::gm;

namespace {

constexpr u32 kApduRoom = 4096;
constexpr u32 kMaxPin = 64;
constexpr u32 kSharedAdmin = 5;

// The low nibble of a 63Cx status is the count of tries left, so it is masked off before the
// comparison: 0x63C2 and 0x63C0 both match.
bool WrongPin(u32 rc) { return (rc & 0xFFFFFFF0) == (DRV_CARD_SW | 0x63C0); }
bool Blocked(u32 rc) { return rc == (DRV_CARD_SW | 0x6983); }

// Only the status matters to the callers: it comes back in the return code, and the answer bytes
// stay in a local buffer that is dropped.
u32 Send(u32 slot, u32 appId, const u8 *apdu, u32 len) {
  u8 answer[64];
  u32 answerLen = sizeof answer;
  return GMCosTransmitSm(slot, appId, 0xFFFFFFFF, apdu, len, answer, &answerLen);
}

// The card's answer to a user-PIN attempt kept in the record: the tries left after a wrong PIN (none after
// a blocked one), all of them after a success. A wrong or blocked PIN also drops every cached copy of the
// user PIN, so the slot layer never replays it.
void KeepUserPinCounter(BlkGMTokenMngInfoTag *ctx, BlkAppNodeTag *node, BlkAppIdInfoTag *record, u32 rc) {
  // Results other than success, wrong PIN and blocked PIN, such as a failed transfer, say nothing
  // about the tries, so they leave the record and the cached copies as they are.
  if (rc == 0) {
    record->pinRemaining = record->pinMaximum;
  } else if (WrongPin(rc) || Blocked(rc)) {
    // 0x63C2 gives 2 tries left, 0x6983 gives 0.
    record->pinRemaining = WrongPin(rc) ? rc & 0xF : 0;
    QeMemSafeClear(record->cachedPin, sizeof record->cachedPin);
    if (node != nullptr) QeMemSafeClear(node->cachedPin, sizeof node->cachedPin);
    gmCntCacheDeletePrivate(ctx);
  }
}

// Turns a successful lookup that yields no record into GM_ERR_NOT_FOUND, so callers may use
// *record without a test of their own once this returns 0. Callers that need no node pass a null
// node pointer.
u32 Record(BlkGMTokenMngInfoTag *ctx, u32 app, BlkAppNodeTag **node, BlkAppIdInfoTag **record) {
  if (u32 rc = gmGetAppInfo2(ctx, app, 1, node, record); rc != 0) return rc;
  return *record == nullptr ? GM_ERR_NOT_FOUND : 0;
}

}  // namespace

// 84 1A with an SM4 block under SHA1(SO PIN) and a MAC over header, application id and cipher.
QE_API u32 UnblockPinGM(u32 slot, u32 appId, const u8 *soPin, u32 soLen, const u8 *newPin, u32 newLen) {
  if ((soPin == nullptr && soLen != 0) || (newPin == nullptr && newLen != 0)) return GM_ERR_PARAM;
  u8 plain[80] = {};
  // Room for a 2-byte length, the PIN and the 0x80 mark, rounded up to whole 16-byte blocks: 13
  // PIN bytes give 16, 14 give 32. The 64-byte limit is the tighter one, since 61 bytes still fit
  // and 62 would need 80. The test on newLen also catches a length so large that this sum wrapped
  // around.
  const u32 plainLen = (2 + newLen + 1 + 15) / 16 * 16;
  if (newLen > kMaxPin || plainLen > 64) return QE_ERR_BUFFER_TOO_SMALL;
  u8 digest[20];
  if (QeHashData(0x80000002, soPin, soLen, digest) != sizeof digest) return QE_ERR_GENERAL;
  // The length goes in low byte first; the 0x80 after the PIN and the zeros already in the buffer
  // fill up the last block.
  plain[0] = static_cast<u8>(newLen), plain[1] = static_cast<u8>(newLen >> 8);
  if (newLen != 0) std::memcpy(plain + 2, newPin, newLen);
  plain[2 + newLen] = 0x80;
  // Bytes 4 to 6 hold the length field, of which only byte 6 is ever set, and the application id
  // follows high byte first. The array holds the largest case exactly: 9 bytes of head, 64 of
  // cipher and 4 of MAC.
  u8 apdu[9 + 64 + 4] = {0x84, 0x1A, 0x00, 0x00, 0x00, 0x00, 0x00, static_cast<u8>(appId >> 8),
                         static_cast<u8>(appId)};
  u32 cipherLen = 64;
  // SM4 takes a 16-byte key, so the last 4 of the 20 digest bytes play no part in the cipher.
  u32 rc = QeSymmEncEcb(SYMM_ALG_SM4, digest, plain, plainLen, apdu + 9, &cipherLen);
  QeMemSafeClear(plain, sizeof plain);
  u8 iv[16] = {};
  if (rc == 0) {
    // The length must be in place before the MAC is computed, because the MAC covers the header.
    // It counts application id, cipher and MAC: 16 cipher bytes give 2 + 16 + 4 = 22.
    apdu[6] = static_cast<u8>(2 + cipherLen + 4);
    // The first 8 bytes of the MAC's initial vector are random and the other 8 stay zero, so the
    // MAC differs from one call to the next even for the same PINs.
    rc = GMCosGenRandom(slot, iv, 8);
  }
  u8 mac[16];
  u32 macLen = sizeof mac;
  if (rc == 0) rc = QeSymmMac(SYMM_ALG_SM4, digest, iv, apdu, 9 + cipherLen, mac, &macLen);
  QeMemSafeClear(digest, sizeof digest);
  if (rc == 0) {
    // Only the first 4 bytes of the 16-byte MAC room are sent.
    std::memcpy(apdu + 9 + cipherLen, mac, 4);
    rc = Send(slot, appId, apdu, 9 + cipherLen + 4);
  }
  QeMemSafeClear(apdu, sizeof apdu);
  return rc == (DRV_CARD_SW | 0x6986) ? GM_ERR_UNBLOCK_REFUSED : rc;
}

namespace {

// After a change or an unblock: counters back to full, the record's information read again later.
void AfterNewPin(BlkGMTokenMngInfoTag *ctx, BlkAppIdInfoTag *record) {
  record->fpRemaining = record->fpMaximum;
  // The result is dropped: the card has already taken the new PIN, so a failed notification does
  // not turn the change into an error.
  gmUpdatePinChangeInAppInfo(ctx, record);
}

// The word's bits 8 and up name the cipher (0x200 SM1, 0x400 SM4): the symmetric algorithm id is the word
// shifted down, not the word with its low byte cleared.
u32 CipherOfDevAuth(BlkGMTokenMngInfoTag *ctx) { return TokenInfo(ctx)->devAuthWord >> 8; }

// Wipes the 72-byte entries of every application, not of one. Type 1 selects the user PIN and any
// other value the fingerprint entry, so callers must filter the type first. Type 1 also drops the
// private container cache, even when both nodes and records are false.
void ClearEntries(BlkGMTokenMngInfoTag *ctx, u32 type, bool nodes, bool records) {
  if (nodes)
    for (BlkAppNodeTag &n : ctx->apps) QeMemSafeClear(type == 1 ? n.cachedPin : n.cachedFp, 72);
  if (records)
    for (u32 k = 0; k < kGMAppCount; ++k) {
      BlkAppIdInfoTag *r = AppRecord(ctx, k);
      QeMemSafeClear(type == 1 ? r->cachedPin : r->cachedFp, 72);
    }
  if (type == 1) gmCntCacheDeletePrivate(ctx);
}

}  // namespace

QE_API u32 gmGetPinInfoWithCache(u32 slot, BlkAppIdInfoTag *record, u32 type, u32 *remaining, u32 *maximum,
                                 u32 *isDefault) {
  if (record == nullptr) return GM_ERR_PARAM;
  u32 r = 0, m = 0, d = 0;
  // A flag word of all ones has the PIN-information bit set too, but does not count as loaded, so
  // the card is asked. Setting the bit in such a word changes nothing, and the next call asks the
  // card again.
  if (type == 1 && (record->flags & kAppFlagPinInfo) && record->flags != 0xFFFFFFFF) {
    r = record->pinRemaining, m = record->pinMaximum, d = record->pinDefault;
  } else {
    if (u32 rc = GMCosGetPinInfo(slot, static_cast<u16>(record->appId), type, &r, &m, &d); rc != 0) return rc;
    if (type == 1) {
      record->pinRemaining = r, record->pinMaximum = m, record->pinDefault = d;
      record->flags |= kAppFlagPinInfo;
    }
  }
  // Outputs are written only on success. The order here is remaining before maximum, the reverse
  // of GMTokenGetPinInfo.
  if (remaining != nullptr) *remaining = r;
  if (maximum != nullptr) *maximum = m;
  if (isDefault != nullptr) *isDefault = d;
  return 0;
}

QE_API u32 gmUpdatePinChangeInAppInfo(BlkGMTokenMngInfoTag *ctx, BlkAppIdInfoTag *record) {
  if (ctx == nullptr || record == nullptr) return GM_ERR_PARAM;
  // Clearing the flag is enough to force a new read; the old counts stay in the record but are not
  // used by gmGetPinInfoWithCache for type 1. The event is sent last, so whoever reacts to it
  // finds the flag and the token information already invalidated.
  record->flags &= ~kAppFlagPinInfo;
  InvalidateTokenInfo(ctx);
  return gmSetEvent(ctx, 0x30);
}

QE_API u32 GMPinExtConvert(u32 slot, u32 *type, const u8 *pin, u32 len, u8 *out, u32 *outLen) {
  BlkGMTokenMngInfoTag *ctx = nullptr;
  if (u32 rc = gmGetInfo(slot, &ctx); rc != 0) return rc;
  if (type == nullptr || len > kMaxPin || (pin == nullptr && len != 0)) return GM_ERR_PARAM;
  // Types 1 and 2 go through the product's conversion hook and keep their type. Other types have
  // their bytes copied unchanged, and 17 and 18 then become 1 and 2: a PIN passed with type 17
  // comes out as it was, with *type set to 1. A failed copy leaves *type alone.
  if (*type == 1 || *type == 2) {
    if (Hooks().PinExtConvert == nullptr) return QE_ERR_INVALID_DATA;
    return Hooks().PinExtConvert(slot, pin, len, out, outLen);
  }
  if (u32 rc = QeGetReturnData(pin, len, out, outLen); rc != 0) return rc;
  if (*type == 17) *type = 1;
  if (*type == 18) *type = 2;
  return 0;
}

QE_API u32 GMTokenVerifyPin(u32 slot, u32 app, u32 type, const u8 *pin, u32 len) {
  const BlkPlatParamTag *cfg = nullptr;
  if (u32 rc = ProductConfig(&cfg); rc != 0) return rc;
  BlkGMTokenMngInfoTag *ctx = nullptr;
  if (u32 rc = Connected(slot, &ctx); rc != 0) return rc;
  BlkAppNodeTag *node = nullptr;
  BlkAppIdInfoTag *record = nullptr;
  u32 appId = 0xFFFFFFFF;
  // The shared administrator PIN belongs to no application.
  if (type != kSharedAdmin) {
    if (u32 rc = Record(ctx, app, &node, &record); rc != 0) return rc;
    // The values are not wanted here. For type 1 the call makes sure pinMaximum is filled, because
    // KeepUserPinCounter copies it into pinRemaining after a success.
    if (u32 rc = gmGetPinInfoWithCache(slot, record, type, nullptr, nullptr, nullptr); rc != 0) return rc;
    appId = record->appId;
  }
  if (Hooks().GenVerifyApdu == nullptr) return QE_ERR_INVALID_DATA;
  std::vector<u8> apdu(kApduRoom);
  // The hook is told no capacity, as apduLen goes in as 0, so the command it builds must fit into
  // kApduRoom. It receives the application index, while Send needs the card's application id.
  u32 apduLen = 0;
  if (u32 rc = Hooks().GenVerifyApdu(slot, app, type, pin, len, apdu.data(), &apduLen); rc != 0) return rc;
  const u32 rc = Send(slot, appId, apdu.data(), apduLen);
  // The command was built from the PIN, so it is wiped before the result is looked at, whether the
  // card accepted it or not.
  QeMemSafeClear(apdu.data(), kApduRoom);
  if (type == 1) KeepUserPinCounter(ctx, node, record, rc);
  // The shared administrator PIN must leave here: its record is still null and the next line would
  // dereference it.
  if (type == kSharedAdmin || rc != 0) return rc;
  // A verified PIN restores the fingerprint tries only if the product's mask names its type: with
  // a mask of 1, type 1 gives 1 and resets them, while type 2 gives 0 and does not.
  if (type & cfg->gmPinStateTypes & 3) record->fpRemaining = record->fpMaximum;
  return 0;
}

QE_API u32 GMTokenChangePin(u32 slot, u32 app, u32 type, const u8 *oldPin, u32 oldLen, const u8 *newPin,
                            u32 newLen) {
  if (type != 1 && type != 2 && type != kSharedAdmin) return GM_ERR_PARAM;
  BlkGMTokenMngInfoTag *ctx = nullptr;
  if (u32 rc = Connected(slot, &ctx); rc != 0) return rc;
  BlkAppNodeTag *node = nullptr;
  BlkAppIdInfoTag *record = nullptr;
  // Unlike GMTokenVerifyPin, this needs a known application even for the shared administrator PIN,
  // because the command is sent under the record's application id.
  if (u32 rc = Record(ctx, app, &node, &record); rc != 0) return rc;
  if (Hooks().GenChangeApdu == nullptr) return QE_ERR_INVALID_DATA;
  std::vector<u8> apdu(kApduRoom);
  u32 apduLen = 0;
  if (u32 rc = Hooks().GenChangeApdu(slot, app, type, oldPin, oldLen, newPin, newLen, apdu.data(), &apduLen); rc != 0)
    return rc;
  const u32 rc = Send(slot, record->appId, apdu.data(), apduLen);
  QeMemSafeClear(apdu.data(), kApduRoom);
  if (type != 1) return rc;
  // Runs before the result is checked, so that a wrong old PIN also lowers the kept counter and
  // drops the cached copies.
  KeepUserPinCounter(ctx, node, record, rc);
  if (rc != 0) return rc;
  AfterNewPin(ctx, record);
  return 0;
}

QE_API u32 GMTokenUnblockPin(u32 slot, u32 app, const u8 *soPin, u32 soLen, const u8 *newPin, u32 newLen) {
  BlkGMTokenMngInfoTag *ctx = nullptr;
  if (u32 rc = Connected(slot, &ctx); rc != 0) return rc;
  BlkAppNodeTag *node = nullptr;
  BlkAppIdInfoTag *record = nullptr;
  if (u32 rc = Record(ctx, app, &node, &record); rc != 0) return rc;
  if (u32 rc = UnblockPinGM(slot, record->appId, soPin, soLen, newPin, newLen); rc != 0) return rc;
  // The flag must be cleared before the read below; otherwise that read would return the counts
  // from before the unblock instead of asking the card.
  gmUpdatePinChangeInAppInfo(ctx, record);
  if (u32 rc = gmGetPinInfoWithCache(slot, record, 1, nullptr, nullptr, nullptr); rc != 0) return rc;
  record->fpRemaining = record->fpMaximum;
  return 0;
}

QE_API u32 GMTokenGetRemoteAuthParam(u32 slot, u32 app, u32, u8 *data, u32 len, u32 *outLen) {
  if (app == kGMPseudoApp) return GM_ERR_PARAM;
  BlkGMTokenMngInfoTag *ctx = nullptr;
  if (u32 rc = Connected(slot, &ctx); rc != 0) return rc;
  BlkAppIdInfoTag *record = nullptr;
  if (u32 rc = Record(ctx, app, nullptr, &record); rc != 0) return rc;
  // Any key from an earlier call is given up first, so each failure below leaves no key for
  // GMTokenUnblockPinRemote to use.
  ctx->remoteKeyLen = 0;
  u8 key[64] = {};
  // The same buffer carries the request in and the answer out, so the caller's input does not
  // survive the call.
  if (u32 rc = GMCos_Ex_UnblockPinGetRemoteAuthParam(slot, static_cast<u16>(record->appId), data, len, data, outLen,
                                                     key);
      rc != 0)
    return rc;
  // The new PIN will be enciphered to this key: a key that is no point of the curve (zeros included) is
  // refused now, and no key is held.
  u8 probe[1] = {0}, cipher[256];
  u32 cipherLen = sizeof cipher;
  // The key is X in the first 32 bytes and Y in the last 32. Encrypting one byte serves only as a
  // test of the point; the cipher is thrown away.
  if (QeMemCmpValue(key, 0, sizeof key) == 0 || QeSm2Enc(key, key + 32, probe, 1, cipher, &cipherLen) != 0)
    return GMCOS_ERR_ANSWER;
  std::memcpy(ctx->remoteKey, key, sizeof key);
  // The length is the mark that a key is held, and it is set only after the key has been copied.
  ctx->remoteKeyLen = sizeof key;
  return 0;
}

QE_API u32 GMTokenUnblockPinRemote(u32 slot, u32 app, const BlkRemoteAuthParamTag *params, void *, void *,
                                   const u8 *newPin, u32 newLen) {
  BlkGMTokenMngInfoTag *ctx = nullptr;
  if (u32 rc = Connected(slot, &ctx); rc != 0) return rc;
  // A held key serves one attempt, whatever its outcome.
  struct Forget {
    BlkGMTokenMngInfoTag *ctx;
    // Runs on every return from here on, including refused parameters and an unknown application,
    // so after any of these GMTokenGetRemoteAuthParam has to be called again.
    ~Forget() {
      ctx->remoteKeyLen = 0;
      QeMemSafeClear(ctx->remoteKey, sizeof ctx->remoteKey);
    }
  } forget{ctx};
  BlkAppIdInfoTag *record = nullptr;
  if (u32 rc = Record(ctx, app, nullptr, &record); rc != 0) return rc;
  if (params == nullptr || (newPin == nullptr && newLen != 0) || newLen > kMaxPin) return GM_ERR_PARAM;
  if (params->mode != 1) return QE_ERR_NOT_SUPPORTED;
  // Holds only if GMTokenGetRemoteAuthParam succeeded on this context and no attempt has used up
  // its key since.
  if (ctx->remoteKeyLen != 64) return GM_ERR_NOT_FOUND;
  u32 cipherLen = 0;
  // The first call, with a null output, only asks for the cipher length; the second fills a buffer
  // of that size.
  if (u32 rc = QeSm2Enc(ctx->remoteKey, ctx->remoteKey + 32, newPin, newLen, nullptr, &cipherLen); rc != 0) return rc;
  std::vector<u8> cipher(cipherLen);
  if (u32 rc = QeSm2Enc(ctx->remoteKey, ctx->remoteKey + 32, newPin, newLen, cipher.data(), &cipherLen); rc != 0)
    return rc;
  if (u32 rc = GMCos_Ex_UnblockPinRemote(slot, static_cast<u16>(record->appId), params->hashAlg, params->data,
                                         params->dataLen, cipher.data(), cipherLen);
      rc != 0)
    return rc;
  gmUpdatePinChangeInAppInfo(ctx, record);
  if (u32 rc = gmGetPinInfoWithCache(slot, record, 1, nullptr, nullptr, nullptr); rc != 0) return rc;
  record->fpRemaining = record->fpMaximum;
  return 0;
}

QE_API u32 GMTokenCachePinSet(u32 slot, u32 app, u32 type, const u8 in[72]) {
  const BlkPlatParamTag *cfg = nullptr;
  if (u32 rc = ProductConfig(&cfg); rc != 0) return rc;
  BlkGMTokenMngInfoTag *ctx = nullptr;
  if (u32 rc = Connected(slot, &ctx); rc != 0) return rc;
  BlkAppNodeTag *node = nullptr;
  BlkAppIdInfoTag *record = nullptr;
  if (u32 rc = Record(ctx, app, &node, &record); rc != 0) return rc;
  if ((type != 1 && type != 6) || in == nullptr) return GM_ERR_PARAM;
  u8 *entry = nullptr;
  // The product decides where entries live: 1 in the application's node, 2 in its record. With
  // another value nothing is stored, and the call still returns 0.
  if (cfg->pinCacheType == 1) entry = type == 1 ? node->cachedPin : node->cachedFp;
  if (cfg->pinCacheType == 2) entry = type == 1 ? record->cachedPin : record->cachedFp;
  if (entry != nullptr) std::memcpy(entry, in, 72);
  // Storing 72 zero bytes as the user PIN means clearing it, so the private container cache has to
  // go as well. This holds even if no entry was selected above.
  if (type == 1 && QeMemCmpValue(in, 0, 72) == 0) gmCntCacheDeletePrivate(ctx);
  return 0;
}

QE_API u32 GMTokenCachePinGet(u32 slot, u32 app, u32 type, u32 place, u8 out[72]) {
  BlkGMTokenMngInfoTag *ctx = nullptr;
  if (u32 rc = Connected(slot, &ctx); rc != 0) return rc;
  BlkAppNodeTag *node = nullptr;
  BlkAppIdInfoTag *record = nullptr;
  if (u32 rc = Record(ctx, app, &node, &record); rc != 0) return rc;
  if ((type != 1 && type != 6) || out == nullptr) return GM_ERR_PARAM;
  if (place != 1 && place != 2) return GM_ERR_BAD_PLACE;
  // The caller picks the place here, not pinCacheType, so asking for the place the product does
  // not use reads an entry that GMTokenCachePinSet never writes. Whether the entry was ever filled
  // is not checked either.
  const u8 *entry = place == 1 ? (type == 1 ? node->cachedPin : node->cachedFp)
                               : (type == 1 ? record->cachedPin : record->cachedFp);
  std::memcpy(out, entry, 72);
  return 0;
}

QE_API u32 GMTokenCachePinClr(u32 slot, u32 app, u32 type) {
  static const u8 kZero[72] = {};
  // Going through the setter with zeros clears the place the product uses and, for type 1, also
  // triggers the drop of the private container cache.
  return GMTokenCachePinSet(slot, app, type, kZero);
}

QE_API u32 GMTokenCachePinClrEx(u32 slot, u32 type, u32 place) {
  BlkGMTokenMngInfoTag *ctx = nullptr;
  if (u32 rc = Connected(slot, &ctx); rc != 0) return rc;
  // Types without a cached entry are accepted and ignored, unlike in GMTokenCachePinSet, which
  // refuses them. A place other than 0 and 1 likewise does nothing and returns 0.
  if (type != 1 && type != 6) return 0;
  if (place == 1) {
    ClearEntries(ctx, type, true, false);
  } else if (place == 0) {
    const BlkPlatParamTag *cfg = nullptr;
    if (u32 rc = ProductConfig(&cfg); rc != 0) return rc;
    // With a pinCacheType other than 1 and 2 no entry is wiped, but type 1 still drops the private
    // container cache.
    ClearEntries(ctx, type, cfg->pinCacheType == 1, cfg->pinCacheType == 2);
  }
  return 0;
}

QE_API u32 GMTokenCachePinInfoClr(u32 slot, u32 app, u32 type) {
  BlkGMTokenMngInfoTag *ctx = nullptr;
  if (u32 rc = Connected(slot, &ctx); rc != 0) return rc;
  BlkAppIdInfoTag *record = nullptr;
  if (u32 rc = Record(ctx, app, nullptr, &record); rc != 0) return rc;
  if (type == 6) {
    record->flags &= ~kAppFlagFpInfo;
    // The flag is cleared for this application alone, whereas the cached entries go for every
    // application and in both places, whatever pinCacheType says.
    ClearEntries(ctx, 6, true, true);
    // The fingerprint lists are found by application name, not by index; the search stops at the
    // first match.
    for (u32 k = 0; k < kGMFpListCount; ++k)
      if (NameIs(reinterpret_cast<const char *>(FpList(ctx, k)), 33, record->name)) {
        QeMemSafeClear(FpList(ctx, k), kGMFpListSize);
        break;
      }
    return 0;
  }
  if (type != 1) return GM_ERR_PARAM;
  record->flags &= ~kAppFlagPinInfo;
  ClearEntries(ctx, 1, true, true);
  return 0;
}

QE_API u32 GMTokenGetPinInfo(u32 slot, u32 app, u32 type, u32 *maximum, u32 *remaining, u32 *isDefault) {
  BlkGMTokenMngInfoTag *ctx = nullptr;
  if (u32 rc = Connected(slot, &ctx); rc != 0) return rc;
  u32 m = 0, r = 0, d = 0;
  // The shared administrator PIN belongs to no application, so app is not looked at in this
  // branch.
  if (type == kSharedAdmin) {
    u8 a = 0, b = 0, c = 0;
    if (u32 rc = GMCos_Ex_GetShareAdminPinInfo(slot, 0, &a, &b, &c); rc != 0) return rc;
    m = a, r = b, d = c;
  } else if (type == 6 || type == 7) {
    BlkAppIdInfoTag *record = nullptr;
    if (u32 rc = Record(ctx, app, nullptr, &record); rc != 0) return rc;
    // This call fills maximum first, while gmGetPinInfoWithCache below fills remaining first;
    // swapping the arguments would still compile.
    if (u32 rc = FpInfoWithCache(ctx, record, type != 7, &m, &r, &d); rc != 0) return rc;
  } else {
    BlkAppIdInfoTag *record = nullptr;
    if (u32 rc = Record(ctx, app, nullptr, &record); rc != 0) return rc;
    if (u32 rc = gmGetPinInfoWithCache(slot, record, type, &r, &m, &d); rc != 0) return rc;
  }
  if (maximum != nullptr) *maximum = m;
  if (remaining != nullptr) *remaining = r;
  if (isDefault != nullptr) *isDefault = d != 0 ? 1 : 0;
  return 0;
}

QE_API u32 GMTokenVerifyDevAuthKey(u32 slot, const u8 *data, u32 len) {
  BlkGMTokenMngInfoTag *ctx = nullptr;
  if (u32 rc = Connected(slot, &ctx); rc != 0) return rc;
  // The cipher word and the hardware version both come from the token information, so it must be
  // refreshed before either is read.
  if (u32 rc = RefreshTokenInfo(ctx); rc != 0) return rc;
  const BlkGMTokenInfoTag *info = TokenInfo(ctx);
  // The two version bytes form one number, high byte first: 1 and 2 give 0x0102.
  return GMCosVerifyDevAuth(slot, CipherOfDevAuth(ctx), data, len, info->hwVersion[0] << 8 | info->hwVersion[1]);
}

QE_API u32 GMTokenChangeDevAuthKey(u32 slot, const u8 *data, u32 len) {
  BlkGMTokenMngInfoTag *ctx = nullptr;
  if (u32 rc = Connected(slot, &ctx); rc != 0) return rc;
  if (u32 rc = RefreshTokenInfo(ctx); rc != 0) return rc;
  const u32 cipher = CipherOfDevAuth(ctx);
  // Short data takes the older command and skips the block check. It also means len is above 16
  // below, so len - 4 cannot wrap around.
  if (len <= 16) return GMCosChangeDevAuth_Old(slot, cipher, data, len);
  // A cipher whose block size is unknown gives no length to check: refused before anything is sent.
  u32 block = 0, keyLen = 0;
  // Apart from 4 bytes, the data must be whole cipher blocks: with 16-byte blocks 36 passes, and
  // 32 leaves 12 and is refused. The zero test has to come before the division.
  if (QeSymmGetInfo(cipher, &block, &keyLen) != 0 || block == 0 || (len - 4) % block != 0) return GM_ERR_PARAM;
  const BlkGMTokenInfoTag *info = TokenInfo(ctx);
  return GMCosChangeDevAuth(slot, cipher, data, len, info->hwVersion[0] << 8 | info->hwVersion[1]);
}

QE_API u32 GMTokenShareAdminPinInit(u32 slot, const u8 *data, u32 len) {
  u32 block = 0, keyLen = 0;
  if (QeSymmGetInfo(SYMM_ALG_SM4, &block, &keyLen) != 0 || block == 0) return QE_ERR_GENERAL;
  // The lower limit keeps len - 4 from wrapping around. With SM4's 16-byte block 20 passes, 24
  // leaves 4 and is refused, and 4 alone passes as zero blocks.
  if (data == nullptr || len < 4 || (len - 4) % block != 0) return GM_ERR_PARAM;
  return GMCos_Ex_InitShareAdminPin(slot, data, len);
}
