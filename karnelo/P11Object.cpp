/*
 * Holds a PKCS#11 object as a map from attribute type to value bytes, and converts between that
 * map, a caller's template and the token's stored records. A node from NewObject is filled by
 * CreateFromTLV or CreateFromAttr; both store the given attributes first, then fill the gaps from
 * the default table of the object's class, and for a certificate derive names and serial number
 * from its DER value. WriteToToken goes the other way: GetBytesFilter leaves out what loading
 * restores, and the index the token returns is kept for DeleteFromToken. The default tables thus
 * serve both loading and storing and must suit records already written.
 */
#include "karnelo/P11Object.h"

#include <cstdio>
#include <cstring>

#include "karnelo/Alg/AlgCertField.h"
#include "karnelo/Bin/KRNExcept.h"
#include "karnelo/Bin/LGN30/lgntrace.h"
#include "karnelo/Bin/krn_result.h"
#include "karnelo/P11TokenObjects.h"
#include "karnelo/TokraObjectStore.h"
#include "karnelo/TokraRecords.h"
#include "karnelo/TokraToken.h"

namespace Tokra {

namespace {

constexpr u32 DELETE_KEYS_PARAM = 20;

[[noreturn]] void Raise(u32 code, const char* message) { throw CKRNException(code, message, "P11Object", "", 0); }

// One entry of a class default template: empty (no value), a one-byte boolean, or an 8-byte number.
struct Default {
  CK_ATTRIBUTE_TYPE type;
  enum Kind { Empty, Bool, Number } kind;
  CK_ULONG value;
};

using D = Default;
// An attribute equal to its entry here is not stored, so changing an entry also changes objects
// already on the token. If CKA_MODIFIABLE became 0, old objects stored without it would load as
// not modifiable.
const std::vector<Default> kData = {
    {CKA_CLASS, D::Number, CKO_DATA}, {CKA_TOKEN, D::Bool, 0},      {CKA_PRIVATE, D::Bool, 0},
    {CKA_LABEL, D::Empty, 0},         {CKA_MODIFIABLE, D::Bool, 1}, {CKA_APPLICATION, D::Empty, 0},
    {CKA_VALUE, D::Empty, 0},         {CKA_OBJECT_ID, D::Empty, 0}};
// The empty subject, issuer and serial number are placeholders that SetDefalutCertAttribute
// overwrites once CKA_VALUE holds a certificate.
const std::vector<Default> kCertificate = {
    {CKA_CLASS, D::Number, CKO_CERTIFICATE}, {CKA_TOKEN, D::Bool, 0},   {CKA_PRIVATE, D::Bool, 0},
    {CKA_MODIFIABLE, D::Bool, 1},            {CKA_LABEL, D::Empty, 0},  {CKA_CERTIFICATE_TYPE, D::Number, CKC_X_509},
    {CKA_SUBJECT, D::Empty, 0},              {CKA_ID, D::Empty, 0},     {CKA_ISSUER, D::Empty, 0},
    {CKA_SERIAL_NUMBER, D::Empty, 0},        {CKA_VALUE, D::Empty, 0},  {CKA_TRUSTED, D::Bool, 1}};
// The modulus and public exponent have no entry, so an object without them reports them as not
// found instead of as empty.
const std::vector<Default> kPublicKey = {
    {CKA_CLASS, D::Number, CKO_PUBLIC_KEY}, {CKA_TOKEN, D::Bool, 0},    {CKA_PRIVATE, D::Bool, 0},
    {CKA_KEY_TYPE, D::Number, CKK_RSA},     {CKA_MODIFIABLE, D::Bool, 1}, {CKA_LABEL, D::Empty, 0},
    {CKA_ID, D::Empty, 0},                  {CKA_START_DATE, D::Empty, 0}, {CKA_END_DATE, D::Empty, 0},
    {CKA_DERIVE, D::Bool, 0},               {CKA_LOCAL, D::Bool, 0},      {CKA_SUBJECT, D::Empty, 0},
    {CKA_ENCRYPT, D::Bool, 1},              {CKA_VERIFY, D::Bool, 1},     {CKA_VERIFY_RECOVER, D::Bool, 1},
    {CKA_WRAP, D::Bool, 1}};
// These values only fill gaps: a template that names CKA_SENSITIVE or CKA_EXTRACTABLE keeps its
// own.
const std::vector<Default> kPrivateKey = {
    {CKA_CLASS, D::Number, CKO_PRIVATE_KEY}, {CKA_TOKEN, D::Bool, 0},     {CKA_PRIVATE, D::Bool, 0},
    {CKA_KEY_TYPE, D::Number, CKK_RSA},      {CKA_MODIFIABLE, D::Bool, 1}, {CKA_LABEL, D::Empty, 0},
    {CKA_ID, D::Empty, 0},                   {CKA_START_DATE, D::Empty, 0}, {CKA_END_DATE, D::Empty, 0},
    {CKA_DERIVE, D::Bool, 0},                {CKA_LOCAL, D::Bool, 0},      {CKA_SUBJECT, D::Empty, 0},
    {CKA_SENSITIVE, D::Bool, 1},             {CKA_DECRYPT, D::Bool, 1},    {CKA_SIGN, D::Bool, 1},
    {CKA_SIGN_RECOVER, D::Bool, 1},          {CKA_UNWRAP, D::Bool, 1},     {CKA_EXTRACTABLE, D::Bool, 0},
    {CKA_ALWAYS_SENSITIVE, D::Bool, 1},      {CKA_NEVER_EXTRACTABLE, D::Bool, 1}};
// The usage flags other than CKA_DERIVE start at 0, so a template must name each use it wants.
// CKA_VALUE_LEN starts empty, and GetValue_ULong answers with its fallback until a full number is
// set.
const std::vector<Default> kSecretKey = {
    {CKA_CLASS, D::Number, CKO_SECRET_KEY}, {CKA_TOKEN, D::Bool, 0},       {CKA_PRIVATE, D::Bool, 0},
    {CKA_MODIFIABLE, D::Bool, 1},           {CKA_LABEL, D::Empty, 0},      {CKA_KEY_TYPE, D::Number, CKK_DES},
    {CKA_ID, D::Empty, 0},                  {CKA_START_DATE, D::Empty, 0}, {CKA_END_DATE, D::Empty, 0},
    {CKA_DERIVE, D::Bool, 1},               {CKA_LOCAL, D::Bool, 0},       {CKA_SENSITIVE, D::Bool, 0},
    {CKA_ENCRYPT, D::Bool, 0},              {CKA_DECRYPT, D::Bool, 0},     {CKA_SIGN, D::Bool, 0},
    {CKA_VERIFY, D::Bool, 0},               {CKA_WRAP, D::Bool, 0},        {CKA_UNWRAP, D::Bool, 0},
    {CKA_EXTRACTABLE, D::Bool, 1},          {CKA_ALWAYS_SENSITIVE, D::Bool, 0}, {CKA_NEVER_EXTRACTABLE, D::Bool, 0},
    {CKA_VALUE, D::Empty, 0},               {CKA_VALUE_LEN, D::Empty, 0}};

// Null means the class has no table. SetDefalutAttribute turns that into an error, while
// GetBytesFilter carries on and writes the attributes unfiltered by defaults.
const std::vector<Default>* DefaultsOf(CK_ULONG objectClass) {
  switch (objectClass) {
    case CKO_DATA: return &kData;
    case CKO_CERTIFICATE: return &kCertificate;
    case CKO_PUBLIC_KEY: return &kPublicKey;
    case CKO_PRIVATE_KEY: return &kPrivateKey;
    case CKO_SECRET_KEY: return &kSecretKey;
    default: return nullptr;
  }
}

// Numbers take the in-memory form of a CK_ULONG, the same as in a caller's template, so that
// GetBytesFilter can compare default and value byte by byte.
std::vector<u8> DefaultBytes(const Default& d) {
  switch (d.kind) {
    case D::Bool: return {static_cast<u8>(d.value)};
    case D::Number: {
      std::vector<u8> bytes(sizeof(CK_ULONG));
      std::memcpy(bytes.data(), &d.value, sizeof(CK_ULONG));
      return bytes;
    }
    default: return {};
  }
}

// The top byte is widened before the shift, because 0x80 << 24 does not fit a signed int. The
// bytes 01 02 00 80 give 0x80000201.
u32 ReadLe32(const u8* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<u32>(p[3]) << 24); }

}  // namespace

// Reads one record: type and length as 4 little-endian bytes each, then the value. On success the
// cursor moves past it, by 11 bytes for a 3-byte value; on failure it stays where it was.
bool CP11ObjectAttribute::Create(const u8** cursor, u64* remaining) {
  // A cut-off header sets remaining to all ones, whereas the other failures leave it unchanged.
  // The caller must stop on false and not go by remaining.
  if (*remaining < 8) {
    *remaining = ~u64{0};
    return false;
  }
  const u32 type = ReadLe32(*cursor), length = ReadLe32(*cursor + 4);
  // Lengths are counted in 64 bits: a record longer than what remains is refused, never wrapped.
  if (u64{length} > *remaining - 8) return false;
  attribute.type = type;
  // The class number is stored in 4 bytes but used as a CK_ULONG, so it is widened here: 03 00 00
  // 00 becomes the full-size number 3. Without this, GetValue_ULong would reject the length where
  // CK_ULONG has 8 bytes. Stored bytes after the first four are skipped.
  if (type == CKA_CLASS) {
    std::memset(cell, 0, sizeof cell);
    if (length >= 4) {
      const CK_ULONG value = ReadLe32(*cursor + 8);
      std::memcpy(cell, &value, sizeof value);
    } else {
      return false;  // a class record too short for its number
    }
    // The attribute now points into this very record, so it is valid only while the record lives,
    // and a plain copy would still point at the original's cell.
    attribute.pValue = cell;
    attribute.ulValueLen = sizeof(CK_ULONG);
  } else {
    // Nothing is copied: the value stays in the source buffer until SetValue takes its own copy.
    attribute.pValue = const_cast<u8*>(*cursor + 8);
    attribute.ulValueLen = length;
  }
  *cursor += 8 + u64{length};
  *remaining -= 8 + u64{length};
  return true;
}

// Writes the layout that Create reads. With a null out it only reports the size; otherwise out
// must have room for 8 bytes plus the value. The header words are copied in host order, which
// agrees with ReadLe32 on a little-endian machine.
void CP11ObjectAttribute::GetBytes(const CK_ATTRIBUTE& attribute, u8* out, u32* length) {
  const u32 valueLength = static_cast<u32>(attribute.ulValueLen);
  *length = 8 + valueLength;
  if (out == nullptr) return;
  const u32 type = static_cast<u32>(attribute.type);
  std::memcpy(out, &type, 4);
  std::memcpy(out + 4, &valueLength, 4);
  if (attribute.type == CKA_CLASS) {
    // The class keeps its full length but only its low 4 bytes carry the number. An 8-byte class 3
    // gives the length 8, then 03 00 00 00 and four zero bytes.
    std::memset(out + 8, 0, valueLength);
    CK_ULONG value = 0;
    std::memcpy(&value, attribute.pValue, valueLength < sizeof value ? valueLength : sizeof value);
    const u32 narrow = static_cast<u32>(value);
    if (valueLength >= 4) std::memcpy(out + 8, &narrow, 4);
  } else if (valueLength > 0) {
    std::memcpy(out + 8, attribute.pValue, valueLength);
  }
}

ObjectPtr NewObject() {
  CP11ObjectNode* raw = nullptr;
  LGN::CSmartObject::CreateInstance(&raw);
  // The smart pointer must hold the node before raw gives up its reference.
  ObjectPtr object(raw);
  raw->Release();  // the pointer holds the one reference
  return object;
}

// Records are applied in order, so a later one of the same type replaces an earlier one. The
// values are copied, and bytes may be freed afterwards. A malformed record raises and leaves the
// node partly filled.
void CP11ObjectNode::CreateFromTLV(CK_SLOT_ID slotId, u64 index, const u8* bytes, u32 length) {
  slot = slotId;
  tokenIndex = index;
  const u8* cursor = bytes;
  u64 remaining = length;
  while (remaining > 0) {
    CP11ObjectAttribute record;
    if (!record.Create(&cursor, &remaining)) Raise(TOKRA_ERR_OBJECT_REBUILD, "CP11ObjectAttribute::Create Fail!");
    SetAttribute(&record.attribute, 1, true);
  }
  SetDefalutAttribute();
}

// tokenIndex is not set here; WriteToToken assigns it if the object goes to the token.
void CP11ObjectNode::CreateFromAttr(CK_SLOT_ID slotId, u64 sessionValue, const CK_ATTRIBUTE* templ, CK_ULONG count) {
  slot = slotId;
  session = sessionValue;
  SetAttribute(templ, count, true);
  SetDefalutAttribute();
}

void CP11ObjectNode::SetAttribute(const CK_ATTRIBUTE* templ, CK_ULONG count, bool replace) {
  if (templ == nullptr && count > 0) Raise(TOKRA_ERR_INVALID_PARAM, "INVALID PARAM");
  for (CK_ULONG i = 0; i < count; ++i) {
    const CK_ATTRIBUTE& a = templ[i];
    // A null pointer with length 0 is accepted and stores an empty value. Entries before a refused
    // one are already stored when this raises.
    if (a.pValue == nullptr && a.ulValueLen > 0) Raise(TOKRA_ERR_INVALID_PARAM, "INVALID PARAM");
    SetValue(a.type, a.pValue, a.ulValueLen, replace);
  }
}

void CP11ObjectNode::SetValue(CK_ATTRIBUTE_TYPE type, const void* data, u64 length, bool replace) {
  if (!replace && Has(type)) return;
  const u8* p = static_cast<const u8*>(data);
  // The zero length is handled apart, since data may then be null.
  m_values[type] = length > 0 ? std::vector<u8>(p, p + length) : std::vector<u8>();
}

// The class picks the table, so CKA_CLASS must already be set. Passing false for replace keeps
// every value given explicitly.
void CP11ObjectNode::SetDefalutAttribute() {
  const std::vector<Default>* defaults = DefaultsOf(GetClass());
  if (defaults == nullptr) Raise(TOKRA_ERR_ATTRIBUTE_TYPE_INVALID, "TYPE INVALID");
  for (const Default& d : *defaults) {
    const std::vector<u8> bytes = DefaultBytes(d);
    SetValue(d.type, bytes.data(), bytes.size(), false);
  }
  // This comes after the defaults because it must overwrite the empty entries they have just
  // added.
  if (GetClass() == CKO_CERTIFICATE) SetDefalutCertAttribute();
}

void CP11ObjectNode::SetDefalutCertAttribute() {
  const std::vector<u8> value = GetValue(CKA_VALUE);
  if (value.empty()) return;
  const CAlgCert cert(value.data(), static_cast<u32>(value.size()));
  const std::pair<int, CK_ATTRIBUTE_TYPE> fields[] = {{CAlgCert::SERIAL_NUMBER, CKA_SERIAL_NUMBER},
                                                      {CAlgCert::ISSUER_NAME, CKA_ISSUER},
                                                      {CAlgCert::SUBJECT_NAME, CKA_SUBJECT}};
  for (const auto& [field, type] : fields) {
    std::vector<u8> der;
    // What the certificate says wins over what the template gave. A field that GetField does not
    // deliver keeps its present value.
    if (cert.GetField(field, der)) SetValue(type, der.data(), der.size(), true);
  }
}

// One bad entry does not stop the rest: the first error is returned, but each length is still
// filled in. If the first type is missing and the second has a 4-byte buffer for 256 bytes, the
// result is TOKRA_ERR_ATTRIBUTE_TYPE_INVALID and the second length is 256.
CK_RV CP11ObjectNode::GetAttribute(CK_ATTRIBUTE* templ, CK_ULONG count) const {
  CK_RV code = 0;
  for (CK_ULONG i = 0; i < count; ++i) {
    CK_ATTRIBUTE& a = templ[i];
    auto it = m_values.find(a.type);
    if (it == m_values.end()) {
      a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
      if (code == 0) code = TOKRA_ERR_ATTRIBUTE_TYPE_INVALID;
      continue;
    }
    // A null pValue asks only for the length. A buffer that is too small is left untouched.
    if (a.pValue != nullptr) {
      if (a.ulValueLen >= it->second.size()) {
        if (!it->second.empty()) std::memcpy(a.pValue, it->second.data(), it->second.size());
      } else if (code == 0) {
        code = TOKRA_ERR_BUFFER_TOO_SMALL;
      }
    }
    a.ulValueLen = it->second.size();
  }
  return code;
}

u64 CP11ObjectNode::GetValue(CK_ATTRIBUTE_TYPE type, void* buffer, u64 capacity, bool mustExist) const {
  auto it = m_values.find(type);
  if (it == m_values.end()) {
    if (mustExist) Raise(TOKRA_ERR_ATTRIBUTE_TYPE_INVALID, "Not Found!");
    // All ones stands for a missing attribute, because 0 is the valid length of an empty one.
    return ~u64{0};
  }
  if (buffer != nullptr) {
    if (capacity < it->second.size()) Raise(TOKRA_ERR_BUFFER_TOO_SMALL, "Too Small!");
    if (!it->second.empty()) std::memcpy(buffer, it->second.data(), it->second.size());
  }
  return it->second.size();
}

// Without mustExist, a missing attribute and an empty one both come back as an empty vector.
std::vector<u8> CP11ObjectNode::GetValue(CK_ATTRIBUTE_TYPE type, bool mustExist) const {
  auto it = m_values.find(type);
  if (it != m_values.end()) return it->second;
  if (mustExist) Raise(TOKRA_ERR_ATTRIBUTE_TYPE_INVALID, "Not Found!");
  return {};
}

u8 CP11ObjectNode::GetValue_Byte(CK_ATTRIBUTE_TYPE type, u8 fallback) const {
  auto it = m_values.find(type);
  return it == m_values.end() || it->second.empty() ? fallback : it->second[0];
}

CK_ULONG CP11ObjectNode::GetValue_ULong(CK_ATTRIBUTE_TYPE type, u8 fallback) const {
  auto it = m_values.find(type);
  // Only a value of exactly CK_ULONG size counts as a number; a shorter or longer one gives the
  // fallback, the same as a missing one.
  if (it == m_values.end() || it->second.size() != sizeof(CK_ULONG)) return fallback;
  CK_ULONG value = 0;
  std::memcpy(&value, it->second.data(), sizeof value);
  return value;
}

void CP11ObjectNode::RemoveAttribute(const CK_ATTRIBUTE* templ, CK_ULONG count) {
  for (CK_ULONG i = 0; i < count; ++i) m_values.erase(templ[i].type);
}

// Every template entry must match in length and bytes, so an empty template matches any object.
// Comparing lengths first keeps memcmp within both values.
bool CP11ObjectNode::Find(const CK_ATTRIBUTE* templ, CK_ULONG count) const {
  for (CK_ULONG i = 0; i < count; ++i) {
    auto it = m_values.find(templ[i].type);
    if (it == m_values.end() || it->second.size() != templ[i].ulValueLen) return false;
    if (!it->second.empty() && std::memcmp(it->second.data(), templ[i].pValue, it->second.size()) != 0) return false;
  }
  return true;
}

CK_ULONG CP11ObjectNode::GetClass() const { return GetValue_ULong(CKA_CLASS, OBJECT_CLASS_NONE); }

u64 CP11ObjectNode::GetSize() const {
  u64 size = 0;
  // The 16 is a flat charge per attribute, not the 8-byte record header: values of 1 and 8 bytes
  // count as 41.
  for (const auto& [type, value] : m_values) size += value.size() + 16;
  return size;
}

std::vector<CK_ATTRIBUTE_TYPE> CP11ObjectNode::Types() const {
  std::vector<CK_ATTRIBUTE_TYPE> types;
  for (const auto& [type, value] : m_values) types.push_back(type);
  return types;
}

// Writes only what loading cannot restore. With an 8-byte CK_ULONG, a data object with CKA_TOKEN
// 1, label "ab" and otherwise defaults gives class (16), token (9) and label (10), 35 bytes in
// all.
std::vector<u8> CP11ObjectNode::GetBytesFilter() const {
  const CK_ULONG objectClass = GetClass();
  const u8 keyNumber = GetValue_Byte(CKA_TOKRA_KEY_NUMBER, 0);
  const std::vector<Default>* defaults = DefaultsOf(objectClass);
  std::vector<u8> bytes;
  for (const auto& [type, value] : m_values) {
    bool write = true;
    // The class is written although it equals its default, since loading needs it to choose the
    // table.
    if (type == CKA_CLASS) {
      write = true;
    } else if (type == CKA_ISSUER || type == CKA_SERIAL_NUMBER || type == CKA_SUBJECT) {
      write = objectClass != CKO_CERTIFICATE;  // derived again from CKA_VALUE
    } else if (type == CKA_MODULUS) {
      write = keyNumber == 0;  // read back from the token key
    } else if (defaults != nullptr) {
      for (const Default& d : *defaults)
        if (d.type == type && DefaultBytes(d) == value) write = false;
    }
    if (!write) continue;
    CK_ATTRIBUTE a{type, const_cast<u8*>(value.data()), value.size()};
    u32 length = 0;
    // The first call measures and the second writes. The address is taken after resize, which may
    // move the buffer.
    CP11ObjectAttribute::GetBytes(a, nullptr, &length);
    const size_t at = bytes.size();
    bytes.resize(at + length);
    CP11ObjectAttribute::GetBytes(a, bytes.data() + at, &length);
  }
  return bytes;
}

void CP11ObjectNode::WriteToToken() {
  // A nonzero index means the object is already on the token, so a node is written only once.
  if (tokenIndex != 0) Raise(TOKRA_ERR_HANDLE_INVALID, "HANDLE INVALID");
  const u32 flags = IsPrivate() ? STORE_FLAG_PRIVATE : STORE_FLAG_PUBLIC;
  const u8 keyNumber = GetValue_Byte(CKA_TOKRA_KEY_NUMBER, 0);
  // Key numbers 1 to 16 map to bits 0 to 15: 1 gives 0x1, 5 gives 0x10 and 16 gives 0x8000. Other
  // numbers give an empty mask.
  const u32 mask = keyNumber >= 1 && keyNumber <= 16 ? 1u << (keyNumber - 1) : 0;
  const std::vector<u8> bytes = GetBytesFilter();
  u32 index = 0;
  const u32 result = P11_TOKEN_CreateTokenObjcet(slot, flags, &index, bytes.data(), static_cast<u32>(bytes.size()),
                                                mask);
  if (result != 0) Raise(result, "WriteToToken");
  // Set only after success, so a failed write leaves the index at 0 and can be tried again.
  tokenIndex = index;
}

u32 CP11ObjectNode::DeleteFromToken() {
  u32 keyNumber = GetValue_Byte(CKA_TOKRA_KEY_NUMBER, 0);
  // Only the private key object takes the token key with it; deleting a public key or certificate
  // with the same number leaves the key in place.
  if (GetClass() == CKO_PRIVATE_KEY && keyNumber != 0) {
    S_DELETE_KEYS keys{1, &keyNumber};
    TokraT_ManTokenParam(static_cast<u32>(slot), DELETE_KEYS_PARAM, &keys);
  }
  // The flag is worked out again as in WriteToToken, so the answer of IsPrivate must not change
  // while the object is stored.
  return TokraT_DeleteObject(static_cast<u32>(slot), IsPrivate() ? STORE_FLAG_PRIVATE : STORE_FLAG_PUBLIC,
                             static_cast<u32>(tokenIndex), 0);
}

namespace {

// Attributes whose values are secrets: the private parts of a key and the value of a secret or private key.
bool IsSecretAttribute(CK_ATTRIBUTE_TYPE type, CK_ULONG objectClass) {
  switch (type) {
    case CKA_PRIVATE_EXPONENT:
    case CKA_PRIME_1:
    case CKA_PRIME_2:
    case CKA_EXPONENT_1:
    case CKA_EXPONENT_2:
    case CKA_COEFFICIENT:
      return true;
    // The meaning depends on the class: for a certificate this is its DER encoding, which may be
    // logged.
    case CKA_VALUE:
      return objectClass == CKO_SECRET_KEY || objectClass == CKO_PRIVATE_KEY;
    default:
      return false;
  }
}

}  // namespace

bool CP11ObjectNode::DebugTemplate() const {
  const LGN::CTrace trace(__FILE__, __LINE__, LGN::g_TokenTrace, 5, 0, "P11_Token_LogAttrs");
  const CK_ULONG objectClass = GetClass();
  for (const auto& [type, value] : m_values) {
    if (value.empty()) {
      trace("attr type is %x data is NULL len %x\n", static_cast<unsigned>(type), 0u);
      continue;
    }
    char heading[96];
    std::snprintf(heading, sizeof heading, "%s Template, TYPE:%08lX, DATA<%lu>", "DebugTemplate",
                  static_cast<unsigned long>(type), static_cast<unsigned long>(value.size()));
    // This test must come before the hex dump. A new attribute type that holds a secret has to be
    // added to IsSecretAttribute, or its bytes go to the trace. Type and length are logged in
    // either case.
    if (IsSecretAttribute(type, objectClass)) {
      trace("%s: value withheld\n", heading);
      continue;
    }
    trace.WriteHex(5, heading, value.data(), static_cast<int>(value.size()));
  }
  return true;
}

}  // namespace Tokra
