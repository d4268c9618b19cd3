// The outside module's session keys, the RSA key pairs of a container, and the cryptography with them.
#include <algorithm>
#include <cstring>

#include "karnelo/P11Inter.h"

namespace Tokra {

namespace {

CK_ATTRIBUTE Value(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG length) {
  return {type, const_cast<void*>(value), length};
}
CK_ATTRIBUTE Value(CK_ATTRIBUTE_TYPE type, const std::vector<u8>& value) {
  return Value(type, value.data(), value.size());
}

// Runs one call of the cipher calls with a CK_ULONG length that starts at *room.
template <class Call>
CK_RV WithRoom(Call call, u32* room) {
  CK_ULONG n = *room;
  const CK_RV rv = call(&n);
  if (n > UINT32_MAX) return CKR_GENERAL_ERROR;
  *room = static_cast<u32>(n);
  return rv;
}

}  // namespace

u32 CP11Inter::GenerateKey(CK_MECHANISM_TYPE mechanism, u32 valueLength, CK_OBJECT_HANDLE* key) {
  if (m_list == nullptr) return CKR_GENERAL_ERROR;
  if (key == nullptr) return CKR_ARGUMENTS_BAD;
  CK_OBJECT_CLASS secretClass = CKO_SECRET_KEY;
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  CK_ULONG length = valueLength;
  std::vector<CK_ATTRIBUTE> templ = {
      {CKA_CLASS, &secretClass, sizeof secretClass}, {CKA_TOKEN, &no, sizeof no},     {CKA_SENSITIVE, &no, sizeof no},
      {CKA_EXTRACTABLE, &yes, sizeof yes},           {CKA_ENCRYPT, &yes, sizeof yes}, {CKA_DECRYPT, &yes, sizeof yes}};
  // Keys of a fixed length (3DES) take no length.
  if (valueLength != 0) templ.push_back({CKA_VALUE_LEN, &length, sizeof length});
  CK_MECHANISM generate = {mechanism, nullptr, 0};
  return static_cast<u32>(m_list->C_GenerateKey(m_session, &generate, templ.data(), templ.size(), key));
}

u32 CP11Inter::ExportSessionKey(CK_OBJECT_HANDLE key, u8* value, u32* length) {
  if (m_list == nullptr) return CKR_GENERAL_ERROR;
  return static_cast<u32>(ReadAttribute(key, CKA_VALUE, value, length));
}

u32 CP11Inter::ImportSessionKey(CK_KEY_TYPE type, const u8* value, u32 length, CK_OBJECT_HANDLE* key) {
  if (m_list == nullptr) return CKR_GENERAL_ERROR;
  if (key == nullptr) return CKR_ARGUMENTS_BAD;
  CK_OBJECT_CLASS secretClass = CKO_SECRET_KEY;
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  CK_ATTRIBUTE templ[] = {{CKA_CLASS, &secretClass, sizeof secretClass},
                          {CKA_KEY_TYPE, &type, sizeof type},
                          {CKA_TOKEN, &no, sizeof no},
                          {CKA_SENSITIVE, &no, sizeof no},
                          {CKA_EXTRACTABLE, &yes, sizeof yes},
                          {CKA_ENCRYPT, &yes, sizeof yes},
                          {CKA_DECRYPT, &yes, sizeof yes},
                          Value(CKA_VALUE, value, length)};
  return static_cast<u32>(m_list->C_CreateObject(m_session, templ, sizeof templ / sizeof *templ, key));
}

CK_RV CP11Inter::SessionCipher(bool encrypt, CK_OBJECT_HANDLE key, const CK_MECHANISM& mechanism, const u8* in,
                               u32 inLength, u8* out, u32* outLength) {
  if (m_list == nullptr) return CKR_GENERAL_ERROR;
  if (outLength == nullptr || (in == nullptr && inLength > 0)) return CKR_ARGUMENTS_BAD;
  // The encryption and decryption calls have the same shapes.
  const CK_C_EncryptInit init = encrypt ? m_list->C_EncryptInit : m_list->C_DecryptInit;
  const CK_C_Encrypt once = encrypt ? m_list->C_Encrypt : m_list->C_Decrypt;
  CK_MECHANISM copy = mechanism;
  if (CK_RV rv = init(m_session, &copy, key); rv != CKR_OK) return rv;
  u8* data = const_cast<u8*>(in);
  return WithRoom([&](CK_ULONG* n) { return once(m_session, data, inLength, out, n); }, outLength);
}

CK_RV CP11Inter::SessionCipherParts(bool encrypt, CK_OBJECT_HANDLE key, const CK_MECHANISM& mechanism, const u8* in,
                                    u32 inLength, u8* out, u32* outLength, u32 partLength) {
  if (m_list == nullptr) return CKR_GENERAL_ERROR;
  if (outLength == nullptr || out == nullptr || (in == nullptr && inLength > 0)) return CKR_ARGUMENTS_BAD;
  const CK_C_EncryptInit init = encrypt ? m_list->C_EncryptInit : m_list->C_DecryptInit;
  const CK_C_EncryptUpdate update = encrypt ? m_list->C_EncryptUpdate : m_list->C_DecryptUpdate;
  const CK_C_EncryptFinal final = encrypt ? m_list->C_EncryptFinal : m_list->C_DecryptFinal;
  CK_MECHANISM copy = mechanism;
  if (CK_RV rv = init(m_session, &copy, key); rv != CKR_OK) return rv;
  const u32 room = *outLength;
  u32 used = 0;
  for (u32 at = 0; at < inLength; at += partLength) {
    const u32 part = std::min(partLength, inLength - at);
    u32 left = room - used;
    u8* data = const_cast<u8*>(in + at);
    CK_RV rv = WithRoom([&](CK_ULONG* n) { return update(m_session, data, part, out + used, n); }, &left);
    if (rv != CKR_OK) return rv;
    if (left > room - used) return CKR_GENERAL_ERROR;  // a module that claims more than the room
    used += left;
  }
  u32 left = room - used;
  CK_RV rv = WithRoom([&](CK_ULONG* n) { return final(m_session, out + used, n); }, &left);
  if (rv != CKR_OK) return rv;
  if (left > room - used) return CKR_GENERAL_ERROR;
  *outLength = used + left;
  return CKR_OK;
}

u32 CP11Inter::DevCipherEncrypt(CK_OBJECT_HANDLE key, const CK_MECHANISM& mechanism, const u8* in, u32 inLength,
                                u8* out, u32* outLength, u32 partLength) {
  return static_cast<u32>(partLength == 0
                              ? SessionCipher(true, key, mechanism, in, inLength, out, outLength)
                              : SessionCipherParts(true, key, mechanism, in, inLength, out, outLength, partLength));
}

u32 CP11Inter::DevCipherDecrypt(CK_OBJECT_HANDLE key, const CK_MECHANISM& mechanism, const u8* in, u32 inLength,
                                u8* out, u32* outLength, u32 partLength) {
  return static_cast<u32>(partLength == 0
                              ? SessionCipher(false, key, mechanism, in, inLength, out, outLength)
                              : SessionCipherParts(false, key, mechanism, in, inLength, out, outLength, partLength));
}

u32 CP11Inter::GenerateKeyPair(const P11Container& container, u32 modulusBits) {
  if (m_list == nullptr) return CKR_GENERAL_ERROR;
  if (u32 rv = DeleteKeyPair(container); rv != CKR_OK) return rv;
  CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY, privateClass = CKO_PRIVATE_KEY;
  CK_KEY_TYPE rsa = CKK_RSA;
  CK_BBOOL yes = CK_TRUE;
  CK_ULONG bits = modulusBits;
  u8 exponent[] = {0x01, 0x00, 0x01};
  u8 keySpec = container.keySpec;
  const CK_ATTRIBUTE name = Value(P11_ATTR_CONTAINER, container.name.data(), container.name.size());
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
  CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
  return static_cast<u32>(m_list->C_GenerateKeyPair(
      m_session, &generate, publicTemplate, sizeof publicTemplate / sizeof *publicTemplate, privateTemplate,
      sizeof privateTemplate / sizeof *privateTemplate, &publicKey, &privateKey));
}

u32 CP11Inter::DeleteKeyPair(const P11Container& container) {
  if (m_list == nullptr) return CKR_GENERAL_ERROR;
  if (CK_RV rv = DestroyAll(CKO_PUBLIC_KEY, container); rv != CKR_OK) return static_cast<u32>(rv);
  return static_cast<u32>(DestroyAll(CKO_PRIVATE_KEY, container));
}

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
  if (CK_RV rv = ReadAttribute(key, CKA_MODULUS, modulus, modulusLength); rv != CKR_OK) return static_cast<u32>(rv);
  return static_cast<u32>(ReadAttribute(key, CKA_PUBLIC_EXPONENT, exponent, exponentLength));
}

CK_RV CP11Inter::RsaOperation(const P11Container& container, bool usePrivate, CK_MECHANISM_TYPE mechanism,
                              CK_C_EncryptInit init, CK_C_Encrypt run, const u8* in, u32 inLength, u8* out,
                              u32* outLength) {
  if (outLength == nullptr || (in == nullptr && inLength > 0)) return CKR_ARGUMENTS_BAD;
  CK_OBJECT_HANDLE key = 0;
  if (CK_RV rv = FindOne(usePrivate ? CKO_PRIVATE_KEY : CKO_PUBLIC_KEY, container, &key); rv != CKR_OK) return rv;
  CK_MECHANISM use = {mechanism, nullptr, 0};
  if (CK_RV rv = init(m_session, &use, key); rv != CKR_OK) return rv;
  u8* data = const_cast<u8*>(in);
  return WithRoom([&](CK_ULONG* n) { return run(m_session, data, inLength, out, n); }, outLength);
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

u32 CP11Inter::Digest(CK_MECHANISM_TYPE mechanism, const u8* in, u32 inLength, u8* out, u32* outLength) {
  if (m_list == nullptr) return CKR_GENERAL_ERROR;
  if (outLength == nullptr || (in == nullptr && inLength > 0)) return CKR_ARGUMENTS_BAD;
  CK_MECHANISM use = {mechanism, nullptr, 0};
  if (CK_RV rv = m_list->C_DigestInit(m_session, &use); rv != CKR_OK) return static_cast<u32>(rv);
  u8* data = const_cast<u8*>(in);
  return static_cast<u32>(
      WithRoom([&](CK_ULONG* n) { return m_list->C_Digest(m_session, data, inLength, out, n); }, outLength));
}

}  // namespace Tokra
