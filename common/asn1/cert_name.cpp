// Distinguished names: DER Name -> "CN=...,O=..." text with values as they stand, and that text -> DER Name,
// again with values as they stand (a backslash is a character of the value, as in a Windows path).
#include <strings.h>

#include <cstring>
#include <new>
#include <string>

#include "common/asn1/qe_cert.h"
#include "common/asn1/qe_der_tree.h"
#include "common/asn1/qe_oid.h"
#include "common/runtime/qe_result.h"
#include "common/runtime/size_query.h"

namespace {

struct AttrType {
  u8 n;  // attribute type 2.5.4.n
  const char *written;
  const char *also[2];
};

// Every column is accepted when text is read (case-sensitive); the first is written.
const AttrType gs_pblkAttrTypes[] = {
    {3, "CN", {"commonName"}},
    {4, "SN", {"surname"}},
    {5, "SERIALNUMBER", {"serialNumber"}},
    {6, "C", {"countryName"}},
    {7, "L", {"localityName"}},
    {8, "S", {"ST", "stateOrProvinceName"}},
    {9, "STREET", {"street", "streetAddress"}},
    {10, "O", {"organizationName"}},
    {11, "OU", {"organizationalUnitName"}},
    {12, "T", {"title"}},
    {13, "Description", {"description"}},
    {14, "searchGuide", {}},
    {15, "businessCategory", {}},
    {16, "postalAddress", {}},
    {17, "PostalCode", {"postalCode"}},
    {18, "POBox", {"postOfficeBox"}},
    {20, "Phone", {"telephoneNumber"}},
    {42, "G", {"GN", "givenName"}},
    {43, "I", {"initials"}},
    {46, "dnQualifier", {}},
    {54, "dmdName", {}},
    {65, "pseudonym", {}},
    {72, "role", {}},
};

constexpr char kEmailOid[] = "1.2.840.113549.1.9.1";
constexpr char kDomainComponentOid[] = "0.9.2342.19200300.100.1.25";

// Values are written as they stand, neither escaped nor quoted: the text is what users read. Only a NUL is
// written as "\00", since it would end the text and hide whatever follows it.
void AppendValue(const std::string &value, std::string *text) {
  for (char c : value) {
    if (c == '\0') {
      *text += "\\00";
    } else {
      *text += c;
    }
  }
}

u32 AttributeName(const BlkBerNodeTag *oid, std::string *name) {
  if (oid->length == 3 && oid->value[0] == 0x55 && oid->value[1] == 0x04) {
    for (const AttrType &row : gs_pblkAttrTypes) {
      if (row.n == oid->value[2]) {
        *name = row.written;
        return QE_OK;
      }
    }
  }
  if (asn1::OidIs(oid, kEmailOid)) {
    *name = std::string("E");  // GCC 12 at -O3 takes assigning the literal for an overlapping copy (a false positive)
    return QE_OK;
  }
  if (asn1::OidIs(oid, kDomainComponentOid)) {
    *name = "DC";
    return QE_OK;
  }
  char dotted[kOidTextRoom];
  u32 rc = QeDerOid2Str(oid, dotted, sizeof(dotted));
  if (rc != QE_OK) return rc;
  *name = std::string("OID.") + dotted;
  return QE_OK;
}

u32 AttributeText(const BlkBerNodeTag *attr, std::string *text) {
  if (attr->tag != 0x30 || asn1::ChildCount(attr) != 2 || attr->child->tag != 6) return QE_ERR_INVALID_DATA;
  std::string name;
  u32 rc = AttributeName(attr->child, &name);
  if (rc != QE_OK) return rc;
  const BlkBerNodeTag *value = attr->child->next;
  u32 size = 0;
  rc = QeBerCopySTRING(value, 1, nullptr, &size);
  if (rc != QE_OK) return rc;
  std::string utf8(size, '\0');
  rc = QeBerCopySTRING(value, 1, reinterpret_cast<u8 *>(utf8.data()), &size);
  if (rc != QE_OK) return rc;
  utf8.resize(size - 1);  // the terminator
  if (!text->empty()) *text += ',';
  *text += name;
  *text += '=';
  AppendValue(utf8, text);
  return QE_OK;
}

u32 NameText(const BlkBerNodeTag *node, std::string *text) {
  if (node->tag != 0x30 || node->child == nullptr) return QE_ERR_INVALID_DATA;
  for (const BlkBerNodeTag *rdn = node->child; rdn != nullptr; rdn = rdn->next) {
    if (rdn->tag != 0x31 || rdn->child == nullptr) return QE_ERR_INVALID_DATA;
    for (const BlkBerNodeTag *attr = rdn->child; attr != nullptr; attr = attr->next) {
      u32 rc = AttributeText(attr, text);
      if (rc != QE_OK) return rc;
    }
  }
  return QE_OK;
}

// OID text of an attribute name; NULL when the name is not known.
bool AttributeOid(const char *name, char *oid, u32 oidSize) {
  for (const AttrType &row : gs_pblkAttrTypes) {
    bool match = std::strcmp(name, row.written) == 0;
    for (const char *alt : row.also) match = match || (alt != nullptr && std::strcmp(name, alt) == 0);
    if (match) {
      std::snprintf(oid, oidSize, "2.5.4.%u", row.n);
      return true;
    }
  }
  const char *fixed = strcasecmp(name, "E") == 0 ? kEmailOid : strcasecmp(name, "DC") == 0 ? kDomainComponentOid : nullptr;
  if (fixed == nullptr && std::strlen(name) >= 5 && strncasecmp(name, "OID.", 4) == 0) fixed = name + 4;
  if (fixed == nullptr || std::strlen(fixed) >= oidSize) return false;
  std::strcpy(oid, fixed);
  return true;
}

// Exceptions (memory) stop at this boundary.
template <typename F>
u32 Guarded(F f) {
  try {
    return f();
  } catch (const std::bad_alloc &) {
    return QE_ERR_NO_MEMORY;
  }
}

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

// Reads one NAME=value from text[*pos..end); the value is everything up to the next comma, taken as it stands.
u32 NextAttribute(const char *text, size_t end, size_t *pos, std::string *name, std::string *value) {
  size_t p = *pos;
  size_t eq = p;
  while (eq < end && text[eq] != '=' && text[eq] != ',') ++eq;
  if (eq >= end || text[eq] != '=') return QE_ERR_INVALID_DATA;
  size_t a = p, b = eq;
  while (a < b && IsSpace(text[a])) ++a;  // "CN=a, O=b": the space belongs to neither name
  while (b > a && IsSpace(text[b - 1])) --b;
  name->assign(text + a, b - a);
  p = eq + 1;
  size_t comma = p;
  while (comma < end && text[comma] != ',') ++comma;
  value->assign(text + p, comma - p);
  *pos = comma < end ? comma + 1 : comma;
  return QE_OK;
}

bool OnlySpaces(const char *text, size_t from, size_t end) {
  for (size_t i = from; i < end; ++i) {
    if (!IsSpace(text[i])) return false;
  }
  return true;
}

}  // namespace

QE_API u32 QeDerTreeGetDnFromSubject(const BlkBerNodeTag *node, char *out, u32 *outLen) {
  if (node == nullptr || outLen == nullptr) return QE_ERR_INVALID_PARAM;
  return Guarded([&]() -> u32 {
    std::string text;
    text.reserve(1024);
    u32 rc = NameText(node, &text);
    if (rc != QE_OK) return rc;
    if (text.empty()) {
      *outLen = 0;
      return QE_OK;
    }
    return QeGetReturnString(text.c_str(), static_cast<u32>(text.size()), out, outLen);
  });
}

QE_API u32 QeCertParseDn(const u8 *name, u32 len, char *out, u32 *outLen) {
  if (name == nullptr || len == 0 || outLen == nullptr) return QE_ERR_INVALID_PARAM;
  BlkBerNodeTag *tree = nullptr;
  u32 rc = QeBerTreeDeflat(name, len, &tree);
  if (rc != QE_OK) return rc;
  rc = QeDerTreeGetDnFromSubject(tree, out, outLen);
  QeBerTreeFree(tree);
  return rc;
}

QE_API u32 QeDerTreeNewSubject(const char *attrName, u32 valueLen, const u8 *value, BlkBerNodeTag **node) {
  if (attrName == nullptr || node == nullptr || (value == nullptr && valueLen != 0)) return QE_ERR_INVALID_PARAM;
  char oid[kOidTextMax + 1];
  // An unknown name is refused: leaving it out would lose the attribute without a word.
  if (!AttributeOid(attrName, oid, sizeof(oid))) return QE_ERR_INVALID_DATA;
  BlkBerNodeTag *utf8 = nullptr, *seq = nullptr;
  u32 rc = QeDerTreeNewUtf8(reinterpret_cast<const char *>(value), valueLen, &utf8);
  if (rc != QE_OK) return rc;
  rc = QeDerTreeNewSequenceOid(oid, utf8, &seq);
  if (rc != QE_OK) {
    QeBerTreeFree(utf8);
    return rc;
  }
  rc = QeDerTreeNewParent(0x31, &seq);
  if (rc != QE_OK) {
    QeBerTreeFree(seq);
    return rc;
  }
  *node = seq;
  return QE_OK;
}

QE_API u32 QeDerTreeNewSubjectSequence(const char *text, u32 len, BlkBerNodeTag **node) {
  if (text == nullptr || node == nullptr) return QE_ERR_INVALID_PARAM;
  return Guarded([&]() -> u32 {
    BlkBerNodeTag *name = nullptr;
    u32 rc = QeDerTreeNewSequence(&name);
    size_t pos = 0;
    std::string attr, value;
    while (rc == QE_OK && !OnlySpaces(text, pos, len)) {
      rc = NextAttribute(text, len, &pos, &attr, &value);
      BlkBerNodeTag *rdn = nullptr;
      if (rc == QE_OK) rc = QeDerTreeNewSubject(attr.c_str(), static_cast<u32>(value.size()),
                                               reinterpret_cast<const u8 *>(value.data()), &rdn);
      if (rc == QE_OK) {
        rc = QeBerTreeAddChild(name, rdn);
        if (rc != QE_OK) QeBerTreeFree(rdn);
      }
    }
    if (rc != QE_OK) {
      QeBerTreeFree(name);
      return rc;
    }
    *node = name;
    return QE_OK;
  });
}

QE_API u32 QeCertEncodeDn(const char *text, u8 *out, u32 *outLen) {
  if (text == nullptr || outLen == nullptr) return QE_ERR_INVALID_PARAM;
  BlkBerNodeTag *name = nullptr;
  u32 rc = QeDerTreeNewSubjectSequence(text, static_cast<u32>(std::strlen(text)), &name);
  if (rc != QE_OK) return rc;
  u32 needed = 0;
  rc = QeBerTreeFlat(name, nullptr, &needed);
  if (rc == QE_OK && out != nullptr) {
    // A short buffer reports the size it needs, like every other output of the library.
    rc = QeBerTreeFlat(name, out, outLen);
  }
  if (rc == QE_OK || rc == QE_ERR_BUFFER_TOO_SMALL) *outLen = needed;
  QeBerTreeFree(name);
  return rc;
}
