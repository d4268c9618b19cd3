// The fake outside PKCS#11 module: a complete 2.40 function list over the fixture of fake_p11_fixture.h.
// Objects are visible without login and found by byte-exact matching on any attribute type. The fixture
// is read again at every C_OpenSession, so a test can change it while the module stays loaded. Each call
// is appended to the file named by $FAKE_KARNELO_P11_LOG (one name a line).
#include <p11-kit/pkcs11.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "sim/karnelo/fake_p11_fixture.h"

namespace {

using talv::sim::p11::Bytes;
using talv::sim::p11::Fixture;

struct Session {
  CK_SLOT_ID slot = 0;
  bool finding = false;
  std::vector<CK_OBJECT_HANDLE> found;
  size_t next = 0;
};

struct State {
  std::mutex lock;
  bool initialized = false;
  Fixture fixture;
  std::map<CK_SESSION_HANDLE, Session> sessions;
  CK_SESSION_HANDLE nextSession = 1;
};

// Destroyed when the module is closed; a client that finalises at its own exit does so before that.
State& S() {
  static State state;
  return state;
}

void Log(const char* name) {
  const char* path = std::getenv("FAKE_KARNELO_P11_LOG");
  if (path == nullptr || *path == '\0') return;
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s\n", name);
    std::fclose(f);
  }
}

CK_RV Fault(const char* kind) {
  auto found = S().fixture.faults.find(kind);
  return found == S().fixture.faults.end() ? CKR_OK : found->second;
}

template <class F>
struct Unsupported;
template <class... Args>
struct Unsupported<CK_RV (*)(Args...)> {
  static CK_RV Call(Args...) { return CKR_FUNCTION_NOT_SUPPORTED; }
};
#define UNSUPPORTED(name) Unsupported<CK_C_##name>::Call

CK_RV Initialize(void*) {
  Log("C_Initialize");
  std::lock_guard<std::mutex> hold(S().lock);
  if (S().initialized) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
  S().fixture = talv::sim::p11::LoadFixture();
  if (CK_RV rv = Fault("initialize"); rv != CKR_OK) return rv;
  S().initialized = true;
  return CKR_OK;
}

CK_RV Finalize(void*) {
  Log("C_Finalize");
  std::lock_guard<std::mutex> hold(S().lock);
  if (!S().initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  S().initialized = false;
  S().sessions.clear();
  return CKR_OK;
}

CK_RV GetInfo(CK_INFO* info) {
  if (info == nullptr) return CKR_ARGUMENTS_BAD;
  std::memset(info, ' ', sizeof *info);
  info->cryptokiVersion = {2, 40};
  info->flags = 0;
  info->libraryVersion = {1, 0};
  std::memcpy(info->manufacturerID, "Fake", 4);
  std::memcpy(info->libraryDescription, "Fake Karnelo module", 19);
  return CKR_OK;
}

CK_RV GetFunctionList(CK_FUNCTION_LIST** list);

CK_RV GetSlotList(CK_BBOOL, CK_SLOT_ID* list, CK_ULONG* count) {
  Log("C_GetSlotList");
  std::lock_guard<std::mutex> hold(S().lock);
  if (!S().initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (count == nullptr) return CKR_ARGUMENTS_BAD;
  const auto& slots = S().fixture.slots;
  if (list != nullptr && *count < slots.size()) {
    *count = slots.size();
    return CKR_BUFFER_TOO_SMALL;
  }
  if (list != nullptr) std::copy(slots.begin(), slots.end(), list);
  *count = slots.size();
  return CKR_OK;
}

CK_RV OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, void*, CK_NOTIFY, CK_SESSION_HANDLE* session) {
  Log("C_OpenSession");
  std::lock_guard<std::mutex> hold(S().lock);
  if (!S().initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (session == nullptr) return CKR_ARGUMENTS_BAD;
  if (!(flags & CKF_SERIAL_SESSION)) return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
  S().fixture = talv::sim::p11::LoadFixture();
  if (CK_RV rv = Fault("opensession"); rv != CKR_OK) return rv;
  bool known = false;
  for (CK_SLOT_ID s : S().fixture.slots) known = known || s == slot;
  if (!known) return CKR_SLOT_ID_INVALID;
  *session = S().nextSession++;
  S().sessions[*session].slot = slot;
  return CKR_OK;
}

CK_RV CloseSession(CK_SESSION_HANDLE session) {
  Log("C_CloseSession");
  std::lock_guard<std::mutex> hold(S().lock);
  return S().sessions.erase(session) == 1 ? CKR_OK : CKR_SESSION_HANDLE_INVALID;
}

CK_RV CloseAllSessions(CK_SLOT_ID slot) {
  std::lock_guard<std::mutex> hold(S().lock);
  for (auto it = S().sessions.begin(); it != S().sessions.end();)
    it = it->second.slot == slot ? S().sessions.erase(it) : std::next(it);
  return CKR_OK;
}

CK_RV GetSessionInfo(CK_SESSION_HANDLE session, CK_SESSION_INFO* info) {
  std::lock_guard<std::mutex> hold(S().lock);
  auto found = S().sessions.find(session);
  if (found == S().sessions.end()) return CKR_SESSION_HANDLE_INVALID;
  if (info == nullptr) return CKR_ARGUMENTS_BAD;
  *info = {found->second.slot, CKS_RW_PUBLIC_SESSION, CKF_SERIAL_SESSION | CKF_RW_SESSION, 0};
  return CKR_OK;
}

CK_RV FindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE* templ, CK_ULONG count) {
  Log("C_FindObjectsInit");
  std::lock_guard<std::mutex> hold(S().lock);
  auto found = S().sessions.find(session);
  if (found == S().sessions.end()) return CKR_SESSION_HANDLE_INVALID;
  if (templ == nullptr && count > 0) return CKR_ARGUMENTS_BAD;
  if (CK_RV rv = Fault("findinit"); rv != CKR_OK) return rv;
  Session& s = found->second;
  if (s.finding) return CKR_OPERATION_ACTIVE;
  s.finding = true;
  s.found.clear();
  s.next = 0;
  const auto& objects = S().fixture.objects;
  for (size_t i = 0; i < objects.size(); ++i) {
    if (objects[i].slot != s.slot) continue;
    bool match = true;
    for (CK_ULONG k = 0; match && k < count; ++k) {
      auto attribute = objects[i].attributes.find(templ[k].type);
      const auto* value = static_cast<const uint8_t*>(templ[k].pValue);
      match = attribute != objects[i].attributes.end() && attribute->second.size() == templ[k].ulValueLen &&
              (templ[k].ulValueLen == 0 || std::memcmp(attribute->second.data(), value, templ[k].ulValueLen) == 0);
    }
    if (match) s.found.push_back(i + 1);
  }
  return CKR_OK;
}

CK_RV FindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* objects, CK_ULONG room, CK_ULONG* count) {
  Log("C_FindObjects");
  std::lock_guard<std::mutex> hold(S().lock);
  auto found = S().sessions.find(session);
  if (found == S().sessions.end()) return CKR_SESSION_HANDLE_INVALID;
  Session& s = found->second;
  if (!s.finding) return CKR_OPERATION_NOT_INITIALIZED;
  if (count == nullptr || (objects == nullptr && room > 0)) return CKR_ARGUMENTS_BAD;
  *count = 0;
  while (*count < room && s.next < s.found.size()) objects[(*count)++] = s.found[s.next++];
  return CKR_OK;
}

CK_RV FindObjectsFinal(CK_SESSION_HANDLE session) {
  Log("C_FindObjectsFinal");
  std::lock_guard<std::mutex> hold(S().lock);
  auto found = S().sessions.find(session);
  if (found == S().sessions.end()) return CKR_SESSION_HANDLE_INVALID;
  if (!found->second.finding) return CKR_OPERATION_NOT_INITIALIZED;
  found->second.finding = false;
  return CKR_OK;
}

CK_RV GetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE handle, CK_ATTRIBUTE* templ, CK_ULONG count) {
  Log("C_GetAttributeValue");
  std::lock_guard<std::mutex> hold(S().lock);
  auto found = S().sessions.find(session);
  if (found == S().sessions.end()) return CKR_SESSION_HANDLE_INVALID;
  const auto& objects = S().fixture.objects;
  if (handle == 0 || handle > objects.size() || objects[handle - 1].slot != found->second.slot)
    return CKR_OBJECT_HANDLE_INVALID;
  if (templ == nullptr && count > 0) return CKR_ARGUMENTS_BAD;
  const auto& attributes = objects[handle - 1].attributes;
  if (auto name = attributes.find(0x80000004); name != attributes.end()) {
    auto fault = S().fixture.attributeFaults.find(name->second);
    if (fault != S().fixture.attributeFaults.end()) return fault->second;
  }
  CK_RV rv = CKR_OK;
  for (CK_ULONG k = 0; k < count; ++k) {
    auto attribute = attributes.find(templ[k].type);
    if (attribute == attributes.end()) {
      templ[k].ulValueLen = CK_UNAVAILABLE_INFORMATION;
      rv = CKR_ATTRIBUTE_TYPE_INVALID;
    } else if (templ[k].pValue == nullptr) {
      templ[k].ulValueLen = attribute->second.size();
    } else if (templ[k].ulValueLen < attribute->second.size()) {
      templ[k].ulValueLen = CK_UNAVAILABLE_INFORMATION;
      if (rv == CKR_OK) rv = CKR_BUFFER_TOO_SMALL;
    } else {
      std::memcpy(templ[k].pValue, attribute->second.data(), attribute->second.size());
      templ[k].ulValueLen = attribute->second.size();
    }
  }
  return rv;
}

CK_FUNCTION_LIST g_functions = {
    {2, 40},
    Initialize, Finalize, GetInfo, GetFunctionList, GetSlotList, UNSUPPORTED(GetSlotInfo),
    UNSUPPORTED(GetTokenInfo), UNSUPPORTED(GetMechanismList), UNSUPPORTED(GetMechanismInfo),
    UNSUPPORTED(InitToken), UNSUPPORTED(InitPIN), UNSUPPORTED(SetPIN), OpenSession, CloseSession,
    CloseAllSessions, GetSessionInfo, UNSUPPORTED(GetOperationState), UNSUPPORTED(SetOperationState),
    UNSUPPORTED(Login), UNSUPPORTED(Logout), UNSUPPORTED(CreateObject), UNSUPPORTED(CopyObject),
    UNSUPPORTED(DestroyObject), UNSUPPORTED(GetObjectSize), GetAttributeValue, UNSUPPORTED(SetAttributeValue),
    FindObjectsInit, FindObjects, FindObjectsFinal, UNSUPPORTED(EncryptInit), UNSUPPORTED(Encrypt),
    UNSUPPORTED(EncryptUpdate), UNSUPPORTED(EncryptFinal), UNSUPPORTED(DecryptInit), UNSUPPORTED(Decrypt),
    UNSUPPORTED(DecryptUpdate), UNSUPPORTED(DecryptFinal), UNSUPPORTED(DigestInit), UNSUPPORTED(Digest),
    UNSUPPORTED(DigestUpdate), UNSUPPORTED(DigestKey), UNSUPPORTED(DigestFinal), UNSUPPORTED(SignInit),
    UNSUPPORTED(Sign), UNSUPPORTED(SignUpdate), UNSUPPORTED(SignFinal), UNSUPPORTED(SignRecoverInit),
    UNSUPPORTED(SignRecover), UNSUPPORTED(VerifyInit), UNSUPPORTED(Verify), UNSUPPORTED(VerifyUpdate),
    UNSUPPORTED(VerifyFinal), UNSUPPORTED(VerifyRecoverInit), UNSUPPORTED(VerifyRecover),
    UNSUPPORTED(DigestEncryptUpdate), UNSUPPORTED(DecryptDigestUpdate), UNSUPPORTED(SignEncryptUpdate),
    UNSUPPORTED(DecryptVerifyUpdate), UNSUPPORTED(GenerateKey), UNSUPPORTED(GenerateKeyPair),
    UNSUPPORTED(WrapKey), UNSUPPORTED(UnwrapKey), UNSUPPORTED(DeriveKey), UNSUPPORTED(SeedRandom),
    UNSUPPORTED(GenerateRandom), UNSUPPORTED(GetFunctionStatus), UNSUPPORTED(CancelFunction),
    UNSUPPORTED(WaitForSlotEvent)};

CK_RV GetFunctionList(CK_FUNCTION_LIST** list) {
  if (list == nullptr) return CKR_ARGUMENTS_BAD;
  *list = &g_functions;
  return CKR_OK;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST** list) {
  Log("C_GetFunctionList");
  return GetFunctionList(list);
}
