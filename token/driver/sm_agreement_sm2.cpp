// SM2 key agreement of modes 4 and 6.
#include "token/driver/secure_messaging.h"

namespace qe::drv {

// The library's SM2 is not part of this build yet: the agreement cannot be run.
u32 SmPrepareSm2(u32, SendFunction, BlkParamSendTag *, BlkSmContextTag *) { return SM_ERR_AGREEMENT; }

}  // namespace qe::drv
