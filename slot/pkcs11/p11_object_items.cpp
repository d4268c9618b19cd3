// Container items: their state, the removal of an emptied container, and the key usage code that the default
// attribute lists take their capability flags from.
#include <cstring>
#include <memory>
#include <new>

#include "common/asn1/qe_cert.h"
#include "common/runtime/qe_result.h"
#include "slot/pkcs11/p11_object_items.h"
#include "slot/pkcs11/pkcs_handles.h"
#include "slot/pkcs11/pkcs_templates.h"
#include "slot/pkcs11/pkcs_types.h"
#include "token/shared/slot_result.h"
#include "slot/xslot/xslot.h"
#include "token/funclist/container_info.h"

using namespace qe::pkcs11;

namespace {

// keyCertSign (0x20) and cRLSign (0x40) are in neither mask, so a certificate with only those
// usages comes out as neither encryption nor signature.
constexpr u32 kEncryptionBits = 0x19C;  // keyEncipherment, dataEncipherment, keyAgreement, encipher/decipherOnly
constexpr u32 kSignatureBits = 0x3;     // digitalSignature, nonRepudiation

bool HasItem(const BlkCntInfoTag &info, u32 keySpec, u32 kind) { return PkcsCheckCntObjExist(&info, keySpec, kind) != 0; }

// The certificate's usages; a certificate without extensions serves both.
u32 CertificateUsage(const u8 *cert, u32 certLen, bool *encryption, bool *signature) {
  auto parsed = std::make_unique<BlkCertInfoTag>();
  parsed->level = 2;
  // Both outputs are still unset when the parse fails, so a caller may use them only after a 0
  // answer.
  if (QeCertParse(cert, certLen, nullptr, 0, parsed.get()) != 0) return kRvFunctionFailed;
  *encryption = *signature = true;
  if (parsed->extensions == nullptr) return 0;
  u32 bits = 0;
  if (QeCertParseKeyUsage(parsed->extensions, parsed->extensionsLength, &bits) != 0) return kRvFunctionFailed;
  *encryption = (bits & kEncryptionBits) != 0;
  *signature = (bits & kSignatureBits) != 0;
  return 0;
}

}  // namespace

namespace qe::pkcs11 {

u32 AsBufferTooSmall(u32 rc) {
  // Two layers report a short room by different codes and both become 0x150. Other codes, 0
  // included, pass through unchanged, so this can wrap a call's result directly.
  return rc == QE_ERR_BUFFER_TOO_SMALL || rc == SLOT_ERR_BUFFER_TOO_SMALL ? kRvBufferTooSmall : rc;
}

u32 ReadContainerCert(u32 cnt, u32 keySpec, u32 certLen, ContainerCert *cert) {
  if (!ContainerCertLengthFits(certLen)) return kRvFunctionFailed;
  // The extra byte keeps the room non-empty even for length 0, and nothrow turns a failed
  // allocation into a return code instead of an exception.
  cert->bytes.reset(new (std::nothrow) u8[certLen + 1]);
  if (cert->bytes == nullptr) return kRvHostMemory;
  cert->length = certLen;
  return XSlotCntReadCert(cnt, keySpec, cert->bytes.get(), &cert->length);
}

u32 SpecialCertFileNames(u32 cnt, char *certName, char *attrName) {
  BlkCntInfoTag info{};
  if (u32 rc = XSlotCntGetInfo(cnt, &info); rc != 0) return rc;
  // Each call gets its own room counter because the length is passed by address and the first call
  // may change it.
  u32 certRoom = kSpecialCertNameRoom, attrRoom = kSpecialCertNameRoom;
  if (u32 rc = pkGetSpecialCertFileName(info.name, 0, certName, &certRoom); rc != 0) return rc;
  return pkGetSpecialCertAttrFileName(info.name, 0, attrName, &attrRoom);
}

u32 DeleteAppFile(u32 app, const char *name) {
  u32 file = 0;
  // A name that is not found ends here with the finder's code, so deleting an absent file is
  // reported and nothing is removed.
  if (u32 rc = XSlotFileFindEx(app, name, &file); rc != 0) return rc;
  return XSlotFileDelete(app, file);
}

}  // namespace qe::pkcs11

QE_API bool SlotObjectExist(u32 cnt, u32 kind, u32 keySpec, bool *present, bool *stored) {
  BlkCntInfoTag info{};
  bool isPresent = false, isStored = false;
  // On failure the caller's outputs keep their old values; they are written only after both calls
  // have succeeded.
  if (XSlotCntGetInfo(cnt, &info) != 0 ||
      GetContainerObjectFileState(&info, keySpec, kind, &isPresent, &isStored) != 0)
    return false;
  if (present != nullptr) *present = isPresent;
  if (stored != nullptr) *stored = isStored;
  return isPresent || isStored;
}

QE_API u32 PkcsDeleteContainer(u32 cnt) {
  BlkCntInfoTag info{};
  if (u32 rc = XSlotCntGetInfo(cnt, &info); rc != 0) return rc;
  // One remaining item is enough to keep the container. The answer is then 0 as well, so success
  // does not tell the caller that the container is gone.
  for (u32 keySpec : {kKeySpecExchange, kKeySpecSignature})
    for (u32 kind : {kItemCertificate, kItemPublicKey, kItemPrivateKey})
      if (HasItem(info, keySpec, kind)) return 0;
  return XSlotCntDelete(cnt, CNT_DELETE_WHOLE);
}

QE_API u32 GetKeyUsageType(u32 cnt, u32 keySpec, u32 *code) {
  if (code == nullptr) return kRvArgumentsBad;
  BlkCntInfoTag info{};
  if (u32 rc = XSlotCntGetInfo(cnt, &info); rc != 0) return rc;
  bool present = false, stored = false;
  GetContainerObjectFileState(&info, keySpec, kItemCertificate, &present, &stored);
  if (!present) {
    *code = kUsageBoth;
    return 0;
  }
  ContainerCert cert;
  // The length comes from the container information read above, and ReadContainerCert refuses one
  // that does not fit before it allocates.
  if (u32 rc = ReadContainerCert(cnt, keySpec, GetContainerCertLen(&info, keySpec), &cert); rc != 0) return rc;
  bool encryption = true, signature = true;
  if (u32 rc = CertificateUsage(cert.bytes.get(), cert.length, &encryption, &signature); rc != 0) return rc;
  // A container with a certificate for one key pair only keeps both usages for its keys.
  const bool bothCertified =
      HasItem(info, kKeySpecExchange, kItemCertificate) && HasItem(info, kKeySpecSignature, kItemCertificate);
  // With both pairs certified, usage bits 0x3 give kUsageSignOnly and 0x4 gives kUsageEncryptOnly.
  // With one certificate the same bits give kUsageBoth. Bits 0x20 set neither flag and fall to the
  // last branch, also kUsageBoth.
  if ((encryption && signature) || !bothCertified)
    *code = kUsageBoth;
  else if (encryption)
    *code = kUsageEncryptOnly;
  else if (signature)
    *code = kUsageSignOnly;
  else
    *code = kUsageBoth;
  return 0;
}
