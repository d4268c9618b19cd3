// The exported SKF_ names: each forwards unchanged to its QeSKF_ function.
#include "slot/skf/skf_api.h"

#define TALV_SKF_FORWARD(name, params, args) \
  QE_API ULONG SKF_##name params { return QeSKF_##name args; }
TALV_SKF_DEVICE_FUNCTIONS(TALV_SKF_FORWARD)
TALV_SKF_APPLICATION_FUNCTIONS(TALV_SKF_FORWARD)
#undef TALV_SKF_FORWARD
