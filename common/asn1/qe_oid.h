// Object identifiers: dotted text <-> DER, and the library's algorithm numbers for the OIDs it knows.
#pragma once

#include "common/asn1/qe_ber.h"
#include "common/runtime/qe_types.h"

// Longest OID text accepted (characters, without the NUL).
constexpr u32 kOidTextMax = 63;
// Room for any OID text this library writes (a DER value of at most 127 bytes).
constexpr u32 kOidTextRoom = 512;

// Asymmetric classes used by the mappings besides the key types: a bare hash, a generic elliptic-curve key
// whose curve is not named yet, and the envelope cipher.
enum : u32 {
  ALG_CLASS_NONE = 0,
  ALG_CLASS_EC_GENERIC = 3,
  ALG_CLASS_ENVELOPE_CIPHER = 4,
};

QE_API u32 QeAlgId2StrOid(u32 algClass, u32 hash, char *out, u32 outSize);
QE_API u32 QeDerOidStr2Hex(const char *text, u8 *out, u32 *len);
QE_API u32 QeDerOidHexValue2Str(const u8 *value, u32 valueLen, char *out, u32 outSize);
QE_API u32 QeDerOidHex2Str(const u8 *element, char *out, u32 outSize);
QE_API u32 QeDerOid2Str(const BlkBerNodeTag *node, char *out, u32 outSize);
QE_API u32 QeDerOid2QeAlgId(const BlkBerNodeTag *node, u32 *algClass, u32 *hash);
QE_API u32 QeDerOid2PBEQeAlgId(const BlkBerNodeTag *node, u32 *hash, u32 *symm, u32 *mode);
QE_API u32 QeDerGetAlgIdFromAlgSequence(const BlkBerNodeTag *node, u32 *algClass, u32 *hash);
QE_API u32 QeDerGetAsymAlgIdFromSequence(const u8 *der, u32 len, u32 *algClass);
QE_API u32 QeDerGetAsymAlgIdFromSequence2(const BlkBerNodeTag *node, u32 *algClass);
QE_API u32 QeDerEncodeAlg(const char *oidText, const u8 *params, u32 paramsLen, u8 *out, u32 *outLen);
QE_API u32 QeBuildAlgOidList(const char *path);
QE_API u32 QeHex2Code(const u8 *bytes, u32 n, char *out);

namespace asn1 {

// DER value bytes (without tag and length) of a dotted OID text; *valueLen receives their count. The value
// is at most 127 bytes (out must have that room).
u32 OidTextToValue(const char *text, u8 *out, u32 *valueLen);
// Whether node is an OID whose value equals the DER value of text.
bool OidIs(const BlkBerNodeTag *node, const char *text);
// Copies a NUL-terminated text into out (outSize bytes); QE_ERR_BUFFER_TOO_SMALL (out left empty) when it
// does not fit: a cut text would name something else.
u32 CopyText(const char *text, char *out, u32 outSize);

}  // namespace asn1
