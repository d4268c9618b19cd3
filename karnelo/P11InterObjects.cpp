// The outside module's PINs, data objects and certificates of a container.
#include <openssl/core_names.h>
#include <openssl/pkcs12.h>

#include <cstring>

#include "karnelo/P11Inter.h"
#include "karnelo/sm/ossl_ptr.h"

namespace Tokra {

namespace {

// The view need not end in a zero byte, so callers pass its size separately. The const is dropped
// only because the PKCS#11 functions take non-const pointers.
CK_UTF8CHAR_PTR Utf8(std::string_view text) {
  return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(text.data()));
}

// The attribute only points at the value, which must therefore outlive the module call that uses
// it.
CK_ATTRIBUTE Bytes(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG length) {
  return {type, const_cast<void*>(value), length};
}

// The big-endian bytes of a named number of the key; empty when it has none.
std::vector<u8> KeyNumber(const EVP_PKEY* key, const char* name) {
  // It must start as null: OpenSSL then allocates a new BIGNUM, which number owns from the next
  // step on.
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) return {};
  BnPtr number(raw);
  // The length is the smallest that fits, with no leading zero bytes: the exponent 65537 becomes
  // 01 00 01.
  std::vector<u8> bytes(BN_num_bytes(number.get()));
  BN_bn2bin(number.get(), bytes.data());
  return bytes;
}

}  // namespace

// The modulus and public exponent are public and stay as they are. The vectors keep their sizes;
// only the contents are overwritten, through OPENSSL_cleanse because a compiler may drop a plain
// memset on memory that is about to be freed.
void P11RsaKey::Wipe() {
  for (std::vector<u8>* secret : {&privateExponent, &prime1, &prime2, &exponent1, &exponent2, &coefficient})
    OPENSSL_cleanse(secret->data(), secret->size());
}

u32 CP11Inter::GetSlotList(CK_SLOT_ID* slots, u32* count) {
  if (m_list == nullptr) return CKR_GENERAL_ERROR;
  if (count == nullptr) return CKR_ARGUMENTS_BAD;
  // The module overwrites n, so the caller's capacity is kept apart in room for P11HandOut to
  // compare. A null slots is a question for the count alone and has room 0.
  const CK_ULONG room = slots == nullptr ? 0 : *count;
  CK_ULONG n = room;
  const CK_RV rv = m_list->C_GetSlotList(CK_TRUE, slots, &n);
  return static_cast<u32>(P11HandOut(rv, slots == nullptr, room, n, count));
}

// The module is asked each time instead of keeping a flag here. Only the two user states count, so
// a security officer session reports false, as does a failed query.
bool CP11Inter::IsLogin() {
  if (m_list == nullptr) return false;
  CK_SESSION_INFO info{};
  if (m_list->C_GetSessionInfo(m_session, &info) != CKR_OK) return false;
  return info.state == CKS_RO_USER_FUNCTIONS || info.state == CKS_RW_USER_FUNCTIONS;
}

u32 CP11Inter::Login(std::string_view pin) {
  if (m_list == nullptr) return CKR_GENERAL_ERROR;
  const CK_RV rv = m_list->C_Login(m_session, CKU_USER, Utf8(pin), pin.size());
  // Logging in again is no error for the caller: CKR_USER_ALREADY_LOGGED_IN becomes CKR_OK, while
  // a code such as CKR_PIN_INCORRECT is passed on.
  return rv == CKR_USER_ALREADY_LOGGED_IN || rv == CKR_USER_ANOTHER_ALREADY_LOGGED_IN ? CKR_OK : static_cast<u32>(rv);
}

u32 CP11Inter::Logout() {
  if (m_list == nullptr) return CKR_GENERAL_ERROR;
  return static_cast<u32>(m_list->C_Logout(m_session));
}

u32 CP11Inter::SetPIN(std::string_view oldPin, std::string_view newPin) {
  if (m_list == nullptr) return CKR_GENERAL_ERROR;
  return static_cast<u32>(m_list->C_SetPIN(m_session, Utf8(oldPin), oldPin.size(), Utf8(newPin), newPin.size()));
}

// Subject and value become two attributes of one data object, which ReadObject fetches again under
// the same two types.
u32 CP11Inter::CreateObject(const P11Container& container, const u8* subject, u32 subjectLength, const u8* value,
                            u32 valueLength) {
  if (m_list == nullptr) return CKR_GENERAL_ERROR;
  return static_cast<u32>(
      Replace(container, CKO_DATA, {Bytes(CKA_SUBJECT, subject, subjectLength), Bytes(CKA_VALUE, value, valueLength)}));
}

u32 CP11Inter::DeleteObject(const P11Container& container) {
  if (m_list == nullptr) return CKR_GENERAL_ERROR;
  return static_cast<u32>(DestroyAll(CKO_DATA, container));
}

u32 CP11Inter::ReadObject(const P11Container& container, u8* subject, u32* subjectLength, u8* value, u32* valueLength) {
  if (m_list == nullptr) return CKR_GENERAL_ERROR;
  CK_OBJECT_HANDLE object = 0;
  if (CK_RV rv = FindOne(CKO_DATA, container, &object); rv != CKR_OK) return static_cast<u32>(rv);
  // The subject is read first, and a failure there returns before value and valueLength are
  // touched.
  if (CK_RV rv = ReadAttribute(object, CKA_SUBJECT, subject, subjectLength); rv != CKR_OK) return static_cast<u32>(rv);
  return static_cast<u32>(ReadAttribute(object, CKA_VALUE, value, valueLength));
}

u32 CP11Inter::EnumObjects(u8 keySpec, u8* buffer, u32* length) {
  if (m_list == nullptr) return CKR_GENERAL_ERROR;
  CK_OBJECT_CLASS dataClass = CKO_DATA;
  // The template points at the local dataClass and at the keySpec parameter, so both must stay
  // alive until ListAttribute returns.
  CK_ATTRIBUTE templ[] = {{CKA_CLASS, &dataClass, sizeof dataClass}, {P11_ATTR_KEY_SPEC, &keySpec, 1}};
  return static_cast<u32>(ListAttribute(templ, 2, P11_ATTR_CONTAINER, buffer, length));
}

u32 CP11Inter::ImportCert(const P11Container& container, const u8* der, u32 length) {
  if (m_list == nullptr) return CKR_GENERAL_ERROR;
  CK_CERTIFICATE_TYPE type = CKC_X_509;
  return static_cast<u32>(Replace(container, CKO_CERTIFICATE,
                                  {Bytes(CKA_CERTIFICATE_TYPE, &type, sizeof type), Bytes(CKA_VALUE, der, length)}));
}

u32 CP11Inter::DeleteCert(const P11Container& container) {
  if (m_list == nullptr) return CKR_GENERAL_ERROR;
  return static_cast<u32>(DestroyAll(CKO_CERTIFICATE, container));
}

u32 CP11Inter::ExportCert(const P11Container& container, u8* der, u32* length) {
  if (m_list == nullptr) return CKR_GENERAL_ERROR;
  CK_OBJECT_HANDLE cert = 0;
  if (CK_RV rv = FindOne(CKO_CERTIFICATE, container, &cert); rv != CKR_OK) return static_cast<u32>(rv);
  return static_cast<u32>(ReadAttribute(cert, CKA_VALUE, der, length));
}

// Everything is parsed and checked before the container is touched. The certificate is then stored
// first and the key second, and the certificate is removed again if the key is refused.
u32 CP11Inter::ImportP12Cert(const P11Container& container, const u8* p12, u32 length, const char* password) {
  if (m_list == nullptr) return CKR_GENERAL_ERROR;
  if (p12 == nullptr) return CKR_ARGUMENTS_BAD;
  const unsigned char* at = p12;
  OsslPtr<PKCS12, PKCS12_free> file(d2i_PKCS12(nullptr, &at, length));
  EVP_PKEY* rawKey = nullptr;
  X509* rawCert = nullptr;
  // A damaged file and a wrong password give the same code. The last argument is null, so further
  // certificates in the file are not collected.
  if (!file || PKCS12_parse(file.get(), password, &rawKey, &rawCert, nullptr) != 1) return CKR_DATA_INVALID;
  EvpPkeyPtr key(rawKey);
  X509Owner cert(rawCert);
  // PKCS12_parse can succeed on a file that lacks the key or the certificate, so both are tested
  // before use.
  if (!key || !cert || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return CKR_DATA_INVALID;
  // Being null, it makes i2d_X509 allocate the buffer, which is copied into der and must be
  // released with OPENSSL_free.
  unsigned char* derRaw = nullptr;
  const int derLength = i2d_X509(cert.get(), &derRaw);
  if (derLength <= 0) return CKR_DATA_INVALID;
  const std::vector<u8> der(derRaw, derRaw + derLength);
  OPENSSL_free(derRaw);

  P11RsaKey parts;
  // The private parts are overwritten on every way out.
  struct WipeOnExit {
    // A reference, so that parts itself is cleared. As wipe is declared after parts, it is
    // destroyed first, while the vectors still exist.
    P11RsaKey& key;
    ~WipeOnExit() { key.Wipe(); }
  } wipe{parts};
  parts.modulus = KeyNumber(key.get(), OSSL_PKEY_PARAM_RSA_N);
  parts.publicExponent = KeyNumber(key.get(), OSSL_PKEY_PARAM_RSA_E);
  parts.privateExponent = KeyNumber(key.get(), OSSL_PKEY_PARAM_RSA_D);
  // The order of the two primes matters: exponent1 belongs to prime1, exponent2 to prime2, and the
  // coefficient is the inverse of prime2 modulo prime1.
  parts.prime1 = KeyNumber(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR1);
  parts.prime2 = KeyNumber(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR2);
  parts.exponent1 = KeyNumber(key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1);
  parts.exponent2 = KeyNumber(key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2);
  parts.coefficient = KeyNumber(key.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1);

  if (u32 rv = ImportCert(container, der.data(), static_cast<u32>(der.size())); rv != CKR_OK) return rv;
  const u32 rv = ImportPriKey(container, parts);
  // The caller gets the error of the key import, not the result of this cleanup.
  if (rv != CKR_OK) DeleteCert(container);
  return rv;
}

u32 CP11Inter::GetKeyPairId(const P11Container& container, u8* id, u32* length) {
  if (m_list == nullptr) return CKR_GENERAL_ERROR;
  CK_OBJECT_HANDLE key = 0;
  if (CK_RV rv = FindOne(CKO_PRIVATE_KEY, container, &key); rv != CKR_OK) return static_cast<u32>(rv);
  return static_cast<u32>(ReadAttribute(key, CKA_ID, id, length));
}

// Each record is the key spec (1 byte), the name length (2 bytes, high byte first), the name, the
// certificate length (2 bytes, high byte first) and the DER bytes. Key spec 1, name "AB" and a
// 300-byte certificate give 01 00 02 41 42 01 2C and the DER, 307 bytes.
u32 CP11Inter::GetTokraCerts(u8* buffer, u32* length) {
  if (m_list == nullptr) return CKR_GENERAL_ERROR;
  CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
  CK_ATTRIBUTE templ[] = {{CKA_CLASS, &certClass, sizeof certClass}};
  std::vector<CK_OBJECT_HANDLE> found(P11_MAX_LISTED);
  CK_ULONG count = 0;
  if (CK_RV rv = Find(templ, 1, found.data(), P11_MAX_LISTED, &count); rv != CKR_OK) return static_cast<u32>(rv);
  std::vector<u8> records;
  for (CK_ULONG i = 0; i < count; ++i) {
    u8 keySpec = 0;
    u8 name[P11_NAME_ROOM];
    u32 specLength = 0, nameLength = 0;
    std::vector<u8> der;
    // Certificates without the vendor's attributes, or too long for a record, are not the vendor's.
    if (ReadInto(found[i], P11_ATTR_KEY_SPEC, &keySpec, 1, &specLength) != CKR_OK ||
        ReadInto(found[i], P11_ATTR_CONTAINER, name, sizeof name, &nameLength) != CKR_OK ||
        ReadValue(found[i], CKA_VALUE, P11_MAX_CERT, &der) != CKR_OK)
      continue;
    records.push_back(keySpec);
    records.push_back(static_cast<u8>(nameLength >> 8));
    records.push_back(static_cast<u8>(nameLength));
    records.insert(records.end(), name, name + nameLength);
    records.push_back(static_cast<u8>(der.size() >> 8));
    records.push_back(static_cast<u8>(der.size()));
    records.insert(records.end(), der.begin(), der.end());
  }
  // The list is complete before buffer and length are looked at, so CopyOut knows the full size.
  return static_cast<u32>(CopyOut(records, buffer, length));
}

}  // namespace Tokra
