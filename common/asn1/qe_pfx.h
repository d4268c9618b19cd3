// PKCS #12 (PFX) reading: the private key and certificate of a password-protected file, and the PKCS #12
// password-based key and IV generation that encrypted PKCS #7 content uses.
#pragma once

#include "common/asn1/qe_ber.h"
#include "common/crypto/qe_asym_key.h"
#include "common/runtime/qe_types.h"

QE_API u32 QePfxParse(const char *path, const char *password, BlkAsymKeyTag *key, u8 *cert, u32 *certLen);
QE_API u32 QePfxParse2(const u8 *data, u32 len, const char *password, BlkAsymKeyTag *key, u8 *cert, u32 *certLen);
// The safe bags of one SafeContents (recursively): key and certificate with their localKeyId; found bits 0 (key)
// and 1 (certificate) carry over between calls. The certificate buffer is allocated (QeMemFree frees it).
QE_API u32 PKCS12_parse_bags(const BlkBerNodeTag *safeContents, const char *password, BlkAsymKeyTag *key, u8 **cert,
                             u32 *certLen, u32 *found);

namespace asn1 {

// Key and IV of a PKCS #12 PBE algorithm identifier (1.2.840.113549.1.12.1.x); *mode 0 ECB/stream, 1 CBC.
// 0xE0600013 for an identifier that is no PKCS #12 PBE. Key and IV follow the size-query convention.
// Exported with C names, as are PKCS8_parse_prikey and PKCS12_gen_key (qe_pbkdf.h).
QE_API u32 QePKCS12_PBE_keyivgen(const BlkBerNodeTag *algId, const char *password, u32 *symm, u32 *mode, u8 *key,
                                 u32 *keyLen, u8 *iv, u32 *ivLen);
// PrivateKeyInfo (a BER tree) → key record: RSA, SM2 and the library's curves, named or given by explicit
// parameters. 0xE0600003 for a structure that does not match, 0xE0600013 for other algorithms and curves.
QE_API u32 PKCS8_parse_prikey(const BlkBerNodeTag *pki, BlkAsymKeyTag *key);

}  // namespace asn1
