// The GM family's token function list: each subject fills the slots of its operations (gm_funlist_parts.h),
// the operations the card does not offer included, so all 127 slots are set and a caller never meets an
// empty pointer. The list's header words stay as the caller wrote them.
#include "token/gm/gm_token.h"

#include "token/gm/gm_apps.h"
#include "token/gm/gm_funlist_parts.h"
#include "token/gm/gm_pin.h"
#include "token/gm/gm_result.h"
#include "token/gm/gm_token_info.h"

// Rejects a null list with 0xE0600007, then passes the caller's structure through six fillers that
// return nothing, so the null check is the one failure reported here. The three fillers defined
// below only store function addresses: they allocate nothing and send nothing to a card. The calls
// run in sequence on the same memory, so if two fillers ever set the same slot, the later one
// wins.
QE_API u32 GMTokenGetFunList(BlkTokenFunListTag *list) {
  if (list == nullptr) return 0xE0600007;
  qe::gm::FillTokenOperations(list);
  qe::gm::FillAppOperations(list);
  qe::gm::FillPinOperations(list);
  qe::gm::FillKeyOperations(list);
  qe::gm::FillFileOperations(list);
  qe::gm::FillNotOfferedOperations(list);
  return 0;
}

namespace qe::gm {

// Does not test list itself and relies on the null check in GMTokenGetFunList. Slots are assigned
// by member name, so the compiler checks each function's signature against its slot.
void FillTokenOperations(BlkTokenFunListTag *list) {
  list->Connect = GMTokenConnect;
  list->Disconnect = GMTokenDisconnect;
  list->UpdateState = GMTokenUpdateState;
  list->PeekEvent = GMTokenPeekEvent;
  list->SetEvent = GMTokenSetEvent;
  list->HandleEvent = GMTokenHandleEvent;
  list->GetVidPid = GMTokenGetVidPid;
  list->Init = GMTokenInit;
  list->GetInfo = GMTokenGetInfo;
  list->GenRand = GMTokenGenRand;
  list->ChangeLabel = GMTokenChangeLabel;
  list->SetWarningMsg = GMTokenSetWarningMsg;
  list->GetWarningMsg = GMTokenGetWarningMsg;
  list->GetMediaId = GMTokenGetMediaId;
  list->SendApdu = GMTokenSendApdu;
  list->Reset = GMTokenReset;
  list->UiGetConfig = GMTokenUiGetConfig;
  list->SetExtApduMode = GMTokenSetExtApduMode;
  list->BlankDev = GMTokenBlankDev;
  list->ChangeMediaId = GMTokenChangeMediaId;
}

// Nothing clears the list beforehand: a slot that no filler assigns would keep whatever the
// caller's memory held, so a new member needs an assignment in one of the fillers.
void FillAppOperations(BlkTokenFunListTag *list) {
  list->AppCreate = GMAppCreate;
  list->AppEnum = GMAppEnum;
  list->AppDelete = GMAppDelete;
  list->AppOpen = GMAppOpen;
  list->AppGetId = GMAppGetId;
  list->AppClose = GMAppClose;
  list->AppClearSecureState = GMAppClearSecureState;
  list->AppGetInfo = GMAppGetInfo;
  list->CntGetId = GMCntGetId;
  list->CntList = GMCntList;
  list->CntListName = GMCntListName;
  list->CntFind = GMCntFind;
  list->CntCreate = GMCntCreate;
  list->CntDelete = GMCntDelete;
  list->CntGetInfo = GMCntGetInfo;
}

// PinExtConvert receives GMPinExtConvert, not one of the PlatformGMPinExtConvert functions. Those
// belong to the separate hook table, and swapping that table leaves the pointers stored here
// unchanged.
void FillPinOperations(BlkTokenFunListTag *list) {
  list->GetRemoteAuthParam = GMTokenGetRemoteAuthParam;
  list->VerifyDevAuthKey = GMTokenVerifyDevAuthKey;
  list->ChangeDevAuthKey = GMTokenChangeDevAuthKey;
  list->PinExtConvert = GMPinExtConvert;
  list->VerifyPin = GMTokenVerifyPin;
  list->ChangePin = GMTokenChangePin;
  list->UnblockPin = GMTokenUnblockPin;
  list->UnblockPinRemote = GMTokenUnblockPinRemote;
  list->CachePinGet = GMTokenCachePinGet;
  list->CachePinSet = GMTokenCachePinSet;
  list->CachePinClr = GMTokenCachePinClr;
  list->CachePinClrEx = GMTokenCachePinClrEx;
  list->GetPinInfo = GMTokenGetPinInfo;
  list->CachePinInfoClr = GMTokenCachePinInfoClr;
  list->ShareAdminPinInit = GMTokenShareAdminPinInit;
}

}  // namespace qe::gm
