// The application and container a key, file, object or fingerprint operation works on: its index resolved
// to the shared records that carry the card's ids, key information and public keys.
#pragma once

#include "common/crypto/qe_asym_key.h"
#include "common/runtime/qe_types.h"
#include "token/gm/gm_context.h"
#include "token/gm/gm_nodes.h"

namespace qe::gm {

struct AppTarget {
  u32 slot = 0;
  BlkGMTokenMngInfoTag *ctx = nullptr;
  u32 app = 0;                       // application index
  BlkAppNodeTag *node = nullptr;
  BlkAppIdInfoTag *record = nullptr;
  u16 AppId() const { return static_cast<u16>(record->appId); }
};

struct CntTarget : AppTarget {
  u32 cnt = 0;                       // container index
  BlkGMTokenCntInfoTag *cntRecord = nullptr;
  u16 CntId() const { return static_cast<u16>(cntRecord->cntId); }
};

// gmGetInfo, then the application record (opened on the card when needed).
u32 ResolveApp(u32 slot, u32 app, AppTarget *t);
// ResolveApp, then the container record.
u32 ResolveCnt(u32 slot, u32 app, u32 cnt, CntTarget *t);

// Key spec 2 is the signing side, any other value the exchange side.
BlkGMTokenKeyInfoTag &KeyInfo(BlkGMTokenCntInfoTag &r, u32 keySpec);
BlkGMTokenKeyAttrTag &KeyAttr(BlkGMTokenCntInfoTag &r, u32 keySpec);
u8 *PubKeyField(BlkGMTokenCntInfoTag &r, u32 keySpec);
constexpr u32 PubKeyFlag(u32 keySpec) { return keySpec == 2 ? kCntFlagSignKey : kCntFlagExchKey; }
constexpr u32 CertFlag(u32 keySpec) { return keySpec == 2 ? kCntFlagSignCert : kCntFlagExchCert; }

// The container's public key of a key spec (1 or 2) from its record; 0xE060310A when it holds none.
u32 RecordPublicKey(BlkGMTokenCntInfoTag &r, u32 keySpec, BlkAsymKeyTag *key);
// Stores a public key into the record and sets its flag.
void StorePublicKey(BlkGMTokenCntInfoTag &r, u32 keySpec, const BlkAsymKeyTag &key);

// The SM2 context of a container key, added when missing (fresh: replaced by a new one).
u32 Sm2Context(const CntTarget &t, u32 keySpec, bool fresh, BlkGMSm2CtxNodeTag **node);

}  // namespace qe::gm
