// The outside module's session keys, the RSA key pairs of a container, and the cryptography with them.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "karnelo/P11Inter.h"

namespace Tokra {

namespace {

// The template structure takes a non-const pointer although the calls here hand it over as input,
// hence the cast. The attribute borrows the bytes and copies nothing, so they must outlive the
// module call that uses the template.
CK_ATTRIBUTE Value(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG length) {
  return {type, const_cast<void*>(value), length};
}
// The attribute points into the vector, which must be neither resized nor destroyed before the
// call. An empty vector gives an attribute of length 0.
CK_ATTRIBUTE Value(CK_ATTRIBUTE_TYPE type, const std::vector<u8>& value) {
  return Value(type, value.data(), value.size());
}

// Runs the call (run(out, &length)) into scratch of the size, which is wiped and dropped: what the module
// writes there is of no use, the call only ends the module's operation. Answers the call's result.
template <class Run>
CK_RV RunIntoScratch(Run run, u64 size) {
  std::vector<u8> scratch(std::max<u64>(size, 1));  // never a null buffer, which would be a size query
  // The module is told the size asked for, not the size of the buffer: for a size of 0 the buffer
  // has one byte, but the room announced is 0.
  CK_ULONG made = size;
  const CK_RV rv = run(scratch.data(), &made);
  // The scratch may hold decrypted data or a signature, so it is wiped before its memory is
  // released.
  OPENSSL_cleanse(scratch.data(), scratch.size());
  return rv;
}

// Runs the last call of a one-call operation (C_Encrypt, C_Decrypt, C_Sign, C_Digest: run(out, &length))
// into the caller's output. A size query, or a room found too small, leaves the module's operation active;
// the call then runs once more into scratch that is wiped and dropped, which ends the operation, so the next
// call starts afresh. An output beyond the input and P11_OUTPUT_SLACK is not believed: the operation is then
// ended the same way with scratch of that bound, and the member answers CKR_GENERAL_ERROR.
template <class Run>
CK_RV OneShot(Run run, u32 inLength, u8* out, u32* outLength) {
  const bool query = out == nullptr;
  // The caller's length is read only when there is an output buffer, so a size query may come with
  // an uninitialised length.
  const CK_ULONG room = query ? 0 : *outLength;
  CK_ULONG n = room;
  const CK_RV rv = run(out, &n);
  u32 length = 0;
  const CK_RV handed = P11HandOut(rv, query, room, n, &length);
  // By the PKCS#11 rules a one-call operation stays open after a successful size query and after
  // "too small"; a success with a real buffer, or any other error, has already ended it.
  const bool active = rv == CKR_OK ? query : rv == CKR_BUFFER_TOO_SMALL;
  if (active) {
    // For an input of 256 bytes the bound is 256 + 65536 = 65792 bytes. The sum is made in 64 bits
    // so that an input near the 32-bit limit does not wrap.
    const u64 bound = u64{inLength} + P11_OUTPUT_SLACK;
    // The length counts as plausible when P11HandOut passed the module's answer on unchanged and
    // the length is within the bound. Otherwise the length is not used even as a scratch size.
    const bool believed = handed == rv && length <= bound;
    try {
      // This runs the whole operation, so a size query costs as much as the real call: for C_Sign
      // a signature is made and dropped, and the caller's next call makes another.
      const CK_RV finished = RunIntoScratch(run, believed ? length : bound);
      if (!believed) return CKR_GENERAL_ERROR;
      // A failure that shows only when the data is really processed, such as bad padding in a
      // decryption, reaches the caller already at the size query. "Too small" for the size the
      // module itself named is turned into a general error, because the caller would take it as a
      // statement about its own buffer.
      if (finished != CKR_OK) return finished == CKR_BUFFER_TOO_SMALL ? CKR_GENERAL_ERROR : finished;
    } catch (const std::bad_alloc&) {
      return CKR_HOST_MEMORY;
    }
  }
  // On other failures the caller's length keeps its old value.
  if (handed == CKR_OK || handed == CKR_BUFFER_TOO_SMALL) *outLength = length;
  return handed;
}

}  // namespace

// Makes a secret key that lives in the session and not on the token. It is marked extractable and
// not sensitive, which is what lets ExportSessionKey read its value later.
u32 CP11Inter::GenerateKey(CK_MECHANISM_TYPE mechanism, u32 valueLength, CK_OBJECT_HANDLE* key) {
  if (m_list == nullptr) return CKR_GENERAL_ERROR;
  if (key == nullptr) return CKR_ARGUMENTS_BAD;
  CK_OBJECT_CLASS secretClass = CKO_SECRET_KEY;
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  // The attribute needs the address of a CK_ULONG, so the 32-bit parameter is widened into a local
  // that lives until the call.
  CK_ULONG length = valueLength;
  std::vector<CK_ATTRIBUTE> templ = {
      {CKA_CLASS, &secretClass, sizeof secretClass}, {CKA_TOKEN, &no, sizeof no},     {CKA_SENSITIVE, &no, sizeof no},
      {CKA_EXTRACTABLE, &yes, sizeof yes},           {CKA_ENCRYPT, &yes, sizeof yes}, {CKA_DECRYPT, &yes, sizeof yes}};
  // Keys of a fixed length (3DES) take no length.
  if (valueLength != 0) templ.push_back({CKA_VALUE_LEN, &length, sizeof length});
  CK_MECHANISM generate = {mechanism, nullptr, 0};
  CK_OBJECT_HANDLE made = 0;
  const CK_RV rv = m_list->C_GenerateKey(m_session, &generate, templ.data(), templ.size(), &made);
  // The handle goes through a local, so the caller's variable is unchanged when generation fails.
  if (rv == CKR_OK) *key = made;
  return static_cast<u32>(rv);
}

// Reads CKA_VALUE under the usual length convention. It works for keys made by GenerateKey or
// ImportSessionKey; PKCS#11 refuses the value of a key that is sensitive or not extractable.
u32 CP11Inter::ExportSessionKey(CK_OBJECT_HANDLE key, u8* value, u32* length) {
  if (m_list == nullptr) return CKR_GENERAL_ERROR;
  return static_cast<u32>(ReadAttribute(key, CKA_VALUE, value, length));
}

u32 CP11Inter::ImportSessionKey(CK_KEY_TYPE type, const u8* value, u32 length, CK_OBJECT_HANDLE* key) {
  if (m_list == nullptr) return CKR_GENERAL_ERROR;
  if (key == nullptr) return CKR_ARGUMENTS_BAD;
  CK_OBJECT_CLASS secretClass = CKO_SECRET_KEY;
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  // The key type must be given here, whereas GenerateKey leaves it to the mechanism. The other
  // attributes match GenerateKey's, so imported and generated keys can be used alike.
  CK_ATTRIBUTE templ[] = {{CKA_CLASS, &secretClass, sizeof secretClass},
                          {CKA_KEY_TYPE, &type, sizeof type},
                          {CKA_TOKEN, &no, sizeof no},
                          {CKA_SENSITIVE, &no, sizeof no},
                          {CKA_EXTRACTABLE, &yes, sizeof yes},
                          {CKA_ENCRYPT, &yes, sizeof yes},
                          {CKA_DECRYPT, &yes, sizeof yes},
                          Value(CKA_VALUE, value, length)};
  CK_OBJECT_HANDLE made = 0;
  const CK_RV rv = m_list->C_CreateObject(m_session, templ, sizeof templ / sizeof *templ, &made);
  if (rv == CKR_OK) *key = made;
  return static_cast<u32>(rv);
}

// One-call cipher. Each call starts a new operation from the mechanism given, so a size query
// followed by the real call begins both times from the same parameter, such as an IV.
CK_RV CP11Inter::SessionCipher(bool encrypt, CK_OBJECT_HANDLE key, const CK_MECHANISM& mechanism, const u8* in,
                               u32 inLength, u8* out, u32* outLength) {
  if (m_list == nullptr) return CKR_GENERAL_ERROR;
  if (outLength == nullptr || (in == nullptr && inLength > 0)) return CKR_ARGUMENTS_BAD;
  // The encryption and decryption calls have the same shapes.
  const CK_C_EncryptInit init = encrypt ? m_list->C_EncryptInit : m_list->C_DecryptInit;
  const CK_C_Encrypt once = encrypt ? m_list->C_Encrypt : m_list->C_Decrypt;
  // The init call takes a non-const mechanism. The copy is shallow: the parameter it points to is
  // still the caller's and must stay valid during the call.
  CK_MECHANISM copy = mechanism;
  if (CK_RV rv = init(m_session, &copy, key); rv != CKR_OK) return rv;
  u8* data = const_cast<u8*>(in);
  return OneShot([&](u8* to, CK_ULONG* n) { return once(m_session, data, inLength, to, n); }, inLength, out,
                 outLength);
}

// Multi-part cipher. Updates and the final go through one step function, which writes to the
// caller's buffer while it has room and afterwards only counts. partLength must not be 0, or the
// loop would never advance; DevCipherEncrypt and DevCipherDecrypt send 0 to SessionCipher instead.
CK_RV CP11Inter::SessionCipherParts(bool encrypt, CK_OBJECT_HANDLE key, const CK_MECHANISM& mechanism, const u8* in,
                                    u32 inLength, u8* out, u32* outLength, u32 partLength) {
  if (m_list == nullptr) return CKR_GENERAL_ERROR;
  // Unlike the one-call path, a null output is refused here and not taken as a size query.
  if (outLength == nullptr || out == nullptr || (in == nullptr && inLength > 0)) return CKR_ARGUMENTS_BAD;
  const CK_C_EncryptInit init = encrypt ? m_list->C_EncryptInit : m_list->C_DecryptInit;
  const CK_C_EncryptUpdate update = encrypt ? m_list->C_EncryptUpdate : m_list->C_DecryptUpdate;
  const CK_C_EncryptFinal final = encrypt ? m_list->C_EncryptFinal : m_list->C_DecryptFinal;
  CK_MECHANISM copy = mechanism;
  if (CK_RV rv = init(m_session, &copy, key); rv != CKR_OK) return rv;
  const u32 room = *outLength;
  u64 total = 0;  // what the module made so far
  // Once the caller's room runs out, the rest runs into scratch to end the module's operation and to learn
  // the whole length, which the caller gets with CKR_BUFFER_TOO_SMALL.
  std::vector<u8> scratch;
  const u64 bound = u64{inLength} + P11_OUTPUT_SLACK;
  CK_RV answered = CKR_OK;  // the module's answer to the last call
  bool finishing = false;   // the last call was the final one
  // Takes a room of 20 and three parts of 16 bytes, each answered with 16 bytes, then a final of
  // 16. The first part fits, leaving 4; the second is too small and moves to scratch. The total
  // goes 16, 32, 48, 64, and the caller gets CKR_BUFFER_TOO_SMALL with 64. Its buffer then holds
  // the first 16 bytes, a partial result not to be used.
  auto step = [&](auto call) -> CK_RV {  // call(u8* to, CK_ULONG* length)
    u32 made = 0;
    // An empty scratch doubles as the state "still writing to the caller's buffer". Once filled it
    // is never emptied, so later steps do not return to that buffer and leave a gap in it.
    if (scratch.empty()) {
      // The subtraction cannot wrap: in this state P11HandOut accepts a success only within the
      // room left, so the total never exceeds the room.
      const u32 left = room - static_cast<u32>(total);
      CK_ULONG n = left;
      answered = call(out + total, &n);
      const CK_RV rv = P11HandOut(answered, false, left, n, &made);
      if (rv != CKR_BUFFER_TOO_SMALL) {
        total += made;
        return rv;
      }
      // A need beyond the bound is refused before scratch is allocated; the module's last answer
      // is still "too small", so the operation is ended further down.
      if (made > bound) return CKR_GENERAL_ERROR;
      // The bound is at least 65536, so scratch is not empty from here on. Control then falls
      // through and repeats the same call, which is correct because "too small" consumed none of
      // the part.
      scratch.assign(bound, 0);
    }
    CK_ULONG n = scratch.size();
    answered = call(scratch.data(), &n);
    const CK_RV rv = P11HandOut(answered, false, scratch.size(), n, &made);
    // Scratch is overwritten from its start by each call; only the length is added up, to tell the
    // caller the whole size.
    total += made;
    return rv == CKR_BUFFER_TOO_SMALL ? CKR_GENERAL_ERROR : rv;
  };
  const auto finish = [&](u8* to, CK_ULONG* n) { return final(m_session, to, n); };
  CK_RV rv = CKR_OK;
  try {
    // The offset is wider than any input, so it cannot wrap past the last part; every part and input length
    // fits the module's length type, so no input is too long to hand over.
    static_assert(sizeof(CK_ULONG) >= sizeof(u32));
    // An input of 40 bytes with parts of 16 goes out as 16, 16 and 8. An empty input skips the
    // loop and goes straight to the final. The loop stops at the first failure.
    for (u64 at = 0; rv == CKR_OK && at < inLength; at += partLength) {
      const u32 part = static_cast<u32>(std::min<u64>(partLength, inLength - at));
      rv = step([&](u8* to, CK_ULONG* n) { return update(m_session, const_cast<u8*>(in + at), part, to, n); });
    }
    if (rv == CKR_OK) {
      // Set before the call, because a final answered with success has ended the operation, while
      // an update answered with success has not.
      finishing = true;
      rv = step(finish);
    }
  } catch (const std::bad_alloc&) {
    // The allocation that can fail follows a "too small" answer, so the operation still counts as
    // active and the cleanup below is tried.
    rv = CKR_HOST_MEMORY;
  }
  // When decrypting, scratch holds plaintext. The wipe stands after the catch so that it also runs
  // when a step failed.
  OPENSSL_cleanse(scratch.data(), scratch.size());
  // The module ends its operation itself on any failure it answers, and on a final's success; an update it
  // answered with success or "too small", and a final it found too small, leave it active when this member
  // refuses the answer. A final into scratch of the bound then ends it, so the next operation can start.
  const bool active = answered == CKR_BUFFER_TOO_SMALL || (answered == CKR_OK && !finishing);
  if (rv != CKR_OK && active) {
    try {
      // The result is dropped because rv already holds the failure to report. The helper allocates
      // its own buffer, since scratch may still be empty here.
      RunIntoScratch(finish, bound);
    } catch (const std::bad_alloc&) {
    }
  }
  if (rv != CKR_OK) return rv;
  // The total is kept in 64 bits, and one that does not fit the caller's 32-bit length is refused
  // and not cut off.
  if (total > UINT32_MAX) return CKR_GENERAL_ERROR;
  *outLength = static_cast<u32>(total);
  // Scratch in use means that the caller's room ran out at some step.
  return scratch.empty() ? CKR_OK : CKR_BUFFER_TOO_SMALL;
}

u32 CP11Inter::DevCipherEncrypt(CK_OBJECT_HANDLE key, const CK_MECHANISM& mechanism, const u8* in, u32 inLength,
                                u8* out, u32* outLength, u32 partLength) {
  return static_cast<u32>(partLength == 0
                              ? SessionCipher(true, key, mechanism, in, inLength, out, outLength)
                              : SessionCipherParts(true, key, mechanism, in, inLength, out, outLength, partLength));
}

// As in DevCipherEncrypt, the part length picks the path, and with it whether a null output is a
// size query (part length 0) or a bad argument.
u32 CP11Inter::DevCipherDecrypt(CK_OBJECT_HANDLE key, const CK_MECHANISM& mechanism, const u8* in, u32 inLength,
                                u8* out, u32* outLength, u32 partLength) {
  return static_cast<u32>(partLength == 0
                              ? SessionCipher(false, key, mechanism, in, inLength, out, outLength)
                              : SessionCipherParts(false, key, mechanism, in, inLength, out, outLength, partLength));
}

u32 CP11Inter::GenerateKeyPair(const P11Container& container, u32 modulusBits) {
  if (m_list == nullptr) return CKR_GENERAL_ERROR;
  // The old pair goes first because later lookups need exactly one key of a kind in the container.
  // If generation then fails, the container is left without the old keys.
  if (u32 rv = DeleteKeyPair(container); rv != CKR_OK) return rv;
  CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY, privateClass = CKO_PRIVATE_KEY;
  CK_KEY_TYPE rsa = CKK_RSA;
  CK_BBOOL yes = CK_TRUE;
  CK_ULONG bits = modulusBits;
  // Big-endian 65537: 1 * 65536 + 0 * 256 + 1.
  u8 exponent[] = {0x01, 0x00, 0x01};
  // A local copy, because the attribute needs a non-const pointer and the container is const.
  u8 keySpec = container.keySpec;
  // Shared by both templates: the same name and key spec on both halves tie them to the container.
  // The name goes with its length, as a string_view need not end in a NUL.
  const CK_ATTRIBUTE name = Value(P11_ATTR_CONTAINER, container.name.data(), container.name.size());
  // The label is stored without its NUL: sizeof gives 7 for "pubkey", so 6 bytes are passed.
  CK_ATTRIBUTE publicTemplate[] = {{CKA_CLASS, &publicClass, sizeof publicClass},
                                   {CKA_KEY_TYPE, &rsa, sizeof rsa},
                                   {CKA_TOKEN, &yes, sizeof yes},
                                   Value(CKA_LABEL, P11_PUBLIC_LABEL, sizeof P11_PUBLIC_LABEL - 1),
                                   {CKA_MODULUS_BITS, &bits, sizeof bits},
                                   {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent},
                                   {CKA_ENCRYPT, &yes, sizeof yes},
                                   {CKA_VERIFY, &yes, sizeof yes},
                                   name,
                                   {P11_ATTR_KEY_SPEC, &keySpec, 1}};
  // Private and sensitive: by PKCS#11 the key needs a logged-in user, and its secret values cannot
  // be read out in the clear.
  CK_ATTRIBUTE privateTemplate[] = {{CKA_CLASS, &privateClass, sizeof privateClass},
                                    {CKA_KEY_TYPE, &rsa, sizeof rsa},
                                    {CKA_TOKEN, &yes, sizeof yes},
                                    {CKA_PRIVATE, &yes, sizeof yes},
                                    {CKA_SENSITIVE, &yes, sizeof yes},
                                    Value(CKA_LABEL, P11_PRIVATE_LABEL, sizeof P11_PRIVATE_LABEL - 1),
                                    {CKA_DECRYPT, &yes, sizeof yes},
                                    {CKA_SIGN, &yes, sizeof yes},
                                    name,
                                    {P11_ATTR_KEY_SPEC, &keySpec, 1}};
  CK_MECHANISM generate = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  // The handles are not handed out; the members that use the pair look the keys up again by
  // container.
  CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
  return static_cast<u32>(m_list->C_GenerateKeyPair(
      m_session, &generate, publicTemplate, sizeof publicTemplate / sizeof *publicTemplate, privateTemplate,
      sizeof privateTemplate / sizeof *privateTemplate, &publicKey, &privateKey));
}

// The public key goes first; if removing it fails, the private key is not touched.
u32 CP11Inter::DeleteKeyPair(const P11Container& container) {
  if (m_list == nullptr) return CKR_GENERAL_ERROR;
  if (CK_RV rv = DestroyAll(CKO_PUBLIC_KEY, container); rv != CKR_OK) return static_cast<u32>(rv);
  return static_cast<u32>(DestroyAll(CKO_PRIVATE_KEY, container));
}

// Replaces the private key and leaves the container's public key alone, so a full pair also needs
// ImportPubKey with the matching modulus. The attributes point into the key's vectors and the
// locals here, which live until Replace returns.
u32 CP11Inter::ImportPriKey(const P11Container& container, const P11RsaKey& key) {
  if (m_list == nullptr) return CKR_GENERAL_ERROR;
  CK_KEY_TYPE rsa = CKK_RSA;
  CK_BBOOL yes = CK_TRUE;
  return static_cast<u32>(Replace(container, CKO_PRIVATE_KEY,
                                  {{CKA_KEY_TYPE, &rsa, sizeof rsa},
                                   {CKA_PRIVATE, &yes, sizeof yes},
                                   {CKA_SENSITIVE, &yes, sizeof yes},
                                   Value(CKA_LABEL, P11_PRIVATE_LABEL, sizeof P11_PRIVATE_LABEL - 1),
                                   {CKA_DECRYPT, &yes, sizeof yes},
                                   {CKA_SIGN, &yes, sizeof yes},
                                   Value(CKA_MODULUS, key.modulus),
                                   Value(CKA_PUBLIC_EXPONENT, key.publicExponent),
                                   Value(CKA_PRIVATE_EXPONENT, key.privateExponent),
                                   Value(CKA_PRIME_1, key.prime1),
                                   Value(CKA_PRIME_2, key.prime2),
                                   Value(CKA_EXPONENT_1, key.exponent1),
                                   Value(CKA_EXPONENT_2, key.exponent2),
                                   Value(CKA_COEFFICIENT, key.coefficient)}));
}

// The counterpart for the public half, with the label GenerateKeyPair uses. The private key is not
// checked against it.
u32 CP11Inter::ImportPubKey(const P11Container& container, const u8* modulus, u32 modulusLength, const u8* exponent,
                            u32 exponentLength) {
  if (m_list == nullptr) return CKR_GENERAL_ERROR;
  CK_KEY_TYPE rsa = CKK_RSA;
  CK_BBOOL yes = CK_TRUE;
  return static_cast<u32>(Replace(container, CKO_PUBLIC_KEY,
                                  {{CKA_KEY_TYPE, &rsa, sizeof rsa},
                                   Value(CKA_LABEL, P11_PUBLIC_LABEL, sizeof P11_PUBLIC_LABEL - 1),
                                   {CKA_ENCRYPT, &yes, sizeof yes},
                                   {CKA_VERIFY, &yes, sizeof yes},
                                   Value(CKA_MODULUS, modulus, modulusLength),
                                   Value(CKA_PUBLIC_EXPONENT, exponent, exponentLength)}));
}

u32 CP11Inter::GetPubKeyInfo(const P11Container& container, u8* modulus, u32* modulusLength, u8* exponent,
                             u32* exponentLength) {
  if (m_list == nullptr) return CKR_GENERAL_ERROR;
  CK_OBJECT_HANDLE key = 0;
  if (CK_RV rv = FindOne(CKO_PUBLIC_KEY, container, &key); rv != CKR_OK) return static_cast<u32>(rv);
  // A modulus buffer that is too small ends the call here, before the exponent's length is filled
  // in. To learn both sizes at once, pass null for both buffers.
  if (CK_RV rv = ReadAttribute(key, CKA_MODULUS, modulus, modulusLength); rv != CKR_OK) return static_cast<u32>(rv);
  return static_cast<u32>(ReadAttribute(key, CKA_PUBLIC_EXPONENT, exponent, exponentLength));
}

// Shared by Encrypt, Decrypt and Sign, whose PKCS#11 calls have the same shapes. The callers check
// m_list themselves, since they read the function pointers from it before this runs.
CK_RV CP11Inter::RsaOperation(const P11Container& container, bool usePrivate, CK_MECHANISM_TYPE mechanism,
                              CK_C_EncryptInit init, CK_C_Encrypt run, const u8* in, u32 inLength, u8* out,
                              u32* outLength) {
  if (outLength == nullptr || (in == nullptr && inLength > 0)) return CKR_ARGUMENTS_BAD;
  CK_OBJECT_HANDLE key = 0;
  if (CK_RV rv = FindOne(usePrivate ? CKO_PRIVATE_KEY : CKO_PUBLIC_KEY, container, &key); rv != CKR_OK) return rv;
  // No mechanism parameter is passed, so mechanisms that need one, such as OAEP or PSS, do not fit
  // here.
  CK_MECHANISM use = {mechanism, nullptr, 0};
  if (CK_RV rv = init(m_session, &use, key); rv != CKR_OK) return rv;
  u8* data = const_cast<u8*>(in);
  return OneShot([&](u8* to, CK_ULONG* n) { return run(m_session, data, inLength, to, n); }, inLength, out,
                 outLength);
}

u32 CP11Inter::Encrypt(const P11Container& container, CK_MECHANISM_TYPE mechanism, const u8* in, u32 inLength, u8* out,
                       u32* outLength) {
  if (m_list == nullptr) return CKR_GENERAL_ERROR;
  return static_cast<u32>(RsaOperation(container, false, mechanism, m_list->C_EncryptInit, m_list->C_Encrypt, in,
                                       inLength, out, outLength));
}

u32 CP11Inter::Decrypt(const P11Container& container, CK_MECHANISM_TYPE mechanism, const u8* in, u32 inLength, u8* out,
                       u32* outLength) {
  if (m_list == nullptr) return CKR_GENERAL_ERROR;
  return static_cast<u32>(
      RsaOperation(container, true, mechanism, m_list->C_DecryptInit, m_list->C_Decrypt, in, inLength, out, outLength));
}

u32 CP11Inter::Sign(const P11Container& container, CK_MECHANISM_TYPE mechanism, const u8* in, u32 inLength, u8* out,
                    u32* outLength) {
  if (m_list == nullptr) return CKR_GENERAL_ERROR;
  return static_cast<u32>(
      RsaOperation(container, true, mechanism, m_list->C_SignInit, m_list->C_Sign, in, inLength, out, outLength));
}

// Does not go through OneShot: there is no output to size, and C_Verify ends the operation
// whatever it answers. A wrong signature comes back as the module's error code, so any result but
// CKR_OK means not verified.
u32 CP11Inter::Verify(const P11Container& container, CK_MECHANISM_TYPE mechanism, const u8* in, u32 inLength,
                      const u8* signature, u32 signatureLength) {
  if (m_list == nullptr) return CKR_GENERAL_ERROR;
  if ((in == nullptr && inLength > 0) || signature == nullptr) return CKR_ARGUMENTS_BAD;
  CK_OBJECT_HANDLE key = 0;
  if (CK_RV rv = FindOne(CKO_PUBLIC_KEY, container, &key); rv != CKR_OK) return static_cast<u32>(rv);
  CK_MECHANISM use = {mechanism, nullptr, 0};
  if (CK_RV rv = m_list->C_VerifyInit(m_session, &use, key); rv != CKR_OK) return static_cast<u32>(rv);
  return static_cast<u32>(
      m_list->C_Verify(m_session, const_cast<u8*>(in), inLength, const_cast<u8*>(signature), signatureLength));
}

// Needs neither key nor container. For SHA-256 a null output gives 32: the module names 32, the
// digest is run into 32 bytes of scratch to close the operation, and the next call starts with a
// fresh C_DigestInit.
u32 CP11Inter::Digest(CK_MECHANISM_TYPE mechanism, const u8* in, u32 inLength, u8* out, u32* outLength) {
  if (m_list == nullptr) return CKR_GENERAL_ERROR;
  if (outLength == nullptr || (in == nullptr && inLength > 0)) return CKR_ARGUMENTS_BAD;
  CK_MECHANISM use = {mechanism, nullptr, 0};
  if (CK_RV rv = m_list->C_DigestInit(m_session, &use); rv != CKR_OK) return static_cast<u32>(rv);
  u8* data = const_cast<u8*>(in);
  return static_cast<u32>(OneShot([&](u8* to, CK_ULONG* n) { return m_list->C_Digest(m_session, data, inLength, to, n); },
                                  inLength, out, outLength));
}

}  // namespace Tokra
