#include "slot/eps/eps_handles.h"

#include <atomic>

#include "common/crypto/qe_symm.h"

namespace qe::eps {

namespace {

std::atomic<HandleResolver> g_resolver{nullptr};

// The SKF handle registry is not part of this build yet: no handle is open.
u32 RegistryResolve(void *, bool, u32 *) { return 0x0A000005; }

}  // namespace

void SetHandleResolverForTesting(HandleResolver resolver) { g_resolver = resolver; }

u32 ResolveSlotHandle(void *handle, bool container, u32 *slotHandle) {
  if (HandleResolver r = g_resolver.load(); r != nullptr) return r(handle, container, slotHandle);
  return RegistryResolve(handle, container, slotHandle);
}

u32 BlockSize(u32 algId, u32 *block) {
  if (algId != 0x401 && algId != 0x402) return 0x0A000003;
  u32 keyLen = 0;
  return QeSymmGetInfo(SYMM_ALG_SM4, block, &keyLen);
}

}  // namespace qe::eps
