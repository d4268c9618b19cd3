// Device commands of the GM card: raw transmission, label, the cached device information, device
// authentication, random numbers, and the algorithm and hash codes every other command uses.
#include <algorithm>
#include <cstring>

#include "common/runtime/qe_result.h"
#include "common/runtime/size_query.h"
#include "token/driver/drv_api.h"
#include "token/gm/gm_cos.h"
#include "token/gm/gm_hooks.h"
#include "token/gm/gm_result.h"
#include "token/gm/gm_send.h"

using namespace qe::gm;

// Talks to the GM card about the device itself and turns algorithm, mode and hash numbers into the
// codes the card takes. Caller-built commands go through Raw; the others are built here and sent
// plainly or over the sm channel. Device information is read from the card on a cache miss and
// then served from the driver's per-slot cache. This converter joins an algorithm part with a mode
// byte and returns 0 when either number is unknown, which callers must treat as a refusal.
QE_API u32 SlotAlgIdAndAlgModeConvertCosAlgId(u32 alg, u32 mode) {
  u32 low = 0;
  switch (mode) {
    case 0: low = 0x01; break;
    case 1: low = 0x02; break;
    case 2: low = 0x04; break;
    case 4: low = 0x10; break;
    case 8: low = 0x08; break;
    default: return 0;
  }
  switch (alg) {
    // The shift binds tighter than the or, so alg 4 with mode 1 gives 0x80000000 | 0x400 | 0x02 =
    // 0x80000402.
    case 1: case 2: case 4: case 8: case 16: case 32: return 0x80000000u | alg << 8 | low;
    case 256: return 0x200 | low;
    case 512: return 0x100 | low;
    case 1024: return 0x400 | low;
    default: return 0;
  }
}

// An unknown hash yields 0xFF, not an error, and the commands that put the result in P2 or in the
// data send that byte to the card.
QE_API u32 GMCosHashCode(u32 hashAlg) {
  switch (hashAlg) {
    case 0x80000002: return 2;
    case 0x80000003: return 3;
    case 0x80000004: return 4;
    case 0x80000005: return 5;
    case 0x80000006: return 1;
    default: return 0xFF;
  }
}

namespace {

u32 Raw(u32 slot, bool sm, const u8 *apdu, u32 len, u8 *resp, u32 *respLen) {
  if (apdu == nullptr || len == 0 || respLen == nullptr) return GMCOS_ERR_ARGUMENT;
  const u32 capacity = resp == nullptr ? 0 : *respLen;
  if (sm) return qe::cos::SendThroughHook(Hooks().SendApdu, slot, apdu, len, resp, capacity, respLen);
  return qe::cos::SendPlain(slot, apdu, len, resp, capacity, respLen);
}

// Fields of the device information the card sends big-endian.
void ToHostOrder(BlkGMDevInfoTag &d) {
  // The conversion must run exactly once on a fresh answer: bytes are read back in memory order,
  // so 00 00 01 00 becomes 256, and a second run on a little-endian host would undo it.
  auto u32At = [](const u32 &field) {
    u8 b[4];
    std::memcpy(b, &field, 4);
    return Be32At(b);
  };
  auto u16At = [](const u16 &field) {
    u8 b[2];
    std::memcpy(b, &field, 2);
    return Be16At(b);
  };
  for (u32 *f : {&d.algSymCap, &d.algAsymCap, &d.algHashCap, &d.devAuthAlgId, &d.totalSpace, &d.freeSpace}) {
    const u32 v = u32At(*f);
    *f = v;
  }
  d.maxCommandData = u16At(d.maxCommandData);
  d.pinEntryKind = u16At(d.pinEntryKind);
  d.deviceClass = u16At(d.deviceClass);
  d.lastWord = u16At(d.lastWord);
}

// P2 of device authentication from the key's algorithm and the first HWVersion byte.
bool DevAuthP2(u32 alg, u32 verByte, u8 *p2) {
  if (alg == 256) return *p2 = 1, true;
  // Algorithms 512 and 1024 trade P2 values at version byte 2: below it 512 gives 0 and 1024 gives
  // 2, from it on 512 gives 2 and 1024 gives 0.
  if (alg == 512) return *p2 = verByte >= 2 ? 2 : 0, true;
  if (alg == 1024) return *p2 = verByte < 2 ? 2 : 0, true;
  return false;
}

u32 Random(u32 slot, bool sm, u8 *out, u32 n) {
  if (out == nullptr) return GMCOS_ERR_ARGUMENT;
  u32 max = 0;
  if (u32 rc = MaxCommandData(slot, &max); rc != 0) return rc;
  // What fits the card's largest command goes in one request; more goes in requests of 2,048 bytes, never
  // above that largest command (a card that reports none cannot be asked).
  if (max == 0 && n != 0) return GMCOS_ERR_ANSWER;
  for (u32 done = 0; done < n;) {
    const u32 remaining = n - done;
    // With max 3000 and n 5000 the first request takes 2048 bytes and the second the remaining
    // 2952, which fit in one command.
    const u32 c = remaining <= max ? remaining : std::min<u32>(2048, max);
    ApduBuilder apdu{0x80, 0x50, 0x00, 0x00, 0x00};
    apdu.Be16(c);
    CardAnswer answer;
    u32 rc = sm ? Sm(slot, apdu, answer) : Plain(slot, apdu, answer);
    if (rc != 0) return rc;
    // An answer of another length ends the call, since out would get a gap or more bytes than
    // asked for; bytes from earlier rounds stay in out.
    if (answer.len != c) return GMCOS_ERR_ANSWER;
    std::memcpy(out + done, answer.data, c);
    done += c;
  }
  return 0;
}

}  // namespace

QE_API u32 GMCosTransmit(u32 slot, u32, u32, const u8 *apdu, u32 len, u8 *resp, u32 *respLen) {
  return Raw(slot, false, apdu, len, resp, respLen);
}

QE_API u32 GMCosTransmitSm(u32 slot, u32, u32, const u8 *apdu, u32 len, u8 *resp, u32 *respLen) {
  return Raw(slot, true, apdu, len, resp, respLen);
}

QE_API u32 GMCosSetLabel(u32 slot, const u8 *label, u32 len) {
  if (label == nullptr || len == 0 || len > 32) return GMCOS_ERR_ARGUMENT;
  ApduBuilder data{};
  data.Bytes(label, len);
  CardAnswer answer;
  return SendPlain(slot, 0x02, 0, 0, data, answer);
}

QE_API u32 GMCosGetDevInfo(u32 slot, BlkGMDevInfoTag *out) {
  if (out == nullptr) return GMCOS_ERR_ARGUMENT;
  void *cached = nullptr;
  u32 cachedLen = 0;
  // A hit needs a buffer large enough for the whole record. Its fields are already in host order,
  // so it is copied without conversion.
  if (DrvGet(slot, DRV_PARAM_COS_CACHE, &cached, &cachedLen) == 0 && cached != nullptr &&
      cachedLen >= sizeof(BlkGMDevInfoTag)) {
    std::memcpy(out, cached, sizeof *out);
    return 0;
  }
  if (u32 rc = DrvSet(slot, DRV_PARAM_COS_CACHE, nullptr, sizeof(BlkGMDevInfoTag)); rc != 0) return rc;
  u32 rc = DrvGet(slot, DRV_PARAM_COS_CACHE, &cached, &cachedLen);
  if (rc == 0 && cached == nullptr) rc = QE_ERR_INVALID_DATA;
  if (rc == 0) {
    CardAnswer answer;
    rc = SendPlain(slot, 0x04, 0, 0, ApduBuilder{}, answer);
    if (rc == 0) {
      BlkGMDevInfoTag info{};
      std::memcpy(&info, answer.data, std::min<u32>(answer.len, sizeof info));
      ToHostOrder(info);
      std::memcpy(cached, &info, sizeof info);
      *out = info;
      return 0;
    }
  }
  // After a failure the cache entry is set back to length 0, so that the next call does not take
  // an unfilled buffer for device information.
  DrvSet(slot, DRV_PARAM_COS_CACHE, nullptr, 0);
  return rc;
}

QE_API u32 GMCosVerifyDevAuth(u32 slot, u32 alg, const u8 *data, u32 len, u32 verByte) {
  u8 p2 = 0;
  if (data == nullptr || len == 0 || !DevAuthP2(alg, verByte, &p2)) return GMCOS_ERR_ARGUMENT;
  ApduBuilder d{};
  d.Bytes(data, len);
  CardAnswer answer;
  return SendSm(slot, 0x10, 0, p2, d, answer);
}

QE_API u32 GMCosChangeDevAuth(u32 slot, u32 alg, const u8 *data, u32 len, u32 verByte) {
  u8 p2 = 0;
  if (data == nullptr || len == 0 || !DevAuthP2(alg, verByte, &p2)) return GMCOS_ERR_ARGUMENT;
  ApduBuilder d{};
  d.Bytes(data, len);
  CardAnswer answer;
  return Send(slot, true, 0x84, 0x12, 0, p2, d, Lc::Extended, answer);
}

QE_API u32 GMCosChangeDevAuth_Old(u32 slot, u32 alg, const u8 *data, u32 len) {
  if (data == nullptr || len == 0) return GMCOS_ERR_ARGUMENT;
  // Sixteen bytes of data override alg and take class 0x80 with P2 0xFF. Other lengths use the P2
  // that DevAuthP2 gives for a version byte below 2, the initial 0 serving algorithm 512.
  u8 cla = 0x84, p2 = 0;
  if (len == 16) {
    cla = 0x80, p2 = 0xFF;
  } else if (alg == 256) {
    p2 = 1;
  } else if (alg == 1024) {
    p2 = 2;
  } else if (alg != 512) {
    return GMCOS_ERR_ARGUMENT;
  }
  ApduBuilder d{};
  d.Bytes(data, len);
  CardAnswer answer;
  return Send(slot, true, cla, 0x12, 0, p2, d, Lc::Extended, answer);
}

QE_API u32 GMCosGenRandom(u32 slot, u8 *out, u32 n) { return Random(slot, false, out, n); }

QE_API u32 GMCosGenRandomSm(u32 slot, u8 *out, u32 n) { return Random(slot, true, out, n); }

QE_API u32 GMCosGetVidPid(u32 slot, u16 *vid, u16 *pid) {
  u32 vidPid = 0, len = sizeof vidPid;
  if (u32 rc = DrvGet(slot, DRV_PARAM_VIDPID, &vidPid, &len); rc != 0) return rc;
  if (vid != nullptr) *vid = static_cast<u16>(vidPid >> 16);
  if (pid != nullptr) *pid = static_cast<u16>(vidPid);
  return 0;
}

QE_API u32 GMCosReset(u32 slot, u8 *atr, u32 *len) {
  if (len == nullptr) return GMCOS_ERR_ARGUMENT;
  u8 buffer[2048];
  u32 got = sizeof buffer;
  // The card is reset before the caller's room is considered, so a call with a null atr resets it
  // too.
  if (u32 rc = DrvReset(slot, buffer, &got); rc != 0) return rc;
  return QeGetReturnData(buffer, got, atr, len);
}
