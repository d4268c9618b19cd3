/*
 * Turns calls on a PKCS#11 function list into requests to one process-wide answer source.
 * HostileModule stores the source and hands out the static list; an entry then asks Next for a
 * result and a number, writes at most the caller's room and reports the number unchanged. Calls
 * without output come from ResultOnly, those with an output buffer pass through Hand, and
 * unsupported ones leave the source alone. HostileModule has to run first, because the source
 * pointer is null until then.
 */
#include "sim/karnelo/hostile_p11.h"

#include <algorithm>
#include <cstring>

namespace talv::sim::p11 {

namespace {

// Not owned: the source must outlive the calls made through the list. A later HostileModule call
// also redirects lists handed out earlier, as they are the same object.
AnswerSource* g_source = nullptr;

Answer Next(std::string_view function) { return g_source->Next(function); }

// Draws exactly as many bytes from the source as it writes, which keeps scripted input in step.
void Fill(void* to, CK_ULONG room, CK_ULONG claimed) {
  auto* bytes = static_cast<uint8_t*>(to);
  for (CK_ULONG i = 0; i < std::min(room, claimed); ++i) bytes[i] = g_source->Byte();
}

// The calls that answer only a result, and those the client never makes.
template <class F, const char* kName>
struct ResultOnly;
// Matching on the pointer type takes the parameters from the header's own typedef, so Call fits
// its place in the list. The answer's number is dropped.
template <class... Args, const char* kName>
struct ResultOnly<CK_RV (*)(Args...), kName> {
  static CK_RV Call(Args...) { return Next(kName).rv; }
};
template <class F>
struct Unsupported;
template <class... Args>
struct Unsupported<CK_RV (*)(Args...)> {
  // Takes no answer, so a call here does not shift a scripted sequence.
  static CK_RV Call(Args...) { return CKR_FUNCTION_NOT_SUPPORTED; }
};
// A string literal cannot be a template argument, but a named static array can. NAME(Login)
// defines kLogin as "C_Login", which RESULT(Login) picks up.
#define NAME(name) constexpr char k##name[] = "C_" #name;
#define RESULT(name) ResultOnly<CK_C_##name, k##name>::Call
#define UNSUPPORTED(name) Unsupported<CK_C_##name>::Call
NAME(Initialize)
NAME(Finalize)
NAME(SetPIN)
NAME(CloseSession)
NAME(CloseAllSessions)
NAME(Login)
NAME(Logout)
NAME(DestroyObject)
NAME(FindObjectsInit)
NAME(FindObjectsFinal)
NAME(EncryptInit)
NAME(DecryptInit)
NAME(DigestInit)
NAME(SignInit)
NAME(VerifyInit)
NAME(Verify)
NAME(Encrypt)
NAME(Decrypt)
NAME(Digest)
NAME(Sign)
NAME(EncryptUpdate)
NAME(DecryptUpdate)
NAME(EncryptFinal)
NAME(DecryptFinal)
constexpr char kPackageP7[] = "PackageP7";
constexpr char kConvertP7[] = "ConvertP7";

// Writes up to the room and claims the answer's number as the length.
CK_RV Hand(const Answer& a, CK_BYTE* out, CK_ULONG* length) {
  if (length == nullptr) return a.rv;
  // The length is still the caller's room here, so the fill must come before the claim overwrites
  // it. A room of 16 and a number of 40 give 16 bytes and a length of 40, with the source's result
  // unchanged. A null buffer gets the length only.
  if (out != nullptr) Fill(out, *length, a.number);
  *length = a.number;
  return a.rv;
}
// (session, in, in length, out, out length): the one-call and update calls, and the vendor's packing.
template <const char* kName>
CK_RV Output(CK_SESSION_HANDLE, CK_BYTE*, CK_ULONG, CK_BYTE* out, CK_ULONG* length) {
  return Hand(Next(kName), out, length);
}
template <const char* kName>
CK_RV Final(CK_SESSION_HANDLE, CK_BYTE* out, CK_ULONG* length) {
  return Hand(Next(kName), out, length);
}
CK_RV ConvertP7(CK_BYTE*, CK_ULONG, CK_BYTE* out, CK_ULONG* length) { return Hand(Next(kConvertP7), out, length); }

CK_RV GetInfo(CK_INFO* info) {
  const Answer a = Next("C_GetInfo");
  if (info == nullptr) return a.rv;
  // Cryptoki texts are blank-padded without a NUL, so spaces go in first and the maker's name over
  // them. Fields not set below keep the 0x20 bytes.
  std::memset(info, ' ', sizeof *info);
  info->cryptokiVersion = {2, 40};
  info->flags = 0;
  const std::string_view maker = a.number % 2 == 1 ? "Karnelo Corporation" : "Another Maker";
  std::memcpy(info->manufacturerID, maker.data(), maker.size());
  return a.rv;
}

CK_RV GetFunctionList(CK_FUNCTION_LIST** list);

CK_RV GetSlotList(CK_BBOOL, CK_SLOT_ID* slots, CK_ULONG* count) {
  const Answer a = Next("C_GetSlotList");
  if (count == nullptr) return a.rv;
  // The incoming count is the room: with room for 2 and a number of 5, slots 1 and 2 are written
  // and 5 is reported.
  if (slots != nullptr)
    for (CK_ULONG i = 0; i < std::min(*count, a.number); ++i) slots[i] = i + 1;
  *count = a.number;
  return a.rv;
}

CK_RV GetTokenInfo(CK_SLOT_ID, CK_TOKEN_INFO* info) {
  const Answer a = Next("C_GetTokenInfo");
  // Fills the whole struct, texts and counters alike; the answer's number goes unused.
  if (info != nullptr) Fill(info, sizeof *info, sizeof *info);
  return a.rv;
}

CK_RV OpenSession(CK_SLOT_ID, CK_FLAGS, void*, CK_NOTIFY, CK_SESSION_HANDLE* session) {
  const Answer a = Next("C_OpenSession");
  // Written even when the result is an error, and a zero, the invalid handle, is passed on too.
  if (session != nullptr) *session = a.number;
  return a.rv;
}

CK_RV GetSessionInfo(CK_SESSION_HANDLE, CK_SESSION_INFO* info) {
  const Answer a = Next("C_GetSessionInfo");
  if (info != nullptr) *info = {0, a.number, 0, 0};
  return a.rv;
}

CK_RV CreateObject(CK_SESSION_HANDLE, CK_ATTRIBUTE*, CK_ULONG, CK_OBJECT_HANDLE* handle) {
  const Answer a = Next("C_CreateObject");
  if (handle != nullptr) *handle = a.number;
  return a.rv;
}

CK_RV GenerateKey(CK_SESSION_HANDLE, CK_MECHANISM*, CK_ATTRIBUTE*, CK_ULONG, CK_OBJECT_HANDLE* handle) {
  const Answer a = Next("C_GenerateKey");
  if (handle != nullptr) *handle = a.number;
  return a.rv;
}

CK_RV GenerateKeyPair(CK_SESSION_HANDLE, CK_MECHANISM*, CK_ATTRIBUTE*, CK_ULONG, CK_ATTRIBUTE*, CK_ULONG,
                      CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey) {
  // Both answers are drawn before anything is written, public key first, so the sequence advances
  // by two whatever the pointers or results are.
  const Answer pub = Next("C_GenerateKeyPair"), priv = Next("C_GenerateKeyPair");
  if (publicKey != nullptr) *publicKey = pub.number;
  if (privateKey != nullptr) *privateKey = priv.number;
  return pub.rv != CKR_OK ? pub.rv : priv.rv;
}

CK_RV FindObjects(CK_SESSION_HANDLE, CK_OBJECT_HANDLE* objects, CK_ULONG room, CK_ULONG* count) {
  const Answer a = Next("C_FindObjects");
  if (count == nullptr) return a.rv;
  // Handles start at 1 again on each call because no search position is kept; the source has to
  // answer 0 for a search to run dry.
  if (objects != nullptr)
    for (CK_ULONG i = 0; i < std::min(room, a.number); ++i) objects[i] = i + 1;
  *count = a.number;
  return a.rv;
}

CK_RV GetAttributeValue(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE* templ, CK_ULONG count) {
  CK_RV rv = CKR_OK;
  for (CK_ULONG k = 0; templ != nullptr && k < count; ++k) {
    const Answer a = Next("C_GetAttributeValue");
    // ulValueLen is the room going in and the claim coming out, so the fill comes first.
    if (templ[k].pValue != nullptr) Fill(templ[k].pValue, templ[k].ulValueLen, a.number);
    templ[k].ulValueLen = a.number;
    // Keeps the first failure but carries on, so the attributes after it still get their answers
    // and lengths.
    if (rv == CKR_OK) rv = a.rv;
  }
  return rv;
}

CK_RV WaitForSlotEvent(CK_FLAGS, CK_SLOT_ID* slot, void*) {
  const Answer a = Next("C_WaitForSlotEvent");
  if (slot != nullptr) *slot = a.number;
  return a.rv;
}

// The standard list and, right after it, the vendor's two functions.
struct VendorList {
  // Must stay first with the two pointers directly behind it, since callers are given only the
  // address of this member.
  CK_FUNCTION_LIST standard;
  CK_RV (*package)(CK_SESSION_HANDLE, CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*);
  CK_RV (*convert)(CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*);
};

// Filled by position in the order of CK_FUNCTION_LIST. The compiler catches a misplaced entry only
// where signatures differ: CloseSession and Logout could change places unnoticed.
VendorList g_functions = {
    {{2, 40},
     RESULT(Initialize),
     RESULT(Finalize),
     GetInfo,
     GetFunctionList,
     GetSlotList,
     UNSUPPORTED(GetSlotInfo),
     GetTokenInfo,
     UNSUPPORTED(GetMechanismList),
     UNSUPPORTED(GetMechanismInfo),
     UNSUPPORTED(InitToken),
     UNSUPPORTED(InitPIN),
     RESULT(SetPIN),
     OpenSession,
     RESULT(CloseSession),
     RESULT(CloseAllSessions),
     GetSessionInfo,
     UNSUPPORTED(GetOperationState),
     UNSUPPORTED(SetOperationState),
     RESULT(Login),
     RESULT(Logout),
     CreateObject,
     UNSUPPORTED(CopyObject),
     RESULT(DestroyObject),
     UNSUPPORTED(GetObjectSize),
     GetAttributeValue,
     UNSUPPORTED(SetAttributeValue),
     RESULT(FindObjectsInit),
     FindObjects,
     RESULT(FindObjectsFinal),
     RESULT(EncryptInit),
     Output<kEncrypt>,
     Output<kEncryptUpdate>,
     Final<kEncryptFinal>,
     RESULT(DecryptInit),
     Output<kDecrypt>,
     Output<kDecryptUpdate>,
     Final<kDecryptFinal>,
     RESULT(DigestInit),
     Output<kDigest>,
     UNSUPPORTED(DigestUpdate),
     UNSUPPORTED(DigestKey),
     UNSUPPORTED(DigestFinal),
     RESULT(SignInit),
     Output<kSign>,
     UNSUPPORTED(SignUpdate),
     UNSUPPORTED(SignFinal),
     UNSUPPORTED(SignRecoverInit),
     UNSUPPORTED(SignRecover),
     RESULT(VerifyInit),
     RESULT(Verify),
     UNSUPPORTED(VerifyUpdate),
     UNSUPPORTED(VerifyFinal),
     UNSUPPORTED(VerifyRecoverInit),
     UNSUPPORTED(VerifyRecover),
     UNSUPPORTED(DigestEncryptUpdate),
     UNSUPPORTED(DecryptDigestUpdate),
     UNSUPPORTED(SignEncryptUpdate),
     UNSUPPORTED(DecryptVerifyUpdate),
     GenerateKey,
     GenerateKeyPair,
     UNSUPPORTED(WrapKey),
     UNSUPPORTED(UnwrapKey),
     UNSUPPORTED(DeriveKey),
     UNSUPPORTED(SeedRandom),
     UNSUPPORTED(GenerateRandom),
     UNSUPPORTED(GetFunctionStatus),
     UNSUPPORTED(CancelFunction),
     WaitForSlotEvent},
    Output<kPackageP7>,
    ConvertP7};

CK_RV GetFunctionList(CK_FUNCTION_LIST** list) {
  if (list == nullptr) return CKR_ARGUMENTS_BAD;
  *list = &g_functions.standard;
  return CKR_OK;
}

}  // namespace

// The returned pointer is the same each time and must not be freed.
CK_FUNCTION_LIST* HostileModule(AnswerSource* source) {
  g_source = source;
  return &g_functions.standard;
}

}  // namespace talv::sim::p11
