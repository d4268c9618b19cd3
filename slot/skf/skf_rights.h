// Access rights of applications and files: the standard's values and their one combination.
#pragma once

#include "common/runtime/qe_types.h"
#include "slot/skf/skf_types.h"

namespace qe::skf {

inline bool SkfRightsAccepted(u32 rights) {
  return rights == SECURE_NEVER_ACCOUNT || rights == SECURE_ADM_ACCOUNT || rights == SECURE_USER_ACCOUNT ||
         rights == (SECURE_ADM_ACCOUNT | SECURE_USER_ACCOUNT) || rights == SECURE_ANYONE_ACCOUNT;
}

}  // namespace qe::skf
