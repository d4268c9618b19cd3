#include "token/driver/secure_messaging.h"

#include "common/runtime/qe_result.h"

namespace qe::drv {

// Secure messaging needs the library's SM2, SM3, SM4, RSA and 3DES, which are not part of this build yet.
u32 SmPrepare(u32, SendFunction, BlkParamSendTag *, BlkSmContextTag *) { return QE_ERR_NOT_SUPPORTED; }
u32 SmPackage(u32, BlkSmContextTag *, const u8 *, u32, u8 *, u32 *) { return QE_ERR_NOT_SUPPORTED; }
u32 SmUnpackage(u32, BlkSmContextTag *, const u8 *, u32, u8 *, u32, u32 *) { return QE_ERR_NOT_SUPPORTED; }

}  // namespace qe::drv
