/*
 * Resolves slot, application and container indexes to the records GM operations work on, and moves
 * public keys in and out of those records. A target's AppId and CntId read through the resolved
 * pointers, so they may be used only after the matching resolve returned 0.
 */
#include "token/gm/gm_target.h"

#include <cstring>

#include "common/runtime/qe_list.h"
#include "common/runtime/qe_memory.h"
#include "token/shared/token_helpers.h"
#include "token/gm/gm_apps.h"
#include "token/gm/gm_list_items.h"
#include "token/gm/gm_nodes.h"
#include "token/gm/gm_result.h"

namespace qe::gm {

u32 ResolveApp(u32 slot, u32 app, AppTarget *t) {
  t->slot = slot;
  t->app = app;
  if (u32 rc = gmGetInfo(slot, &t->ctx); rc != 0) return rc;
  return gmGetAppInfo2(t->ctx, app, 1, &t->node, &t->record);
}

u32 ResolveCnt(u32 slot, u32 app, u32 cnt, CntTarget *t) {
  // The application comes first because the container lookup needs its context and record.
  if (u32 rc = ResolveApp(slot, app, t); rc != 0) return rc;
  t->cnt = cnt;
  return gmAssertCntInfo(t->ctx, t->record, cnt, &t->cntRecord);
}

BlkGMTokenKeyInfoTag &KeyInfo(BlkGMTokenCntInfoTag &r, u32 keySpec) { return keySpec == 2 ? r.signInfo : r.exchInfo; }
BlkGMTokenKeyAttrTag &KeyAttr(BlkGMTokenCntInfoTag &r, u32 keySpec) { return keySpec == 2 ? r.signAttr : r.exchAttr; }
u8 *PubKeyField(BlkGMTokenCntInfoTag &r, u32 keySpec) { return keySpec == 2 ? r.signPubKey : r.exchPubKey; }

u32 RecordPublicKey(BlkGMTokenCntInfoTag &r, u32 keySpec, BlkAsymKeyTag *key) {
  // KeyInfo takes any value other than 2 as the exchange side, so a bad key spec has to be stopped
  // here.
  if (keySpec != 1 && keySpec != 2) return GM_ERR_PARAM;
  if ((KeyInfo(r, keySpec).present & 1) == 0) return GM_ERR_NO_KEY;
  tokenPubKey2AsymPubKey(PubKeyField(r, keySpec), key);
  // The record lives in memory other processes write: only a well-formed key goes on.
  const bool rsa = key->type == ASYM_ALG_RSA && (key->length == 128 || key->length == 256 || key->length == 512) &&
                   key->body.rsa.eLen >= 1 && key->body.rsa.eLen <= sizeof key->body.rsa.e;
  const bool sm2 = key->type == ASYM_ALG_SM2 && key->length == 32;
  // key is already filled when this refuses it, so callers must ignore its contents on an error.
  return rsa || sm2 ? 0u : GM_ERR_NO_KEY;
}

void StorePublicKey(BlkGMTokenCntInfoTag &r, u32 keySpec, const BlkAsymKeyTag &key) {
  tokenAsymKey2PubKey(&key, PubKeyField(r, keySpec));
  // Other flags stay set. This is not the present bit that RecordPublicKey tests, which is left
  // alone here.
  r.flags |= PubKeyFlag(keySpec);
}

u32 Sm2Context(const CntTarget &t, u32 keySpec, bool fresh, BlkGMSm2CtxNodeTag **node) {
  // Serves both as the search key and as the blank context that is stored.
  BlkGMSm2CtxNodeTag key{};
  key.app = t.app, key.cnt = t.cnt, key.keySpec = keySpec;
  if (!fresh)
    if (*node = FindItem<BlkGMSm2CtxNodeTag>(t.ctx->sm2Contexts, &key, GMSm2CtxCmpNode); *node != nullptr) return 0;
  if (u32 rc = UpdateItem(t.ctx->sm2Contexts, &key, GMSm2CtxCmpNode); rc != 0) return rc;
  *node = FindItem<BlkGMSm2CtxNodeTag>(t.ctx->sm2Contexts, &key, GMSm2CtxCmpNode);
  // key is a local, so the caller is given the list's own item, found by a second search.
  return *node != nullptr ? 0u : QE_ERR_NO_MEMORY;
}

}  // namespace qe::gm
