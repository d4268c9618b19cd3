// What the key, file, object and fingerprint operations keep per process and per application, as the
// connection, application and PIN operations reach it. The lists stay empty and no fingerprint information
// is held until those operations fill them; their owners replace this file.
#include "token/gm/gm_context.h"
#include "token/gm/gm_result.h"

namespace qe::gm {

void DropAppItems(BlkGMTokenMngInfoTag *, u32, const char *) {}

u32 DropCntItems(BlkGMTokenMngInfoTag *, u32, u32, u32, bool) { return 0; }

u32 FpInfoWithCache(BlkGMTokenMngInfoTag *, BlkAppIdInfoTag *, bool, u32 *, u32 *, u32 *) {
  return GM_ERR_NOT_SUPPORTED;
}

bool HasUserFingerprints(BlkGMTokenMngInfoTag *, BlkAppIdInfoTag *) { return false; }

}  // namespace qe::gm
