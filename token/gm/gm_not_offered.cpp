// The GM operations the card does not offer, and the slots of the function list they hold.
#include "token/gm/gm_not_offered.h"

#include "common/runtime/qe_result.h"
#include "token/gm/gm_funlist_parts.h"
#include "token/gm/gm_result.h"

// The parameters are unnamed because none is read: null pointers and unknown slots get the same
// code, and output buffers and lengths keep what the caller had in them.
QE_API u32 GMTokenInitRemote(u32, const BlkRemoteAuthParamTag *, const void *, u8 *, u32 *) {
  return GM_ERR_NOT_SUPPORTED;
}
QE_API u32 GMTokenGetInfoEx(u32, u8 *) { return GM_ERR_NOT_SUPPORTED; }
QE_API u32 GMTokenGetProtectKeyInfo(u32, void *) { return GM_ERR_NOT_SUPPORTED; }
QE_API u32 GMTokenUpdateProtectKey(u32, const void *) { return GM_ERR_NOT_SUPPORTED; }
// The count is not set to zero, so a caller making a size query has to go by the result code and
// not by the count.
QE_API u32 GMTokenGetCharSetList(u32, u32 *, u32 *) { return GM_ERR_NOT_SUPPORTED; }
QE_API u32 GMTokenGetCharSet(u32, u32 *) { return GM_ERR_NOT_SUPPORTED; }
QE_API u32 GMTokenSetCharSet(u32, u32) { return GM_ERR_NOT_SUPPORTED; }
QE_API u32 GMTokenGetLangIdList(u32, u32 *, u32 *) { return GM_ERR_NOT_SUPPORTED; }
QE_API u32 GMTokenGetLangId(u32, u32 *) { return GM_ERR_NOT_SUPPORTED; }
QE_API u32 GMTokenSetLangId(u32, u32) { return GM_ERR_NOT_SUPPORTED; }
QE_API u32 GMTokenSelectFile(u32, u32) { return GM_ERR_NOT_SUPPORTED; }
QE_API u32 GMTokenGetParam(u32, void *) { return GM_ERR_NOT_SUPPORTED; }
QE_API u32 GMTokenSetParam(u32, const void *) { return GM_ERR_NOT_SUPPORTED; }
QE_API u32 GMTokenSet2GSignTimeOut(u32, u32) { return GM_ERR_NOT_SUPPORTED; }
QE_API u32 GMCntReadEncryptedPubKey(u32, u32, const u32 *, const void *, u8 *, u32 *) { return GM_ERR_NOT_SUPPORTED; }
QE_API u32 GMCntSign2G(u32, u32, u32, u32, u32 *, void *, void *) { return GM_ERR_NOT_SUPPORTED; }
QE_API u32 GMCntGetDevSignature(u32, u32, u32, u32, void *) { return GM_ERR_NOT_SUPPORTED; }
// The match word is left unwritten; a caller that ignores the result code would read its own old
// value as the verdict.
QE_API u32 GMCntCheckKeypairMatch(u32, u32, u32, u32, u32 *) { return GM_ERR_NOT_SUPPORTED; }
// Init, update and final each refuse on their own, with no hash state kept between them, so the
// order of calls makes no difference.
QE_API u32 GMTokenHashInit(u32, u32, const u8 *, u32) { return GM_ERR_NOT_SUPPORTED; }
QE_API u32 GMTokenHashUpdate(u32, u32, const u8 *, u32, void *, void *) { return GM_ERR_NOT_SUPPORTED; }
QE_API u32 GMTokenHashFinal(u32, u32, const u8 *, u32, u8 *, u32 *) { return GM_ERR_NOT_SUPPORTED; }
QE_API u32 GMFileCreate(u32, const void *, u32 *) { return GM_ERR_NOT_SUPPORTED; }
QE_API u32 GMFileFind(u32, u32, u32 *) { return GM_ERR_NOT_SUPPORTED; }
QE_API u32 GMFileGetAttr(u32, u32, void *) { return GM_ERR_NOT_SUPPORTED; }
QE_API u32 GMFileCreateViaName(u32, const char *, u32, u32, u32 *) { return GM_ERR_NOT_SUPPORTED; }
QE_API u32 GMFileEnum(u32, u32, u32 *, u32 *) { return GM_ERR_NOT_SUPPORTED; }
QE_API u32 GMTokenSKeyFind(u32, u32, u32, const BlkSKeyImportInfoTag *, u32 *) { return GM_ERR_NOT_SUPPORTED; }
QE_API u32 GMTokenSetParamEx(u32, u32, const void *) { return GM_ERR_NOT_SUPPORTED; }
QE_API u32 GMTokenGetParamEx(u32, u32, u32 *, u32 *) { return GM_ERR_NOT_SUPPORTED; }
// Answers the QE_ code, unlike the GM_ERR_NOT_SUPPORTED of the functions above; a caller that
// tests for one value does not catch the other.
QE_API u32 GMTokenGenTempKey(u32, u32, u32, BlkAsymKeyTag *) { return QE_ERR_NOT_SUPPORTED; }

namespace qe::gm {

// Writes just the slots named here and leaves the rest of the list as it was, so the remaining
// operations have to be set elsewhere. If another step sets one of these slots too, the later
// assignment wins. The list pointer must not be null.
void FillNotOfferedOperations(BlkTokenFunListTag *list) {
  // Each slot gets a real function instead of a null pointer, so a call through it returns a code.
  // The assignments carry no cast, which lets the compiler reject a function whose signature does
  // not fit its slot.
  list->InitRemote = GMTokenInitRemote;
  list->GetInfoEx = GMTokenGetInfoEx;
  list->GetProtectKeyInfo = GMTokenGetProtectKeyInfo;
  list->UpdateProtectKey = GMTokenUpdateProtectKey;
  list->GetCharSetList = GMTokenGetCharSetList;
  list->GetCharSet = GMTokenGetCharSet;
  list->SetCharSet = GMTokenSetCharSet;
  list->GetLangIdList = GMTokenGetLangIdList;
  list->GetLangId = GMTokenGetLangId;
  list->SetLangId = GMTokenSetLangId;
  list->SelectFile = GMTokenSelectFile;
  list->GetParam = GMTokenGetParam;
  list->SetParam = GMTokenSetParam;
  list->Set2GSignTimeOut = GMTokenSet2GSignTimeOut;
  // The one slot in this group whose function answers the differing code.
  list->GenTempKey = GMTokenGenTempKey;
  list->CntReadEncryptedPubKey = GMCntReadEncryptedPubKey;
  list->CntSign2G = GMCntSign2G;
  list->CntGetDevSignature = GMCntGetDevSignature;
  list->CntCheckKeypairMatch = GMCntCheckKeypairMatch;
  list->HashInit = GMTokenHashInit;
  list->HashUpdate = GMTokenHashUpdate;
  list->HashFinal = GMTokenHashFinal;
  list->FileCreate = GMFileCreate;
  list->FileFind = GMFileFind;
  list->FileGetAttr = GMFileGetAttr;
  list->FileCreateViaName = GMFileCreateViaName;
  list->FileEnum = GMFileEnum;
  list->SKeyFind = GMTokenSKeyFind;
  list->SetParamEx = GMTokenSetParamEx;
  list->GetParamEx = GMTokenGetParamEx;
}

}  // namespace qe::gm
