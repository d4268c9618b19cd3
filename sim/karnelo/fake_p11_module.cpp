// The fake outside PKCS#11 module: a complete 2.40 function list over the fixture of fake_p11_fixture.h,
// followed by the vendor's two PKCS#7 functions; C_GetInfo names the vendor as its maker. Objects are visible
// without login and found by byte-exact matching on any attribute type; objects can be created, destroyed and
// generated (RSA key pairs), and RSA keys encrypt, decrypt, sign and verify with PKCS#1 v1.5. The fixture is
// read again at a C_OpenSession when its file has changed, so a test can change it while the module stays
// loaded (what was created is then gone). Each call is appended to the file named by $FAKE_KARNELO_P11_LOG
// (one name a line).
#include <p11-kit/pkcs11.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "sim/karnelo/fake_p11_fixture.h"
#include "sim/karnelo/fake_p11_keys.h"

namespace {

using talv::sim::p11::Bytes;
using talv::sim::p11::Fixture;
using talv::sim::p11::Object;
using talv::sim::p11::RsaUse;

// The values index kOperationNames, so both must keep the same order; the empty pair there stands
// for kNone.
enum class Operation { kNone, kEncrypt, kDecrypt, kSign, kVerify };
constexpr const char* kOperationNames[][2] = {{"", ""},
                                              {"C_EncryptInit", "C_Encrypt"},
                                              {"C_DecryptInit", "C_Decrypt"},
                                              {"C_SignInit", "C_Sign"},
                                              {"C_VerifyInit", "C_Verify"}};

// What one open session remembers: a search and at most one RSA operation, which run independently
// of each other.
struct Session {
  CK_SLOT_ID slot = 0;
  // True from C_FindObjectsInit to C_FindObjectsFinal, even after the last handle has been handed
  // out.
  bool finding = false;
  std::vector<CK_OBJECT_HANDLE> found;
  // Index in found of the first handle not yet handed out.
  size_t next = 0;
  Operation operation = Operation::kNone;
  // Kept as a handle and looked up again when the operation runs, so a key destroyed in between is
  // noticed.
  CK_OBJECT_HANDLE key = 0;
};

// Everything the entries share. The lock guards all of it and is not recursive, so helpers such as
// Fault, ObjectOf and Add expect the caller to hold it and must not take it themselves.
struct State {
  std::mutex lock;
  bool initialized = false;
  // The text the current fixture was parsed from; C_OpenSession compares the file with it to
  // detect a change.
  std::string fixtureText;
  Fixture fixture;
  std::map<CK_SESSION_HANDLE, Session> sessions;
  // Starts at 1 because PKCS#11 reserves 0 as the invalid handle. Finalize does not reset it, so
  // handles from before do not come back to life.
  CK_SESSION_HANDLE nextSession = 1;
};

// Destroyed when the module is closed; a client that finalises at its own exit does so before that.
State& S() {
  static State state;
  return state;
}

// Opens and closes the file on each call, so a line can be read as soon as its call goes on. The
// entries log before checking anything, so refused calls show up too.
void Log(const char* name) {
  const char* path = std::getenv("FAKE_KARNELO_P11_LOG");
  if (path == nullptr || *path == '\0') return;
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s\n", name);
    std::fclose(f);
  }
}

// The code the fixture sets for this kind of fault, or CKR_OK, so callers can return whatever
// differs from CKR_OK.
CK_RV Fault(const char* kind) {
  auto found = S().fixture.faults.find(kind);
  return found == S().fixture.faults.end() ? CKR_OK : found->second;
}

template <class F>
struct Unsupported;
// Takes the argument list apart from the function pointer type, so that each stub has exactly the
// signature its place in the function list needs.
template <class... Args>
struct Unsupported<CK_RV (*)(Args...)> {
  static CK_RV Call(Args...) { return CKR_FUNCTION_NOT_SUPPORTED; }
};
// Pastes the name onto CK_C_, the header's prefix for function pointer types: GetSlotInfo uses
// CK_C_GetSlotInfo.
#define UNSUPPORTED(name) Unsupported<CK_C_##name>::Call

// The live object of the session's slot behind the handle, or null.
Object* ObjectOf(const Session& session, CK_OBJECT_HANDLE handle) {
  auto& objects = S().fixture.objects;
  // Handles count from 1: with three objects, handle 3 is index 2 and handle 4 is refused. Zero
  // must be caught here, as subtracting 1 would wrap.
  if (handle == 0 || handle > objects.size()) return nullptr;
  Object& object = objects[handle - 1];
  // An object of another slot counts as unknown. The pointer goes stale when Add grows the vector
  // or the fixture is parsed again.
  return object.slot == session.slot && !object.destroyed ? &object : nullptr;
}

Session* SessionOf(CK_SESSION_HANDLE session) {
  auto found = S().sessions.find(session);
  return found == S().sessions.end() ? nullptr : &found->second;
}

CK_RV Initialize(void*) {
  Log("C_Initialize");
  std::lock_guard<std::mutex> hold(S().lock);
  if (S().initialized) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
  // Loaded before the fault check, because the fault is itself a line of the fixture. A faulted
  // call leaves the module uninitialised, so the next attempt reads the file afresh.
  S().fixtureText = talv::sim::p11::FixtureText();
  S().fixture = talv::sim::p11::ParseFixture(S().fixtureText);
  if (CK_RV rv = Fault("initialize"); rv != CKR_OK) return rv;
  S().initialized = true;
  return CKR_OK;
}

CK_RV Finalize(void*) {
  Log("C_Finalize");
  std::lock_guard<std::mutex> hold(S().lock);
  if (!S().initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  S().initialized = false;
  // Drops running searches and operations with their sessions. The objects stay in memory until
  // the next Initialize parses the fixture again.
  S().sessions.clear();
  return CKR_OK;
}

CK_RV GetInfo(CK_INFO* info) {
  if (info == nullptr) return CKR_ARGUMENTS_BAD;
  // PKCS#11 text fields are padded with blanks and have no closing NUL, which is why the copies
  // below take 19 characters and no terminator. The fill also covers the numeric fields, so they
  // have to be set after it.
  std::memset(info, ' ', sizeof *info);
  info->cryptokiVersion = {2, 40};
  info->flags = 0;
  info->libraryVersion = {1, 0};
  std::memcpy(info->manufacturerID, "Karnelo Corporation", 19);  // the vendor's maker: its two functions follow the list
  std::memcpy(info->libraryDescription, "Fake Karnelo module", 19);
  return CKR_OK;
}

// Declared ahead because g_functions holds its address while its body returns the address of
// g_functions.
CK_RV GetFunctionList(CK_FUNCTION_LIST** list);

// Every slot of the fixture is listed whatever the token-present flag says. A null list asks for
// the number only.
CK_RV GetSlotList(CK_BBOOL, CK_SLOT_ID* list, CK_ULONG* count) {
  Log("C_GetSlotList");
  std::lock_guard<std::mutex> hold(S().lock);
  if (!S().initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (count == nullptr) return CKR_ARGUMENTS_BAD;
  const auto& slots = S().fixture.slots;
  // With two slots and room for one, nothing is copied and the count becomes 2, so the caller can
  // retry with enough room.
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
  // Comes before the fault and slot checks, so an edited fault or slot line already counts for
  // this call. Parsing again also restores slot events already reported and destroyed objects.
  // Sessions opened earlier stay open, but their handles now index the new object list.
  if (std::string text = talv::sim::p11::FixtureText(); text != S().fixtureText) {
    S().fixtureText = text;
    S().fixture = talv::sim::p11::ParseFixture(text);
  }
  if (CK_RV rv = Fault("opensession"); rv != CKR_OK) return rv;
  bool known = false;
  for (CK_SLOT_ID s : S().fixture.slots) known = known || s == slot;
  if (!known) return CKR_SLOT_ID_INVALID;
  *session = S().nextSession++;
  // The lookup creates the session; everything except the slot keeps its default, so no search or
  // operation is running.
  S().sessions[*session].slot = slot;
  return CKR_OK;
}

CK_RV CloseSession(CK_SESSION_HANDLE session) {
  Log("C_CloseSession");
  std::lock_guard<std::mutex> hold(S().lock);
  // A search or operation still running goes with the session, so neither has to be finished
  // first.
  return S().sessions.erase(session) == 1 ? CKR_OK : CKR_SESSION_HANDLE_INVALID;
}

CK_RV CloseAllSessions(CK_SLOT_ID slot) {
  std::lock_guard<std::mutex> hold(S().lock);
  // Erasing invalidates the iterator, so the loop goes on from the one erase returns. A slot
  // without sessions is not an error.
  for (auto it = S().sessions.begin(); it != S().sessions.end();)
    it = it->second.slot == slot ? S().sessions.erase(it) : std::next(it);
  return CKR_OK;
}

// Reports a read-write public session whatever flags it was opened with, since there is no login
// state to show.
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
  // Returned before the search is marked as running, so a faulted call needs no
  // C_FindObjectsFinal.
  if (CK_RV rv = Fault("findinit"); rv != CKR_OK) return rv;
  Session& s = found->second;
  if (s.finding) return CKR_OPERATION_ACTIVE;
  s.finding = true;
  s.found.clear();
  s.next = 0;
  const auto& objects = S().fixture.objects;
  // The whole result is gathered now, so objects created later do not join a running search.
  for (size_t i = 0; i < objects.size(); ++i) {
    if (objects[i].slot != s.slot || objects[i].destroyed) continue;
    bool match = true;
    // All entries of the template must match; an empty template therefore finds every live object
    // of the slot.
    for (CK_ULONG k = 0; match && k < count; ++k) {
      auto attribute = objects[i].attributes.find(templ[k].type);
      const auto* value = static_cast<const uint8_t*>(templ[k].pValue);
      // The size is compared first, so a 4-byte value does not match an 8-byte one even when the
      // number is the same. The zero-length case skips memcmp, where the pointer may be null.
      match = attribute != objects[i].attributes.end() && attribute->second.size() == templ[k].ulValueLen &&
              (templ[k].ulValueLen == 0 || std::memcmp(attribute->second.data(), value, templ[k].ulValueLen) == 0);
    }
    if (match) s.found.push_back(i + 1);
  }
  return CKR_OK;
}

// Hands out the result in portions: five handles with room for two come as 2, 2 and 1. After that
// the count is 0 with CKR_OK, which is how the caller sees the end.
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
  // The gathered handles may stay behind; the next C_FindObjectsInit clears them.
  found->second.finding = false;
  return CKR_OK;
}

CK_RV GetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE handle, CK_ATTRIBUTE* templ, CK_ULONG count) {
  Log("C_GetAttributeValue");
  std::lock_guard<std::mutex> hold(S().lock);
  auto found = S().sessions.find(session);
  if (found == S().sessions.end()) return CKR_SESSION_HANDLE_INVALID;
  const Object* object = ObjectOf(found->second, handle);
  if (object == nullptr) return CKR_OBJECT_HANDLE_INVALID;
  if (templ == nullptr && count > 0) return CKR_ARGUMENTS_BAD;
  const auto& attributes = object->attributes;
  // The value under this type is looked up among the container names of the fixture's getattr
  // faults. A hit fails the whole read and leaves the template untouched.
  if (auto name = attributes.find(0x80000004); name != attributes.end()) {
    auto fault = S().fixture.attributeFaults.find(name->second);
    if (fault != S().fixture.attributeFaults.end()) return fault->second;
  }
  CK_RV rv = CKR_OK;
  // A bad entry does not stop the loop: the others are still filled in, and the return value
  // reports the problem.
  for (CK_ULONG k = 0; k < count; ++k) {
    auto attribute = attributes.find(templ[k].type);
    if (attribute == attributes.end()) {
      templ[k].ulValueLen = CK_UNAVAILABLE_INFORMATION;
      // Takes precedence over CKR_BUFFER_TOO_SMALL, whichever entry comes first; the short-buffer
      // branch sets its code only while there is none yet.
      rv = CKR_ATTRIBUTE_TYPE_INVALID;
    } else if (templ[k].pValue == nullptr) {
      // A null value asks for the length, so clients can read in two calls: sizes first, then
      // contents.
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

// The template as attributes; false when it holds a null value with a length.
bool AttributesOf(const CK_ATTRIBUTE* templ, CK_ULONG count, talv::sim::p11::Attributes& out) {
  if (templ == nullptr && count > 0) return false;
  for (CK_ULONG k = 0; k < count; ++k) {
    const auto* value = static_cast<const uint8_t*>(templ[k].pValue);
    if (value == nullptr && templ[k].ulValueLen > 0) return false;
    // A null value of length 0 becomes an empty attribute. If a type occurs twice, the later entry
    // wins.
    out[templ[k].type] = Bytes(value, value + templ[k].ulValueLen);
  }
  return true;
}

// The size after the push is the new object's handle: the fourth object has index 3 and handle 4.
// The push may move the objects, so no Object pointer may be kept across this call.
CK_OBJECT_HANDLE Add(CK_SLOT_ID slot, talv::sim::p11::Attributes attributes) {
  Object object;
  object.slot = slot;
  object.attributes = std::move(attributes);
  S().fixture.objects.push_back(std::move(object));
  return S().fixture.objects.size();
}

// A missing class, or one of the wrong size, yields CKO_VENDOR_DEFINED, which is neither key
// class, so such an object cannot start an RSA operation.
CK_OBJECT_CLASS ClassOf(const talv::sim::p11::Attributes& attributes) {
  auto found = attributes.find(CKA_CLASS);
  CK_OBJECT_CLASS value = CKO_VENDOR_DEFINED;
  if (found != attributes.end() && found->second.size() == sizeof value)
    std::memcpy(&value, found->second.data(), sizeof value);
  return value;
}

CK_RV CreateObject(CK_SESSION_HANDLE session, CK_ATTRIBUTE* templ, CK_ULONG count, CK_OBJECT_HANDLE* handle) {
  Log("C_CreateObject");
  std::lock_guard<std::mutex> hold(S().lock);
  Session* s = SessionOf(session);
  if (s == nullptr) return CKR_SESSION_HANDLE_INVALID;
  talv::sim::p11::Attributes attributes;
  if (handle == nullptr || !AttributesOf(templ, count, attributes)) return CKR_ARGUMENTS_BAD;
  // The fault applies to private keys alone, so certificates and public keys can still be created
  // while it is set.
  if (ClassOf(attributes) == CKO_PRIVATE_KEY) {
    if (CK_RV rv = Fault("createprivatekey"); rv != CKR_OK) return rv;
  }
  *handle = Add(s->slot, std::move(attributes));
  return CKR_OK;
}

CK_RV DestroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE handle) {
  Log("C_DestroyObject");
  std::lock_guard<std::mutex> hold(S().lock);
  Session* s = SessionOf(session);
  if (s == nullptr) return CKR_SESSION_HANDLE_INVALID;
  Object* object = ObjectOf(*s, handle);
  if (object == nullptr) return CKR_OBJECT_HANDLE_INVALID;
  // Only marked, not erased: handles are positions, and erasing would shift those of all later
  // objects.
  object->destroyed = true;
  return CKR_OK;
}

CK_RV GenerateKeyPair(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_ATTRIBUTE* publicTemplate,
                      CK_ULONG publicCount, CK_ATTRIBUTE* privateTemplate, CK_ULONG privateCount,
                      CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey) {
  Log("C_GenerateKeyPair");
  std::lock_guard<std::mutex> hold(S().lock);
  Session* s = SessionOf(session);
  if (s == nullptr) return CKR_SESSION_HANDLE_INVALID;
  if (mechanism == nullptr || mechanism->mechanism != CKM_RSA_PKCS_KEY_PAIR_GEN) return CKR_MECHANISM_INVALID;
  talv::sim::p11::Attributes pub, priv;
  if (publicKey == nullptr || privateKey == nullptr || !AttributesOf(publicTemplate, publicCount, pub) ||
      !AttributesOf(privateTemplate, privateCount, priv))
    return CKR_ARGUMENTS_BAD;
  auto bits = pub.find(CKA_MODULUS_BITS);
  CK_ULONG modulusBits = 0;
  // The value is the client's CK_ULONG byte for byte, so any other length is refused; memcpy
  // avoids relying on its alignment.
  if (bits == pub.end() || bits->second.size() != sizeof modulusBits) return CKR_TEMPLATE_INCOMPLETE;
  std::memcpy(&modulusBits, bits->second.data(), sizeof modulusBits);
  if (modulusBits < 512 || modulusBits > 4096) return CKR_KEY_SIZE_RANGE;
  // The numbers and the id are added to the template's attributes and replace any the template
  // gave. The class is not among them, so it has to come from the templates for the keys to be
  // usable. Objects are added only after this succeeds, so a failure leaves no half pair.
  if (!talv::sim::p11::GenerateRsa(static_cast<unsigned>(modulusBits), pub, priv)) return CKR_DEVICE_ERROR;
  *publicKey = Add(s->slot, std::move(pub));
  *privateKey = Add(s->slot, std::move(priv));
  return CKR_OK;
}

CK_RV StartOperation(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key, Operation operation,
                     CK_OBJECT_CLASS keyClass) {
  std::lock_guard<std::mutex> hold(S().lock);
  Session* s = SessionOf(session);
  if (s == nullptr) return CKR_SESSION_HANDLE_INVALID;
  if (mechanism == nullptr || mechanism->mechanism != CKM_RSA_PKCS) return CKR_MECHANISM_INVALID;
  // One place serves all four kinds, so a session cannot start signing while a decryption is
  // pending.
  if (s->operation != Operation::kNone) return CKR_OPERATION_ACTIVE;
  const Object* object = ObjectOf(*s, key);
  if (object == nullptr) return CKR_KEY_HANDLE_INVALID;
  // Encrypting and verifying ask for a public key object, decrypting and signing for a private
  // one.
  if (ClassOf(object->attributes) != keyClass) return CKR_KEY_TYPE_INCONSISTENT;
  // Set only after all checks, so a refused init leaves the session free for another try.
  s->operation = operation;
  s->key = key;
  return CKR_OK;
}

CK_RV RunOperation(CK_SESSION_HANDLE session, Operation operation, RsaUse use, CK_BYTE* in, CK_ULONG inLength,
                   CK_BYTE* out, CK_ULONG* outLength) {
  std::lock_guard<std::mutex> hold(S().lock);
  Session* s = SessionOf(session);
  if (s == nullptr) return CKR_SESSION_HANDLE_INVALID;
  // Also catches a mismatch, such as C_Sign after C_DecryptInit; the pending operation stays as it
  // was.
  if (s->operation != operation) return CKR_OPERATION_NOT_INITIALIZED;
  const Object* key = ObjectOf(*s, s->key);
  if (outLength == nullptr || (in == nullptr && inLength > 0) || key == nullptr) {
    s->operation = Operation::kNone;
    return CKR_ARGUMENTS_BAD;
  }
  size_t needed = 0;
  // The size query already builds the key, so an object lacking one of the needed numbers fails
  // here, before any output is written.
  if (!talv::sim::p11::RsaRun(use, key->attributes, in, inLength, nullptr, &needed)) {
    s->operation = Operation::kNone;
    return CKR_KEY_FUNCTION_NOT_PERMITTED;
  }
  // A size query, like a buffer that is too small, leaves the operation running, so the caller can
  // repeat the call with enough room. For decryption the size asked for is the full modulus size,
  // even if the plaintext is shorter.
  if (out == nullptr) {
    *outLength = needed;
    return CKR_OK;
  }
  if (*outLength < needed) {
    *outLength = needed;
    return CKR_BUFFER_TOO_SMALL;
  }
  // Cleared before the real run, so the operation ends whether or not it succeeds.
  s->operation = Operation::kNone;
  // Goes in as the room available and comes back as the length written: a 5-byte plaintext turns
  // 256 into 5.
  size_t made = *outLength;
  if (!talv::sim::p11::RsaRun(use, key->attributes, in, inLength, out, &made))
    return use == RsaUse::kDecrypt ? CKR_ENCRYPTED_DATA_INVALID : CKR_DATA_LEN_RANGE;
  *outLength = made;
  return CKR_OK;
}

// The entries of the one-shot RSA operations: the init entries pick the key, the others run the operation.
template <Operation kOperation, CK_OBJECT_CLASS kKeyClass>
CK_RV InitEntry(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
  Log(kOperationNames[static_cast<int>(kOperation)][0]);
  return StartOperation(session, mechanism, key, kOperation, kKeyClass);
}
template <Operation kOperation, RsaUse kUse>
CK_RV RunEntry(CK_SESSION_HANDLE session, CK_BYTE* in, CK_ULONG inLength, CK_BYTE* out, CK_ULONG* outLength) {
  Log(kOperationNames[static_cast<int>(kOperation)][1]);
  return RunOperation(session, kOperation, kUse, in, inLength, out, outLength);
}

// Separate from RunEntry because the signature is input and its length is passed by value; there
// is no size to ask for.
CK_RV Verify(CK_SESSION_HANDLE session, CK_BYTE* in, CK_ULONG inLength, CK_BYTE* signature,
             CK_ULONG signatureLength) {
  Log("C_Verify");
  std::lock_guard<std::mutex> hold(S().lock);
  Session* s = SessionOf(session);
  if (s == nullptr) return CKR_SESSION_HANDLE_INVALID;
  if (s->operation != Operation::kVerify) return CKR_OPERATION_NOT_INITIALIZED;
  // Each call that gets this far ends the operation, even one with bad arguments, so another
  // attempt needs a new C_VerifyInit.
  s->operation = Operation::kNone;
  const Object* key = ObjectOf(*s, s->key);
  if (key == nullptr || signature == nullptr || (in == nullptr && inLength > 0)) return CKR_ARGUMENTS_BAD;
  return talv::sim::p11::RsaVerify(key->attributes, in, inLength, signature, signatureLength)
             ? CKR_OK
             : CKR_SIGNATURE_INVALID;
}

// Never blocks: reports the fixture's next slot event, or none.
CK_RV WaitForSlotEvent(CK_FLAGS, CK_SLOT_ID* slot, void*) {
  Log("C_WaitForSlotEvent");
  std::lock_guard<std::mutex> hold(S().lock);
  if (!S().initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (slot == nullptr) return CKR_ARGUMENTS_BAD;
  auto& events = S().fixture.slotEvents;
  if (events.empty()) return CKR_NO_EVENT;
  *slot = events.front();
  // Removed once reported, so the following call moves on to the next event.
  events.erase(events.begin());
  return CKR_OK;
}

// Copies bytes out under the usual size-query convention.
CK_RV Hand(const Bytes& bytes, CK_BYTE* out, CK_ULONG* outLength) {
  if (outLength == nullptr) return CKR_ARGUMENTS_BAD;
  // A null out passes over both this check and the copy, and just receives the size.
  if (out != nullptr && *outLength < bytes.size()) {
    *outLength = bytes.size();
    return CKR_BUFFER_TOO_SMALL;
  }
  if (out != nullptr && !bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
  *outLength = bytes.size();
  return CKR_OK;
}

CK_RV PackageP7(CK_SESSION_HANDLE session, CK_BYTE* data, CK_ULONG length, CK_BYTE* out, CK_ULONG* outLength) {
  Log("PackageP7");
  {
    // The lock covers only the session lookup; the packaging below works on the caller's buffers
    // and touches no shared state.
    std::lock_guard<std::mutex> hold(S().lock);
    if (SessionOf(session) == nullptr) return CKR_SESSION_HANDLE_INVALID;
  }
  if (data == nullptr && length > 0) return CKR_ARGUMENTS_BAD;
  const Bytes packed = talv::sim::p11::PackageData(data, length);
  // A PKCS#7 structure is never empty in DER, so empty bytes can only mean that OpenSSL failed.
  return packed.empty() ? CKR_DEVICE_ERROR : Hand(packed, out, outLength);
}

// Takes no session and looks at no module state, so it works before C_Initialize as well. Empty
// input gives length 0 and CKR_OK.
CK_RV ConvertP7(CK_BYTE* data, CK_ULONG length, CK_BYTE* out, CK_ULONG* outLength) {
  Log("ConvertP7");
  if (data == nullptr && length > 0) return CKR_ARGUMENTS_BAD;
  return Hand(talv::sim::p11::ToBase64(data, length), out, outLength);
}

// The standard list and, right after it, the vendor's two functions.
struct VendorList {
  // Must stay the first member: clients receive only this member's address and reach the two
  // pointers by stepping past its end.
  CK_FUNCTION_LIST standard;
  CK_RV (*package)(CK_SESSION_HANDLE, CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*);
  CK_RV (*convert)(CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*);
};

// Filled by position, so the order must be that of CK_FUNCTION_LIST. The compiler catches a swap
// only where signatures differ; EncryptUpdate and DecryptUpdate, for example, could change places
// unnoticed.
VendorList g_functions = {{
    {2, 40},
    Initialize, Finalize, GetInfo, GetFunctionList, GetSlotList, UNSUPPORTED(GetSlotInfo),
    UNSUPPORTED(GetTokenInfo), UNSUPPORTED(GetMechanismList), UNSUPPORTED(GetMechanismInfo),
    UNSUPPORTED(InitToken), UNSUPPORTED(InitPIN), UNSUPPORTED(SetPIN), OpenSession, CloseSession,
    CloseAllSessions, GetSessionInfo, UNSUPPORTED(GetOperationState), UNSUPPORTED(SetOperationState),
    UNSUPPORTED(Login), UNSUPPORTED(Logout), CreateObject, UNSUPPORTED(CopyObject),
    DestroyObject, UNSUPPORTED(GetObjectSize), GetAttributeValue, UNSUPPORTED(SetAttributeValue),
    FindObjectsInit, FindObjects, FindObjectsFinal, InitEntry<Operation::kEncrypt, CKO_PUBLIC_KEY>,
    RunEntry<Operation::kEncrypt, RsaUse::kEncrypt>,
    UNSUPPORTED(EncryptUpdate), UNSUPPORTED(EncryptFinal), InitEntry<Operation::kDecrypt, CKO_PRIVATE_KEY>,
    RunEntry<Operation::kDecrypt, RsaUse::kDecrypt>,
    UNSUPPORTED(DecryptUpdate), UNSUPPORTED(DecryptFinal), UNSUPPORTED(DigestInit), UNSUPPORTED(Digest),
    UNSUPPORTED(DigestUpdate), UNSUPPORTED(DigestKey), UNSUPPORTED(DigestFinal),
    InitEntry<Operation::kSign, CKO_PRIVATE_KEY>, RunEntry<Operation::kSign, RsaUse::kSign>, UNSUPPORTED(SignUpdate), UNSUPPORTED(SignFinal), UNSUPPORTED(SignRecoverInit),
    UNSUPPORTED(SignRecover), InitEntry<Operation::kVerify, CKO_PUBLIC_KEY>, Verify, UNSUPPORTED(VerifyUpdate),
    UNSUPPORTED(VerifyFinal), UNSUPPORTED(VerifyRecoverInit), UNSUPPORTED(VerifyRecover),
    UNSUPPORTED(DigestEncryptUpdate), UNSUPPORTED(DecryptDigestUpdate), UNSUPPORTED(SignEncryptUpdate),
    UNSUPPORTED(DecryptVerifyUpdate), UNSUPPORTED(GenerateKey), GenerateKeyPair,
    UNSUPPORTED(WrapKey), UNSUPPORTED(UnwrapKey), UNSUPPORTED(DeriveKey), UNSUPPORTED(SeedRandom),
    UNSUPPORTED(GenerateRandom), UNSUPPORTED(GetFunctionStatus), UNSUPPORTED(CancelFunction),
    WaitForSlotEvent}, PackageP7, ConvertP7};

// Needs no initialisation, since a client must get the list before it can call C_Initialize
// through it. The list is static, so the caller must not free it.
CK_RV GetFunctionList(CK_FUNCTION_LIST** list) {
  if (list == nullptr) return CKR_ARGUMENTS_BAD;
  *list = &g_functions.standard;
  return CKR_OK;
}

}  // namespace

// The symbol a client looks up after loading the module, hence the C linkage and default
// visibility; the other functions are reached through the list.
extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST** list) {
  Log("C_GetFunctionList");
  return GetFunctionList(list);
}
