#include "token/gm/gm_nodes.h"

#include <cstring>

namespace {

bool SameText(const char *a, const char *b, u32 width) { return strncmp(a, b, width) == 0; }

}  // namespace

QE_API int GMFileCmpNode(void *stored, void *key) {
  const auto *s = static_cast<const BlkGMFileNodeTag *>(stored);
  const auto *k = static_cast<const BlkGMFileNodeTag *>(key);
  if (!SameText(s->appName, k->appName, sizeof s->appName)) return 1;
  const bool byHandle = s->name[0] == 0 || strnlen(k->name, sizeof k->name) > 32;
  if (!byHandle && SameText(s->name, k->name, sizeof s->name)) return 0;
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
