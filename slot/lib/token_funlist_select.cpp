// Selects a card family's token function list by token type through common hook entries 2 (Fat) and 3 (GM).
#include "common/runtime/qe_result.h"
#include "slot/lib/slot_hooks.h"
#include "slot/lib/slot_record.h"
#include "slot/lib/versioned_table.h"
#include "token/shared/slot_result.h"
#include "token/usb/drv_transport.h"

// The hook fills a local table first, so when it fails the caller's list keeps its contents and
// the hook's code is returned.
QE_API u32 TokenGetFunList(u32 tokenType, BlkTokenFunListTag *list) {
  if (list == nullptr || list->size < 16) return SLOT_ERR_INVALID_ARG;
  PFN_TokenGetFunList filler = nullptr;
  if (tokenType == TOKEN_TYPE_FAT)
    filler = qe::slot::CommonHooks().PlatformFatTokenGetFunList;
  else if (tokenType == TOKEN_TYPE_GM)
    filler = qe::slot::CommonHooks().PlatformGMTokenGetFunList;
  else
    return SLOT_ERR_INVALID_ARG;
  // A hook that has not been set is answered with an error here, before the call would go through
  // a null pointer.
  if (filler == nullptr) return QE_ERR_INVALID_DATA;
  BlkTokenFunListTag local{};
  local.size = kTokenFunListSize;
  local.version = kTokenFunListVersion;
  if (u32 rc = filler(&local); rc != 0) return rc;
  // A caller that declared a shorter table gets only that many bytes.
  return qe::slot::CopyVersionedTable(&local, sizeof local, kTokenFunListVersion, list);
}
