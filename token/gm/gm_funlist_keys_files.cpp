// The GM function-list slots of keys, signing and session keys (slots 47 to 63, 93 to 103) and of files,
// objects and fingerprints (slots 81 to 92, 104 to 111, 116 to 123). Slots of operations the family does not
// offer (button-confirmed signing, the device signature, the Fat-style file slots, hashing on the card) are
// filled in gm_not_offered.cpp.
#include "token/gm/gm_files.h"
#include "token/gm/gm_fp.h"
#include "token/gm/gm_funlist_parts.h"
#include "token/gm/gm_keys.h"
#include "token/gm/gm_objects.h"

namespace qe::gm {

void FillKeyOperations(BlkTokenFunListTag *list) {
  list->CntGenKey = GMCntGenKey;
  list->CntWriteCert = GMCntWriteCert;
  list->CntReadCert = GMCntReadCert;
  list->CntReadPubKey = GMCntReadPubKey;
  list->CntWriteAsymKey = GMCntWriteAsymKey;
  list->CntEnc = GMCntEnc;
  list->CntDec = GMCntDec;
  list->CntSign1G = GMCntSign1G;
  list->CntVerifySig1G = GMCntVerifySig1G;
  list->CntVerifySig2G = GMCntVerifySig2G;
  list->CntEnvImportAsymKey = GMCntEnvImportAsymKey;
  list->CntReadKeyUsage = GMCntReadKeyUsage;
  list->SKeyCreate = GMSKeyCreate;
  list->SKeyCreate2 = GMSKeyCreate2;
  list->SKeyExport = GMSKeyExport;
  list->SKeyImport = GMSKeyImport;
  list->SKeyDestroy = GMSKeyDestroy;
  list->SKeyOperationInit = GMSKeyOperationInit;
  list->SKeyOperationUpdate = GMSKeyOperationUpdate;
  list->SKeyOperationFinal = GMSKeyOperationFinal;
  list->CntSm2KeyAgreeGenData = GMCntSm2KeyAgreeGenData;
  list->CntSm2KeyAgreeGenDataAndKey = GMCntSm2KeyAgreeGenDataAndKey;
  list->CntSm2KeyAgreeGenKey = GMCntSm2KeyAgreeGenKey;
}

void FillFileOperations(BlkTokenFunListTag *list) {
  list->FileDelete = GMFileDelete;
  list->FileFindEx = GMFileFindEx;
  list->FileGetAttrEx = GMFileGetAttrEx;
  list->FileRead = GMFileRead;
  list->FileWrite = GMFileWrite;
  list->FileCreateViaNameEx = GMFileCreateViaNameEx;
  list->FileEnumName = GMFileEnumName;
  list->FileGetName = GMFileGetName;
  list->ObjectList = GMObjectList;
  list->ObjectFilter = GMObjectFilter;
  list->ObjectRead = GMObjectRead;
  list->ObjectWrite = GMObjectWrite;
  list->ObjectCreate = GMObjectCreate;
  list->ObjectDelete = GMObjectDelete;
  list->ObjectGetKeyPairId = GMObjectGetKeyPairId;
  list->ObjectGetCntIndex = GMObjectGetCntIndex;
  list->FpRegister = GMFpRegister;
  list->FpUnregister = GMFpUnregister;
  list->FpEnum = GMFpEnum;
  list->FpGetAlias = GMFpGetAlias;
  list->FpEnumAlias = GMFpEnumAlias;
  list->FpVerify = GMFpVerify;
  list->FpVerifyPINToken = GMFpVerifyPINToken;
  list->FpSetAlias = GMFpSetAlias;
}

}  // namespace qe::gm
