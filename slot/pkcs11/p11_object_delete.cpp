// Deleting objects: on-card objects, container items (the container goes with its last item), special
// certificates and file objects.
#include "slot/pkcs11/p11_object_items.h"
#include "slot/pkcs11/pkcs_handles.h"
#include "slot/pkcs11/pkcs_object_store.h"
#include "slot/pkcs11/pklib_state.h"
#include "slot/xslot/xslot.h"

using namespace qe::pkcs11;

namespace {

// Item bits for XSlotCntDelete; the key spec is added to them, so a certificate of key spec 1
// gives 0x10 + 1 = 0x11 and a private key of key spec 2 gives 0x2002.
constexpr u32 kDeleteCertificate = 0x10, kDeletePublicKey = 0x1000, kDeletePrivateKey = 0x2000;

}  // namespace

// objectClass selects how the handle is parsed and what is deleted; it comes from the caller and
// is not derived from the handle here.
QE_API u32 SlotDeleteObject_pkcs(u32 slot, u32 handle, u32 objectClass) {
  return Boundary([&]() -> u32 {
    u32 tokenType = 0, id = 0, app = 0, keySpec = 0, cnt = 0;
    if (u32 rc = ReadTokenType(slot, &tokenType); rc != 0) return rc;
    switch (objectClass) {
      case kCkoData:
      case kCkoSecretKey:
        if (u32 rc = ParseNonContainerObjectHandle(slot, tokenType, handle, &id, nullptr, &app); rc != 0) return rc;
        return XSlotObjectDelete(app, id);
      case kCkoCertificate:
      case kCkoPublicKey:
      case kCkoPrivateKey: {
        if (u32 rc = ParseCntObjectHandle(slot, handle, &keySpec, &cnt, nullptr, &app); rc != 0) return rc;
        // Key spec 0 marks a certificate kept in two application files, as
        // pkUpdateSpecialCertObject writes them. The certificate file goes first; if that fails,
        // the attribute file is left in place.
        if (objectClass == kCkoCertificate && keySpec == 0) {
          char certName[kSpecialCertNameRoom], attrName[kSpecialCertNameRoom];
          if (u32 rc = SpecialCertFileNames(cnt, certName, attrName); rc != 0) return rc;
          if (u32 rc = DeleteAppFile(app, certName); rc != 0) return rc;
          return DeleteAppFile(app, attrName);
        }
        const u32 mask = objectClass == kCkoCertificate ? kDeleteCertificate
                         : objectClass == kCkoPublicKey ? kDeletePublicKey
                                                        : kDeletePrivateKey;
        if (u32 rc = XSlotCntDelete(cnt, mask + keySpec); rc != 0) return rc;
        // Called after each successful item deletion; what the container still holds is not
        // examined here.
        return PkcsDeleteContainer(cnt);
      }
      case kCkoFileObject:
        // For file objects id receives the file's id, which XSlotFileDelete takes.
        if (u32 rc = ParseFileObjectHandle(slot, tokenType, handle, &id, &app); rc != 0) return rc;
        return XSlotFileDelete(app, id);
      default: return kRvArgumentsBad;
    }
  });
}
