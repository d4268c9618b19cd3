// PKCS #7 messages: data, signedData around a signature made elsewhere, decoding of signedData, and
// decryption of password-protected encryptedData (PKCS #12 PBE or PBES2 with PBKDF2).
// Buffers a function allocates for the caller (u8 **out) are freed with QeMemFree.
#pragma once

#include "common/asn1/qe_ber.h"
#include "common/runtime/qe_types.h"

enum EnP7DataType : u32 {
  P7_TYPE_DATA = 1,
  P7_TYPE_SIGNED = 2,
  P7_TYPE_ENVELOPED = 3,
  P7_TYPE_SIGNED_AND_ENVELOPED = 4,
  P7_TYPE_DIGESTED = 5,
  P7_TYPE_ENCRYPTED = 6,
};

// The certs output of QeP7DecodeSignedData must have room for this many bytes; larger certificate sets are
// refused with 0xE0600005.
constexpr u32 kP7CertAreaSize = 32768;
// Longest certificate QeP7EncodeSignedData takes (its length is read from its own header).
constexpr u32 kP7CertMax = 65536;

QE_API u32 QeP7GetDataType(const u8 *der, u32 len, u32 *type);
QE_API u32 QeP7EncodeData(const u8 *content, u32 len, u8 **out, u32 *outLen);
QE_API u32 QeP7EncodeSignedData(u32 algClass, u32 hash, const u8 *content, u32 contentLen, const u8 *cert,
                                const u8 *sig, u32 sigLen, u8 **out, u32 *outLen);
QE_API u32 QeP7DecodeSignedData(const u8 *der, u32 len, u8 *content, u32 *contentLen, u8 *certs, u32 *certCount,
                                u32 *algClass, u32 *hash, u8 *sig, u32 *sigLen);
QE_API u32 QeP7DecodeData(const u8 *der, u32 len, u8 **out, u32 *outLen);
QE_API u32 QeP7Decode(const u8 *der, u32 len, u8 **out, u32 *outLen);
QE_API u32 QeP7DecodeEncryptedData(const u8 *der, u32 len, const char *password, u8 **out, u32 *outLen);
QE_API u32 QePKCS5_v2_PBE_keyivgen(const BlkBerNodeTag *algId, const char *password, u32 *symm, u32 *mode, u8 *key,
                                   u32 *keyLen, u8 *iv, u32 *ivLen);

namespace asn1 {

// QeP7EncodeSignedData over a certificate of known length.
u32 P7EncodeSignedData(u32 algClass, u32 hash, const u8 *content, u32 contentLen, const u8 *cert, u32 certLen,
                       const u8 *sig, u32 sigLen, u8 **out, u32 *outLen);
// Decrypts the (algorithm identifier, encrypted bytes) pair of an EncryptedContentInfo or an
// EncryptedPrivateKeyInfo with a password: PKCS #12 PBE first, PBES2 second. *out is allocated.
u32 PbeDecrypt(const u8 *algId, u32 algIdLen, const u8 *enc, u32 encLen, const char *password, u8 **out,
               u32 *outLen);

// Decrypts with a derived key and IV (mode 0 ECB or stream, 1 CBC) and removes the PKCS #5 padding of block
// ciphers. *out is allocated.
u32 DecryptWithKey(u32 symm, u32 mode, const u8 *key, u32 keyLen, const u8 *iv, u32 ivLen, const u8 *enc,
                   u32 encLen, u8 **out, u32 *outLen);

}  // namespace asn1
