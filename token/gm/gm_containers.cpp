// GM containers: the per-process container nodes, the shared container records with the key information,
// public keys and certificate lengths read from the card once, and the container operations.
//
// The card's container information answer (19 bytes) is read as: byte 0 the key type, u32 at 1 the signing
// key's length, u32 at 5 the exchange key's, byte 9 the signing certificate flag, byte 10 the exchange one,
// then two further words (GM/T 0017 order; the emulator answers the same).
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/crypto/qe_asym_key.h"
#include "common/runtime/qe_memory.h"
#include "common/runtime/qe_result.h"
#include "common/runtime/size_query.h"
#include "token/shared/token_helpers.h"
#include "token/funclist/container_info.h"
#include "token/gm/gm_apps.h"
#include "token/gm/gm_cnt_cache.h"
#include "token/gm/gm_cos.h"
#include "token/gm/gm_result.h"
#include "token/usb/usb_result.h"

using namespace qe::gm;

namespace {

// Both widths include the terminating zero, so the longest container name is 64 characters; the
// strnlen(name, 64) calls below rely on that limit.
constexpr u32 kCntNameWidth = 65, kAppNameWidth = 33;
constexpr u32 kCntListRoom = 33281;
// First-try buffer size for a certificate; ReadCertificate grows the buffer when the card reports
// a longer one.
constexpr u32 kCertRoom = 8192;

BlkCntNodeTag s_blkCntNode{0xFFFF, {}, {}};
BlkGMTokenCntInfoTag s_blkGMCntInfo{};

// Rebuilds the record on every call, so nothing written through an earlier pointer survives. The
// flags are all ones and therefore never 0, the value that CntShmInfo takes as not yet read.
BlkGMTokenCntInfoTag *DummyRecord() {
  std::memset(&s_blkGMCntInfo, 0, sizeof s_blkGMCntInfo);
  s_blkGMCntInfo.appId = 0xFFFF;
  s_blkGMCntInfo.cntId = 0xFFFF;
  s_blkGMCntInfo.flags = 0xFFFFFFFF;
  return &s_blkGMCntInfo;
}

// Both names must match, because containers of two applications may carry the same name.
BlkCntNodeTag *NodeByName(BlkGMTokenMngInfoTag *ctx, const char *appName, const char *name) {
  for (BlkCntNodeTag &n : ctx->cnts)
    if (NameIs(n.name, kCntNameWidth, name) && NameIs(n.appName, kAppNameWidth, appName)) return &n;
  return nullptr;
}

// Finds a node without reserving it: the node counts as free until NameNode gives it a name, so a
// second call before that returns the same one. The index encodes the position, for example 0x8005
// for position 5.
BlkCntNodeTag *FreeNode(BlkGMTokenMngInfoTag *ctx) {
  for (u32 k = 0; k < kGMCntCount; ++k) {
    BlkCntNodeTag &n = ctx->cnts[k];
    if (n.name[0] == 0) {
      std::memset(&n, 0, sizeof n);
      n.index = kGMCntIndexBase | k;
      return &n;
    }
  }
  return nullptr;
}

// Looks only in the shared block, so it also finds containers that another process has registered
// and this one has no node for.
BlkGMTokenCntInfoTag *RecordByName(BlkGMTokenMngInfoTag *ctx, u32 appId, const char *name) {
  for (u32 k = 0; k < kGMCntCount; ++k) {
    BlkGMTokenCntInfoTag *r = CntRecord(ctx, k);
    if (r->appId == appId && NameIs(r->name, kCntNameWidth, name)) return r;
  }
  return nullptr;
}

// As with FreeNode, the zeroed record stays free until its name is set.
BlkGMTokenCntInfoTag *FreeRecord(BlkGMTokenMngInfoTag *ctx) {
  for (u32 k = 0; k < kGMCntCount; ++k) {
    BlkGMTokenCntInfoTag *r = CntRecord(ctx, k);
    if (r->name[0] == 0) {
      std::memset(r, 0, sizeof *r);
      return r;
    }
  }
  return nullptr;
}

// Writing the name is what takes the node out of the free ones. The results of SetName are not
// looked at, so callers must have checked the name's length first.
void NameNode(BlkCntNodeTag *node, const char *appName, const char *name) {
  SetName(node->appName, kAppNameWidth, appName);
  SetName(node->name, kCntNameWidth, name);
}

// Flags 0 mark the record as named but not read; CntShmInfo loads it from the card the first time
// a caller asks for its contents.
void NameRecord(BlkGMTokenCntInfoTag *r, u32 appId, u32 cntId, const char *name) {
  r->appId = appId;
  r->cntId = cntId;
  SetName(r->name, kCntNameWidth, name);
  r->flags = 0;
}

// One side's public key into the record (key spec 2 signing, 1 exchange).
u32 ReadPublicKey(BlkGMTokenMngInfoTag *ctx, BlkGMTokenCntInfoTag *r, u32 keySpec) {
  BlkAsymKeyTag key{};
  if (u32 rc = GMCosReadPubKey(ctx->slot, static_cast<u16>(r->appId), static_cast<u16>(r->cntId), keySpec, &key);
      rc != 0)
    return rc;
  const bool sign = keySpec == 2;
  BlkGMTokenKeyInfoTag &info = sign ? r->signInfo : r->exchInfo;
  u8 *pub = sign ? r->signPubKey : r->exchPubKey;
  tokenAsymKey2PubKey(&key, pub);
  info.present = 1;
  // The private half is not asked for separately: a readable public key counts as proof of the
  // whole pair.
  info.privatePresent = 1;
  // Kept in bytes; GMConvertCntInfo turns it into bits, so 256 here becomes 2048 there.
  info.keyBytes = static_cast<u16>(key.length);
  // Any key type other than SM2 is recorded as 0, the value for RSA.
  info.algorithm = key.type == ASYM_ALG_SM2 ? 1 : 0;
  info.zero6[0] = 0;
  r->flags |= sign ? kCntFlagSignKey : kCntFlagExchKey;
  QeMemSafeClear(&key, sizeof key);
  return 0;
}

// One side's certificate: its length into the record, its bytes for the container cache.
u32 ReadCertificate(BlkGMTokenMngInfoTag *ctx, BlkGMTokenCntInfoTag *r, u32 keySpec, std::vector<u8> *cert) {
  const u16 app = static_cast<u16>(r->appId), cnt = static_cast<u16>(r->cntId);
  cert->resize(kCertRoom);
  // Goes in as the room of the buffer and comes back as the certificate's length, or as the length
  // needed when the room was too small.
  u32 len = kCertRoom;
  u32 rc = GMCosCntReadCert(ctx->slot, app, cnt, keySpec, cert->data(), &len);
  // A certificate larger than the usual room is read again into a buffer of its size, not refused.
  if (rc == QE_ERR_BUFFER_TOO_SMALL && len > kCertRoom) {
    cert->resize(len);
    rc = GMCosCntReadCert(ctx->slot, app, cnt, keySpec, cert->data(), &len);
  }
  if (rc != 0) return rc;
  // Cuts the buffer to the real length, because CntInfoFromCos passes the vector's size to the
  // cache as the certificate length.
  cert->resize(len);
  const bool sign = keySpec == 2;
  BlkGMTokenKeyInfoTag &info = sign ? r->signInfo : r->exchInfo;
  info.certPresent = 1;
  info.certLen = len;
  r->flags |= sign ? kCntFlagSignCert : kCntFlagExchCert;
  return 0;
}

// Reads the container's information, keys and certificates into a copy of the record; the shared record
// takes the copy (and the cache the certificates) only when every read succeeded. A record marked read after
// a failed step would show every process an emptied container, and a deletion would then remove it whole.
u32 CntInfoFromCos(BlkGMTokenMngInfoTag *ctx, u32 appId, const char *name, BlkGMTokenCntInfoTag *r) {
  const u32 slot = ctx->slot;
  const u32 nameLen = static_cast<u32>(strnlen(name, 64));
  u32 cntId = r->cntId;
  // A record fresh from FreeRecord has id 0, so the card is asked to open the container by name; a
  // record that already has an id skips this step.
  if (cntId == 0) {
    u16 id = 0;
    if (u32 rc = GMCosCntOpen(slot, static_cast<u16>(appId), name, nameLen, &id); rc != 0) return rc;
    cntId = id;
  }
  r->appId = appId;
  r->cntId = cntId;
  SetName(r->name, kCntNameWidth, name);
  // The copy is taken after the ids and the name are set, so the final assignment back to the
  // shared record keeps them.
  auto filled = std::make_unique<BlkGMTokenCntInfoTag>(*r);
  u8 answer[19];
  if (u32 rc = GMCosCntGetInfo(slot, static_cast<u16>(appId), name, nameLen, answer); rc != 0) return rc;
  // Both callers in CntShmInfo pass a record with flags 0, so the result holds just what this read
  // finds: a signing key with its certificate gives 1 + 2 + 8 = 11.
  filled->flags |= kCntFlagRead;
  u32 s[7] = {};
  // Attribute sizes are optional: when the card does not deliver them they count as 0 and the read
  // goes on, unlike the key and certificate reads, which end it.
  if (GMCos_Ex_AttrFileGetFileSize(slot, static_cast<u16>(appId), static_cast<u16>(cntId), &s[0], &s[1], &s[2], &s[3],
                                   &s[4], &s[5], &s[6]) != 0)
    std::memset(s, 0, sizeof s);
  // Files 1 to 6: the exchange side holds 3, 1, 2, the signing side 6, 4, 5.
  filled->exchAttr = {{s[2], s[0], s[1]}};
  // The order is certificate, public, private, so file 6 lands in sizes[0], file 4 in sizes[1] and
  // file 5 in sizes[2]. DeleteSide deletes by the same file numbers, so the two must change
  // together.
  filled->signAttr = {{s[5], s[3], s[4]}};
  u32 signLen, exchLen;
  // Copied bytewise since offsets 1 and 5 are not aligned for a u32.
  std::memcpy(&signLen, answer + 1, 4);
  std::memcpy(&exchLen, answer + 5, 4);
  // Length 0 means that this side has no key, so its public key is not requested; a request that
  // fails would abandon the whole read.
  if (signLen != 0)
    if (u32 rc = ReadPublicKey(ctx, filled.get(), 2); rc != 0) return rc;
  if (exchLen != 0)
    if (u32 rc = ReadPublicKey(ctx, filled.get(), 1); rc != 0) return rc;
  // Held locally until both sides have been read, so that a failure on the second side leaves no
  // certificate of the first in the cache.
  std::vector<u8> signCert, exchCert;
  if (answer[9] == 1)
    if (u32 rc = ReadCertificate(ctx, filled.get(), 2, &signCert); rc != 0) return rc;
  if (answer[10] == 1)
    if (u32 rc = ReadCertificate(ctx, filled.get(), 1, &exchCert); rc != 0) return rc;
  *r = *filled;
  if (answer[9] == 1) gmCntCacheCertAdd(ctx, appId, cntId, 2, signCert.data(), static_cast<u32>(signCert.size()));
  if (answer[10] == 1) gmCntCacheCertAdd(ctx, appId, cntId, 1, exchCert.data(), static_cast<u32>(exchCert.size()));
  return 0;
}

// Finds the record of a container in the shared block. With read false it returns only what is
// already there, possibly with flags 0 and no key data; with read true it fills the record from
// the card first when necessary.
BlkGMTokenCntInfoTag *CntShmInfo(BlkGMTokenMngInfoTag *ctx, u32 appId, const char *name, bool read) {
  if ((appId & 0xFFFF) == 0xFFFF) return DummyRecord();
  BlkGMTokenCntInfoTag *r = RecordByName(ctx, appId, name);
  if (r != nullptr) {
    // Any set flag counts as read, so a loaded record is returned without touching the card.
    if (!read || r->flags != 0) return r;
    return CntInfoFromCos(ctx, appId, name, r) == 0 ? r : nullptr;
  }
  if (!read) return nullptr;
  r = FreeRecord(ctx);
  // A full table and a failed card read both come back as null; gmAssertCntInfo2 reports either
  // one as GM_ERR_NOT_FOUND.
  if (r == nullptr) return nullptr;
  // A failed read leaves the record named with flags 0, so its next use reads the card again.
  return CntInfoFromCos(ctx, appId, name, r) == 0 ? r : nullptr;
}

// Drops the nodes and records of the application's containers that the card no longer lists.
void RefreshCntList(BlkGMTokenMngInfoTag *ctx, u32 appIndex, const BlkAppIdInfoTag *app,
                    const std::vector<std::string> &names) {
  auto listed = [&](const char *field, u32 width) {
    for (const std::string &n : names)
      if (NameIs(field, width, n.c_str())) return true;
    return false;
  };
  for (BlkCntNodeTag &n : ctx->cnts) {
    if (n.name[0] == 0 || !NameIs(n.appName, kAppNameWidth, app->name) || listed(n.name, kCntNameWidth)) continue;
    // Must run before the node is wiped, since the per-process items are found by its index.
    DropCntItems(ctx, appIndex, n.index, 0x03, true);
    std::memset(&n, 0, sizeof n);
  }
  for (u32 k = 0; k < kGMCntCount; ++k) {
    // Records are matched by application id, as they hold no application name, while the nodes
    // above are matched by name.
    BlkGMTokenCntInfoTag *r = CntRecord(ctx, k);
    if (r->name[0] == 0 || r->appId != app->appId || listed(r->name, kCntNameWidth)) continue;
    for (u32 spec : {2u, 1u}) {
      // Cache entries are keyed by the ids in the record, so they have to go before the record is
      // cleared.
      gmCntCacheCertDel(ctx, r->appId, r->cntId, spec);
      for (u32 kind : {2u, 3u, 1u}) gmCntCacheCntObjDel(ctx, r->appId, r->cntId, spec, kind);
    }
    QeMemSafeClear(r, sizeof *r);
  }
}

// The list holds zero-terminated names and ends at an empty one or at len: the six bytes "AB", 0,
// "C", 0, 0 give AB and C. A last name without its zero is cut at len rather than read past it.
std::vector<std::string> SplitNames(const u8 *list, u32 len) {
  std::vector<std::string> names;
  u32 at = 0;
  while (at < len && list[at] != 0) {
    const u32 n = static_cast<u32>(strnlen(reinterpret_cast<const char *>(list + at), len - at));
    names.emplace_back(reinterpret_cast<const char *>(list + at), n);
    at += n + 1;
  }
  return names;
}

// Common entry of the exported operations: the slot must have its context and shared block before
// the application index is turned into a record.
u32 AppRecordOf(u32 slot, u32 app, BlkGMTokenMngInfoTag **ctx, BlkAppIdInfoTag **record) {
  if (u32 rc = Connected(slot, ctx); rc != 0) return rc;
  return gmGetAppInfo(*ctx, app, record);
}

void DropCertificate(BlkGMTokenMngInfoTag *ctx, BlkGMTokenCntInfoTag *r, u32 spec) {
  gmCntCacheCertDel(ctx, r->appId, r->cntId, spec);
}

void DropObjects(BlkGMTokenMngInfoTag *ctx, BlkGMTokenCntInfoTag *r, u32 spec, std::initializer_list<u32> kinds) {
  for (u32 kind : kinds) gmCntCacheCntObjDel(ctx, r->appId, r->cntId, spec, kind);
}

// The parts of one side named by what (0x10 certificate, 0x20 key pair, 0x2000 private attribute file,
// 0x1000 public attribute file).
u32 DeleteSide(BlkGMTokenMngInfoTag *ctx, BlkGMTokenCntInfoTag *r, u32 spec, u32 what) {
  const u32 slot = ctx->slot;
  const u16 app = static_cast<u16>(r->appId), cnt = static_cast<u16>(r->cntId);
  const bool sign = spec == 2;
  BlkGMTokenKeyInfoTag &info = sign ? r->signInfo : r->exchInfo;
  BlkGMTokenKeyAttrTag &attr = sign ? r->signAttr : r->exchAttr;
  u8 *pub = sign ? r->signPubKey : r->exchPubKey;
  const u32 keyFlag = sign ? kCntFlagSignKey : kCntFlagExchKey, certFlag = sign ? kCntFlagSignCert : kCntFlagExchCert;
  auto clearKeyFields = [&] { info.keyBytes = 0, info.algorithm = 0, info.zero6[0] = info.zero6[1] = 0; };
  if (what & 0x10) {
    // Without a certificate the card is not asked, but the fields, the flag and the cache entry
    // are still cleared, so deleting one twice succeeds.
    if (info.certPresent & 1)
      if (u32 rc = GMCos_Ex_DeleteCnt(slot, app, cnt, spec, 16); rc != 0) return rc;
    info.certPresent = 0, info.certLen = 0;
    r->flags &= ~certFlag;
    DropCertificate(ctx, r, spec);
    // The certificate's attribute file goes along with it, and only when its recorded size is not
    // 0; its cached object is kind 1.
    if (attr.sizes[0] != 0) {
      if (u32 rc = GMCos_Ex_AttrFileDelete(slot, app, cnt, sign ? 6 : 3, 0); rc != 0) return rc;
      attr.sizes[0] = 0;
      DropObjects(ctx, r, spec, {1});
    }
  }
  if (what & 0x20) {
    // Needs both halves. Afterwards both present marks are 0, so the 0x2000 and 0x1000 steps below
    // do nothing in the same call.
    if ((info.present & 1) && (info.privatePresent & 1)) {
      if (u32 rc = GMCos_Ex_DeleteCnt(slot, app, cnt, spec, 32); rc != 0) return rc;
      info.present = info.privatePresent = 0;
      clearKeyFields();
      std::memset(pub, 0, kGMPubKeySize);
      r->flags &= ~keyFlag;
      DropObjects(ctx, r, spec, {3, 2});
    }
  }
  // Removes the private half alone; the public key and its flag remain in the record.
  if ((what & 0x2000) && (info.privatePresent & 1)) {
    if (u32 rc = GMCos_Ex_AttrFileDelete(slot, app, cnt, sign ? 5 : 2, 1); rc != 0) return rc;
    info.privatePresent = 0, attr.sizes[2] = 0;
    DropObjects(ctx, r, spec, {3});
  }
  if ((what & 0x1000) && (info.present & 1)) {
    if (u32 rc = GMCos_Ex_AttrFileDelete(slot, app, cnt, sign ? 4 : 1, 1); rc != 0) return rc;
    info.present = 0, attr.sizes[1] = 0;
    std::memset(pub, 0, kGMPubKeySize);
    r->flags &= ~keyFlag;
    DropObjects(ctx, r, spec, {2});
  }
  // Key length and algorithm describe both halves, so they are kept while one of them remains and
  // cleared when the last has gone.
  if ((info.present & 1) == 0 && (info.privatePresent & 1) == 0) clearKeyFields();
  return 0;
}

}  // namespace

QE_API u32 GMConvertCntInfo(const BlkGMTokenKeyInfoTag *info, const BlkGMTokenKeyAttrTag *attr, BlkCntAttrTag *out) {
  if (info == nullptr || attr == nullptr || out == nullptr) return QE_ERR_INVALID_PARAM;
  *out = BlkCntAttrTag{};
  // Only bit 0 of each mark counts. A key pair with its certificate gives 1 + 2 + 4 = 7, a
  // certificate alone gives 4.
  out->flags =
      (info->present & 1 ? 1u : 0u) + (info->privatePresent & 1 ? 2u : 0u) + (info->certPresent & 1 ? 4u : 0u);
  out->algorithm = info->algorithm;
  // For an algorithm other than 0 or 1 the bit count stays 0.
  if (info->algorithm <= 1) out->bits = info->keyBytes * 8u;
  out->certLen = info->certLen;
  out->publicAttr = attr->sizes[1], out->privateAttr = attr->sizes[2], out->certAttr = attr->sizes[0];
  // The sizes are the card's claims, kept in the shared record: one no object can have is bad card data.
  for (u32 size : {out->publicAttr, out->privateAttr, out->certAttr})
    if (!TokenObjectLengthFits(size)) return kTokenBadCardData;
  return 0;
}

// Turns a container index into this process's node and the shared record, loading the record from
// the card if it has not been read. The outputs are optional and are written only on success.
QE_API u32 gmAssertCntInfo2(BlkGMTokenMngInfoTag *ctx, const BlkAppIdInfoTag *app, u32 index, BlkCntNodeTag **nodeOut,
                            BlkGMTokenCntInfoTag **recordOut) {
  if (ctx == nullptr || app == nullptr) return GM_ERR_NOT_FOUND;
  BlkCntNodeTag *node = nullptr;
  // Only the low 16 bits are tested for the dummy container, whose static node is reset on each
  // use.
  if ((index & 0xFFFF) == 0xFFFF) {
    s_blkCntNode = BlkCntNodeTag{0xFFFF, {}, {}};
    node = &s_blkCntNode;
  } else {
    // The index must belong to a node this process already has, as GMCntList, GMCntFind and
    // GMCntCreate set up, and the application must match, so an index from another application is
    // not found.
    for (BlkCntNodeTag &n : ctx->cnts)
      if (n.index == index && n.name[0] != 0 && NameIs(n.appName, kAppNameWidth, app->name)) {
        node = &n;
        break;
      }
  }
  if (node == nullptr) return GM_ERR_NOT_FOUND;
  // The dummy container has the dummy record in every application.
  BlkGMTokenCntInfoTag *record =
      node == &s_blkCntNode ? DummyRecord() : CntShmInfo(ctx, app->appId, node->name, true);
  if (record == nullptr) return GM_ERR_NOT_FOUND;
  if (nodeOut != nullptr) *nodeOut = node;
  if (recordOut != nullptr) *recordOut = record;
  return 0;
}

QE_API u32 gmAssertCntInfo(BlkGMTokenMngInfoTag *ctx, const BlkAppIdInfoTag *app, u32 index,
                           BlkGMTokenCntInfoTag **record) {
  return gmAssertCntInfo2(ctx, app, index, nullptr, record);
}

// Makes sure that a container has both a node here and a shared record, creating whichever is
// missing. The card is asked only when no record exists; keys and certificates are not read at
// this point.
QE_API u32 gmAssertOpenCnt(BlkGMTokenMngInfoTag *ctx, const BlkAppIdInfoTag *app, const char *name,
                           BlkCntNodeTag **nodeOut, BlkGMTokenCntInfoTag **recordOut) {
  if (ctx == nullptr || app == nullptr) return GM_ERR_NOT_FOUND;
  if (name == nullptr || name[0] == 0 || strnlen(name, kCntNameWidth) >= kCntNameWidth) return GM_ERR_PARAM;
  BlkCntNodeTag *node = NodeByName(ctx, app->name, name);
  BlkGMTokenCntInfoTag *record = nullptr;
  // Remembers whether the node was free before this call, so that the error paths wipe only a node
  // taken here and never one already in use.
  bool takenNode = false;
  if (node == nullptr) {
    node = FreeNode(ctx);
    if (node == nullptr) return GM_ERR_NO_ROOM;
    takenNode = true;
  }
  record = CntShmInfo(ctx, app->appId, name, false);
  if (record == nullptr) {
    record = FreeRecord(ctx);
    if (record == nullptr) {
      if (takenNode) std::memset(node, 0, sizeof *node);
      return GM_ERR_NO_ROOM;
    }
    u16 cnt = 0;
    // The card's open both proves that the container exists and yields its id. On failure node and
    // record are zeroed again and remain free.
    if (u32 rc = GMCosCntOpen(ctx->slot, static_cast<u16>(app->appId), name, static_cast<u32>(strlen(name)), &cnt);
        rc != 0) {
      if (takenNode) std::memset(node, 0, sizeof *node);
      std::memset(record, 0, sizeof *record);
      return rc;
    }
    NameRecord(record, app->appId, cnt, name);
  }
  // Named last, once nothing can fail any more.
  if (takenNode) NameNode(node, app->name, name);
  if (nodeOut != nullptr) *nodeOut = node;
  if (recordOut != nullptr) *recordOut = record;
  return 0;
}

// Keeps both sides of a container on one algorithm: the requested one is compared with that of the
// opposite side. With algorithm 0 on the exchange side, asking for 1 on the signing side is a
// mismatch; an empty container accepts either.
QE_API u32 gmtokenCheckCntAlgType(const BlkGMTokenCntInfoTag *record, u32 algorithm, u32 keySpec) {
  if (record == nullptr) return GM_ERR_PARAM;
  // A side counts as used when it holds just one of public key, private key or certificate.
  auto used = [](const BlkGMTokenKeyInfoTag &i) { return (i.present | i.privatePresent | i.certPresent) & 1; };
  const bool sign = used(record->signInfo), exch = used(record->exchInfo);
  if (!sign && !exch) return 0;
  if (keySpec == 2 && exch && record->exchInfo.algorithm != algorithm) return GM_ERR_ALG_MISMATCH;
  if (keySpec == 1 && sign && record->signInfo.algorithm != algorithm) return GM_ERR_ALG_MISMATCH;
  return 0;
}

// Gives the card's own id of the container, as opposed to the index from 0x8000 up that callers
// pass in.
QE_API u32 GMCntGetId(u32 slot, u32 app, u32 cnt, u32 *id) {
  BlkGMTokenMngInfoTag *ctx = nullptr;
  BlkAppIdInfoTag *record = nullptr;
  if (u32 rc = AppRecordOf(slot, app, &ctx, &record); rc != 0) return rc;
  if (id == nullptr) return GM_ERR_PARAM;
  BlkGMTokenCntInfoTag *c = nullptr;
  if (u32 rc = gmAssertCntInfo(ctx, record, cnt, &c); rc != 0) return rc;
  *id = c->cntId;
  return 0;
}

// With indices null only the count is returned. Otherwise count goes in as the number of entries
// that fit, not bytes, and comes back as the number found.
QE_API u32 GMCntList(u32 slot, u32 app, u32 *indices, u32 *count) {
  BlkGMTokenMngInfoTag *ctx = nullptr;
  BlkAppIdInfoTag *record = nullptr;
  if (u32 rc = AppRecordOf(slot, app, &ctx, &record); rc != 0) return rc;
  if (count == nullptr) return GM_ERR_PARAM;
  std::vector<u8> list(kCntListRoom);
  u32 len = kCntListRoom;
  if (u32 rc = GMCosCntEnum(slot, static_cast<u16>(record->appId), list.data(), &len); rc != 0) return rc;
  // The reported length is capped at the buffer's size, so the split cannot run past it.
  const std::vector<std::string> names = SplitNames(list.data(), len < kCntListRoom ? len : kCntListRoom);
  // Dropping vanished containers first frees nodes and records that the loop below may need for
  // new ones.
  RefreshCntList(ctx, app, record, names);
  std::vector<u32> found;
  for (const std::string &n : names) {
    BlkCntNodeTag *node = nullptr;
    // Opening each listed name gives it an index in this process; names already known keep theirs.
    if (u32 rc = gmAssertOpenCnt(ctx, record, n.c_str(), &node, nullptr); rc != 0) return rc;
    found.push_back(node->index);
  }
  if (indices != nullptr && *count < found.size()) return GM_ERR_SHORT_BUFFER;
  if (indices != nullptr && !found.empty()) std::memcpy(indices, found.data(), found.size() * 4);
  *count = static_cast<u32>(found.size());
  return 0;
}

QE_API u32 GMCntListName(u32 slot, u32 app, char *names, u32 *len) {
  BlkGMTokenMngInfoTag *ctx = nullptr;
  BlkAppIdInfoTag *record = nullptr;
  if (u32 rc = AppRecordOf(slot, app, &ctx, &record); rc != 0) return rc;
  if (len == nullptr) return GM_ERR_PARAM;
  if (names != nullptr) std::memset(names, 0, *len);
  if (u32 rc = GMCosCntEnum(slot, static_cast<u16>(record->appId), reinterpret_cast<u8 *>(names), len); rc != 0)
    return rc;
  // A call with names null fetches no list, and refreshing from an empty one would drop every
  // container of the application.
  if (names != nullptr) RefreshCntList(ctx, app, record, SplitNames(reinterpret_cast<const u8 *>(names), *len));
  return 0;
}

// Registers the container if this process has not met it yet, so the returned index can be used at
// once in the other operations.
QE_API u32 GMCntFind(u32 slot, u32 app, const char *name, u32 *index) {
  BlkGMTokenMngInfoTag *ctx = nullptr;
  BlkAppIdInfoTag *record = nullptr;
  if (u32 rc = AppRecordOf(slot, app, &ctx, &record); rc != 0) return rc;
  BlkCntNodeTag *node = nullptr;
  if (u32 rc = gmAssertOpenCnt(ctx, record, name, &node, nullptr); rc != 0) return rc;
  if (index != nullptr) *index = node->index;
  return 0;
}

// A container that is already known by name is no error: its index is returned and the card is not
// asked to create anything.
QE_API u32 GMCntCreate(u32 slot, u32 app, const char *name, u32 *index) {
  BlkGMTokenMngInfoTag *ctx = nullptr;
  BlkAppIdInfoTag *record = nullptr;
  if (u32 rc = AppRecordOf(slot, app, &ctx, &record); rc != 0) return rc;
  if (name == nullptr || name[0] == 0 || strnlen(name, kCntNameWidth) >= kCntNameWidth) return GM_ERR_PARAM;
  BlkCntNodeTag *node = NodeByName(ctx, record->name, name);
  // The container has a shared record but no node in this process, as when another process opened
  // it; only the node is added.
  if (node == nullptr && RecordByName(ctx, record->appId, name) != nullptr) {
    node = FreeNode(ctx);
    if (node == nullptr) return GM_ERR_NO_ROOM;
    NameNode(node, record->name, name);
  }
  if (node == nullptr) {
    node = FreeNode(ctx);
    // Node and record are both found before the card creates anything, so a full table cannot
    // leave a new container on the card without a place here.
    BlkGMTokenCntInfoTag *r = node == nullptr ? nullptr : FreeRecord(ctx);
    if (node == nullptr || r == nullptr) {
      if (node != nullptr) std::memset(node, 0, sizeof *node);
      return GM_ERR_NO_ROOM;
    }
    u16 cnt = 0;
    if (u32 rc = GMCosCntCreate(slot, static_cast<u16>(record->appId), name, static_cast<u32>(strnlen(name, 64)), &cnt);
        rc != 0) {
      // The record needs no such step, since it was zeroed by FreeRecord and has not been named
      // yet.
      std::memset(node, 0, sizeof *node);
      return rc;
    }
    NameNode(node, record->name, name);
    NameRecord(r, record->appId, cnt, name);
    InvalidateTokenInfo(ctx);
  }
  if (index != nullptr) *index = node->index;
  return 0;
}

// The low two bits of what choose the sides (0x02 signing, 0x01 exchange) and the higher bits the
// parts, so 0x22 removes the signing key pair alone. Exactly 0x33 deletes the container itself.
QE_API u32 GMCntDelete(u32 slot, u32 app, u32 cnt, u32 what) {
  BlkGMTokenMngInfoTag *ctx = nullptr;
  BlkAppIdInfoTag *record = nullptr;
  if (u32 rc = AppRecordOf(slot, app, &ctx, &record); rc != 0) return rc;
  BlkCntNodeTag *node = nullptr;
  BlkGMTokenCntInfoTag *r = nullptr;
  if (u32 rc = gmAssertCntInfo2(ctx, record, cnt, &node, &r); rc != 0) return rc;
  if (what == 0x33) {
    if (u32 rc = GMCosCntDelete(slot, static_cast<u16>(record->appId), r->name, static_cast<u32>(strnlen(r->name, 64)));
        rc != 0)
      return rc;
    // Done while the record still holds its ids, which the cache calls use as keys.
    for (u32 spec : {2u, 1u}) {
      DropCertificate(ctx, r, spec);
      DropObjects(ctx, r, spec, {2, 3, 1});
    }
    // Saved because wiping the node also clears its index, which DropCntItems needs afterwards.
    const u32 index = node->index;
    if (node != &s_blkCntNode) std::memset(node, 0, sizeof *node);
    if (r != &s_blkGMCntInfo) QeMemSafeClear(r, sizeof *r);
    if (u32 rc = DropCntItems(ctx, app, index, 0x03, true); rc != 0) return rc;
  } else {
    // Both sides when both bits are set: the caller asked for both, and answering success with one side
    // left on the card would misreport.
    for (u32 spec : {2u, 1u}) {
      if ((what & (spec == 2 ? 0x02 : 0x01)) == 0) continue;
      if (u32 rc = DeleteSide(ctx, r, spec, what); rc != 0) return rc;
    }
    // A removed key pair makes the SM2 contexts of the chosen sides stale; the container's session
    // keys are kept, unlike after a full deletion.
    if (what & 0x20)
      if (u32 rc = DropCntItems(ctx, app, node->index, what & 0x03, false); rc != 0) return rc;
  }
  // Advances the shared counters, which each process can compare with its own copies to notice the
  // change.
  gmSetEvent(ctx, 0x10);
  InvalidateTokenInfo(ctx);
  return 0;
}

QE_API u32 GMCntGetInfo(u32 slot, u32 app, u32 cnt, void *out) {
  BlkGMTokenMngInfoTag *ctx = nullptr;
  BlkAppIdInfoTag *record = nullptr;
  if (u32 rc = AppRecordOf(slot, app, &ctx, &record); rc != 0) return rc;
  if (out == nullptr) return GM_ERR_PARAM;
  BlkGMTokenCntInfoTag *r = nullptr;
  if (u32 rc = gmAssertCntInfo(ctx, record, cnt, &r); rc != 0) return rc;
  // Built locally and copied out only after all checks, so the caller's buffer, which must hold a
  // whole BlkCntInfoTag, is untouched on failure.
  BlkCntInfoTag info{};
  const u32 n = static_cast<u32>(strnlen(r->name, 64));
  std::memcpy(info.name, r->name, n);
  info.nameLen = n;
  if (u32 rc = GMConvertCntInfo(&r->signInfo, &r->signAttr, &info.sign); rc != 0) return rc;
  if (u32 rc = GMConvertCntInfo(&r->exchInfo, &r->exchAttr, &info.exchange); rc != 0) return rc;
  // The lengths come from the shared copy of the records, which every process of the token writes.
  if (!ContainerCertLengthFits(info.sign.certLen) || !ContainerCertLengthFits(info.exchange.certLen))
    return GMCOS_ERR_ANSWER;
  std::memcpy(out, &info, sizeof info);
  return 0;
}
