// The Fat family's token function list. Slots of operations the family does not offer answer 0xE0603001 (not
// offered) through the shared default, so a caller never meets an empty pointer. Slot 94 is empty.
#include "token/fat/cos_commands.h"
#include "token/fat/fat_cnt.h"
#include "token/fat/fat_token.h"
#include "token/fat/fat_token_files.h"

namespace {

// The list entry passes an untyped pointer while the card command works on a
// BlkCosProtectKeyInfoTag, so this adapter only restores the type. No size comes with the pointer:
// the caller must point it at a record of exactly that type.
u32 GetProtectKeyInfo(u32 slot, void *info) {
  return CosGetProtectKeyInfo(slot, static_cast<BlkCosProtectKeyInfoTag *>(info));
}
// The list entry carries a u32 but the card command takes one byte, so only the low eight bits
// count: 0x0102 arrives as 0x02. SetLangId narrows its value in the same way.
u32 SetCharSet(u32 slot, u32 value) { return CosSetCharSet(slot, static_cast<u8>(value)); }
u32 SetLangId(u32 slot, u32 value) { return CosSetLangId(slot, static_cast<u8>(value)); }

// Has to be a compile-time constant because it is used as a template argument of ReturnsCode
// below.
constexpr u32 kNotOffered = 0xE0603001;

}  // namespace

// Fills the caller's list in place, one field at a time, and sends nothing to the card. The list
// is not cleared first, so a field without an assignment here keeps whatever the caller's memory
// held; a field added to the structure needs a line here too. The compiler checks each function
// against its field's signature, which is why a few entries go through adapters.
QE_API u32 FatTokenGetFunList(BlkTokenFunListTag *list) {
  if (list == nullptr) return 0xE0600007;
  list->Connect = FatTokenConnect;
  // The Fat family sends nothing when it lets a token go, removed or not.
  list->Disconnect = [](u32 slot, u32) { return FatTokenDisconnect(slot); };
  list->UpdateState = FatTokenUpdateState;
  list->PeekEvent = FatTokenPeekEvent;
  list->SetEvent = FatTokenSetEvent;
  list->HandleEvent = FatTokenHandleEvent;
  list->GetVidPid = FatTokenGetVidPid;
  list->Init = FatTokenInit;
  list->GetRemoteAuthParam = FatTokenGetRemoteAuthParam;
  list->InitRemote = FatTokenInitRemote;
  list->GetInfo = FatTokenGetInfo;
  list->GetInfoEx = FatTokenGetInfoEx;
  list->GenRand = FatTokenGenRand;
  list->GetProtectKeyInfo = GetProtectKeyInfo;
  list->UpdateProtectKey = FatTokenUpdateProtectKey;
  list->ChangeLabel = FatTokenChangeLabel;
  // The Cos functions whose signatures already match the field are entered directly; only the two
  // setters with a byte argument need the adapters above.
  list->GetCharSetList = CosGetCharSetList;
  list->GetCharSet = CosGetCharSet;
  list->SetCharSet = SetCharSet;
  list->GetLangIdList = CosGetLangIdList;
  list->GetLangId = CosGetLangId;
  list->SetLangId = SetLangId;
  list->SetWarningMsg = FatTokenSetWarningMsg;
  list->GetWarningMsg = FatTokenGetWarningMsg;
  list->GetMediaId = FatTokenGetMediaId;
  list->SendApdu = FatTokenSendApdu;
  list->Reset = FatTokenReset;
  list->SelectFile = FatTokenSelectFile;
  list->GetParam = FatTokenGetParam;
  list->SetParam = FatTokenSetParam;
  list->Set2GSignTimeOut = FatTokenSet2GSignTimeOut;
  list->UiGetConfig = FatTokenUiGetConfig;
  list->AppGetInfo = FatAppGetInfo;
  list->VerifyDevAuthKey = FatTokenVerifyDevAuthKey;
  list->ChangeDevAuthKey = FatTokenChangeDevAuthKey;
  list->PinExtConvert = FatPinExtConvert;
  list->VerifyPin = FatTokenVerifyPin;
  list->ChangePin = FatTokenChangePin;
  list->UnblockPin = FatTokenUnblockPin;
  list->UnblockPinRemote = FatTokenUnblockPinRemote;
  list->CachePinGet = FatTokenCachePinGet;
  list->CachePinSet = FatTokenCachePinSet;
  list->CachePinClr = FatTokenCachePinClr;
  list->CachePinClrEx = FatTokenCachePinClrEx;
  list->GetPinInfo = FatTokenGetPinInfo;
  list->CachePinInfoClr = FatTokenCachePinInfoClr;
  // Set to null, unlike the operations at the end that get a function returning a code, so a
  // caller has to test this pointer before calling through it.
  list->SKeyCreate2 = nullptr;
  // Applications, containers and keys, card hashing, files, session keys, key agreement and objects.
  list->GenTempKey = FatTokenGenTempKey;
  list->AppCreate = FatAppCreate;
  list->AppEnum = FatAppEnum;
  list->AppDelete = FatAppDelete;
  list->AppOpen = FatAppOpen;
  list->AppGetId = FatAppGetId;
  list->AppClose = FatAppClose;
  list->AppClearSecureState = FatAppClearSecureState;
  list->CntGetId = FatCntGetId;
  list->CntList = FatCntList;
  list->CntListName = FatCntListName;
  list->CntFind = FatCntFind;
  list->CntCreate = FatCntCreate;
  list->CntDelete = FatCntDelete;
  list->CntGenKey = FatCntGenKey;
  list->CntWriteCert = FatCntWriteCert;
  list->CntReadCert = FatCntReadCert;
  list->CntGetInfo = FatCntGetInfo;
  list->CntReadPubKey = FatCntReadPubKey;
  list->CntReadEncryptedPubKey = FatCntReadEncryptedPubKey;
  list->CntWriteAsymKey = FatCntWriteAsymKey;
  list->CntEnc = FatCntEnc;
  list->CntDec = FatCntDec;
  list->CntSign1G = FatCntSign1G;
  list->CntSign2G = FatCntSign2G;
  list->CntVerifySig1G = FatCntVerifySig1G;
  list->CntVerifySig2G = FatCntVerifySig2G;
  list->CntEnvImportAsymKey = FatCntEnvImportAsymKey;
  list->CntGetDevSignature = FatCntGetDevSignature;
  list->CntReadKeyUsage = FatCntReadKeyUsage;
  list->CntCheckKeypairMatch = FatCntCheckKeypairMatch;
  list->HashInit = FatTokenHashInit;
  list->HashUpdate = FatTokenHashUpdate;
  list->HashFinal = FatTokenHashFinal;
  // The handles given out by the create, find and enumerate entries are what the other file
  // entries take: id 0x3000 in the second region has the handle 0x80003000. Entries with an app
  // argument also check the application index, while FileCreate, FileFind, FileGetAttr,
  // FileCreateViaName and FileEnum have none.
  list->FileCreate = FatFileCreate;
  list->FileDelete = FatFileDelete;
  list->FileFind = FatFileFind;
  list->FileFindEx = FatFileFindEx;
  list->FileGetAttr = FatFileGetAttr;
  list->FileGetAttrEx = FatFileGetAttrEx;
  list->FileRead = FatFileRead;
  list->FileWrite = FatFileWrite;
  list->FileCreateViaName = FatFileCreateViaName;
  // Turns access rights into a region and then works as FileCreateViaName. Rights of 255 for both,
  // or rights with neither bit of 0x11 set, choose type 1; 17 for both chooses type 2.
  list->FileCreateViaNameEx = FatFileCreateViaNameEx;
  list->FileEnum = FatFileEnum;
  list->FileEnumName = FatFileEnumName;
  list->FileGetName = FatFileGetName;
  list->SKeyCreate = FatSKeyCreate;
  list->SKeyExport = FatSKeyExport;
  list->SKeyImport = FatSKeyImport;
  list->SKeyDestroy = FatSKeyDestroy;
  list->SKeyOperationInit = FatSKeyOperationInit;
  list->SKeyOperationUpdate = FatSKeyOperationUpdate;
  list->SKeyOperationFinal = FatSKeyOperationFinal;
  list->CntSm2KeyAgreeGenData = FatCntSm2KeyAgreeGenData;
  list->CntSm2KeyAgreeGenDataAndKey = FatCntSm2KeyAgreeGenDataAndKey;
  list->CntSm2KeyAgreeGenKey = FatCntSm2KeyAgreeGenKey;
  list->ObjectList = FatObjectList;
  list->ObjectFilter = FatObjectFilter;
  list->ObjectRead = FatObjectRead;
  list->ObjectWrite = FatObjectWrite;
  list->ObjectCreate = FatObjectCreate;
  list->ObjectDelete = FatObjectDelete;
  list->ObjectGetKeyPairId = FatObjectGetKeyPairId;
  list->ObjectGetCntIndex = FatObjectGetCntIndex;
  list->SKeyFind = FatTokenSKeyFind;
  // Not offered by the family.
  list->SetExtApduMode = ReturnsCode<kNotOffered>(list->SetExtApduMode);
  // The field is handed in beside the code so that the resulting function has that field's own
  // signature. Each line must therefore name the same field on both sides.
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
  // These two are real functions although they follow the refused operations; the order of the
  // assignments has no effect, as each field is set once.
  list->SetParamEx = FatTokenSetParamEx;
  list->GetParamEx = FatTokenGetParamEx;
  return 0;
}
