// SM2 key agreement on the card with a container's SM2 key: the sponsor's temporary key (GenData) and the
// agreed key (GenKey), or the responder's temporary key and agreed key in one step (GenDataAndKey). An agreed
// key stays on the card; the session-key record names it by the card's reference 255.
#include <cstring>

#include "common/runtime/qe_memory.h"
#include "common/runtime/qe_result.h"
#include "token/fat/cos_commands.h"
#include "token/fat/fat_cnt.h"
#include "token/fat/fat_cnt_store.h"
#include "token/fat/fat_connect.h"
#include "token/fat/fat_result.h"
#include "token/fat/fat_token.h"
#include "token/fat/fat_token_files.h"

using namespace qe::fat;

namespace {

constexpr u32 kAgreedKeyRef = 255;

// What an agreement with a container's key starts from: the argument record, the container's SM2 private key
// file and the card code of the symmetric algorithm.
struct Start {
  const BlkFatSm2AgreementTag *args = nullptr;
  BlkFatInfoTag *ctx = nullptr;
  u16 fid = 0;
  u8 code = 0;
};

u32 Begin(u32 slot, u32 app, u32 cnt, u32 keySpec, u32 algorithm, const void *a, const u32 *result, Start *s) {
  s->args = static_cast<const BlkFatSm2AgreementTag *>(a);
  if (s->args == nullptr || result == nullptr) return QE_ERR_INVALID_PARAM;
  if (u32 rc = OpenContainer(slot, app, cnt, &s->ctx); rc != 0) return rc;
  u8 alg = 0;
  if (u32 rc = PrivateKeyOf(s->ctx, CachedRecord(s->ctx, cnt), keySpec, &s->fid, &alg); rc != 0) return rc;
  if (alg != kKeyAlgSm2) return FAT_ERR_NOT_FOUND;
  return SymmAlgId2CosAlgId(algorithm, &s->code);
}

// A session-key record for the key the card agreed.
void RecordAgreedKey(BlkFatInfoTag *ctx, u32 id, u32 app, u32 cnt, u32 algorithm) {
  BlkFatSKeyTag &r = ctx->sessionKeys[id - 1];
  QeMemSafeClear(&r, sizeof r);
  r.flags = 1;
  r.app = app;
  r.cnt = cnt;
  r.alg = algorithm;
  r.cardRef = kAgreedKeyRef;
}

}  // namespace

QE_API u32 FatCntSm2KeyAgreeGenData(u32 slot, u32 app, u32 cnt, u32 keySpec, u32 algorithm, void *a, void *, void *,
                                    void *, void *, u32 *agreementId) {
  Start s;
  if (u32 rc = Begin(slot, app, cnt, keySpec, algorithm, a, agreementId, &s); rc != 0) return rc;
  if (u32 rc = CosSm2KAGenData(slot, s.fid, s.code, s.args->id, s.args->idLen, s.args->tempKey); rc != 0) return rc;
  *agreementId = algorithm;
  return 0;
}

QE_API u32 FatCntSm2KeyAgreeGenDataAndKey(u32 slot, u32 app, u32 cnt, u32 keySpec, u32 algorithm, void *a, void *,
                                          void *, void *, void *, void *, void *, void *, void *, u32 *keyId) {
  Start s;
  if (u32 rc = Begin(slot, app, cnt, keySpec, algorithm, a, keyId, &s); rc != 0) return rc;
  u32 id = 0;
  if (u32 rc = FreeSessionKey(s.ctx, &id); rc != 0) return rc;
  const BlkFatSm2AgreementTag &args = *s.args;
  if (u32 rc = CosSm2KAGenDataAndKey(slot, s.fid, s.code, args.id, args.idLen, args.ownId, args.ownIdLen, args.peerKey,
                                     args.peerTempKey, args.tempKey);
      rc != 0)
    return rc;
  RecordAgreedKey(s.ctx, id, app, cnt, algorithm);
  *keyId = id;
  return 0;
}

QE_API u32 FatCntSm2KeyAgreeGenKey(u32 slot, u32 app, u32 cnt, u32 algorithm, void *a, void *, void *, void *,
                                   u32 *keyId) {
  const auto *args = static_cast<const BlkFatSm2AgreementTag *>(a);
  if (args == nullptr || keyId == nullptr) return QE_ERR_INVALID_PARAM;
  if (u32 rc = CheckApp(app); rc != 0) return rc;
  BlkFatInfoTag *ctx = nullptr;
  if (u32 rc = fatGetInfoWithInit(slot, &ctx); rc != 0) return rc;
  u8 code = 0;
  if (u32 rc = SymmAlgId2CosAlgId(algorithm, &code); rc != 0) return rc;
  u32 id = 0;
  if (u32 rc = FreeSessionKey(ctx, &id); rc != 0) return rc;
  if (u32 rc = CosSm2KAGenKey(slot, args->id, args->idLen, args->peerKey, args->peerTempKey); rc != 0) return rc;
  RecordAgreedKey(ctx, id, app, cnt, algorithm);
  *keyId = id;
  return 0;
}
