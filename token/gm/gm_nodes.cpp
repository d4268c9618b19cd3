/*
 * Supplies the callbacks with which the GM context's lists of files, session keys and SM2 contexts
 * copy, match and free their items, and clears out the items of one application or container. The
 * two Drop functions fill a zeroed key node with just the fields that the chosen compare callback
 * reads, then hand both to the list's delete-all call. A compare callback and its key therefore
 * have to be changed together. A list that does not exist is skipped.
 */
#include "token/gm/gm_nodes.h"

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "common/runtime/qe_memory.h"
#include "token/gm/gm_context.h"
#include "token/gm/gm_list_items.h"

namespace {

// The width bounds the comparison, so a name that fills its array without a terminator is not read
// past its end.
bool SameText(const char *a, const char *b, u32 width) { return strncmp(a, b, width) == 0; }

}  // namespace

QE_API int GMFileCmpNode(void *stored, void *key) {
  const auto *s = static_cast<const BlkGMFileNodeTag *>(stored);
  const auto *k = static_cast<const BlkGMFileNodeTag *>(key);
  if (!SameText(s->appName, k->appName, sizeof s->appName)) return 1;
  // strnlen answers 33 when none of the key's 33 name bytes is zero, which is how a caller asks
  // for a search by handle.
  const bool byHandle = s->name[0] == 0 || strnlen(k->name, sizeof k->name) > 32;
  if (!byHandle && SameText(s->name, k->name, sizeof s->name)) return 0;
  // Also reached when both names are usable but differ, so an equal handle still makes a match
  // within the application.
  return s->handle == k->handle ? 0 : 1;
}

QE_API int GMSymmKeyCmpNode(void *stored, void *key) {
  const auto *s = static_cast<const BlkGMSKeyNodeTag *>(stored);
  const auto *k = static_cast<const BlkGMSKeyNodeTag *>(key);
  return s->keyId == k->keyId && s->cnt == k->cnt && s->app == k->app ? 0 : 1;
}

QE_API int GMSymmKeyNodeCmpAppAndCntIndex(void *stored, void *key) {
  const auto *s = static_cast<const BlkGMSKeyNodeTag *>(stored);
  const auto *k = static_cast<const BlkGMSKeyNodeTag *>(key);
  return s->cnt == k->cnt && s->app == k->app ? 0 : 1;
}

QE_API int GMSm2CtxCmpNode(void *stored, void *key) {
  const auto *s = static_cast<const BlkGMSm2CtxNodeTag *>(stored);
  const auto *k = static_cast<const BlkGMSm2CtxNodeTag *>(key);
  return s->app == k->app && s->cnt == k->cnt && s->keySpec == k->keySpec ? 0 : 1;
}

QE_API int GMSymmKeyDeleteNodeCmpAppIndex(void *stored, void *key) {
  const auto *k = static_cast<const BlkGMSKeyNodeTag *>(key);
  return static_cast<const BlkGMSKeyNodeTag *>(stored)->app == k->app ? 0 : 1;
}

QE_API int GMSm2CtxDeleteNodeCmpAppIndex(void *stored, void *key) {
  const auto *k = static_cast<const BlkGMSm2CtxNodeTag *>(key);
  return static_cast<const BlkGMSm2CtxNodeTag *>(stored)->app == k->app ? 0 : 1;
}

QE_API int GMFileDeleteNodeCmpAppName(void *stored, void *key) {
  const auto *k = static_cast<const BlkGMFileNodeTag *>(key);
  return SameText(static_cast<const BlkGMFileNodeTag *>(stored)->appName, k->appName, sizeof k->appName) ? 0 : 1;
}

QE_API void *GMTokenNewNode(void *item, u32 size) {
  if (item == nullptr) return nullptr;
  void *copy = std::malloc(size);
  // A flat copy: size has to be the full record size, since the item is read for that many bytes.
  if (copy != nullptr) std::memcpy(copy, item, size);
  return copy;
}

QE_API void *GMFileNewNode(void *item) { return GMTokenNewNode(item, sizeof(BlkGMFileNodeTag)); }
QE_API void *GMSymmKeyNewNode(void *item) { return GMTokenNewNode(item, sizeof(BlkGMSKeyNodeTag)); }
QE_API void *GMSm2CtxNewNode(void *item) { return GMTokenNewNode(item, sizeof(BlkGMSm2CtxNodeTag)); }

QE_API u32 GMTokenFreeNode(void *stored) {
  // Wiping comes first because the block must not be touched once it is freed.
  qe::gm::WipeNode(stored);
  std::free(stored);
  return 0;
}

namespace qe::gm {

void WipeNode(void *stored) {
  // The usable size can exceed the size asked for, and the pointer has to be the start of a malloc
  // block, so a node on the stack cannot be passed.
  if (stored != nullptr) QeMemSafeClear(stored, static_cast<u32>(malloc_usable_size(stored)));
}

void DropAppItems(BlkGMTokenMngInfoTag *ctx, u32 appIndex, const char *appName) {
  BlkGMSKeyNodeTag key{};
  key.app = appIndex;
  if (ctx->sessionKeys != nullptr) QeListDeleteAll(ctx->sessionKeys, &key, GMSymmKeyDeleteNodeCmpAppIndex);
  BlkGMSm2CtxNodeTag sm2{};
  sm2.app = appIndex;
  if (ctx->sm2Contexts != nullptr) QeListDeleteAll(ctx->sm2Contexts, &sm2, GMSm2CtxDeleteNodeCmpAppIndex);
  BlkGMFileNodeTag file{};
  // The last byte stays zero from the initialiser. A null appName leaves the key's name empty,
  // which matches just files stored with an empty application name.
  if (appName != nullptr) strncpy(file.appName, appName, sizeof file.appName - 1);
  if (ctx->fileHandles != nullptr) QeListDeleteAll(ctx->fileHandles, &file, GMFileDeleteNodeCmpAppName);
}

u32 DropCntItems(BlkGMTokenMngInfoTag *ctx, u32 appIndex, u32 cntIndex, u32 keySpecMask, bool sessionKeys) {
  // Mask bit 0x02 is the signing key (key spec 2), 0x01 the exchange key (key spec 1).
  for (u32 keySpec : {1u, 2u}) {
    // A mask of 3 drops the contexts of both keys, 2 that of the signing key alone, and 0 leaves
    // them all.
    if ((keySpecMask & keySpec) == 0 || ctx->sm2Contexts == nullptr) continue;
    BlkGMSm2CtxNodeTag key{};
    key.app = appIndex, key.cnt = cntIndex, key.keySpec = keySpec;
    QeListDeleteAll(ctx->sm2Contexts, &key, GMSm2CtxCmpNode);
  }
  if (sessionKeys && ctx->sessionKeys != nullptr) {
    BlkGMSKeyNodeTag key{};
    key.app = appIndex, key.cnt = cntIndex;
    QeListDeleteAll(ctx->sessionKeys, &key, GMSymmKeyNodeCmpAppAndCntIndex);
  }
  return 0;
}

}  // namespace qe::gm
