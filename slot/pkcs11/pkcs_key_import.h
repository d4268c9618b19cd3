// Importing a private key that a template carries into a container. The key never travels in the clear:
// on GM tokens it is wrapped for the container's signature key, on Fat tokens for a temporary key pair the
// token makes. Every intermediate buffer that held key material is wiped before it is released.
#pragma once

#include "common/runtime/qe_types.h"

namespace qe::pkcs11 {

// The template's key (GetCosPriKeyFromAttrs; none: CKR_MECHANISM_INVALID) is wrapped, the user PIN verified
// through the user interface, and the envelope imported into (cnt, keySpec).
u32 ImportPrivateKeyFromAttrs(u32 slot, u32 app, u32 cnt, u32 keySpec, const u8 *list, u32 length);

}  // namespace qe::pkcs11
