// The GM family's token function list. Every slot first gets the shared default (0xE0603001, not offered),
// so a caller never meets an empty pointer; then each subject fills the slots of its operations
// (gm_funlist_parts.h). The list's header words stay as the caller wrote them.
#include "token/gm/gm_token.h"

#include "token/gm/gm_apps.h"
#include "token/gm/gm_funlist_parts.h"
#include "token/gm/gm_pin.h"
#include "token/gm/gm_result.h"
#include "token/gm/gm_token_info.h"

namespace {

constexpr u32 kNotOffered = GM_ERR_NOT_SUPPORTED;
constexpr u32 QE_ERR_NOT_SUPPORTED_CODE = 0xE0600013;

}  // namespace

QE_API u32 GMTokenGetFunList(BlkTokenFunListTag *list) {
  if (list == nullptr) return 0xE0600007;
  list->Connect = ReturnsCode<kNotOffered>(list->Connect);
  list->Disconnect = ReturnsCode<kNotOffered>(list->Disconnect);
  list->UpdateState = ReturnsCode<kNotOffered>(list->UpdateState);
  list->PeekEvent = ReturnsCode<kNotOffered>(list->PeekEvent);
  list->SetEvent = ReturnsCode<kNotOffered>(list->SetEvent);
  list->HandleEvent = ReturnsCode<kNotOffered>(list->HandleEvent);
  list->GetVidPid = ReturnsCode<kNotOffered>(list->GetVidPid);
  list->Init = ReturnsCode<kNotOffered>(list->Init);
  list->GetRemoteAuthParam = ReturnsCode<kNotOffered>(list->GetRemoteAuthParam);
  list->InitRemote = ReturnsCode<kNotOffered>(list->InitRemote);
  list->GetInfo = ReturnsCode<kNotOffered>(list->GetInfo);
  list->GetInfoEx = ReturnsCode<kNotOffered>(list->GetInfoEx);
  list->GenRand = ReturnsCode<kNotOffered>(list->GenRand);
  list->GetProtectKeyInfo = ReturnsCode<kNotOffered>(list->GetProtectKeyInfo);
  list->UpdateProtectKey = ReturnsCode<kNotOffered>(list->UpdateProtectKey);
  list->ChangeLabel = ReturnsCode<kNotOffered>(list->ChangeLabel);
  list->GetCharSetList = ReturnsCode<kNotOffered>(list->GetCharSetList);
  list->GetCharSet = ReturnsCode<kNotOffered>(list->GetCharSet);
  list->SetCharSet = ReturnsCode<kNotOffered>(list->SetCharSet);
  list->GetLangIdList = ReturnsCode<kNotOffered>(list->GetLangIdList);
  list->GetLangId = ReturnsCode<kNotOffered>(list->GetLangId);
  list->SetLangId = ReturnsCode<kNotOffered>(list->SetLangId);
  list->SetWarningMsg = ReturnsCode<kNotOffered>(list->SetWarningMsg);
  list->GetWarningMsg = ReturnsCode<kNotOffered>(list->GetWarningMsg);
  list->GetMediaId = ReturnsCode<kNotOffered>(list->GetMediaId);
  list->SendApdu = ReturnsCode<kNotOffered>(list->SendApdu);
  list->Reset = ReturnsCode<kNotOffered>(list->Reset);
  list->SelectFile = ReturnsCode<kNotOffered>(list->SelectFile);
  list->GetParam = ReturnsCode<kNotOffered>(list->GetParam);
  list->SetParam = ReturnsCode<kNotOffered>(list->SetParam);
  list->Set2GSignTimeOut = ReturnsCode<kNotOffered>(list->Set2GSignTimeOut);
  list->GenTempKey = ReturnsCode<kNotOffered>(list->GenTempKey);
  list->UiGetConfig = ReturnsCode<kNotOffered>(list->UiGetConfig);
  list->AppCreate = ReturnsCode<kNotOffered>(list->AppCreate);
  list->AppEnum = ReturnsCode<kNotOffered>(list->AppEnum);
  list->AppDelete = ReturnsCode<kNotOffered>(list->AppDelete);
  list->AppOpen = ReturnsCode<kNotOffered>(list->AppOpen);
  list->AppGetId = ReturnsCode<kNotOffered>(list->AppGetId);
  list->AppClose = ReturnsCode<kNotOffered>(list->AppClose);
  list->AppClearSecureState = ReturnsCode<kNotOffered>(list->AppClearSecureState);
  list->AppGetInfo = ReturnsCode<kNotOffered>(list->AppGetInfo);
  list->CntGetId = ReturnsCode<kNotOffered>(list->CntGetId);
  list->CntList = ReturnsCode<kNotOffered>(list->CntList);
  list->CntListName = ReturnsCode<kNotOffered>(list->CntListName);
  list->CntFind = ReturnsCode<kNotOffered>(list->CntFind);
  list->CntCreate = ReturnsCode<kNotOffered>(list->CntCreate);
  list->CntDelete = ReturnsCode<kNotOffered>(list->CntDelete);
  list->CntGenKey = ReturnsCode<kNotOffered>(list->CntGenKey);
  list->CntWriteCert = ReturnsCode<kNotOffered>(list->CntWriteCert);
  list->CntReadCert = ReturnsCode<kNotOffered>(list->CntReadCert);
  list->CntGetInfo = ReturnsCode<kNotOffered>(list->CntGetInfo);
  list->CntReadPubKey = ReturnsCode<kNotOffered>(list->CntReadPubKey);
  list->CntReadEncryptedPubKey = ReturnsCode<kNotOffered>(list->CntReadEncryptedPubKey);
  list->CntWriteAsymKey = ReturnsCode<kNotOffered>(list->CntWriteAsymKey);
  list->CntEnc = ReturnsCode<kNotOffered>(list->CntEnc);
  list->CntDec = ReturnsCode<kNotOffered>(list->CntDec);
  list->CntSign1G = ReturnsCode<kNotOffered>(list->CntSign1G);
  list->CntSign2G = ReturnsCode<kNotOffered>(list->CntSign2G);
  list->CntVerifySig1G = ReturnsCode<kNotOffered>(list->CntVerifySig1G);
  list->CntVerifySig2G = ReturnsCode<kNotOffered>(list->CntVerifySig2G);
  list->CntEnvImportAsymKey = ReturnsCode<kNotOffered>(list->CntEnvImportAsymKey);
  list->CntGetDevSignature = ReturnsCode<kNotOffered>(list->CntGetDevSignature);
  list->CntReadKeyUsage = ReturnsCode<kNotOffered>(list->CntReadKeyUsage);
  list->CntCheckKeypairMatch = ReturnsCode<kNotOffered>(list->CntCheckKeypairMatch);
  list->VerifyDevAuthKey = ReturnsCode<kNotOffered>(list->VerifyDevAuthKey);
  list->ChangeDevAuthKey = ReturnsCode<kNotOffered>(list->ChangeDevAuthKey);
  list->PinExtConvert = ReturnsCode<kNotOffered>(list->PinExtConvert);
  list->VerifyPin = ReturnsCode<kNotOffered>(list->VerifyPin);
  list->ChangePin = ReturnsCode<kNotOffered>(list->ChangePin);
  list->UnblockPin = ReturnsCode<kNotOffered>(list->UnblockPin);
  list->UnblockPinRemote = ReturnsCode<kNotOffered>(list->UnblockPinRemote);
  list->CachePinGet = ReturnsCode<kNotOffered>(list->CachePinGet);
  list->CachePinSet = ReturnsCode<kNotOffered>(list->CachePinSet);
  list->CachePinClr = ReturnsCode<kNotOffered>(list->CachePinClr);
  list->CachePinClrEx = ReturnsCode<kNotOffered>(list->CachePinClrEx);
  list->GetPinInfo = ReturnsCode<kNotOffered>(list->GetPinInfo);
  list->CachePinInfoClr = ReturnsCode<kNotOffered>(list->CachePinInfoClr);
  list->HashInit = ReturnsCode<kNotOffered>(list->HashInit);
  list->HashUpdate = ReturnsCode<kNotOffered>(list->HashUpdate);
  list->HashFinal = ReturnsCode<kNotOffered>(list->HashFinal);
  list->FileCreate = ReturnsCode<kNotOffered>(list->FileCreate);
  list->FileDelete = ReturnsCode<kNotOffered>(list->FileDelete);
  list->FileFind = ReturnsCode<kNotOffered>(list->FileFind);
  list->FileFindEx = ReturnsCode<kNotOffered>(list->FileFindEx);
  list->FileGetAttr = ReturnsCode<kNotOffered>(list->FileGetAttr);
  list->FileGetAttrEx = ReturnsCode<kNotOffered>(list->FileGetAttrEx);
  list->FileRead = ReturnsCode<kNotOffered>(list->FileRead);
  list->FileWrite = ReturnsCode<kNotOffered>(list->FileWrite);
  list->FileCreateViaName = ReturnsCode<kNotOffered>(list->FileCreateViaName);
  list->FileCreateViaNameEx = ReturnsCode<kNotOffered>(list->FileCreateViaNameEx);
  list->FileEnum = ReturnsCode<kNotOffered>(list->FileEnum);
  list->FileEnumName = ReturnsCode<kNotOffered>(list->FileEnumName);
  list->FileGetName = ReturnsCode<kNotOffered>(list->FileGetName);
  list->SKeyCreate = ReturnsCode<kNotOffered>(list->SKeyCreate);
  list->SKeyCreate2 = ReturnsCode<kNotOffered>(list->SKeyCreate2);
  list->SKeyExport = ReturnsCode<kNotOffered>(list->SKeyExport);
  list->SKeyImport = ReturnsCode<kNotOffered>(list->SKeyImport);
  list->SKeyDestroy = ReturnsCode<kNotOffered>(list->SKeyDestroy);
  list->SKeyOperationInit = ReturnsCode<kNotOffered>(list->SKeyOperationInit);
  list->SKeyOperationUpdate = ReturnsCode<kNotOffered>(list->SKeyOperationUpdate);
  list->SKeyOperationFinal = ReturnsCode<kNotOffered>(list->SKeyOperationFinal);
  list->CntSm2KeyAgreeGenData = ReturnsCode<kNotOffered>(list->CntSm2KeyAgreeGenData);
  list->CntSm2KeyAgreeGenDataAndKey = ReturnsCode<kNotOffered>(list->CntSm2KeyAgreeGenDataAndKey);
  list->CntSm2KeyAgreeGenKey = ReturnsCode<kNotOffered>(list->CntSm2KeyAgreeGenKey);
  list->ObjectList = ReturnsCode<kNotOffered>(list->ObjectList);
  list->ObjectFilter = ReturnsCode<kNotOffered>(list->ObjectFilter);
  list->ObjectRead = ReturnsCode<kNotOffered>(list->ObjectRead);
  list->ObjectWrite = ReturnsCode<kNotOffered>(list->ObjectWrite);
  list->ObjectCreate = ReturnsCode<kNotOffered>(list->ObjectCreate);
  list->ObjectDelete = ReturnsCode<kNotOffered>(list->ObjectDelete);
  list->ObjectGetKeyPairId = ReturnsCode<kNotOffered>(list->ObjectGetKeyPairId);
  list->ObjectGetCntIndex = ReturnsCode<kNotOffered>(list->ObjectGetCntIndex);
  list->SKeyFind = ReturnsCode<kNotOffered>(list->SKeyFind);
  list->SetExtApduMode = ReturnsCode<kNotOffered>(list->SetExtApduMode);
  list->ShareAdminPinInit = ReturnsCode<kNotOffered>(list->ShareAdminPinInit);
  list->BlankDev = ReturnsCode<kNotOffered>(list->BlankDev);
  list->FpRegister = ReturnsCode<kNotOffered>(list->FpRegister);
  list->FpUnregister = ReturnsCode<kNotOffered>(list->FpUnregister);
  list->FpEnum = ReturnsCode<kNotOffered>(list->FpEnum);
  list->FpGetAlias = ReturnsCode<kNotOffered>(list->FpGetAlias);
  list->FpEnumAlias = ReturnsCode<kNotOffered>(list->FpEnumAlias);
  list->FpVerify = ReturnsCode<kNotOffered>(list->FpVerify);
  list->FpVerifyPINToken = ReturnsCode<kNotOffered>(list->FpVerifyPINToken);
  list->FpSetAlias = ReturnsCode<kNotOffered>(list->FpSetAlias);
  list->ChangeMediaId = ReturnsCode<kNotOffered>(list->ChangeMediaId);
  list->SetParamEx = ReturnsCode<kNotOffered>(list->SetParamEx);
  list->GetParamEx = ReturnsCode<kNotOffered>(list->GetParamEx);
  list->GenTempKey = ReturnsCode<QE_ERR_NOT_SUPPORTED_CODE>(list->GenTempKey);
  qe::gm::FillTokenOperations(list);
  qe::gm::FillAppOperations(list);
  qe::gm::FillPinOperations(list);
  qe::gm::FillKeyOperations(list);
  qe::gm::FillFileOperations(list);
  return 0;
}

namespace qe::gm {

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
