// The pieces of the object store that work on one container or one application: item state, container
// removal, reading a container item with its stored or default attributes, the key usage code, special
// certificates and the listing helpers. Rooms and lengths are u32 and follow the size rule (null out: the
// length only; short room: 0x150 with the length).
#pragma once

#include <memory>

#include "common/runtime/qe_types.h"

struct BlkAsymKeyTag;

// True when the container's item (kind 1 certificate, 2 public key, 3 private key) of the key pair is present
// or has stored attributes; false when the container information cannot be read or the key pair number is not 1 or
// 2. Either output may be null.
QE_API bool SlotObjectExist(u32 cnt, u32 kind, u32 keySpec, bool *present, bool *stored);
// Removes the container when none of its six items is present or stored any more.
QE_API u32 PkcsDeleteContainer(u32 cnt);

QE_API u32 SlotReadPubKeyObject_pkcs(u32 slot, u32 app, u32 cnt, u32 keySpec, u8 *out, u32 *length);
QE_API u32 SlotReadPriKeyObject_pkcs(u32 slot, u32 app, u32 cnt, u32 keySpec, u8 *out, u32 *length);
QE_API u32 SlotReadCertObject_pkcs(u32 slot, u32 app, u32 cnt, u32 keySpec, u8 *out, u32 *length);
// Stored attributes followed by the key's value attributes, or by CKA_VALUE with the certificate.
QE_API u32 GetRsaPubKeyAttr(u32 unused, u32 app, u32 cnt, u32 keySpec, u32 unused2, const BlkAsymKeyTag *key,
                            u8 *out, u32 *length);
QE_API u32 GetSm2PubKeyAttr(u32 unused, u32 app, u32 cnt, u32 keySpec, u32 unused2, const BlkAsymKeyTag *key,
                            u8 *out, u32 *length);
QE_API u32 GetCertAttr(u32 unused, u32 app, u32 cnt, u32 keySpec, u32 unused2, u8 *out, u32 *length);
// 1 signature and encryption, 2 encryption only, 3 signature only, from the certificate of the key pair.
QE_API u32 GetKeyUsageType(u32 cnt, u32 keySpec, u32 *code);

// Listing: each writes the number of handles or ids it found (and fills out when given).
QE_API u32 SlotListContainerObject(const u32 *cnts, u32 cntCount, u64 *out, u32 *count, u32 visibility,
                                   u32 tokenType);
QE_API u32 pkListSpecialCert(const u32 *apps, u32 appCount, u32 tokenType, u64 *out, u32 *count);
QE_API u32 pklibListFileObject(u32 slot, const u32 *apps, u32 appCount, u32 privateFlag, u64 *out, u32 *count);
QE_API u32 GetPubDataIds(const u32 *apps, u32 appCount, u32 *ids, u32 *count);
QE_API u32 GetPriDataAndSecretKeyIds(const u32 *apps, u32 appCount, u32 *dataIds, u32 *dataCount, u32 *keyIds,
                                     u32 *keyCount);

namespace qe::pkcs11 {

// A slot-library size-query answer (0xE0600005 or 0xE060300C) as the back end's 0x150.
u32 AsBufferTooSmall(u32 rc);

// The certificate of a key pair, read whole into a room of certLen + 1 bytes, certLen being the length its
// container information gives. The card family refuses a token's length above kContainerCertMax where it reads
// it; one that comes here all the same is refused (CKR_FUNCTION_FAILED) before any room is allocated. The
// stored-attribute read of a certificate refuses the same lengths.
struct ContainerCert {
  std::unique_ptr<u8[]> bytes;
  u32 length = 0;
};
u32 ReadContainerCert(u32 cnt, u32 keySpec, u32 certLen, ContainerCert *cert);

// The two files of a container's special certificate: its name + "Cert0" (the certificate) and + "CertA0"
// (its stored attributes), each in a room of kSpecialCertNameRoom bytes.
constexpr u32 kSpecialCertNameRoom = 65;
u32 SpecialCertFileNames(u32 cnt, char *certName, char *attrName);
// Finds the application's file by name and deletes it.
u32 DeleteAppFile(u32 app, const char *name);

}  // namespace qe::pkcs11
